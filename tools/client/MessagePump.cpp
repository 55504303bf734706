/*
 * Waits on handles, for a time or until a condition holds, while dispatching this thread's window
 * messages. Each wait loops through the same steps. It dispatches everything queued and runs the
 * optional callback. It then blocks in MsgWaitForMultipleObjectsEx until a handle is signaled, new
 * input arrives or the time runs out. GetTickCount64 sets the deadline, and Remaining turns it
 * into the time left. A WM_QUIT taken out during the wait is held in a CQuitKeeper and posted
 * again when the public call returns.
 */
#include "client/MessagePump.h"

namespace {

// Dispatches what is queued; reports a WM_QUIT it took out of the queue.
bool DispatchQueued(bool* pbQuit, WPARAM* pwQuitCode)
{
    bool bAny = false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        bAny = true;
        if (msg.message == WM_QUIT) {
            *pbQuit = true;
            *pwQuitCode = msg.wParam;
            // WM_QUIT is not dispatched, and the loop goes on so the rest of the queue still
            // empties.
            continue;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return bAny;
}

DWORD Remaining(ULONGLONG ullDeadline, DWORD dwTimeoutMs)
{
    if (dwTimeoutMs == INFINITE) return INFINITE;
    ULONGLONG ullNow = ::GetTickCount64();
    // The deadline is at most dwTimeoutMs ahead of the start, so the difference fits a DWORD.
    return ullNow >= ullDeadline ? 0 : static_cast<DWORD>(ullDeadline - ullNow);
}

// Puts back a WM_QUIT that a wait took out of the queue.
class CQuitKeeper
{
public:
    ~CQuitKeeper()
    {
        if (m_bQuit) ::PostQuitMessage(static_cast<int>(m_wCode));
    }
    bool m_bQuit = false;
    WPARAM m_wCode = 0;
};

}  // namespace

void PumpPending()
{
    CQuitKeeper quit;
    DispatchQueued(&quit.m_bQuit, &quit.m_wCode);
}

DWORD PumpWaitAny(const HANDLE* phHandles, DWORD nHandles, DWORD dwTimeoutMs)
{
    return PumpWaitAny(phHandles, nHandles, dwTimeoutMs, std::function<void()>());
}

DWORD PumpWaitAny(const HANDLE* phHandles, DWORD nHandles, DWORD dwTimeoutMs,
                  const std::function<void()>& fnAfterMessages)
{
    // The wait takes one slot for the message queue itself, so at most 63 handles are allowed.
    if (nHandles >= MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
    CQuitKeeper quit;
    const ULONGLONG ullDeadline = ::GetTickCount64() + (dwTimeoutMs == INFINITE ? 0 : dwTimeoutMs);
    for (;;) {
        // Messages first: a call that is already queued must not wait for
        // the handle, and a signaled handle is still seen below.
        DispatchQueued(&quit.m_bQuit, &quit.m_wCode);
        if (fnAfterMessages) fnAfterMessages();
        DWORD dwWait = ::MsgWaitForMultipleObjectsEx(nHandles, phHandles, Remaining(ullDeadline, dwTimeoutMs),
                                                     QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        // A message wake returns WAIT_OBJECT_0 + nHandles, which passes every check below and
        // loops back to dispatch.
        if (dwWait < WAIT_OBJECT_0 + nHandles) return dwWait;
        if (dwWait == WAIT_TIMEOUT || dwWait == WAIT_FAILED) return dwWait;
        if (dwWait >= WAIT_ABANDONED_0 && dwWait < WAIT_ABANDONED_0 + nHandles) return dwWait;
        // Out of time after a message wake: the code dispatches once more and then looks at the
        // handles without waiting, so a handle signaled at the last moment still wins over
        // WAIT_TIMEOUT. With no handles, that result is ignored.
        if (Remaining(ullDeadline, dwTimeoutMs) == 0) {
            DispatchQueued(&quit.m_bQuit, &quit.m_wCode);
            DWORD dwLast = ::WaitForMultipleObjects(nHandles, phHandles, FALSE, 0);
            return nHandles > 0 && dwLast < WAIT_OBJECT_0 + nHandles ? dwLast : WAIT_TIMEOUT;
        }
    }
}

bool PumpWait(HANDLE h, DWORD dwTimeoutMs)
{
    return PumpWaitAny(&h, 1, dwTimeoutMs) == WAIT_OBJECT_0;
}

void PumpFor(DWORD dwMs)
{
    PumpWaitAny(nullptr, 0, dwMs);
}

bool PumpUntil(const std::function<bool()>& fnDone, DWORD dwTimeoutMs, DWORD dwPollMs)
{
    const ULONGLONG ullDeadline = ::GetTickCount64() + (dwTimeoutMs == INFINITE ? 0 : dwTimeoutMs);
    while (!fnDone()) {
        DWORD dwLeft = Remaining(ullDeadline, dwTimeoutMs);
        if (dwLeft == 0) return fnDone();
        // Each wait is capped at dwPollMs. For example, 25 ms left with a 10 ms poll gives waits
        // of 10, 10 and 5 ms.
        PumpWaitAny(nullptr, 0, dwLeft < dwPollMs ? dwLeft : dwPollMs);
    }
    return true;
}
