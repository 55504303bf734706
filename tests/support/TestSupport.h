#pragma once
// What the in-process tests share: the exact debug output of this process,
// calls through IDispatch::Invoke as a late-bound client makes them, and
// threads that a failed test cannot leave running.
#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <string>
#include <vector>

#include "common/Raii.h"

typedef std::vector<std::string> Lines;
constexpr DWORD kWaitMs = 15000;

// Every OutputDebugStringA line of this process, from any thread, caught by a
// vectored handler for DBG_PRINTEXCEPTION_C. One capture at a time.
class CDebugCapture
{
public:
    CDebugCapture();
    ~CDebugCapture();
    CDebugCapture(const CDebugCapture&) = delete;
    CDebugCapture& operator=(const CDebugCapture&) = delete;
    std::vector<std::string> Lines() const;

private:
    PVOID m_hHandler;
};

inline HMODULE Runtime() { return ::GetModuleHandleW(L"PyRuntimeDouble.dll"); }  // the double the tests link
std::string LogLine(const std::string& strMessage);  // the exact line LogError writes
bool WaitFor(const std::function<bool()>& fnDone, DWORD dwMs = kWaitMs);
ULONG RefsOf(IUnknown* pUnk);
std::wstring TextOf(BSTR bstr);  // "" for null
VARIANT VarBstr(const wchar_t* psz);  // VarBstr(nullptr) is a VT_BSTR holding null
VARIANT VarI4(LONG n);

// One Invoke(DISPATCH_METHOD), arguments in declared order (owned and cleared).
struct CInvoke
{
    CInvoke(IDispatch* pDispatch, DISPID dispid, std::vector<VARIANT> vecArgs = {});
    ~CInvoke();
    // The method's own HRESULT: EXCEPINFO's scode when Invoke reports an exception.
    HRESULT Scode() const { return hr == DISP_E_EXCEPTION ? ei.scode : hr; }

    std::vector<VARIANT> m_vecArgs;
    HRESULT hr;
    CComVariant varResult;
    EXCEPINFO ei = {};
};

// A thread running fn, joined on destruction (ended, in a test that failed).
class CThread
{
public:
    explicit CThread(std::function<void()> fn);
    ~CThread();
    DWORD Id() const { return m_nId; }
    bool Join() { return ::WaitForSingleObject(m_h.Get(), kWaitMs) == WAIT_OBJECT_0; }

private:
    static unsigned __stdcall Proc(void* p);
    std::function<void()> m_fn;
    unsigned m_nId = 0;
    CHandle m_h;
};

// Runs fn(0) .. fn(nThreads - 1) on threads of their own at once: each starts only when all exist.
void OnThreads(int nThreads, const std::function<void(int)>& fn);
