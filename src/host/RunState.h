#pragma once
// The process-wide state of a server run that the host shares with the
// bridge and the worker threads: which thread is the main thread. One run
// at a time. (The run's output queue is in BridgeQueue.h.)
#include <windows.h>

#include <atomic>

// The thread that entered KxReplRun; 0 before the first run. Set by the
// main loop before the worker threads start, kept after the run ends.
extern std::atomic<DWORD> g_dwMainThreadId;

// The number of the current run, counted from 1. A quit request carries
// the number of the run it is for, so that one outliving its run (from a
// worker that ended late) cannot end the next one.
extern std::atomic<unsigned> g_nRunId;

// Asks the main thread's loop to quit run nRunId.
void PostQuitRequest(unsigned nRunId) noexcept;

inline bool IsMainThread() noexcept
{
    return ::GetCurrentThreadId() == g_dwMainThreadId.load();
}

// A failure report for places that must go on after it (LogError raises
// when even the line cannot be allocated).
void LogErrorNoThrow(const char* pszMessage) noexcept;
