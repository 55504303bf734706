// The bridge as the Python side calls it, for what a client in another
// process cannot see: null against empty texts and prompts, the calls refused
// off the main thread, copies that cannot be made (each drops only its own
// text, with its own line) and the string helpers. The run is set up the way
// RunServer sets it up.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "client/ClientObject.h"
#include "host/BridgeQueue.h"
#include "host/KxRepl.h"
#include "host/RunState.h"
#include "python/WorkerThreads.h"
#include "server/ReplServerImpl.h"
#include "support/TestSupport.h"

namespace {
thread_local int t_nFailAllocationIn = 0;  // when positive, the allocation that brings it to 0 fails
}  // namespace

void* operator new(std::size_t cb)
{
    void* p = t_nFailAllocationIn > 0 && --t_nFailAllocationIn == 0 ? nullptr : ::HeapAlloc(::GetProcessHeap(), 0, cb + !cb);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
void operator delete(void* p, std::size_t) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }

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
    STDMETHOD_(SIZE_T, PreRealloc)(void* pv, SIZE_T cb, void** ppvNew, BOOL) override { return *ppvNew = pv, cb; }
    STDMETHOD_(void*, PostRealloc)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(void*, PreGetSize)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(SIZE_T, PostGetSize)(SIZE_T cb, BOOL) override { return cb; }
    STDMETHOD_(void*, PreDidAlloc)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(int, PostDidAlloc)(void*, BOOL, int fActual) override { return fActual; }
    STDMETHOD_(void, PreHeapMinimize)() override {}
    STDMETHOD_(void, PostHeapMinimize)() override {}
} g_spy;

const std::wstring kBigText(CFailingSpy::kBigBytes / sizeof(wchar_t) + 100, L'b');
typedef CReplClientObject Client;

int __cdecl NoCommand(BSTR, BSTR, BSTR*) { return 0; }

class Bridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        static HRESULT s_hrSpy = ::CoRegisterMallocSpy(&g_spy);
        ASSERT_EQ(S_OK, s_hrSpy);
        g_dwMainThreadId = ::GetCurrentThreadId();
        HANDLE hWrite = nullptr, hRead = nullptr;
        ASSERT_TRUE(::CreatePipe(&hRead, &hWrite, nullptr, 0));
        m_hPipeRead.Reset(hRead);
        m_hPipeWrite.Reset(hWrite);
        HMODULE hRuntime = ::LoadLibraryW(L"PyRuntimeDouble.dll");
        HANDLE hSelf = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId());
        ASSERT_TRUE(m_threads.Start(hRuntime, hRead, hSelf));
        ASSERT_TRUE(OpenOutputQueue());
        ASSERT_TRUE(m_threads.PrepareSender(m_spClient));
        CReplServerObject* pServer = nullptr;
        ASSERT_EQ(S_OK, CreateServerObject(&pServer));
        pServer->AddRef();
        ASSERT_EQ(S_OK, pServer->Init(m_spClient, hRuntime, nullptr, NoCommand, nullptr));
        pServer->Release();
        ASSERT_TRUE(m_threads.StartSender());
        AcceptOutput();
        m_spClient->ClearCalls();
    }

    void TearDown() override
    {
        if (g_pCurrentServer != nullptr) g_pCurrentServer->Quit();
        CloseOutputQueue();
        m_threads.Stop();
        EXPECT_EQ(1u, m_spClient->RefCount()) << "a reference to the client was kept";
        m_spClient.Release();
        ::CoUninitialize();
    }

    // What reached the client's Print once the queue is empty.
    std::wstring Sent(bool bIsError = false)
    {
        WaitForOutput(UINT64_MAX);
        return m_spClient->Output(bIsError);
    }

    CDebugCapture m_capture;
    CComPtr<Client> m_spClient = Client::Create();
    CWorkerThreads m_threads;
    CHandle m_hPipeRead, m_hPipeWrite;
};

}  // namespace

// Null or empty text sends nothing, from any thread; any non-zero flag is the
// error stream, sent as VARIANT_TRUE.
TEST_F(Bridge, PrintSendsTextWithItsStreamAndNothingForNullOrEmpty)
{
    std::thread([] {
        KxReplPrint(nullptr, FALSE);
        KxReplPrint(L"", TRUE);
    }).join();
    KxReplPrint(nullptr, TRUE);
    KxReplPrint(L"", FALSE);
    KxReplPrint(L"out", FALSE);
    EXPECT_EQ(L"out", Sent(false));
    KxReplPrint(L"err", 7);
    EXPECT_EQ(L"err", Sent(true));
    auto vecCalls = m_spClient->CallsOf(Client::DISPID_PRINT);
    ASSERT_EQ(2u, vecCalls.size());
    for (const auto& call : vecCalls) EXPECT_EQ(2u, call.cArgs);
    EXPECT_EQ(VARIANT_FALSE, vecCalls[0].nIsError);
    EXPECT_EQ(VARIANT_TRUE, vecCalls[1].nIsError);
    EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(Bridge, PromptIsPassedNullOrEmptyAsGiven)
{
    for (const wchar_t* pszPrompt : {static_cast<const wchar_t*>(nullptr), L""}) {
        KxReplFreeString(KxReplGetUserInput(pszPrompt));
        EXPECT_EQ(pszPrompt == nullptr, m_spClient->CallsOf(Client::DISPID_GETUSERINPUT).back().bNullText);
    }
}

TEST_F(Bridge, InputAndQuitAreRefusedOffTheMainThread)
{
    BSTR bstrAnswer = reinterpret_cast<BSTR>(1);
    CReplServerObject* pServer = g_pCurrentServer;
    std::thread([&] {
        bstrAnswer = KxReplGetUserInput(L"?");
        KxReplQuit();
    }).join();
    EXPECT_EQ(nullptr, bstrAnswer);
    EXPECT_EQ(pServer, g_pCurrentServer);
    EXPECT_EQ(0u, m_spClient->CountOf(Client::DISPID_GETUSERINPUT));
    EXPECT_EQ((std::vector<std::string>{LogLine("Can get user input from main thread only"),
                                        LogLine("Call Quit from main thread only")}),
              m_capture.Lines());
}

// Each copy that cannot be made drops only its own text, with its own line.
TEST_F(Bridge, CopiesThatCannotBeMadeDropOnlyTheirOwnText)
{
    const struct
    {
        std::function<void()> fnAct;
        const char* pszLine;
    } rgCases[] = {
        {[] {
             t_nFailAllocationIn = 1;
             KxReplPrint(L"a text longer than the short-string buffer", FALSE);
             t_nFailAllocationIn = 0;
         },
         "Cannot copy output text, dropped"},
        {[] {
             g_spy.m_bFailNext = true;
             KxReplPrint(kBigText.c_str(), FALSE);
             WaitForOutput(UINT64_MAX);
         },
         "Cannot copy text for client call of Print, dropped"},
        {[] {
             g_spy.m_bFailNext = true;
             KxReplFreeString(KxReplGetUserInput(kBigText.c_str()));
         },
         "Cannot copy prompt for client call of GetUserInput, asking without it"},
        {[] {
             BSTR bstr = ::SysAllocString(L"old");
             g_spy.m_bFailNext = true;
             KxReplSetResult(&bstr, kBigText.c_str());
             EXPECT_EQ(nullptr, bstr);  // the old one freed, no copy
         },
         "Cannot copy command result, dropped"},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.pszLine);
        CDebugCapture capture;
        m_spClient->ClearCalls();
        test.fnAct();
        KxReplPrint(L"after", FALSE);
        EXPECT_EQ(L"after", Sent());
        EXPECT_EQ(std::vector<std::string>{LogLine(test.pszLine)}, capture.Lines());
    }
}

TEST(BridgeStrings, SetResultGetStringAndFreeString)
{
    KxReplSetResult(nullptr, L"ignored");  // a null slot does nothing
    BSTR bstr = nullptr;
    KxReplSetResult(&bstr, L"first");
    ASSERT_NE(nullptr, bstr);
    KxReplSetResult(&bstr, L"second");  // the first is freed
    EXPECT_EQ(bstr, KxReplGetString(bstr));
    EXPECT_STREQ(L"second", KxReplGetString(bstr));
    KxReplSetResult(&bstr, nullptr);
    EXPECT_EQ(nullptr, bstr);
    EXPECT_EQ(nullptr, KxReplGetString(nullptr));
    KxReplFreeString(nullptr);
}
