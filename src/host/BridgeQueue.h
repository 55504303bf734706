#pragma once
// The output path of a run: every print, on any thread, goes into one
// bounded queue; one sender thread of the run (in the multithreaded
// apartment, with its own proxy of the client) carries it to the client's
// Print; the main thread waits for it where the client must have seen the
// output first (a command's result, an input prompt, Detach).
//
// Consecutive prints of one stream are joined while they wait, so a burst
// costs a few Print calls. No lock of the queue is held while any thread
// calls the client or Python.
#include <windows.h>
#include <oaidl.h>

#include <cstdint>

class CWorkerStop;

// Text the queue holds at most (queued and in flight); a print that does
// not fit waits for room. A print larger than this goes in alone.
constexpr size_t kOutputQueueBytes = 4u << 20;

// ---- the run's lifetime, main thread ----------------------------------------------
// Empties the queue for a new run; prints are dropped until AcceptOutput.
// False when the queue's events cannot be made.
bool OpenOutputQueue() noexcept;
// From now on prints are queued and sent (once the client is connected).
void AcceptOutput() noexcept;
// Ends the run's output: what is still queued is discarded unsent, every
// waiting printer is released, later prints are dropped.
void CloseOutputQueue() noexcept;

// ---- printers, any thread -----------------------------------------------------------
// Queues a copy of cch characters (cch > 0). Waits while the queue is full:
// the main thread dispatching incoming COM calls, other threads blocked.
// False when the text was dropped (no run accepts output). Raises
// std::bad_alloc when the copy cannot be made; nothing is queued then.
bool QueueOutput(const wchar_t* pszText, size_t cch, bool bIsError);

// ---- barriers, main thread ----------------------------------------------------------
// The number of prints queued so far in this run.
uint64_t OutputMark() noexcept;
// Waits until everything queued so far has been handed to the client,
// dispatching incoming COM calls meanwhile; a wait nested in a Print call
// that cannot return before it sends the rest itself. Gives the failure of
// the last failed Print that carried output queued after nMark, or S_OK.
HRESULT WaitForOutput(uint64_t nMark) noexcept;
// For Quit: accepts no more output, then waits for what is queued.
void FinishOutput() noexcept;
// The sender met a client that is gone (0x800706BA) in this run.
bool IsClientGone() noexcept;

// ---- the sender thread --------------------------------------------------------------
// Its start record, on the starter's stack: the thread takes its proxy of
// the client out of the global interface table, records the outcome, sets
// hReady and never touches the record again.
struct OutputSenderArgs
{
    DWORD dwClientCookie;
    CWorkerStop* pStop;
    HANDLE hReady;
    bool bReady;  // written by the thread before hReady is set
};
unsigned __stdcall OutputSenderProc(void* pArgs);
// Lets a sender that waits for output see the stop request.
void WakeOutputSender() noexcept;
