// Stand-in for the CPython runtime DLL, built with and without
// PyErr_SetInterrupt (PYDOUBLE_NO_SET_INTERRUPT). All state sits behind one
// lock and one condition variable: every wait here is for a change of it.
#define PYDOUBLE_BUILD_RUNTIME
#include "py_double_api.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <tuple>
#include <vector>

struct _object { long m_nRefs; int m_nKind; long long m_nValue; std::wstring m_str; bool m_bAlive; };

namespace {

SRWLOCK g_srw = SRWLOCK_INIT;
CONDITION_VARIABLE g_cv = CONDITION_VARIABLE_INIT;
// CPython's eval breaker: "Python code" that checks often reads it without
// the lock and locks only when a thread waits for the interpreter lock or an
// interrupt is pending. Without it a spinning thread keeps the state lock so
// busy that, under emulation, a waiting thread could not get in for seconds.
std::atomic<bool> g_bEvalBreaker{false};

struct State
{
    DWORD dwOwner = 0;
    unsigned nAcquisitions = 0;
    int nDepth = 0, nWaiters = 0, nAsyncResult = 0;
    long nEnsure = 0, nRelease = 0, nGilErrors = 0, nViolations = 0, nLive = 0, nRefErrors = 0, nInterruptCalls = 0;
    bool bInterruptPending = false;
    std::unordered_set<PyObject*> setObjects;  // the dead stay until Reset, to catch late uses
    std::map<DWORD, PyObject*> mapAsync;  // registered threads and their pending exception
    std::vector<std::pair<DWORD, PyObject*>> vecAsyncLog;
} g;

void UpdateEvalBreakerLocked() { g_bEvalBreaker = g.nWaiters > 0 || g.bInterruptPending; }

class CGuard
{
public:
    CGuard() { AcquireSRWLockExclusive(&g_srw); }
    // Whatever changed, a waiter may care.
    ~CGuard() { UpdateEvalBreakerLocked(), WakeAllConditionVariable(&g_cv), ReleaseSRWLockExclusive(&g_srw); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;
    // Waits until fnDone() holds or dwMs passed; returns fnDone().
    template <typename F>
    bool WaitUntil(F fnDone, DWORD dwMs = INFINITE)
    {
        // What this thread changed under the lock so far may be what another
        // waits for (the interpreter lock handed over): tell it first.
        WakeAllConditionVariable(&g_cv);
        const ULONGLONG qwEnd = GetTickCount64() + dwMs;
        while (!fnDone()) {
            const DWORD dwLeft = dwMs == INFINITE ? INFINITE : DWORD(std::max<LONGLONG>(LONGLONG(qwEnd - GetTickCount64()), 0));
            if (!SleepConditionVariableSRW(&g_cv, &g_srw, dwLeft, 0) && GetLastError() == ERROR_TIMEOUT) return fnDone();
        }
        return true;
    }
};

PyObject g_typeKeyboardInterrupt = {1, PYDOUBLE_KIND_TYPE, 0, L"KeyboardInterrupt", true};
const HANDLE g_hSigint = CreateEventW(nullptr, TRUE, FALSE, nullptr);
thread_local bool t_bErrorSet = false;

bool HeldLocked() { return g.dwOwner == GetCurrentThreadId(); }
void RequireLocked() { g.nViolations += HeldLocked() ? 0 : 1; }

void AcquireLocked(CGuard& guard, int nDepth)
{
    ++g.nWaiters;
    UpdateEvalBreakerLocked();  // before the wait gives up the state lock
    guard.WaitUntil([] { return g.dwOwner == 0; });
    --g.nWaiters, g.dwOwner = GetCurrentThreadId(), g.nDepth = nDepth, ++g.nAcquisitions;
}

bool AliveLocked(PyObject* pObj)
{
    return pObj == &g_typeKeyboardInterrupt || (g.setObjects.count(pObj) != 0 && pObj->m_bAlive) || (++g.nRefErrors, false);
}

// Runs fn under the lock.
template <typename F>
auto Locked(F fn) { CGuard guard; return fn(); }

PyObject* Make(int nKind, long long nValue = 0, const wchar_t* pwch = L"", size_t cch = 0) try
{
    PyObject* pObj = new PyObject{1, nKind, nValue, std::wstring(pwch, cch), true};
    return Locked([=] { return g.setObjects.insert(pObj), ++g.nLive, pObj; });
} catch (...)
{
    return nullptr;
}

// Blocking "Python code" holds no interpreter lock while it waits: fnWait
// runs without it, and it comes back at the same depth.
template <typename F>
void WithoutGil(F fnWait)
{
    int nDepth = 0;
    Locked([&] { if (HeldLocked()) nDepth = std::exchange(g.nDepth, 0), g.dwOwner = 0; });
    fnWait();
    CGuard guard;
    if (nDepth != 0) AcquireLocked(guard, nDepth);
}

int Take(bool (*pfnTake)()) { return Locked(pfnTake) ? 1 : 0; }

bool TakeInterrupt() { return std::exchange(g.bInterruptPending, false); }
PyObject** AsyncSlotLocked() {  // the calling thread's, if it is registered
    auto it = g.mapAsync.find(GetCurrentThreadId());
    return it != g.mapAsync.end() ? &it->second : nullptr;
}
bool TakeAsyncExc() { return AsyncSlotLocked() && std::exchange(*AsyncSlotLocked(), nullptr) != nullptr; }

// CPython's switch interval: a thread waiting for the lock gets it once.
void HandOver()
{
    CGuard guard;
    if (!HeldLocked() || g.nWaiters == 0) return;
    const int nDepth = g.nDepth;
    const unsigned nSeen = g.nAcquisitions;
    g.dwOwner = 0, g.nDepth = 0;
    guard.WaitUntil([nSeen] { return g.nAcquisitions != nSeen; }, 1000);  // a killed waiter never comes
    AcquireLocked(guard, nDepth);
}


}  // namespace

extern "C" {

PyObject* PyExc_KeyboardInterrupt = &g_typeKeyboardInterrupt;

int __cdecl PyGILState_Ensure(void)
{
    CGuard guard;
    ++g.nEnsure;
    return HeldLocked() ? (++g.nDepth, 0) : (AcquireLocked(guard, 1), 1);
}

void __cdecl PyGILState_Release(int nState)
{
    CGuard guard;
    ++g.nRelease;
    if (!HeldLocked() || nState != (g.nDepth == 1 ? 1 : 0)) ++g.nGilErrors;  // only the outermost release says 1
    else if (--g.nDepth == 0) g.dwOwner = 0;
}

#if !defined(PYDOUBLE_NO_SET_INTERRUPT)
void __cdecl PyErr_SetInterrupt(void) { Locked([] { RequireLocked(), g.bInterruptPending = true, ++g.nInterruptCalls; }); }
#endif

int __cdecl PyThreadState_SetAsyncExc(unsigned long dwThreadId, PyObject* pExc)
{
    CGuard guard;
    RequireLocked();
    g.vecAsyncLog.emplace_back(dwThreadId, pExc);
    auto it = g.mapAsync.find(dwThreadId);
    return it == g.mapAsync.end() ? 0 : (it->second = pExc, g.nAsyncResult > 0 ? g.nAsyncResult : 1);
}

void __cdecl Py_DecRef(PyObject* pObj)
{
    if (pObj == nullptr) return;
    CGuard guard;
    RequireLocked();
    if (!AliveLocked(pObj) || --pObj->m_nRefs > 0) return;
    if (pObj == &g_typeKeyboardInterrupt) ++g.nRefErrors;  // a borrowed reference was dropped
    else pObj->m_bAlive = false, --g.nLive;
}

void* __cdecl _PyOS_SigintEvent(void) { return g_hSigint; }
void __cdecl PyErr_Clear(void) { TestPy_RequireLock(), t_bErrorSet = false; }

void __cdecl TestPy_Reset(void)
{
    CGuard guard;
    State kept;
    for (PyObject* pObj : g.setObjects) if (pObj->m_bAlive) kept.setObjects.insert(pObj); else delete pObj;
    kept.nLive = g.nLive;
    g = std::move(kept);
    g_typeKeyboardInterrupt.m_nRefs = 1, PyExc_KeyboardInterrupt = &g_typeKeyboardInterrupt;
}

PyObject* __cdecl TestPy_NewNone(void) { return Make(PYDOUBLE_KIND_NONE); }
PyObject* __cdecl TestPy_NewInt(long long nValue) { return Make(PYDOUBLE_KIND_INT, nValue); }
PyObject* __cdecl TestPy_NewStr(const wchar_t* psz) { return TestPy_NewStrN(psz, psz ? int(wcslen(psz)) : 0); }
PyObject* __cdecl TestPy_NewStrN(const wchar_t* pwch, int cch)
{
    return cch < 0 ? nullptr : Make(PYDOUBLE_KIND_STR, 0, pwch ? pwch : L"", pwch ? size_t(cch) : 0);
}
PyObject* __cdecl TestPy_NewUnconvertible(void) { return Make(PYDOUBLE_KIND_UNCONVERTIBLE); }

int __cdecl TestPy_Kind(PyObject* pObj, long long* pnValue, const wchar_t** ppsz, int* pcch)
{
    CGuard guard;
    if (pObj == nullptr || !AliveLocked(pObj)) return PYDOUBLE_KIND_INVALID;
    if (pnValue) *pnValue = pObj->m_nValue;
    if (ppsz) *ppsz = pObj->m_str.c_str();
    if (pcch) *pcch = int(pObj->m_str.size());
    return pObj->m_nKind;
}

long __cdecl TestPy_RefCount(PyObject* pObj) { return Locked([=] { return pObj && AliveLocked(pObj) ? pObj->m_nRefs : -1; }); }
void __cdecl TestPy_IncRef(PyObject* pObj) { Locked([=] { if (pObj && AliveLocked(pObj)) ++pObj->m_nRefs; }); }

long __cdecl TestPy_LiveObjects(void) { return Locked([] { return g.nLive; }); }
long __cdecl TestPy_RefErrors(void) { return Locked([] { return g.nRefErrors; }); }
DWORD __cdecl TestPy_GilOwner(void) { return Locked([] { return g.dwOwner; }); }
long __cdecl TestPy_EnsureCalls(void) { return Locked([] { return g.nEnsure; }); }
long __cdecl TestPy_ReleaseCalls(void) { return Locked([] { return g.nRelease; }); }
long __cdecl TestPy_GilErrors(void) { return Locked([] { return g.nGilErrors; }); }
long __cdecl TestPy_LockViolations(void) { return Locked([] { return g.nViolations; }); }
long __cdecl TestPy_InterruptCalls(void) { return Locked([] { return g.nInterruptCalls; }); }
int __cdecl TestPy_InterruptPending(void) { return Locked([] { return g.bInterruptPending; }) ? 1 : 0; }

int __cdecl TestPy_RequireLock(void) { return Locked([] { return RequireLocked(), HeldLocked() ? 1 : 0; }); }

void __cdecl TestPy_SetError(void) { t_bErrorSet = true; }
int __cdecl TestPy_ErrorSet(void) { return t_bErrorSet ? 1 : 0; }

int __cdecl TestPy_CheckInterrupt(void) { return g_bEvalBreaker ? (HandOver(), Take(TakeInterrupt)) : 0; }

int __cdecl TestPy_WaitInterrupt(DWORD dwMs)
{
    return WithoutGil([=] { CGuard().WaitUntil([] { return g.bInterruptPending; }, dwMs); }), Take(TakeInterrupt);
}

int __cdecl TestPy_Sleep(DWORD dwMs)
{
    // The interpreter checks for an interrupt before the call; like CPython's,
    // the sleep itself ends only on the SIGINT event.
    if (Take(TakeInterrupt)) return 1;
    ResetEvent(g_hSigint);
    return WithoutGil([=] { WaitForSingleObject(g_hSigint, dwMs); }), Take(TakeInterrupt);
}

int __cdecl TestPy_RegisterThread(void) { return Locked([] { return g.mapAsync.emplace(GetCurrentThreadId(), nullptr), 1; }); }
void __cdecl TestPy_UnregisterThread(void) { Locked([] { g.mapAsync.erase(GetCurrentThreadId()); }); }
int __cdecl TestPy_CheckAsyncExc(void) { return HandOver(), Take(TakeAsyncExc); }

int __cdecl TestPy_WaitAsyncExc(DWORD dwMs)
{
    return WithoutGil([=] { CGuard().WaitUntil([] { return AsyncSlotLocked() && *AsyncSlotLocked(); }, dwMs); }), Take(TakeAsyncExc);
}

int __cdecl TestPy_AsyncCall(int nIndex, DWORD* pdwThreadId, PyObject** ppExc)
{
    CGuard guard;
    if (nIndex < 0 || size_t(nIndex) >= g.vecAsyncLog.size()) return 0;
    return std::tie(*pdwThreadId, *ppExc) = g.vecAsyncLog[nIndex], 1;
}

void __cdecl TestPy_SetAsyncExcResult(int nResult) { Locked([=] { g.nAsyncResult = nResult; }); }
void __cdecl TestPy_SetKeyboardInterruptNull(int bNull) { PyExc_KeyboardInterrupt = bNull ? nullptr : &g_typeKeyboardInterrupt; }

}  // extern "C"
