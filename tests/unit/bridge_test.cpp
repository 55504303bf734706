// The bridge in process, for what a client in another process cannot see
// (tests/e2e/output_test.cpp has the behaviour across processes): the exact
// layout of the Print call, null text and null prompts (a null BSTR arrives
// empty across processes), the calls refused off the main thread, copies
// that cannot be allocated, the result and string helpers, and that the
// sender gives back its reference to the client. The run is set up the way
// RunServer sets it up, with the in-process recording test client.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/Raii.h"
#include "host/BridgeQueue.h"
#include "host/KxRepl.h"
#include "host/RunState.h"
#include "python/WorkerThreads.h"
#include "server/ReplServerImpl.h"
#include "support/DebugCapture.h"
#include "support/TestClient.h"

namespace {
// When positive on a thread, the allocation that brings it to 0 fails.
thread_local int t_nFailAllocationIn = 0;
}  // namespace

void* operator new(std::size_t cb)
{
    if (t_nFailAllocationIn > 0 && --t_nFailAllocationIn == 0) throw std::bad_alloc();
    void* p = ::HeapAlloc(::GetProcessHeap(), 0, cb != 0 ? cb : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept
{
    if (p != nullptr) ::HeapFree(::GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}

namespace {

// Fails the next task-allocator block (every BSTR) of at least kBigBytes.
class CFailingSpy final : public IMallocSpy
{
public:
    static constexpr SIZE_T kBigBytes = 64 * 1024;
    std::atomic<bool> m_bFailNext{false};

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        bool bOurs = ::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IMallocSpy);
        *ppv = bOurs ? static_cast<IMallocSpy*>(this) : nullptr;
        return bOurs ? S_OK : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD_(SIZE_T, PreAlloc)(SIZE_T cb) override { return cb >= kBigBytes && m_bFailNext.exchange(false) ? 0 : cb; }
    STDMETHOD_(void*, PostAlloc)(void* pv) override { return pv; }
    STDMETHOD_(void*, PreFree)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(void, PostFree)(BOOL) override {}
    STDMETHOD_(SIZE_T, PreRealloc)(void* pv, SIZE_T cb, void** ppvNew, BOOL) override
    {
        *ppvNew = pv;
        return cb;
    }
    STDMETHOD_(void*, PostRealloc)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(void*, PreGetSize)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(SIZE_T, PostGetSize)(SIZE_T cb, BOOL) override { return cb; }
    STDMETHOD_(void*, PreDidAlloc)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(int, PostDidAlloc)(void*, BOOL, int fActual) override { return fActual; }
    STDMETHOD_(void, PreHeapMinimize)() override {}
    STDMETHOD_(void, PostHeapMinimize)() override {}
};

CFailingSpy& Spy()
{
    static CFailingSpy s_spy;
    static HRESULT s_hr = ::CoRegisterMallocSpy(&s_spy);
    EXPECT_EQ(s_hr, S_OK);
    return s_spy;
}

int __cdecl NoCommand(BSTR, BSTR, BSTR*)
{
    return 0;
}

class Bridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        Spy();
        g_dwMainThreadId = ::GetCurrentThreadId();
        m_pClient = CTestClient::Create();
        HANDLE hWrite = nullptr, hRead = nullptr;
        ASSERT_TRUE(::CreatePipe(&hRead, &hWrite, nullptr, 0));
        m_hPipeRead.Reset(hRead);
        m_hPipeWrite.Reset(hWrite);
        HMODULE hRuntime = ::LoadLibraryW(L"PyRuntimeDouble.dll");
        ASSERT_TRUE(m_threads.Start(hRuntime, hRead, ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE,
                                                                    ::GetCurrentProcessId())));
        ASSERT_TRUE(OpenOutputQueue());
        ASSERT_TRUE(m_threads.PrepareSender(m_pClient));
        ASSERT_EQ(CreateServerObject(&m_pServer), S_OK);
        m_pServer->AddRef();
        ASSERT_EQ(m_pServer->Init(m_pClient, hRuntime, nullptr, NoCommand, nullptr), S_OK);
        m_pServer->Release();
        ASSERT_TRUE(m_threads.StartSender());
        AcceptOutput();
        m_pClient->ClearCalls();
    }

    void TearDown() override
    {
        if (g_pCurrentServer != nullptr) g_pCurrentServer->Quit();
        CloseOutputQueue();
        m_threads.Stop();
        EXPECT_EQ(m_pClient->RefCount(), 1u) << "a reference to the client was kept";
        m_pClient->Release();
        ::CoUninitialize();
    }

    // What reached the client's Print, joined, once the queue is empty.
    std::wstring Sent(bool bIsError = false)
    {
        WaitForOutput(UINT64_MAX);
        std::wstring str;
        for (const auto& call : m_pClient->CallsOf(CTestClient::DISPID_PRINT)) {
            if (call.args.size() == 2 && (call.args[0].nValue != 0) == bIsError) str += call.args[1].strText;
        }
        return str;
    }

    CDebugCapture m_capture;
    CTestClient* m_pClient = nullptr;
    CComObject<KxCIReplServerImpl>* m_pServer = nullptr;
    CWorkerThreads m_threads;
    CHandle m_hPipeRead, m_hPipeWrite;
};

}  // namespace

// Null or empty text sends nothing, from any thread; any non-zero flag is
// the error stream.
TEST_F(Bridge, PrintSendsTextWithItsStreamAndNothingForNullOrEmpty)
{
    std::thread([] {
        KxReplPrint(nullptr, FALSE);
        KxReplPrint(L"", TRUE);
    }).join();
    KxReplPrint(nullptr, TRUE);
    KxReplPrint(L"", FALSE);
    KxReplPrint(L"out", FALSE);
    EXPECT_EQ(Sent(false), L"out");
    KxReplPrint(L"err", 7);
    EXPECT_EQ(Sent(true), L"err");
    auto vecCalls = m_pClient->CallsOf(CTestClient::DISPID_PRINT);
    ASSERT_EQ(vecCalls.size(), 2u);
    for (const auto& call : vecCalls) {
        EXPECT_EQ(call.wFlags, DISPATCH_METHOD);
        ASSERT_EQ(call.args.size(), 2u);
        EXPECT_EQ(call.args[1].vt, VT_BSTR);
        EXPECT_EQ(call.args[0].vt, VT_BOOL);
    }
    EXPECT_EQ(vecCalls[1].args[0].nValue, VARIANT_TRUE);
    EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(Bridge, PromptIsPassedNullOrEmptyAsGiven)
{
    for (const wchar_t* pszPrompt : {static_cast<const wchar_t*>(nullptr), L""}) {
        KxReplFreeString(KxReplGetUserInput(pszPrompt));
        auto call = m_pClient->CallsOf(CTestClient::DISPID_GETUSERINPUT).back();
        ASSERT_EQ(call.args.size(), 1u);
        EXPECT_EQ(call.args[0].bNullBstr, pszPrompt == nullptr);
    }
}

TEST_F(Bridge, InputAndQuitAreRefusedOffTheMainThread)
{
    BSTR bstrAnswer = reinterpret_cast<BSTR>(1);
    std::thread([&] {
        bstrAnswer = KxReplGetUserInput(L"?");
        KxReplQuit();
    }).join();
    EXPECT_EQ(bstrAnswer, nullptr);
    EXPECT_EQ(g_pCurrentServer, m_pServer);
    EXPECT_EQ(m_pClient->CallCount(CTestClient::DISPID_GETUSERINPUT), 0u);
    EXPECT_EQ(m_capture.Lines(), (std::vector<std::string>{LogLine("Can get user input from main thread only"),
                                                           LogLine("Call Quit from main thread only")}));
}

// Each copy that cannot be made drops only its own text, with its own line.
struct CopyFailure
{
    const char* pszName;
    std::function<void(std::wstring& strSent)> fnAct;  // appends what must still arrive
    const char* pszLine;
};

class BridgeCopies : public Bridge, public ::testing::WithParamInterface<CopyFailure>
{
};

TEST_P(BridgeCopies, DropOnlyTheirOwnText)
{
    std::wstring strExpected;
    GetParam().fnAct(strExpected);
    KxReplPrint(L"after", FALSE);
    EXPECT_EQ(Sent(), strExpected + L"after");
    EXPECT_EQ(m_capture.Lines(), std::vector<std::string>{LogLine(GetParam().pszLine)});
}

const std::wstring kBigText(CFailingSpy::kBigBytes / sizeof(wchar_t) + 100, L'b');

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeCopies,
    ::testing::Values(CopyFailure{"QueueCopy",
                                  [](std::wstring&) {
                                      t_nFailAllocationIn = 1;
                                      KxReplPrint(L"a text longer than the short-string buffer", FALSE);
                                      t_nFailAllocationIn = 0;
                                  },
                                  "Cannot copy output text, dropped"},
                      CopyFailure{"PrintArgument",
                                  [](std::wstring&) {
                                      Spy().m_bFailNext = true;
                                      KxReplPrint(kBigText.c_str(), FALSE);
                                      WaitForOutput(UINT64_MAX);
                                  },
                                  "Cannot copy text for client call of Print, dropped"},
                      CopyFailure{"Prompt",
                                  [](std::wstring&) {
                                      Spy().m_bFailNext = true;
                                      KxReplFreeString(KxReplGetUserInput(kBigText.c_str()));
                                  },
                                  "Cannot copy prompt for client call of GetUserInput, asking without it"},
                      CopyFailure{"Result",
                                  [](std::wstring&) {
                                      BSTR bstr = ::SysAllocString(L"old");
                                      Spy().m_bFailNext = true;
                                      KxReplSetResult(&bstr, kBigText.c_str());
                                      EXPECT_EQ(bstr, nullptr);  // the old one freed, no copy
                                  },
                                  "Cannot copy command result, dropped"}),
    [](const ::testing::TestParamInfo<CopyFailure>& info) { return info.param.pszName; });

TEST(BridgeStrings, SetResultGetStringAndFreeString)
{
    KxReplSetResult(nullptr, L"ignored");  // a null slot does nothing
    BSTR bstr = nullptr;
    KxReplSetResult(&bstr, L"first");
    ASSERT_NE(bstr, nullptr);
    KxReplSetResult(&bstr, L"second");  // the first is freed
    EXPECT_EQ(KxReplGetString(bstr), bstr);
    EXPECT_STREQ(KxReplGetString(bstr), L"second");
    KxReplSetResult(&bstr, nullptr);  // freed and cleared
    EXPECT_EQ(bstr, nullptr);
    EXPECT_EQ(KxReplGetString(nullptr), nullptr);
    KxReplFreeString(nullptr);
}
