// The run's worker threads, for what a client in another process cannot see:
// what each interrupt byte does at each depth and to which threads, lookups
// that fail, reads that end the channel, the watchdog's exact lines and their
// order, and stops that race the threads' start or their wait for the lock.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/RunState.h"
#include "py_double_api.h"
#include "python/Interrupt.h"
#include "python/Watchdog.h"
#include "python/WorkerThreads.h"
#include "server/ExecState.h"
#include "support/TestSupport.h"

namespace {

typedef std::vector<std::pair<DWORD, PyObject*>> AsyncLog;
const std::string kUnknown = LogLine("Interrupt: unknown command");
const std::string kUnavailable = LogLine("Client process unavailable, stopping all threads");

DWORD ExitCodeAfterEnd(HANDLE hThread)
{
    DWORD dwCode = 0xDEAD;
    if (::WaitForSingleObject(hThread, kWaitMs) == WAIT_OBJECT_0) ::GetExitCodeThread(hThread, &dwCode);
    return dwCode;
}

// A thread of the double hPython running "Python code": it waits up to dwWaitMs
// for an asynchronous exception, noting whether the watchdog's line was out by
// then, and stays registered until asked.
class CPythonThread
{
public:
    explicit CPythonThread(DWORD dwWaitMs, const CDebugCapture* pCapture = nullptr, HMODULE hPython = Runtime())
        : m_thread([=] {
              PYDOUBLE_PROC(hPython, TestPy_RegisterThread)();
              ::SetEvent(m_hReady.Get());
              m_bGot = PYDOUBLE_PROC(hPython, TestPy_WaitAsyncExc)(dwWaitMs) == 1;
              m_bAfterLine = m_bGot && pCapture && !pCapture->Lines().empty() && pCapture->Lines().back() == kUnavailable;
              ::WaitForSingleObject(m_hFinish.Get(), kWaitMs);
              m_bGot = m_bGot || PYDOUBLE_PROC(hPython, TestPy_CheckAsyncExc)() == 1;
              PYDOUBLE_PROC(hPython, TestPy_UnregisterThread)();
          })
    {
        ::WaitForSingleObject(m_hReady.Get(), kWaitMs);
    }
    DWORD Id() const { return m_thread.Id(); }
    bool GotException() { return ::SetEvent(m_hFinish.Get()), m_thread.Join() && m_bGot; }
    bool m_bAfterLine = false;

private:
    CHandle m_hReady{::CreateEventW(nullptr, TRUE, FALSE, nullptr)}, m_hFinish{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    bool m_bGot = false;
    CThread m_thread;
};

// A client process that runs no code: this program, started suspended.
CHandle StartChild()
{
    wchar_t szPath[MAX_PATH];
    STARTUPINFOW si = {};
    PROCESS_INFORMATION pi = {};
    si.cb = sizeof(si), ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    ::CreateProcessW(szPath, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
    return ::CloseHandle(pi.hThread), CHandle(pi.hProcess);
}

void EndChild(HANDLE hProcess, UINT nCode)
{
    if (::TerminateProcess(hProcess, nCode)) ::WaitForSingleObject(hProcess, kWaitMs);
}

class Workers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestPy_Reset();
        g_dwMainThreadId = ::GetCurrentThreadId();
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // a quit request needs a queue
        HANDLE hRead = nullptr, hWrite = nullptr;
        ASSERT_TRUE(::CreatePipe(&hRead, &hWrite, nullptr, 0));
        m_hRead.Reset(hRead), m_hWrite.Reset(hWrite);
    }

    void TearDown() override
    {
        m_threads.Stop();
        while (g_nExecDepth.load() > 0) LeaveExecDepth();
        QuitRequests();
        EXPECT_EQ(std::make_tuple(0u, 0L, TestPy_EnsureCalls()),
                  std::make_tuple(TestPy_GilOwner(), TestPy_GilErrors() + TestPy_LockViolations(), TestPy_ReleaseCalls()));
    }

    void Start(HMODULE hPython, HANDLE hClient = nullptr)
    {
        m_hClient = hClient ? hClient : ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId());
        m_qwStart = ::GetTickCount64();
        ASSERT_TRUE(m_threads.Start(hPython, m_hRead.Get(), m_hClient));
        HANDLE hSelf = ::GetCurrentProcess(), hInterrupt = nullptr, hWatchdog = nullptr;
        ::DuplicateHandle(hSelf, m_threads.InterruptThread(), hSelf, &hInterrupt, 0, FALSE, DUPLICATE_SAME_ACCESS);
        ::DuplicateHandle(hSelf, m_threads.WatchdogThread(), hSelf, &hWatchdog, 0, FALSE, DUPLICATE_SAME_ACCESS);
        m_hInterrupt.Reset(hInterrupt), m_hWatchdog.Reset(hWatchdog);
    }

    void Write(const std::string& str)
    {
        DWORD cb = 0;
        ASSERT_TRUE(::WriteFile(m_hWrite.Get(), str.data(), static_cast<DWORD>(str.size()), &cb, nullptr));
    }

    // Waits until the interrupt thread has acted on str, of which nUnknown
    // bytes are unknown: each one alone in the empty pipe is one read and one
    // line, and a last unknown byte's line comes after everything before it.
    void SendAndSettle(const std::string& str, long nUnknown = 0)
    {
        auto fnUnknown = [this] { auto vec = m_capture.Lines(); return std::count(vec.begin(), vec.end(), kUnknown); };
        const auto nBefore = fnUnknown();
        Write(str);
        DWORD cb = 1;
        ASSERT_TRUE(WaitFor([&] { return ::PeekNamedPipe(m_hRead.Get(), nullptr, 0, nullptr, &cb, nullptr) && !cb; }));
        Write("?");
        ASSERT_TRUE(WaitFor([&] { return fnUnknown() == nBefore + nUnknown + 1; }));
    }

    // The quit requests posted within dwMs; the first one's milliseconds since Start.
    int QuitRequests(long long* pnElapsed = nullptr, DWORD dwMs = 0)
    {
        int nCount = 0;
        for (ULONGLONG qwEnd = ::GetTickCount64() + dwMs;; ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_POSTMESSAGE)) {
            for (MSG msg; ::PeekMessageW(&msg, nullptr, WM_REPL_QUIT, WM_REPL_QUIT, PM_REMOVE); ++nCount) {
                EXPECT_EQ(0u, msg.wParam);
                if (pnElapsed && nCount == 0) *pnElapsed = static_cast<long long>(::GetTickCount64() - m_qwStart);
            }
            if (nCount > 0 || ::GetTickCount64() >= qwEnd) return nCount;
        }
    }

    CDebugCapture m_capture;
    CHandle m_hRead, m_hWrite, m_hInterrupt, m_hWatchdog;
    HANDLE m_hClient = nullptr;  // the watchdog's
    ULONGLONG m_qwStart = 0;
    CWorkerThreads m_threads;
};

}  // namespace

// ---- the interrupt channel ---------------------------------------------------------------

// "a" interrupts the main thread's command: nothing when idle, raised at once
// under the lock at depth one, deferred when nested. "k" also reaches every
// other Python thread, never the main one; one that more than one thread
// state took is taken back with null. Only the first command of a read counts;
// commands are lower case. Each entry point that cannot be found is logged,
// and what can still be done is. A stop, even before the threads' first
// wait, ends both with code 2 and no line.
TEST_F(Workers, InterruptCommandsByDepth)
{
    const HMODULE hRt = Runtime(), hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll"), hKernel = ::GetModuleHandleW(L"kernel32.dll");
    const struct
    {
        std::string strBytes;
        HMODULE hPython;
        int nDepth, nRaised, nAsyncResult, nUnknown;
        bool bNoKeyboardInterrupt, bEnsure, bInterrupted, bPending, bOther;
        const char* pszLine;  // logged before the command's end
    } rgCases[] = {
        {"a", hRt, 0, 0, 0, 0, false, false, false, false, false, nullptr},
        {"a", hRt, 1, 1, 0, 0, false, true, true, false, false, nullptr},
        {"a", hRt, 2, 0, 0, 0, false, true, true, true, false, nullptr},
        {"ak", hRt, 1, 1, 0, 0, false, true, true, false, false, nullptr},
        {"k", hRt, 0, 0, 0, 0, false, true, false, false, true, nullptr},
        {"k", hRt, 1, 1, 0, 0, false, true, true, false, true, nullptr},
        {"k", hRt, 0, 0, 2, 0, false, true, false, false, true, nullptr},
        {"K", hRt, 1, 0, 0, 1, false, false, false, false, false, nullptr},
        {std::string(1, '\0'), hRt, 1, 0, 0, 1, false, false, false, false, false, nullptr},
        {"k", nullptr, 1, 0, 0, 0, false, false, false, false, false, "No Python module given"},
        {"k", hKernel, 1, 0, 0, 0, false, false, false, false, false, "No Python functions found to lock the GIL state"},
        {"k", hRt, 1, 1, 0, 0, true, true, true, false, false, "No Python functions found to interrupt all threads"},
        {"k", hNoInterrupt, 1, 0, 0, 0, false, true, true, false, true, "No Python functions found to interrupt main thread"}};
    for (const auto& test : rgCases) {
        SCOPED_TRACE(testing::Message() << &test - rgCases);
        const HMODULE hDouble = test.hPython == hNoInterrupt ? hNoInterrupt : hRt;
        TestPy_Reset(), PYDOUBLE_PROC(hNoInterrupt, TestPy_Reset)();
        TestPy_SetAsyncExcResult(test.nAsyncResult), TestPy_SetKeyboardInterruptNull(test.bNoKeyboardInterrupt);
        m_threads.Stop();
        CDebugCapture capture;
        Start(test.hPython), m_threads.Stop();  // a stop before the threads' first wait ends both, quietly
        EXPECT_EQ(std::make_pair(2ul, 2ul), std::make_pair(ExitCodeAfterEnd(m_hInterrupt.Get()), ExitCodeAfterEnd(m_hWatchdog.Get())));
        Start(test.hPython);
        ASSERT_EQ(1, PYDOUBLE_PROC(hDouble, TestPy_RegisterThread)());  // the main thread runs Python code too
        const bool bGets = test.bOther && test.nAsyncResult == 0;
        CPythonThread python(bGets ? kWaitMs : 0, nullptr, hDouble);
        for (int i = 0; i < test.nDepth; ++i) EnterExecDepth();
        SendAndSettle(test.strBytes, test.nUnknown);
        EXPECT_EQ(std::make_tuple(test.nRaised, test.bEnsure, test.bInterrupted, test.bPending),
                  std::make_tuple(TestPy_InterruptCalls(), PYDOUBLE_PROC(hDouble, TestPy_EnsureCalls)() > 0, g_bInterrupted.load(),
                                  g_bInterruptPending.load()));
        AsyncLog expected;
        if (test.bOther) expected.emplace_back(python.Id(), *PyDoubleProcAs<PyObject**>(hDouble, "PyExc_KeyboardInterrupt"));
        if (test.nAsyncResult == 2) expected.emplace_back(python.Id(), nullptr);
        AsyncLog mine;  // every other thread of the process is tried; the main and interrupt threads never are
        DWORD dwId = 0;
        PyObject* pExc = nullptr;
        for (int i = 0; PYDOUBLE_PROC(hDouble, TestPy_AsyncCall)(i, &dwId, &pExc); ++i) {
            EXPECT_TRUE(dwId != ::GetCurrentThreadId() && dwId != ::GetThreadId(m_hInterrupt.Get()));
            if (dwId == python.Id()) mine.emplace_back(dwId, pExc);
        }
        EXPECT_EQ(expected, mine);
        EXPECT_EQ(bGets, python.GotException());
        PYDOUBLE_PROC(hDouble, TestPy_UnregisterThread)();
        // Every depth reports the interrupt; only the inner of a nested pair raises the deferred one.
        for (int nDepth = test.nDepth; nDepth > 0; --nDepth) {
            ExecLeaveResult leave = LeaveExecDepth();
            EXPECT_EQ(std::make_pair(test.bInterrupted, test.bPending && nDepth == 2), std::make_pair(leave.bInterrupted, leave.bRaiseDeferred));
        }
        Lines lines(static_cast<size_t>(test.nUnknown) + 1, kUnknown);
        if (test.pszLine != nullptr) lines.insert(lines.begin(), LogLine(test.pszLine));
        EXPECT_EQ(lines, capture.Lines());
        EXPECT_EQ(0u, PYDOUBLE_PROC(hDouble, TestPy_GilOwner)());
    }
    TestPy_SetAsyncExcResult(0), TestPy_SetKeyboardInterruptNull(0), ::FreeLibrary(hNoInterrupt);
}

// ---- the watchdog -----------------------------------------------------------------------

// A client that ended (also: a handle that cannot tell) is noticed at the
// first check: the interrupt, then the line, then one quit request. An exit
// code of 259 looks like a running client. The watchdog closes the handle.
TEST_F(Workers, WatchdogActsOnceWhenTheClientIsGone)
{
    const struct { DWORD dwAccess; UINT nExitCode; int nDepth, nQuits; Lines lines; } rgCases[] = {  // exit code 0: runs on
        {PROCESS_QUERY_INFORMATION, 3, 1, 1, {kUnavailable}},
        {SYNCHRONIZE, 0, 0, 1, {LogLine("Cannot get exit code of client process"), kUnavailable}},
        {PROCESS_QUERY_INFORMATION, STILL_ACTIVE, 1, 0, {}}};
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        TestPy_Reset();
        CHandle hChild = StartChild();
        CDebugCapture capture;
        CPythonThread python(test.nQuits ? kWaitMs : 0, &capture);
        for (int i = 0; i < test.nDepth; ++i) EnterExecDepth();
        if (test.nExitCode == STILL_ACTIVE) EndChild(hChild.Get(), test.nExitCode);
        Start(Runtime(), ::OpenProcess(test.dwAccess, FALSE, ::GetProcessId(hChild.Get())));
        if (test.nExitCode == 3) EndChild(hChild.Get(), test.nExitCode);
        long long nElapsed = -1;
        EXPECT_EQ(test.nQuits, QuitRequests(&nElapsed, test.nQuits ? kWaitMs : kWatchdogPeriodMs + 1500));
        if (test.nQuits) {
            // Never before the first check, and at it.
            EXPECT_TRUE(nElapsed >= static_cast<long long>(kWatchdogPeriodMs) - 20 && nElapsed < 2LL * kWatchdogPeriodMs) << nElapsed;
            EXPECT_TRUE(python.GotException() && python.m_bAfterLine);
        }
        EXPECT_EQ(test.lines, capture.Lines());
        const bool bInterrupted = test.nQuits && test.nDepth;
        EXPECT_EQ(std::make_pair(bInterrupted, bInterrupted), std::make_pair(TestPy_InterruptCalls() == 1, g_bInterrupted.load()));
        m_threads.Stop();
        EXPECT_EQ(test.nQuits ? 0u : 2u, ExitCodeAfterEnd(m_hWatchdog.Get()));
        EXPECT_EQ(0, QuitRequests());
        DWORD dwFlags = 0;  // the watchdog closed its handle (or the value names another process now)
        EXPECT_TRUE(!::GetHandleInformation(m_hClient, &dwFlags) || ::GetProcessId(m_hClient) != ::GetProcessId(hChild.Get()));
        while (g_nExecDepth.load() > 0) LeaveExecDepth();
        python.GotException(), EndChild(hChild.Get(), 0);
    }
}
