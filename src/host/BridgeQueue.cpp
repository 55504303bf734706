#include "host/BridgeQueue.h"

#include <objbase.h>

#include <algorithm>
#include <deque>
#include <string>

#include "common/Raii.h"
#include "host/Bridge.h"
#include "host/RunState.h"
#include "python/Watchdog.h"
#include "python/WorkerThreads.h"
#include "server/ReplServerImpl.h"

namespace {

constexpr HRESULT kClientUnavailable = static_cast<HRESULT>(0x800706BA);
// The longest a main-thread wait sleeps before it looks again: a wait
// nested in it (an incoming call it dispatched) may have taken the wake-up.
constexpr DWORD kMainWaitSliceMs = 20;

// Consecutive prints of one stream, joined while they wait. Prints are
// numbered from 1 in each run.
struct OutputPiece
{
    std::wstring Text;
    bool bIsError = false;
    uint64_t nFirst = 0;
    uint64_t nLast = 0;
};

struct QueueState
{
    std::deque<OutputPiece> pieces;
    bool bOpen = false;       // a run's queue exists: pieces are sent
    bool bAccepting = false;  // prints are queued
    bool bClientGone = false;
    uint64_t nQueued = 0;
    size_t cbHeld = 0;  // text queued or in flight
    // The first print of the piece in flight on the sender thread, and of
    // the outermost one in flight on the main thread (0: none).
    uint64_t nThreadFirst = 0;
    uint64_t nMainFirst = 0;
    int nMainSends = 0;  // the main thread's own Print calls, nested
    HRESULT hrLastFailure = S_OK;
    uint64_t nLastFailure = 0;  // the last print of the piece that failed last
    GUID guidSender = GUID_NULL;  // the sender thread's logical thread id
};

SRWLOCK g_srwQueue = SRWLOCK_INIT;
CONDITION_VARIABLE g_cvRoom = CONDITION_VARIABLE_INIT;
QueueState g_queue;
// Made by the first run and kept for the DLL's life: a printer of an old
// run may still signal them.
CHandle g_hWakeSender;  // auto reset: the queue became non-empty, or stop
CHandle g_hProgress;    // auto reset: a piece was finished, or the run ended

// Holds the queue's lock; waits give it up in between.
class CQueueLock
{
public:
    CQueueLock() noexcept { ::AcquireSRWLockExclusive(&g_srwQueue); }
    CQueueLock(const CQueueLock&) = delete;
    CQueueLock& operator=(const CQueueLock&) = delete;
    ~CQueueLock()
    {
        if (m_bHeld) ::ReleaseSRWLockExclusive(&g_srwQueue);
    }
    void Unlock() noexcept
    {
        ::ReleaseSRWLockExclusive(&g_srwQueue);
        m_bHeld = false;
    }
    void Lock() noexcept
    {
        ::AcquireSRWLockExclusive(&g_srwQueue);
        m_bHeld = true;
    }
    void SleepForRoom() noexcept { ::SleepConditionVariableSRW(&g_cvRoom, &g_srwQueue, INFINITE, 0); }

private:
    bool m_bHeld = true;
};

size_t BytesOf(const OutputPiece& piece) noexcept
{
    return piece.Text.size() * sizeof(wchar_t);
}

bool HasRoomLocked(size_t cb) noexcept
{
    return g_queue.cbHeld == 0 || (g_queue.cbHeld <= kOutputQueueBytes && cb <= kOutputQueueBytes - g_queue.cbHeld);
}

void DropQueuedLocked() noexcept
{
    for (const OutputPiece& piece : g_queue.pieces) g_queue.cbHeld -= BytesOf(piece);
    g_queue.pieces.clear();
}

// The first print that has not reached the client yet; nQueued + 1 when
// every one has.
uint64_t FirstUnfinishedLocked() noexcept
{
    uint64_t nFirst = g_queue.nQueued + 1;
    if (!g_queue.pieces.empty()) nFirst = std::min(nFirst, g_queue.pieces.front().nFirst);
    if (g_queue.nThreadFirst != 0) nFirst = std::min(nFirst, g_queue.nThreadFirst);
    if (g_queue.nMainFirst != 0) nFirst = std::min(nFirst, g_queue.nMainFirst);
    return nFirst;
}

GUID CurrentLogicalThread() noexcept
{
    GUID guid = GUID_NULL;
    ::CoGetCurrentLogicalThreadId(&guid);
    return guid;
}

// True when the main thread runs inside one of the queue's own Print calls
// that is still in flight: its own (lower on this stack), or the sender
// thread's when the client made the call being served from inside that
// Print (COM hands the caller's logical thread id on along the chain).
// Such a call cannot return before this one does, so waiting for it would
// never end.
bool NestedInPrintLocked(const GUID& guidCurrent) noexcept
{
    return g_queue.nMainSends > 0 || (g_queue.nThreadFirst != 0 && g_queue.guidSender != GUID_NULL &&
                                      ::IsEqualGUID(guidCurrent, g_queue.guidSender));
}

HRESULT FailureSinceLocked(uint64_t nMark) noexcept
{
    return g_queue.nLastFailure > nMark ? g_queue.hrLastFailure : S_OK;
}

void SignalProgress() noexcept
{
    ::SetEvent(g_hProgress.Get());
    ::WakeAllConditionVariable(&g_cvRoom);
}

// Books a piece that went to the client (or could not); bMainThread says
// who sent it. A client that is gone takes the rest of the run's output
// with it.
void FinishPiece(const OutputPiece& piece, HRESULT hr, bool bMainThread) noexcept
{
    bool bFirstGone = false;
    {
        CQueueLock lock;
        if (!bMainThread) {
            g_queue.nThreadFirst = 0;
        } else if (--g_queue.nMainSends == 0) {
            g_queue.nMainFirst = 0;
        }
        g_queue.cbHeld -= BytesOf(piece);
        if (hr == kClientUnavailable) {
            bFirstGone = !g_queue.bClientGone;
            g_queue.bClientGone = true;
            g_queue.bAccepting = false;
            DropQueuedLocked();
        } else if (FAILED(hr) && piece.nLast >= g_queue.nLastFailure) {
            g_queue.hrLastFailure = hr;
            g_queue.nLastFailure = piece.nLast;
        }
    }
    SignalProgress();
    if (bFirstGone) {
        LogErrorNoThrow("Client is unavailable, quitting");
        // The main thread quits at its next barrier or print, or here, back
        // in its message loop.
        // The sender never outlives its run, so the current run is its own.
        if (!bMainThread) PostQuitRequest(g_nRunId.load());
    } else if (FAILED(hr) && hr != kClientUnavailable) {
        LogErrorNoThrow("Client call of Print failed");
    }
}

// Main thread: sends the queued pieces up to print nTarget itself, one at a
// time from the front, so that a wait nested in one of these calls goes on
// from where this one is and the order holds.
void SendFromMainThread(uint64_t nTarget) noexcept
{
    for (;;) {
        OutputPiece piece;
        {
            CQueueLock lock;
            if (!g_queue.bOpen || g_queue.pieces.empty() || g_queue.pieces.front().nFirst > nTarget) return;
            piece = std::move(g_queue.pieces.front());
            g_queue.pieces.pop_front();
            if (g_queue.nMainSends++ == 0) g_queue.nMainFirst = piece.nFirst;
        }
        CComPtr<IDispatch> spClient;
        if (g_pCurrentServer != nullptr) spClient = g_pCurrentServer->m_spClient;
        HRESULT hr = spClient ? CallClientPrint(spClient, piece.Text, piece.bIsError) : S_OK;
        FinishPiece(piece, hr, true);
    }
}

// One step of a wait on the main thread: nested in a Print call in flight,
// it sends what is queued up to nTarget itself; otherwise it waits for the
// sender's next progress while serving incoming COM calls.
void MainThreadWaitStep(bool bNested, uint64_t nTarget) noexcept
{
    if (bNested) {
        SendFromMainThread(nTarget);
        return;
    }
    HANDLE hProgress = g_hProgress.Get();
    DWORD dwIndex = 0;
    HRESULT hr = ::CoWaitForMultipleHandles(0, kMainWaitSliceMs, 1, &hProgress, &dwIndex);
    if (FAILED(hr) && hr != RPC_S_CALLPENDING) {
        ::WaitForSingleObject(hProgress, kMainWaitSliceMs);  // no apartment on this thread
    }
}

bool TakePiece(OutputPiece& piece, const CWorkerStop& stop) noexcept
{
    CQueueLock lock;
    for (;;) {
        if (stop.IsRequested()) return false;
        if (g_queue.bOpen && !g_queue.pieces.empty()) break;
        lock.Unlock();
        ::WaitForSingleObject(g_hWakeSender.Get(), INFINITE);
        lock.Lock();
    }
    piece = std::move(g_queue.pieces.front());
    g_queue.pieces.pop_front();
    g_queue.nThreadFirst = piece.nFirst;
    return true;
}

CComPtr<IDispatch> ClientFromTable(DWORD dwCookie) noexcept
{
    CComPtr<IGlobalInterfaceTable> spTable;
    CComPtr<IDispatch> spClient;
    if (SUCCEEDED(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&spTable)))) {
        spTable->GetInterfaceFromGlobal(dwCookie, IID_IDispatch, reinterpret_cast<void**>(&spClient));
    }
    return spClient;
}

}  // namespace

bool OpenOutputQueue() noexcept
{
    if (!g_hWakeSender) g_hWakeSender.Reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!g_hProgress) g_hProgress.Reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!g_hWakeSender || !g_hProgress) return false;
    CQueueLock lock;
    DropQueuedLocked();  // field by field: a new deque could fail to allocate
    g_queue.bOpen = true;
    g_queue.bAccepting = false;
    g_queue.bClientGone = false;
    g_queue.nQueued = 0;
    g_queue.cbHeld = 0;
    g_queue.nThreadFirst = 0;
    g_queue.nMainFirst = 0;
    g_queue.nMainSends = 0;
    g_queue.hrLastFailure = S_OK;
    g_queue.nLastFailure = 0;
    g_queue.guidSender = GUID_NULL;
    return true;
}

void AcceptOutput() noexcept
{
    CQueueLock lock;
    g_queue.bAccepting = g_queue.bOpen && !g_queue.bClientGone;
}

void CloseOutputQueue() noexcept
{
    {
        CQueueLock lock;
        g_queue.bOpen = false;
        g_queue.bAccepting = false;
        DropQueuedLocked();
    }
    if (g_hProgress) SignalProgress();
}

bool QueueOutput(const wchar_t* pszText, size_t cch, bool bIsError)
{
    const size_t cb = cch * sizeof(wchar_t);
    const bool bMainThread = IsMainThread();
    bool bWake = false;
    {
        CQueueLock lock;
        for (;;) {
            if (!g_queue.bAccepting) return false;
            if (HasRoomLocked(cb)) break;
            if (!bMainThread) {
                lock.SleepForRoom();
                continue;
            }
            bool bNested = NestedInPrintLocked(CurrentLogicalThread());
            // Only calls below this one hold the room: they cannot finish first.
            if (bNested && g_queue.pieces.empty()) break;
            uint64_t nTarget = g_queue.nQueued;
            lock.Unlock();
            MainThreadWaitStep(bNested, nTarget);
            lock.Lock();
        }
        bWake = g_queue.pieces.empty();
        if (!bWake && g_queue.pieces.back().bIsError == bIsError) {
            g_queue.pieces.back().Text.append(pszText, cch);
        } else {
            g_queue.pieces.push_back(OutputPiece{std::wstring(pszText, cch), bIsError, g_queue.nQueued + 1, 0});
        }
        g_queue.pieces.back().nLast = ++g_queue.nQueued;
        g_queue.cbHeld += cb;
    }
    if (bWake) ::SetEvent(g_hWakeSender.Get());
    return true;
}

uint64_t OutputMark() noexcept
{
    CQueueLock lock;
    return g_queue.nQueued;
}

HRESULT WaitForOutput(uint64_t nMark) noexcept
{
    const GUID guidCurrent = CurrentLogicalThread();
    CQueueLock lock;
    const uint64_t nTarget = g_queue.nQueued;
    for (;;) {
        if (!g_queue.bOpen) return FailureSinceLocked(nMark);
        bool bNested = NestedInPrintLocked(guidCurrent);
        // Nested, the calls in flight below this one are as good as sent:
        // the client has their text already.
        bool bReached = bNested ? g_queue.pieces.empty() || g_queue.pieces.front().nFirst > nTarget
                                : FirstUnfinishedLocked() > nTarget;
        if (bReached) return FailureSinceLocked(nMark);
        lock.Unlock();
        MainThreadWaitStep(bNested, nTarget);
        lock.Lock();
    }
}

void FinishOutput() noexcept
{
    {
        CQueueLock lock;
        g_queue.bAccepting = false;
    }
    WaitForOutput(UINT64_MAX);
}

bool IsClientGone() noexcept
{
    CQueueLock lock;
    return g_queue.bClientGone;
}

void WakeOutputSender() noexcept
{
    if (g_hWakeSender) ::SetEvent(g_hWakeSender.Get());
}

unsigned __stdcall OutputSenderProc(void* pArgs)
{
    OutputSenderArgs& args = *static_cast<OutputSenderArgs*>(pArgs);
    const CWorkerStop& stop = *args.pStop;
    HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IDispatch> spClient;
    if (SUCCEEDED(hrInit)) spClient = ClientFromTable(args.dwClientCookie);
    if (spClient) {
        GUID guid = CurrentLogicalThread();
        CQueueLock lock;
        g_queue.guidSender = guid;
    }
    if (!spClient) CloseOutputQueue();  // nobody will send: no barrier may wait
    args.bReady = static_cast<bool>(spClient);
    ::SetEvent(args.hReady);  // the record is the starter's again from here

    OutputPiece piece;
    while (spClient && TakePiece(piece, stop)) {
        HRESULT hr = CallClientPrint(spClient, piece.Text, piece.bIsError);
        FinishPiece(piece, hr, false);
        std::wstring().swap(piece.Text);  // an idle sender holds no text
    }
    spClient.Release();  // the proxy goes on the thread that unmarshalled it
    if (SUCCEEDED(hrInit)) ::CoUninitialize();
    return kThreadStopped;
}
