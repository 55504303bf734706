// Doubles of the Python runtime DLL (PyRuntimeDouble.dll; PyRuntimeNoInterrupt.dll
// lacks PyErr_SetInterrupt) and of the COM-support DLL (PyComDouble.dll). The
// server binds them by export name only, so they stand in for CPython exactly
// there; the TestPy_* exports let a test or host drive the "interpreter" and
// read what the server did to it.
#pragma once

#include <windows.h>
#include <oaidl.h>

#if defined(PYDOUBLE_BUILD_RUNTIME)
#define PYDOUBLE_API __declspec(dllexport)
#else
#define PYDOUBLE_API __declspec(dllimport)
#endif
#if defined(PYDOUBLE_BUILD_COM)
#define PYCOMDOUBLE_API __declspec(dllexport)
#else
#define PYCOMDOUBLE_API __declspec(dllimport)
#endif

typedef struct _object PyObject;

enum  // what TestPy_Kind reports; INVALID for null, freed or foreign objects
{
    PYDOUBLE_KIND_INVALID, PYDOUBLE_KIND_NONE, PYDOUBLE_KIND_INT, PYDOUBLE_KIND_STR,
    PYDOUBLE_KIND_UNCONVERTIBLE, PYDOUBLE_KIND_TYPE,
};

extern "C" {
// CPython's entry points, behaving as CPython's do: a recursive lock from any
// thread (Ensure returns 1 when it took the lock), reference-counted objects,
// a per-thread error indicator, a manual-reset SIGINT event.
PYDOUBLE_API int __cdecl PyGILState_Ensure(void);
PYDOUBLE_API void __cdecl PyGILState_Release(int nState);
PYDOUBLE_API void __cdecl PyErr_SetInterrupt(void);
PYDOUBLE_API int __cdecl PyThreadState_SetAsyncExc(unsigned long dwThreadId, PyObject* pExc);
PYDOUBLE_API void __cdecl Py_DecRef(PyObject* pObj);
PYDOUBLE_API void* __cdecl _PyOS_SigintEvent(void);
PYDOUBLE_API void __cdecl PyErr_Clear(void);
PYDOUBLE_API extern PyObject* PyExc_KeyboardInterrupt;

// Forgets counters, logs, registrations and lock state; objects alive stay.
PYDOUBLE_API void __cdecl TestPy_Reset(void);
PYDOUBLE_API PyObject* __cdecl TestPy_NewNone(void);
PYDOUBLE_API PyObject* __cdecl TestPy_NewInt(long long nValue);
PYDOUBLE_API PyObject* __cdecl TestPy_NewStr(const wchar_t* psz);
PYDOUBLE_API PyObject* __cdecl TestPy_NewStrN(const wchar_t* pwch, int cch);
PYDOUBLE_API PyObject* __cdecl TestPy_NewUnconvertible(void);
// The kind; the value, text and length go to the non-null out pointers.
PYDOUBLE_API int __cdecl TestPy_Kind(PyObject* pObj, long long* pnValue, const wchar_t** ppsz, int* pcch);
PYDOUBLE_API long __cdecl TestPy_RefCount(PyObject* pObj);
PYDOUBLE_API void __cdecl TestPy_IncRef(PyObject* pObj);
PYDOUBLE_API long __cdecl TestPy_LiveObjects(void);
PYDOUBLE_API long __cdecl TestPy_RefErrors(void);  // uses of freed or foreign objects

PYDOUBLE_API DWORD __cdecl TestPy_GilOwner(void);  // 0 when free
PYDOUBLE_API long __cdecl TestPy_EnsureCalls(void);
PYDOUBLE_API long __cdecl TestPy_ReleaseCalls(void);
PYDOUBLE_API long __cdecl TestPy_GilErrors(void);       // releases that do not match
PYDOUBLE_API long __cdecl TestPy_LockViolations(void);  // Python touched without the lock
PYDOUBLE_API int __cdecl TestPy_RequireLock(void);      // 0 and a violation without it
PYDOUBLE_API void __cdecl TestPy_SetError(void);
PYDOUBLE_API int __cdecl TestPy_ErrorSet(void);

PYDOUBLE_API long __cdecl TestPy_InterruptCalls(void);
PYDOUBLE_API int __cdecl TestPy_InterruptPending(void);
// The interpreter's periodic check: lets a thread waiting for the lock have
// it once, then takes a pending interrupt (1).
PYDOUBLE_API int __cdecl TestPy_CheckInterrupt(void);
// Waits without the lock up to dwMs for an interrupt and takes it (1).
PYDOUBLE_API int __cdecl TestPy_WaitInterrupt(DWORD dwMs);
// time.sleep: waits on the SIGINT event; 1 when an interrupt was pending.
PYDOUBLE_API int __cdecl TestPy_Sleep(DWORD dwMs);

// A registered thread runs Python code: PyThreadState_SetAsyncExc reaches it.
PYDOUBLE_API int __cdecl TestPy_RegisterThread(void);
PYDOUBLE_API void __cdecl TestPy_UnregisterThread(void);
PYDOUBLE_API int __cdecl TestPy_CheckAsyncExc(void);
PYDOUBLE_API int __cdecl TestPy_WaitAsyncExc(DWORD dwMs);
// The log of PyThreadState_SetAsyncExc calls; 0 past its end.
PYDOUBLE_API int __cdecl TestPy_AsyncCall(int nIndex, DWORD* pdwThreadId, PyObject** ppExc);
PYDOUBLE_API void __cdecl TestPy_SetAsyncExcResult(int nResult);  // 0: the normal 1
PYDOUBLE_API void __cdecl TestPy_SetKeyboardInterruptNull(int bNull);

// VT_EMPTY, VT_I2, VT_I4, VT_BOOL (an int) and VT_BSTR in, None, 32-bit ints and
// str out; anything else fails with the error set, as pywin32 raises TypeError.
PYCOMDOUBLE_API PyObject* __cdecl PyCom_PyObjectFromVariant(const VARIANT* pVar);
PYCOMDOUBLE_API BOOL __cdecl PyCom_VariantFromPyObject(PyObject* pObj, VARIANT* pVar);
}

// Typed lookup in a double loaded by name, e.g. PYDOUBLE_PROC(h, TestPy_Reset).
template <typename T>
inline T PyDoubleProcAs(HMODULE hModule, const char* pszName)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, pszName)));
}
#define PYDOUBLE_PROC(hModule, name) PyDoubleProcAs<decltype(&name)>((hModule), #name)
