// The bridge as the Python side calls it, for what a client in another
// process cannot see: null against empty texts and prompts, the calls refused
// off the main thread and the string helpers. The run is set up the way
// RunServer sets it up.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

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

typedef CReplClientObject Client;
int __cdecl NoCommand(BSTR, BSTR, BSTR*) { return 0; }

class Bridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        g_dwMainThreadId = ::GetCurrentThreadId();
        HANDLE hWrite = nullptr, hRead = nullptr;
        ASSERT_TRUE(::CreatePipe(&hRead, &hWrite, nullptr, 0));
        m_hPipeRead.Reset(hRead), m_hPipeWrite.Reset(hWrite);
        HANDLE hSelf = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId());
        ASSERT_TRUE(m_threads.Start(Runtime(), hRead, hSelf) && OpenOutputQueue() && m_threads.PrepareSender(m_spClient));
        CReplServerObject* pServer = nullptr;
        ASSERT_EQ(S_OK, CreateServerObject(&pServer));
        pServer->AddRef();
        ASSERT_EQ(S_OK, pServer->Init(m_spClient, Runtime(), nullptr, NoCommand, nullptr));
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

    CDebugCapture m_capture;
    CComPtr<Client> m_spClient = Client::Create();
    CWorkerThreads m_threads;
    CHandle m_hPipeRead, m_hPipeWrite;
};

}  // namespace

// Null or empty text sends nothing, from any thread; any non-zero flag is the
// error stream, sent as VARIANT_TRUE. A prompt goes to the client as given.
TEST_F(Bridge, NullAndEmptyTextsAndPromptsAsGiven)
{
    std::thread([] { KxReplPrint(nullptr, FALSE), KxReplPrint(L"", TRUE); }).join();
    KxReplPrint(nullptr, TRUE), KxReplPrint(L"", FALSE), KxReplPrint(L"out", FALSE), KxReplPrint(L"err", 7);
    WaitForOutput(UINT64_MAX);
    auto vecCalls = m_spClient->CallsOf(Client::DISPID_PRINT);
    ASSERT_EQ(2u, vecCalls.size());
    EXPECT_EQ(std::make_tuple(L"out", L"err", 2u, VARIANT_FALSE, VARIANT_TRUE),
              std::make_tuple(m_spClient->Output(false), m_spClient->Output(true), vecCalls[0].cArgs, vecCalls[0].nIsError, vecCalls[1].nIsError));
    for (const wchar_t* pszPrompt : {static_cast<const wchar_t*>(nullptr), L""}) {
        KxReplFreeString(KxReplGetUserInput(pszPrompt));
        EXPECT_EQ(pszPrompt == nullptr, m_spClient->CallsOf(Client::DISPID_GETUSERINPUT).back().bNullText);
    }
    EXPECT_TRUE(m_capture.Lines().empty());
}

TEST_F(Bridge, InputAndQuitAreRefusedOffTheMainThread)
{
    BSTR bstrAnswer = reinterpret_cast<BSTR>(1);
    CReplServerObject* pServer = g_pCurrentServer;
    std::thread([&] { bstrAnswer = KxReplGetUserInput(L"?"), KxReplQuit(); }).join();
    EXPECT_EQ(std::make_tuple(nullptr, pServer, 0u), std::make_tuple(bstrAnswer, g_pCurrentServer, m_spClient->CountOf(Client::DISPID_GETUSERINPUT)));
    EXPECT_EQ((Lines{LogLine("Can get user input from main thread only"), LogLine("Call Quit from main thread only")}), m_capture.Lines());
}

// A null slot is left alone; a new result frees the old one; null clears it.
TEST(BridgeStrings, SetResultGetStringAndFreeString)
{
    KxReplSetResult(nullptr, L"ignored");
    BSTR bstr = nullptr;
    KxReplSetResult(&bstr, L"first");
    KxReplSetResult(&bstr, L"second");
    EXPECT_EQ(bstr, KxReplGetString(bstr));
    EXPECT_STREQ(L"second", bstr);
    KxReplSetResult(&bstr, nullptr);
    EXPECT_TRUE(bstr == nullptr && KxReplGetString(nullptr) == nullptr);
    KxReplFreeString(nullptr);
}
