// Across processes: an interrupt ends a command that sleeps on the main
// thread, and KxReplRun refuses a thread it cannot serve on and a call while
// a run is active. This program is the client; the test host runs the
// server under our debugger, so that its log is captured.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "client/ReplClient.h"

namespace {

constexpr DWORD kTimeoutMs = 20000;
const std::string kLogPrefix = "ERROR [DeDazaRuvida]: ";

std::wstring HostCommand()
{
    wchar_t szPath[MAX_PATH];
    DWORD cch = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring strDir(szPath, cch);
    strDir = strDir.substr(0, strDir.find_last_of(L"\\/"));
    return L"\"" + strDir + L"\\repl_testhost.exe\"";
}

std::vector<std::string> LogLines(CHostProcess& host)
{
    std::vector<std::string> vecLines;
    for (const auto& strLine : host.Lines()) {
        if (strLine.rfind(kLogPrefix, 0) == 0) vecLines.push_back(strLine);
    }
    return vecLines;
}

std::vector<std::string> Lines(const char* pszMessage)
{
    if (pszMessage == nullptr) return {};
    return {kLogPrefix + pszMessage + "\n"};
}

class ComTest
{
public:
    ComTest() { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComTest() { ::CoUninitialize(); }
};

HRESULT StartSession(CReplSession& session, const wchar_t* pszArgs)
{
    SessionOptions options;
    options.strHostCommand = HostCommand();
    options.strExtraArgs = pszArgs;
    options.host.bDebug = true;
    options.host.bCaptureOutput = true;
    return session.Start(options);
}

}  // namespace

// A command asleep on the main thread (time.sleep, a join, a wait) wakes on
// the runtime's SIGINT event, which PyErr_SetInterrupt alone never sets.
class SleepInterrupt : public ::testing::TestWithParam<char>
{
};

TEST_P(SleepInterrupt, EndsTheSleepWithEAbort)
{
    ComTest com;
    CReplSession session;
    ASSERT_EQ(StartSession(session, L""), S_OK);
    ASSERT_TRUE(session.WaitConnected(kTimeoutMs));
    const char chCommand = GetParam();
    std::thread sender([&] {
        ::Sleep(200);
        session.Pipe().Send(chCommand);
    });
    ULONGLONG ullStart = ::GetTickCount64();
    CallResult sleep = CallExec(session.Server(), L"sleep", L"5000");
    ULONGLONG ullElapsed = ::GetTickCount64() - ullStart;
    sender.join();
    EXPECT_EQ(sleep.Effective(), E_ABORT);
    // Well before the sleep's own end: the wait was broken, not outlasted.
    EXPECT_LT(ullElapsed, 3000u);
    // The wake leaves no interrupt behind: the next sleep succeeds.
    EXPECT_EQ(CallExec(session.Server(), L"sleep", L"300").hr, S_OK);
    auto exitCode = session.Finish(kTimeoutMs);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0u);
    EXPECT_EQ(LogLines(session.Host()), Lines(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Pipe, SleepInterrupt, ::testing::Values('a', 'k'));

// Refused before anything of a run is made: exactly one log line each.
struct Refusal
{
    const wchar_t* pszArgs;
    const wchar_t* pszCommand;  // run inside the session; null: it never connects
    const wchar_t* pszResult;   // the command's result
    DWORD dwExitCode;
    const char* pszMessage;
};

class RunRefusals : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(RunRefusals, EndWithTheirResultAndOneLogLine)
{
    ComTest com;
    const Refusal& refusal = GetParam();
    CReplSession session;
    ASSERT_EQ(StartSession(session, refusal.pszArgs), S_OK);
    std::optional<DWORD> exitCode;
    if (refusal.pszCommand != nullptr) {
        ASSERT_TRUE(session.WaitConnected(kTimeoutMs));
        CallResult call = CallExec(session.Server(), refusal.pszCommand, L"");
        EXPECT_EQ(call.hr, S_OK);
        EXPECT_EQ(call.Text(), refusal.pszResult);
        // The refused call left the active run intact.
        EXPECT_EQ(CallExec(session.Server(), L"echo", L"still").Text(), L"still");
        exitCode = session.Finish(kTimeoutMs);
    } else {
        exitCode = session.Host().WaitForExit(kTimeoutMs);
        EXPECT_FALSE(session.Client().IsConnected());
    }
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, refusal.dwExitCode);
    EXPECT_EQ(LogLines(session.Host()), Lines(refusal.pszMessage));
}

INSTANTIATE_TEST_SUITE_P(
    Run, RunRefusals,
    ::testing::Values(Refusal{L"--mta", nullptr, nullptr, 2, "Main thread is not in a single-threaded apartment"},
                      Refusal{L"", L"run-again", L"returned 1", 0, "Server is already running"}));
