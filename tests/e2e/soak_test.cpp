// A long session across processes: a mix of results, output, input,
// failures and ExecCom conversions, each one checked; afterwards the host's
// handles, private memory, task-allocator blocks (every BSTR is one) and the
// runtime double's live objects are back at their values after the warm-up.
// The default length shows a leak of one handle or one object per command;
// REPL_SOAK_COMMANDS=100000 (or --commands 100000) is the long soak.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/ReplClient.h"

namespace {

constexpr int kWarmupCommands = 500;
constexpr DWORD kTimeoutMs = 20000;
int g_nCommands = 3000;

struct Resources
{
    long nHandles = -1, nBlocks = -1, nLive = -1, nViolations = -1, nThreads = -1;
    unsigned long long cbPrivate = 0;
};

bool ReadResources(IDispatch* pServer, Resources& r)
{
    CallResult result = CallExec(pServer, L"resources", L"");
    return result.hr == S_OK &&
           std::swscanf(result.Text().c_str(), L"handles=%ld private=%llu blocks=%ld live=%ld violations=%ld threads=%ld",
                        &r.nHandles, &r.cbPrivate, &r.nBlocks, &r.nLive, &r.nViolations, &r.nThreads) == 6;
}

std::string Describe(const Resources& r)
{
    char sz[160];
    std::snprintf(sz, sizeof sz, "handles=%ld private=%llu blocks=%ld live=%ld threads=%ld", r.nHandles, r.cbPrivate,
                  r.nBlocks, r.nLive, r.nThreads);
    return sz;
}

class Soak : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        SessionOptions options;
        options.strHostCommand = QuoteArg(ProgramDirectory() + L"\\repl_testhost.exe");
        options.strExtraArgs = L"--track-allocations";
        options.host.bDebug = true;
        options.host.bCaptureOutput = true;
        ASSERT_EQ(m_session.Start(options), S_OK);
        ASSERT_TRUE(m_session.WaitConnected(kTimeoutMs)) << "the server never connected";
        m_spServer = m_session.Server();
        m_session.Client().SetInputHandler([](const std::wstring& strPrompt) { return CInputAnswer::Text(strPrompt + L"!"); });
        m_session.Client().SetPrintHandler([this](const std::wstring& strText, bool bIsError) {
            m_strPrinted += (bIsError ? L"E:" : L"") + strText;
        });
    }
    void TearDown() override
    {
        m_spServer.Release();
        ::CoUninitialize();
    }

    // Command n of the mix; true when its outcome (HRESULT, EXCEPINFO.scode,
    // result, description, what was printed) is the expected one.
    bool RunOne(int n)
    {
        const std::wstring strN = std::to_wstring(n);
        m_strPrinted.clear();
        VARIANT varN;
        varN.vt = VT_I4;
        varN.lVal = n;
        switch (n % 10) {
        case 0: case 1: case 2: return Expect(CallExec(m_spServer, L"echo", L"v" + strN), S_OK, L"v" + strN, L"", L"", n);
        case 3: case 4: return Expect(CallExec(m_spServer, L"print", L"l" + strN), S_OK, L"", L"", L"l" + strN, n);
        case 5: return Expect(CallExec(m_spServer, L"eprint", L"e" + strN), S_OK, L"", L"", L"E:e" + strN, n);
        case 6: return Expect(CallExec(m_spServer, L"input", L"p" + strN), S_OK, L"p" + strN + L"!", L"", L"", n);
        case 7: return Expect(CallExec(m_spServer, L"fail", L"f" + strN), DISP_E_EXCEPTION, L"", L"f" + strN, L"", n);
        case 8: {
            CallResult echo = CallExecCom(m_spServer, L"com-echo", varN);
            bool bOk = echo.hr == S_OK && echo.varResult.vt == VT_I4 && echo.varResult.lVal == n;
            EXPECT_TRUE(bOk) << "command " << n << ": " << DescribeHResult(echo.hr).c_str();
            return bOk;
        }
        default: return Expect(CallExecCom(m_spServer, L"com-fail", varN), DISP_E_EXCEPTION, L"", L"com failure", L"", n);
        }
    }

    bool Expect(const CallResult& r, HRESULT hr, const std::wstring& strResult, const std::wstring& strDescription,
                const std::wstring& strPrinted, int n)
    {
        bool bOk = r.hr == hr && r.Effective() == hr && (FAILED(hr) || r.Text() == strResult) && r.strDescription == strDescription &&
                   m_strPrinted == strPrinted;
        EXPECT_TRUE(bOk) << "command " << n << ": " << DescribeHResult(r.hr).c_str() << " scode "
                         << DescribeHResult(r.Effective()).c_str() << " result '" << WideToUtf8(r.Text())
                         << "' description '" << WideToUtf8(r.strDescription) << "' printed '"
                         << WideToUtf8(m_strPrinted) << "'";
        return bOk;
    }

    // Stops at the first wrong outcome; every thousand commands the client
    // forgets its record of the calls, so that the bookkeeping does not grow.
    bool RunRange(int nFirst, int nEnd)
    {
        for (int n = nFirst; n < nEnd; ++n) {
            if (!RunOne(n)) return false;
            if (n % 1000 == 999) m_session.Client().ClearCalls();
        }
        return true;
    }

    CReplSession m_session;
    CComPtr<IDispatch> m_spServer;
    std::wstring m_strPrinted;
};

}  // namespace

TEST_F(Soak, ManyMixedCommandsLeaveNothingBehind)
{
    ASSERT_TRUE(RunRange(0, kWarmupCommands));
    Resources before, after;
    ASSERT_TRUE(ReadResources(m_spServer, before));
    ASSERT_GE(before.nBlocks, 0) << "the host does not count allocations";
    ASSERT_TRUE(RunRange(kWarmupCommands, kWarmupCommands + g_nCommands));
    ASSERT_TRUE(ReadResources(m_spServer, after));
    std::printf("%d commands; before: %s; after: %s\n", g_nCommands, Describe(before).c_str(), Describe(after).c_str());

    EXPECT_EQ(after.nLive, before.nLive) << "Python objects leaked";
    EXPECT_EQ(after.nViolations, 0) << "the interpreter lock or a reference count was misused";
    EXPECT_EQ(after.nBlocks, before.nBlocks) << "task-allocator blocks (strings) leaked";
    // The COM runtime may start a thread of its own (its stack commits about
    // 3 MB under Wine, and it may hold a few handles); ours stay the same two.
    constexpr long kRuntimeThreads = 2, kHandlesPerThread = 4;
    constexpr unsigned long long kThreadBytes = 4 * 1024 * 1024, kHeapSlack = 128 * 1024;
    EXPECT_LE(after.nThreads, before.nThreads + kRuntimeThreads) << "threads leaked";
    long nNewThreads = after.nThreads > before.nThreads ? after.nThreads - before.nThreads : 0;
    EXPECT_LE(after.nHandles, before.nHandles + nNewThreads * kHandlesPerThread) << "handles leaked";
    EXPECT_LE(after.cbPrivate, before.cbPrivate + kHeapSlack + nNewThreads * kThreadBytes) << "private memory grew";

    CallResult quit;
    auto exitCode = m_session.Finish(kTimeoutMs, &quit);
    ASSERT_TRUE(exitCode.has_value()) << "the host did not exit";
    EXPECT_EQ(*exitCode, 0u);
    EXPECT_EQ(quit.hr, S_OK);
    for (const auto& strLine : m_session.Host().Lines()) EXPECT_EQ(strLine.find("ERROR ["), std::string::npos) << strLine;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* pszCount = std::getenv("REPL_SOAK_COMMANDS")) g_nCommands = std::atoi(pszCount);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--commands") g_nCommands = std::atoi(argv[i + 1]);
    }
    return RUN_ALL_TESTS();
}
