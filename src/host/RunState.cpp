#include "host/RunState.h"

#include "diag/LogError.h"

std::atomic<DWORD> g_dwMainThreadId{0};

void LogErrorNoThrow(const char* pszMessage) noexcept
{
    try {
        LogError(pszMessage);
    } catch (...) {
        // Out of memory for the line itself: nothing left to report with.
    }
}
