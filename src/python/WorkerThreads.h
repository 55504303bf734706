#pragma once
// The worker threads of a server run, the interrupt thread, the watchdog
// and the output sender, and their cooperative stop.
//
// The main loop uses one CWorkerThreads per run, on the main thread:
//
//   CWorkerThreads threads;
//   if (!threads.Start(hPythonDLL, hInterruptPipe, hClientProcess))
//       return 4;                      // already logged and cleaned up
//   OpenOutputQueue();
//   threads.PrepareSender(pClient);
//   ... the server object, connected to the client ...
//   if (!threads.StartSender())
//       ...quit, return 4;             // logged; the destructor stops the others
//   ... the message loop ...
//   CloseOutputQueue();
//   threads.Stop();                    // the destructor stops them too
//
// Stop never catches a thread while it holds the interpreter lock or any
// other lock: it raises a stop request that each thread answers at its next
// wait (the watchdog's five-second wait, the interrupt thread's pipe read,
// which is cancelled, the sender's wait for output), and waits for all. Each thread then ends with exit
// code 2. Only a thread that does not answer within a bounded time is ended
// by force (TerminateThread, exit code 2) as a last resort.
#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <memory>

#include "common/Raii.h"

// The stop request of one run, shared by its worker threads and the thread
// that stops them. It outlives both threads.
class CWorkerStop
{
public:
    // False when the event cannot be made.
    bool Create() noexcept;
    void Request() noexcept;
    bool IsRequested() const noexcept { return m_bRequested.load(); }
    // Waits up to dwMs; true as soon as the stop is requested.
    bool Wait(DWORD dwMs) const noexcept;

    // The watchdog's client process handle, closed exactly once: by the
    // watchdog on each of its own roads out, or by the stopper when the
    // thread had to be ended by force and could not close it.
    void AdoptClientProcess(HANDLE hProcess) noexcept { m_hClientProcess = hProcess; }
    void CloseClientProcess() noexcept;

    // Whether a worker is inside the interpreter (waiting for or holding its
    // lock). Such a thread is never ended by force: that would strand the
    // lock or orphan its thread state.
    void EnterPython() noexcept { ++m_nInPython; }
    void LeavePython() noexcept { --m_nInPython; }
    bool IsInPython() const noexcept { return m_nInPython.load() > 0; }

private:
    CHandle m_hEvent;  // manual reset, set by Request
    std::atomic<bool> m_bRequested{false};
    std::atomic<HANDLE> m_hClientProcess{nullptr};
    std::atomic<int> m_nInPython{0};
};

// Marks the calling worker inside the interpreter for one scope.
class CInPythonScope
{
public:
    explicit CInPythonScope(CWorkerStop& stop) noexcept : m_stop(stop) { m_stop.EnterPython(); }
    CInPythonScope(const CInPythonScope&) = delete;
    CInPythonScope& operator=(const CInPythonScope&) = delete;
    ~CInPythonScope() { m_stop.LeavePython(); }

private:
    CWorkerStop& m_stop;
};

// The start record of a worker thread, on the heap; the thread copies it
// and frees it first thing.
struct ThreadStartArgs
{
    HMODULE hPythonDLL;
    // The interrupt pipe's read end (interrupt thread; stays the caller's)
    // or the client process handle (watchdog; pStop owns it).
    HANDLE hHandle;
    CWorkerStop* pStop;
};

// Takes the record out of a thread's start argument and frees it.
ThreadStartArgs TakeStartArgs(void* pArgs) noexcept;

// Exit codes of the worker threads.
enum : unsigned
{
    kThreadActed = 0,     // the watchdog found the client gone and acted
    kThreadFailed = 1,    // the interrupt pipe failed or broke the protocol
    kThreadStopped = 2,   // stopped at teardown (cooperatively or by force)
};

class CWorkerThreads
{
public:
    CWorkerThreads() noexcept = default;
    CWorkerThreads(const CWorkerThreads&) = delete;
    CWorkerThreads& operator=(const CWorkerThreads&) = delete;
    ~CWorkerThreads() { Stop(); }

    // Starts the interrupt thread on hInterruptPipe (which stays the
    // caller's), then the watchdog on hClientProcess (which becomes the
    // watchdog's, or is closed here when the watchdog never gets it).
    // On failure logs "Cannot start interrupt thread" or "Cannot start
    // watchdog thread", stops what did start and returns false.
    bool Start(HMODULE hPythonDLL, HANDLE hInterruptPipe, HANDLE hClientProcess) noexcept;

    // The output sender in two steps. PrepareSender, before the client is
    // connected: registers pClient (which stays the caller's) for the
    // sender's own proxy; false when it cannot. StartSender, still before
    // Connect: starts the sender and waits until it has its proxy; false
    // when there is no sender (no thread, or no proxy of the client).
    bool PrepareSender(IDispatch* pClient) noexcept;
    bool StartSender() noexcept;

    // Asks both threads to stop, waits until they have ended and closes
    // their handles. Safe to call more than once and when nothing started.
    void Stop() noexcept;

    // The thread handles, null when not running; for waiting and exit codes.
    HANDLE InterruptThread() const noexcept { return m_hInterruptThread.Get(); }
    HANDLE WatchdogThread() const noexcept { return m_hWatchdogThread.Get(); }
    HANDLE SenderThread() const noexcept { return m_hSenderThread.Get(); }

private:
    bool StartThread(unsigned(__stdcall* pfnProc)(void*), HMODULE hPythonDLL, HANDLE hHandle,
                     CHandle& hThread) noexcept;
    // True when the thread has ended.
    bool StopInterruptThread() noexcept;
    bool StopWatchdogThread() noexcept;
    bool StartSenderThread() noexcept;
    void RevokeSenderClient() noexcept;
    bool StopSenderThread() noexcept;

    std::unique_ptr<CWorkerStop> m_pStop;
    CHandle m_hInterruptThread;
    CHandle m_hWatchdogThread;
    CHandle m_hSenderThread;
    CComPtr<IGlobalInterfaceTable> m_spTable;  // holds the client for the sender until it starts
    DWORD m_dwClientCookie = 0;
};
