#include "python/WorkerThreads.h"

#include <objbase.h>
#include <process.h>

#include <new>

#include "host/BridgeQueue.h"
#include "host/RunState.h"
#include "python/Interrupt.h"
#include "python/Watchdog.h"

namespace {

// How long a stop waits for a thread to answer before ending it by force.
constexpr DWORD kStopWaitMs = 2000;
// The pause between two cancels of the interrupt thread's read.
constexpr DWORD kCancelRetryMs = 10;

// How long a stop waits, beyond kStopWaitMs, for a worker to leave the
// interpreter: a command it raised there finishes once another thread's
// long C call lets go of the lock.
constexpr DWORD kLeavePythonWaitMs = 30000;

// Waits until the thread has ended or is no longer inside the interpreter.
// True when it has ended.
bool WaitOutPython(HANDLE hThread, const CWorkerStop& stop) noexcept
{
    ULONGLONG ullDeadline = ::GetTickCount64() + kLeavePythonWaitMs;
    while (stop.IsInPython() && ::GetTickCount64() < ullDeadline) {
        if (::WaitForSingleObject(hThread, kCancelRetryMs) == WAIT_OBJECT_0) return true;
    }
    return ::WaitForSingleObject(hThread, stop.IsInPython() ? 0 : kStopWaitMs) == WAIT_OBJECT_0;
}

// The last resort for a thread that does not answer the stop request.
// True when the thread has ended.
bool EndByForce(HANDLE hThread, const char* pszMessage) noexcept
{
    LogErrorNoThrow(pszMessage);
    ::TerminateThread(hThread, kThreadStopped);
    return ::WaitForSingleObject(hThread, kStopWaitMs) == WAIT_OBJECT_0;
}

// For a worker that did not answer the stop in time: one inside the
// interpreter gets to finish, and is left running rather than killed with
// the lock or a thread state in its hands; any other is ended by force.
// True when the thread has ended.
bool EndUnlessInPython(HANDLE hThread, const CWorkerStop& stop, const char* pszMessage) noexcept
{
    if (stop.IsInPython() && WaitOutPython(hThread, stop)) return true;
    return !stop.IsInPython() && EndByForce(hThread, pszMessage);
}

}  // namespace

bool CWorkerStop::Create() noexcept
{
    m_hEvent.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return m_hEvent.IsValid();
}

void CWorkerStop::Request() noexcept
{
    m_bRequested = true;
    ::SetEvent(m_hEvent.Get());
}

bool CWorkerStop::Wait(DWORD dwMs) const noexcept
{
    if (m_bRequested) {
        return true;
    }
    return ::WaitForSingleObject(m_hEvent.Get(), dwMs) == WAIT_OBJECT_0 || m_bRequested;
}

void CWorkerStop::CloseClientProcess() noexcept
{
    HANDLE hProcess = m_hClientProcess.exchange(nullptr);
    if (hProcess != nullptr) {
        ::CloseHandle(hProcess);
    }
}

ThreadStartArgs TakeStartArgs(void* pArgs) noexcept
{
    ThreadStartArgs* pRecord = static_cast<ThreadStartArgs*>(pArgs);
    ThreadStartArgs args = *pRecord;
    delete pRecord;
    return args;
}

bool CWorkerThreads::Start(HMODULE hPythonDLL, HANDLE hInterruptPipe, HANDLE hClientProcess) noexcept
{
    Stop();
    CHandle hProcess(hClientProcess);  // ours until the stop request owns it
    m_pStop.reset(new (std::nothrow) CWorkerStop);
    if (!m_pStop || !m_pStop->Create() ||
        !StartThread(InterruptThreadProc, hPythonDLL, hInterruptPipe, m_hInterruptThread)) {
        LogErrorNoThrow("Cannot start interrupt thread");
        m_pStop.reset();
        return false;
    }
    m_pStop->AdoptClientProcess(hProcess.Detach());
    if (!StartThread(WatchdogThreadProc, hPythonDLL, hClientProcess, m_hWatchdogThread)) {
        LogErrorNoThrow("Cannot start watchdog thread");
        Stop();
        return false;
    }
    return true;
}

bool CWorkerThreads::StartThread(unsigned(__stdcall* pfnProc)(void*), HMODULE hPythonDLL, HANDLE hHandle,
                                 CHandle& hThread) noexcept
{
    ThreadStartArgs* pArgs = new (std::nothrow) ThreadStartArgs{hPythonDLL, hHandle, m_pStop.get()};
    if (pArgs == nullptr) {
        return false;
    }
    uintptr_t nThread = ::_beginthreadex(nullptr, 0, pfnProc, pArgs, 0, nullptr);
    if (nThread == 0) {
        delete pArgs;  // no thread took it over
        return false;
    }
    hThread.Reset(reinterpret_cast<HANDLE>(nThread));
    return true;
}

void CWorkerThreads::Stop() noexcept
{
    if (!m_pStop) {
        return;
    }
    RevokeSenderClient();
    m_pStop->Request();
    WakeOutputSender();
    bool bEnded = StopInterruptThread();
    bEnded = StopWatchdogThread() && bEnded;
    bEnded = StopSenderThread() && bEnded;
    m_pStop->CloseClientProcess();
    if (bEnded) {
        m_pStop.reset();
    } else {
        // A thread that survived even the forced end may still read the
        // stop request: leave it allocated rather than pull it away.
        static_cast<void>(m_pStop.release());
    }
}

bool CWorkerThreads::StopInterruptThread() noexcept
{
    if (!m_hInterruptThread) {
        return true;
    }
    HANDLE hThread = m_hInterruptThread.Get();
    // The thread tests the request before each read, so a cancel that lands
    // just before it enters ReadFile is followed by one that finds it there.
    bool bEnded = false;
    ULONGLONG ullDeadline = ::GetTickCount64() + kStopWaitMs;
    while (!bEnded && ::GetTickCount64() < ullDeadline) {
        ::CancelSynchronousIo(hThread);
        bEnded = ::WaitForSingleObject(hThread, kCancelRetryMs) == WAIT_OBJECT_0;
    }
    bEnded = bEnded || EndUnlessInPython(hThread, *m_pStop, "Interrupt thread does not stop, ending it by force");
    m_hInterruptThread.Reset();
    return bEnded;
}

bool CWorkerThreads::StopWatchdogThread() noexcept
{
    if (!m_hWatchdogThread) {
        return true;
    }
    HANDLE hThread = m_hWatchdogThread.Get();
    bool bEnded = ::WaitForSingleObject(hThread, kStopWaitMs) == WAIT_OBJECT_0 ||
                  EndUnlessInPython(hThread, *m_pStop, "Watchdog thread does not stop, ending it by force");
    m_hWatchdogThread.Reset();
    return bEnded;
}

bool CWorkerThreads::PrepareSender(IDispatch* pClient) noexcept
{
    // The sender lives in the multithreaded apartment: it gets a proxy of
    // its own through the global interface table instead of using the main
    // thread's, which only the main thread may call. Registering may call
    // the client, and so serve calls on this thread: it is done while the
    // client cannot call yet.
    RevokeSenderClient();
    if (FAILED(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_spTable))) ||
        FAILED(m_spTable->RegisterInterfaceInGlobal(pClient, IID_IDispatch, &m_dwClientCookie))) {
        m_spTable.Release();
        return false;
    }
    return true;
}

bool CWorkerThreads::StartSender() noexcept
{
    bool bReady = m_pStop && m_spTable && !m_hSenderThread && StartSenderThread();
    RevokeSenderClient();
    return bReady;
}

bool CWorkerThreads::StartSenderThread() noexcept
{
    CHandle hReady(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OutputSenderArgs args{m_dwClientCookie, m_pStop.get(), hReady.Get(), false};
    uintptr_t nThread = hReady ? ::_beginthreadex(nullptr, 0, OutputSenderProc, &args, 0, nullptr) : 0;
    if (nThread == 0) {
        return false;
    }
    m_hSenderThread.Reset(reinterpret_cast<HANDLE>(nThread));
    // Taking the proxy out of the table may call into this apartment (for
    // its references): serve it while waiting. A command the client sends
    // meanwhile queues its output for the sender to come.
    HANDLE hWait = hReady.Get();
    DWORD dwIndex = 0;
    if (FAILED(::CoWaitForMultipleHandles(0, INFINITE, 1, &hWait, &dwIndex))) {
        ::WaitForSingleObject(hWait, INFINITE);
    }
    return args.bReady;
}

void CWorkerThreads::RevokeSenderClient() noexcept
{
    if (m_spTable) {
        m_spTable->RevokeInterfaceFromGlobal(m_dwClientCookie);
        m_spTable.Release();
    }
}

bool CWorkerThreads::StopSenderThread() noexcept
{
    if (!m_hSenderThread) {
        return true;
    }
    HANDLE hThread = m_hSenderThread.Get();
    // A sender inside a Print call finishes that call first, and releasing
    // its proxy may call into this apartment: serve it while waiting.
    DWORD dwIndex = 0;
    HRESULT hr = ::CoWaitForMultipleHandles(0, kStopWaitMs, 1, &hThread, &dwIndex);
    bool bEnded = hr == S_OK || (FAILED(hr) && hr != RPC_S_CALLPENDING &&
                                 ::WaitForSingleObject(hThread, kStopWaitMs) == WAIT_OBJECT_0);
    bEnded = bEnded || EndByForce(hThread, "Output thread does not stop, ending it by force");
    m_hSenderThread.Reset();
    return bEnded;
}
