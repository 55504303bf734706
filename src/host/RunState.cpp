#include "host/RunState.h"

#include "diag/LogError.h"
#include "python/Watchdog.h"

std::atomic<DWORD> g_dwMainThreadId{0};
std::atomic<unsigned> g_nRunId{0};

void PostQuitRequest(unsigned nRunId) noexcept
{
    ::PostThreadMessageW(g_dwMainThreadId.load(), WM_REPL_QUIT, nRunId, 0);
}

void LogErrorNoThrow(const char* pszMessage) noexcept
{
    try {
        LogError(pszMessage);
    } catch (...) {
        // Out of memory for the line itself: nothing left to report with.
    }
}
