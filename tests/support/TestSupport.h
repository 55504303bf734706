#pragma once
// What the in-process tests share: the exact debug output of this process,
// and calls through IDispatch::Invoke as a late-bound client makes them.
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

#include "common/Raii.h"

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
    bool WaitForCount(size_t nCount, DWORD dwMs) const;

private:
    PVOID m_hHandler;
};

// The exact line LogError writes for a message.
std::string LogLine(const std::string& strMessage);

// A VARIANT argument; Bstr(nullptr) is a VT_BSTR holding null.
VARIANT VarBstr(const wchar_t* psz);
VARIANT VarI4(LONG n);

// One Invoke(DISPATCH_METHOD), arguments in declared order (owned and cleared).
struct CInvoke
{
    CInvoke(IDispatch* pDispatch, DISPID dispid, std::vector<VARIANT> vecArgs = {});
    ~CInvoke();
    CInvoke(const CInvoke&) = delete;
    CInvoke& operator=(const CInvoke&) = delete;
    // The method's own HRESULT: EXCEPINFO's scode when Invoke reports an exception.
    HRESULT Scode() const { return hr == DISP_E_EXCEPTION ? ei.scode : hr; }
    std::wstring Description() const;
    std::wstring Text() const;  // the result's text when it is VT_BSTR

    std::vector<VARIANT> m_vecArgs;
    HRESULT hr;
    CComVariant varResult;
    EXCEPINFO ei = {};
};

std::wstring TextOf(BSTR bstr);  // "" for null
