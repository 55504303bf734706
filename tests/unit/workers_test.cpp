// The run's worker threads: the interrupt channel over a real anonymous pipe
// (what each byte does at each depth, protocol errors, lookups that fail) and
// the client watchdog (its exact log lines and their order), and how a stop
// ends both, also while they wait for the interpreter lock.
#include <gtest/gtest.h>

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/RunState.h"
#include "py_double_api.h"
#include "python/Interrupt.h"
#include "python/Watchdog.h"
#include "python/WorkerThreads.h"
#include "server/ExecState.h"
#include "support/TestSupport.h"

namespace {

constexpr DWORD kWaitMs = 15000;
typedef std::vector<std::string> Lines;

HMODULE Runtime() { return ::GetModuleHandleW(L"PyRuntimeDouble.dll"); }
std::string Unknown() { return LogLine("Interrupt: unknown command"); }
std::string Unavailable() { return LogLine("Client process unavailable, stopping all threads"); }
std::string NoExitCode() { return LogLine("Cannot get exit code of client process"); }
HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

HANDLE Duplicate(HANDLE h)
{
    HANDLE hCopy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return hCopy;
}

DWORD ExitCodeAfterEnd(HANDLE hThread)
{
    DWORD dwCode = 0xDEAD;
    if (::WaitForSingleObject(hThread, kWaitMs) == WAIT_OBJECT_0) ::GetExitCodeThread(hThread, &dwCode);
    return dwCode;
}

bool WaitFor(const std::function<bool()>& fnDone)
{
    for (ULONGLONG qwEnd = ::GetTickCount64() + kWaitMs; !fnDone(); ::Sleep(1)) {
        if (::GetTickCount64() >= qwEnd) return false;
    }
    return true;
}

// A thread running fn, joined (or, in a failed test, ended) on destruction.
class CThread
{
public:
    explicit CThread(std::function<void()> fn) : m_fn(std::move(fn))
    {
        m_h.Reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, Proc, this, 0, &m_nId)));
    }
    ~CThread()
    {
        if (!Join()) ::TerminateThread(m_h.Get(), 99);
    }
    DWORD Id() const { return m_nId; }
    bool Join() { return ::WaitForSingleObject(m_h.Get(), kWaitMs) == WAIT_OBJECT_0; }

private:
    static unsigned __stdcall Proc(void* p) { return static_cast<CThread*>(p)->m_fn(), 0; }
    std::function<void()> m_fn;
    unsigned m_nId = 0;
    CHandle m_h;
};

// A thread running "Python code": it waits up to dwWaitMs for an asynchronous
// exception, noting whether the watchdog's line was out by then, and stays
// registered until asked.
class CPythonThread
{
public:
    explicit CPythonThread(DWORD dwWaitMs = kWaitMs, const CDebugCapture* pCapture = nullptr)
        : m_thread([this, dwWaitMs, pCapture] {
              TestPy_RegisterThread();
              ::SetEvent(m_hReady.Get());
              m_bGot = TestPy_WaitAsyncExc(dwWaitMs) == 1;
              m_bAfterLine = m_bGot && pCapture && pCapture->Lines().size() && pCapture->Lines().back() == Unavailable();
              ::WaitForSingleObject(m_hFinish.Get(), kWaitMs);
              m_bGot = m_bGot || TestPy_CheckAsyncExc() == 1;
              TestPy_UnregisterThread();
          })
    {
        ::WaitForSingleObject(m_hReady.Get(), kWaitMs);
    }
    DWORD Id() const { return m_thread.Id(); }
    bool GotException() { return ::SetEvent(m_hFinish.Get()), m_thread.Join() && m_bGot; }
    bool m_bAfterLine = false;

private:
    CHandle m_hReady{NewEvent()}, m_hFinish{NewEvent()};
    bool m_bGot = false;
    CThread m_thread;
};

std::vector<std::pair<DWORD, PyObject*>> AsyncCalls()
{
    std::vector<std::pair<DWORD, PyObject*>> vecCalls;
    DWORD dwId = 0;
    PyObject* pExc = nullptr;
    for (int i = 0; TestPy_AsyncCall(i, &dwId, &pExc); ++i) vecCalls.emplace_back(dwId, pExc);
    return vecCalls;
}

bool WasSentTo(DWORD dwId)
{
    auto vec = AsyncCalls();
    return std::any_of(vec.begin(), vec.end(), [dwId](const auto& call) { return call.first == dwId; });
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
        m_hRead.Reset(hRead);
        m_hWrite.Reset(hWrite);
    }

    void TearDown() override
    {
        m_threads.Stop();
        while (g_nExecDepth.load() > 0) LeaveExecDepth();
        QuitRequests();
        EXPECT_EQ(0u, TestPy_GilOwner());
        EXPECT_EQ(0, TestPy_GilErrors() + TestPy_LockViolations());
        EXPECT_EQ(TestPy_EnsureCalls(), TestPy_ReleaseCalls());
    }

    void Start(HMODULE hPython, HANDLE hClient = nullptr, HANDLE hPipe = nullptr)
    {
        if (hClient == nullptr) hClient = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ::GetCurrentProcessId());
        m_hClient = hClient;
        m_qwStart = ::GetTickCount64();
        ASSERT_TRUE(m_threads.Start(hPython, hPipe ? hPipe : m_hRead.Get(), hClient));
        m_hInterrupt.Reset(Duplicate(m_threads.InterruptThread()));
        m_hWatchdog.Reset(Duplicate(m_threads.WatchdogThread()));
    }

    void Write(const std::string& str)
    {
        DWORD cb = 0;
        ASSERT_TRUE(::WriteFile(m_hWrite.Get(), str.data(), static_cast<DWORD>(str.size()), &cb, nullptr));
    }

    // Waits until the interrupt thread has acted on all that was written: an
    // unknown byte written to an empty pipe is read alone, and its log line
    // comes after everything before it. Adds that line.
    void SendAndSettle(const std::string& str)
    {
        Write(str);
        DWORD cb = 1;
        ASSERT_TRUE(WaitFor([&] { return ::PeekNamedPipe(m_hRead.Get(), nullptr, 0, nullptr, &cb, nullptr) && !cb; }));
        auto fnMarkers = [this] {
            auto vec = m_capture.Lines();
            return std::count(vec.begin(), vec.end(), Unknown());
        };
        auto nMarkers = fnMarkers();
        Write("?");
        ASSERT_TRUE(WaitFor([&] { return fnMarkers() == nMarkers + 1; }));
    }

    // The quit requests posted so far; the first one's milliseconds since Start.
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

// A client process that runs no code: this program, started suspended.
class CChild
{
public:
    CChild()
    {
        wchar_t szPath[MAX_PATH];
        ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (::CreateProcessW(szPath, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
            m_hProcess.Reset(pi.hProcess);
            ::CloseHandle(pi.hThread);
        }
    }
    ~CChild() { End(0); }
    HANDLE Open(DWORD dwAccess) const { return ::OpenProcess(dwAccess, FALSE, ::GetProcessId(m_hProcess.Get())); }
    void End(UINT nCode)
    {
        if (::TerminateProcess(m_hProcess.Get(), nCode)) ::WaitForSingleObject(m_hProcess.Get(), kWaitMs);
    }
    // True when hProcess, a handle the watchdog owned, was closed.
    bool Closed(HANDLE hProcess) const
    {
        DWORD dwFlags = 0;
        return !::GetHandleInformation(hProcess, &dwFlags) || ::GetProcessId(hProcess) != ::GetProcessId(m_hProcess.Get());
    }

private:
    CHandle m_hProcess;
};

}  // namespace

// ---- the interrupt channel ---------------------------------------------------------------

// "a" interrupts the main thread's command: nothing when idle, raised at once
// under the lock at depth one, deferred when nested. "k" also reaches every
// other Python thread. Only the first command of one read counts.
TEST_F(Workers, InterruptCommandsByDepth)
{
    const struct
    {
        const char* pszBytes;
        int nDepth, nRaised, nEnsure;
        bool bInterrupted, bPending, bOtherThread;
    } rgCases[] = {
        {"a", 0, 0, 0, false, false, false}, {"a", 1, 1, 1, true, false, false},
        {"a", 2, 0, 1, true, true, false},   {"ak", 1, 1, 1, true, false, false},
        {"k", 0, 0, 1, false, false, true},  {"k", 1, 1, 1, true, false, true},
    };
    Start(Runtime());
    for (const auto& test : rgCases) {
        SCOPED_TRACE(testing::Message() << test.pszBytes << " at depth " << test.nDepth);
        TestPy_Reset();
        CPythonThread python(test.bOtherThread ? kWaitMs : 0);
        for (int i = 0; i < test.nDepth; ++i) EnterExecDepth();
        SendAndSettle(test.pszBytes);
        EXPECT_EQ(test.nRaised, TestPy_InterruptCalls());
        EXPECT_EQ(0, TestPy_LockViolations());
        EXPECT_EQ(test.nEnsure == 0, TestPy_EnsureCalls() == 0);
        EXPECT_EQ(test.bInterrupted, g_bInterrupted.load());
        EXPECT_EQ(test.bPending, g_bInterruptPending.load());
        EXPECT_EQ(test.bOtherThread, WasSentTo(python.Id()));
        EXPECT_EQ(test.bOtherThread, python.GotException());
        for (const auto& call : AsyncCalls()) EXPECT_EQ(PyExc_KeyboardInterrupt, call.second);
        // Every depth reports the interrupt; only the inner of a nested pair raises the deferred one.
        for (int nDepth = test.nDepth; nDepth > 0; --nDepth) {
            ExecLeaveResult leave = LeaveExecDepth();
            EXPECT_EQ(test.bInterrupted, leave.bInterrupted);
            EXPECT_EQ(test.bPending && nDepth == 2, leave.bRaiseDeferred);
        }
        EXPECT_FALSE(g_bInterrupted.load());
    }
    EXPECT_EQ(Lines(std::size(rgCases), Unknown()), m_capture.Lines());
}

TEST_F(Workers, KillReachesEveryPythonThreadButNotTheMainOrInterruptThread)
{
    Start(Runtime());
    ASSERT_EQ(1, TestPy_RegisterThread());  // the main thread runs Python code too
    std::vector<std::unique_ptr<CPythonThread>> vecThreads;
    for (int i = 0; i < 3; ++i) vecThreads.push_back(std::make_unique<CPythonThread>());
    SendAndSettle("k");
    for (auto& pThread : vecThreads) EXPECT_TRUE(pThread->GotException());
    for (const auto& call : AsyncCalls()) {
        EXPECT_NE(::GetCurrentThreadId(), call.first);
        EXPECT_NE(::GetThreadId(m_hInterrupt.Get()), call.first);
    }
    EXPECT_EQ(0, TestPy_CheckAsyncExc());
    TestPy_UnregisterThread();
    EXPECT_EQ(0, TestPy_InterruptCalls());  // idle: nothing to interrupt
}

TEST_F(Workers, MoreThanOneStateChangedIsTakenBackWithNull)
{
    Start(Runtime());
    TestPy_SetAsyncExcResult(2);
    CPythonThread python(0);
    SendAndSettle("k");
    auto vecCalls = AsyncCalls();
    auto it = std::find_if(vecCalls.begin(), vecCalls.end(), [&](const auto& c) { return c.first == python.Id(); });
    ASSERT_TRUE(it != vecCalls.end() && it + 1 != vecCalls.end());
    EXPECT_EQ(PyExc_KeyboardInterrupt, it->second);
    EXPECT_EQ(python.Id(), (it + 1)->first);
    EXPECT_EQ(nullptr, (it + 1)->second);
    EXPECT_FALSE(python.GotException());
}

TEST_F(Workers, UnknownBytesAreLoggedAndTheThreadKeepsReading)
{
    Start(Runtime());
    size_t nLines = 0;
    for (const std::string& strByte : {std::string(1, '\0'), std::string("A"), std::string("K")}) {
        Write(strByte);
        ASSERT_TRUE(m_capture.WaitForCount(++nLines, kWaitMs));  // read alone
    }
    EnterExecDepth();
    SendAndSettle("a");
    EXPECT_EQ(1, TestPy_InterruptCalls());
    EXPECT_EQ(Lines(4, Unknown()), m_capture.Lines());
}

// A read that fills the buffer breaks the protocol; a closed write end or a
// handle that is no pipe ends the thread quietly. Each ends it with code 1.
TEST_F(Workers, ReadFailuresEndTheInterruptThread)
{
    const struct
    {
        int nHow;  // 0: fill the buffer, 1: close the write end, 2: no pipe
        Lines lines;
    } rgCases[] = {{0, {LogLine("Error reading from interrupt pipe")}}, {1, {}}, {2, {}}};
    CHandle hEvent(NewEvent());
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.nHow);
        TestPy_Reset();
        Start(Runtime(), nullptr, test.nHow == 2 ? hEvent.Get() : m_hRead.Get());
        CDebugCapture capture;
        EnterExecDepth();
        if (test.nHow == 0) Write(std::string(256, 'a'));
        if (test.nHow == 1) m_hWrite.Reset();
        EXPECT_EQ(1u, ExitCodeAfterEnd(m_hInterrupt.Get()));
        LeaveExecDepth();
        EXPECT_EQ(0, TestPy_InterruptCalls());  // not even a full buffer's first byte
        m_threads.Stop();
        EXPECT_EQ(test.lines, capture.Lines());
    }
}

TEST_F(Workers, NoModuleLogsForEveryCommandEvenWhenIdle)
{
    Start(nullptr);
    SendAndSettle("a");
    SendAndSettle("k");
    std::string strNoModule = LogLine("No Python module given");
    EXPECT_EQ((Lines{strNoModule, Unknown(), strNoModule, Unknown()}), m_capture.Lines());
}

// Each entry point that cannot be found is logged; what can still be done is.
TEST_F(Workers, MissingEntryPointsAreLogged)
{
    HMODULE hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll");
    ASSERT_NE(nullptr, hNoInterrupt);
    const struct
    {
        HMODULE hPython;
        bool bNoKeyboardInterrupt, bInterrupted;
        int nRaised, nAsyncCalls;
        std::string strLine;
    } rgCases[] = {
        {nullptr, false, false, 0, 0, LogLine("No Python module given")},
        {::GetModuleHandleW(L"kernel32.dll"), false, false, 0, 0, LogLine("No Python functions found to lock the GIL state")},
        {Runtime(), true, true, 1, 0, LogLine("No Python functions found to interrupt all threads")},
        {hNoInterrupt, false, true, 0, 1, LogLine("No Python functions found to interrupt main thread")},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.strLine);
        TestPy_Reset();
        PYDOUBLE_PROC(hNoInterrupt, TestPy_Reset)();
        TestPy_SetKeyboardInterruptNull(test.bNoKeyboardInterrupt);
        HMODULE hDouble = test.hPython == hNoInterrupt ? hNoInterrupt : Runtime();
        CHandle hRegistered(NewEvent()), hDone(NewEvent());
        CThread python([&] {  // a thread of the double in use, which "k" reaches when it can
            PYDOUBLE_PROC(hDouble, TestPy_RegisterThread)();
            ::SetEvent(hRegistered.Get());
            ::WaitForSingleObject(hDone.Get(), kWaitMs);
            PYDOUBLE_PROC(hDouble, TestPy_UnregisterThread)();
        });
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hRegistered.Get(), kWaitMs));
        CDebugCapture capture;
        EnterExecDepth();
        InterruptPython(test.hPython, true);
        ::SetEvent(hDone.Get());
        DWORD dwId = 0;
        PyObject* pExc = nullptr;
        EXPECT_EQ(test.bInterrupted, g_bInterrupted.load());
        EXPECT_EQ(test.bInterrupted, LeaveExecDepth().bInterrupted);
        EXPECT_EQ(test.nRaised, TestPy_InterruptCalls());
        EXPECT_EQ(test.nAsyncCalls, PYDOUBLE_PROC(hDouble, TestPy_AsyncCall)(0, &dwId, &pExc));
        EXPECT_EQ(0u, PYDOUBLE_PROC(hDouble, TestPy_GilOwner)());
        EXPECT_EQ(Lines{test.strLine}, capture.Lines());
    }
    TestPy_SetKeyboardInterruptNull(0);
    ::FreeLibrary(hNoInterrupt);
}

// ---- the watchdog -----------------------------------------------------------------------

// A client that ended (also: a handle that cannot tell) is noticed at the
// first check: the line, then the interrupt, then one quit request. An exit
// code of 259 looks like a running client. The watchdog closes the handle.
TEST_F(Workers, WatchdogActsOnceWhenTheClientIsGone)
{
    const struct
    {
        const char* pszName;
        DWORD dwAccess;
        UINT nExitCode;  // 0: the child keeps running
        int nDepth, nQuits;
        Lines lines;
    } rgCases[] = {
        {"client ended", PROCESS_QUERY_INFORMATION, 3, 1, 1, {Unavailable()}},
        {"no query right, idle", SYNCHRONIZE, 0, 0, 1, {NoExitCode(), Unavailable()}},
        {"ended with 259", PROCESS_QUERY_INFORMATION, STILL_ACTIVE, 1, 0, {}},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        TestPy_Reset();
        CChild child;
        CDebugCapture capture;
        CPythonThread python(test.nQuits ? kWaitMs : 0, &capture);
        for (int i = 0; i < test.nDepth; ++i) EnterExecDepth();
        if (test.nExitCode == STILL_ACTIVE) child.End(test.nExitCode);
        Start(Runtime(), child.Open(test.dwAccess));
        if (test.nExitCode == 3) child.End(test.nExitCode);
        long long nElapsed = -1;
        EXPECT_EQ(test.nQuits, QuitRequests(&nElapsed, test.nQuits ? kWaitMs : kWatchdogPeriodMs + 1500));
        if (test.nQuits) {
            EXPECT_GE(nElapsed, static_cast<long long>(kWatchdogPeriodMs) - 20);  // never before the first check
            EXPECT_LT(nElapsed, 2LL * kWatchdogPeriodMs);
            EXPECT_EQ(0u, ExitCodeAfterEnd(m_hWatchdog.Get()));
            EXPECT_TRUE(python.GotException());
            EXPECT_TRUE(python.m_bAfterLine);
        }
        EXPECT_EQ(test.lines, capture.Lines());
        EXPECT_EQ(test.nQuits && test.nDepth, TestPy_InterruptCalls() == 1);
        EXPECT_EQ(test.nQuits && test.nDepth, g_bInterrupted.load());
        m_threads.Stop();
        EXPECT_EQ(test.nQuits ? 0u : 2u, ExitCodeAfterEnd(m_hWatchdog.Get()));
        EXPECT_EQ(0, QuitRequests());
        EXPECT_TRUE(child.Closed(m_hClient));
        while (g_nExecDepth.load() > 0) LeaveExecDepth();
        python.GotException();
    }
}

// ---- the stop ---------------------------------------------------------------------------

// Even before the threads reach their first wait, a stop ends both with code
// 2 and no "by force"; the watchdog then neither logs nor posts.
TEST_F(Workers, StopEndsBothThreadsWithCodeTwoWithoutForce)
{
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        Start(Runtime());
        m_threads.Stop();
        ASSERT_EQ(2u, ExitCodeAfterEnd(m_hInterrupt.Get()));
        ASSERT_EQ(2u, ExitCodeAfterEnd(m_hWatchdog.Get()));
        EXPECT_EQ(nullptr, m_threads.InterruptThread());
        EXPECT_EQ(nullptr, m_threads.WatchdogThread());
    }
    EXPECT_EQ(0, QuitRequests());
    EXPECT_EQ(0, TestPy_EnsureCalls());
    EXPECT_TRUE(m_capture.Lines().empty());
}

// A worker waiting for the interpreter lock when the stop comes finishes what
// it began, gives the lock back and ends with code 2; nothing is posted.
TEST_F(Workers, StopWhileAWorkerWaitsForTheLock)
{
    for (bool bWatchdog : {false, true}) {
        SCOPED_TRACE(bWatchdog ? "watchdog" : "interrupt");
        TestPy_Reset();
        CChild child;
        CDebugCapture capture;
        EnterExecDepth();
        CHandle hHeld(NewEvent()), hLetGo(NewEvent());
        CThread holder([&] {
            int nState = PyGILState_Ensure();
            ::SetEvent(hHeld.Get());
            ::WaitForSingleObject(hLetGo.Get(), kWaitMs);
            PyGILState_Release(nState);
        });
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hHeld.Get(), kWaitMs));
        Start(Runtime(), bWatchdog ? child.Open(SYNCHRONIZE) : nullptr);  // the watchdog's first check fails
        if (!bWatchdog) Write("a");
        ASSERT_TRUE(WaitFor([] { return TestPy_EnsureCalls() == 2; }));
        CThread stopper([this] { m_threads.Stop(); });
        ::Sleep(100);
        ::SetEvent(hLetGo.Get());
        ASSERT_TRUE(stopper.Join());
        EXPECT_EQ(2u, ExitCodeAfterEnd(bWatchdog ? m_hWatchdog.Get() : m_hInterrupt.Get()));
        EXPECT_EQ(1, TestPy_InterruptCalls());
        EXPECT_EQ(0u, TestPy_GilOwner());
        EXPECT_EQ(0, QuitRequests());
        EXPECT_EQ((bWatchdog ? Lines{NoExitCode(), Unavailable()} : Lines{}), capture.Lines());
        LeaveExecDepth();
    }
}
