#include "support/TestSupport.h"

#include <mutex>

namespace {

std::mutex g_mutexLines;
std::vector<std::string> g_vecLines;

LONG CALLBACK CaptureHandler(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    if (pRecord->ExceptionCode != DBG_PRINTEXCEPTION_C || pRecord->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Parameter 0 is the length with its NUL, parameter 1 the text.
    size_t cch = static_cast<size_t>(pRecord->ExceptionInformation[0]);
    std::string strLine(reinterpret_cast<const char*>(pRecord->ExceptionInformation[1]), cch > 0 ? cch - 1 : 0);
    std::lock_guard<std::mutex> lock(g_mutexLines);
    g_vecLines.push_back(std::move(strLine));
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

CDebugCapture::CDebugCapture()
{
    {
        std::lock_guard<std::mutex> lock(g_mutexLines);
        g_vecLines.clear();
    }
    m_hHandler = ::AddVectoredExceptionHandler(1, CaptureHandler);
}

CDebugCapture::~CDebugCapture() { ::RemoveVectoredExceptionHandler(m_hHandler); }

std::vector<std::string> CDebugCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutexLines);
    return g_vecLines;
}

bool CDebugCapture::WaitForCount(size_t nCount, DWORD dwMs) const
{
    for (ULONGLONG qwEnd = ::GetTickCount64() + dwMs; Lines().size() < nCount; ::Sleep(5)) {
        if (::GetTickCount64() >= qwEnd) return false;
    }
    return true;
}

std::string LogLine(const std::string& strMessage) { return "ERROR [DeDazaRuvida]: " + strMessage + "\n"; }

VARIANT VarBstr(const wchar_t* psz)
{
    VARIANT var;
    V_VT(&var) = VT_BSTR;
    V_BSTR(&var) = psz != nullptr ? ::SysAllocString(psz) : nullptr;
    return var;
}

VARIANT VarI4(LONG n)
{
    VARIANT var;
    V_VT(&var) = VT_I4;
    V_I4(&var) = n;
    return var;
}

CInvoke::CInvoke(IDispatch* pDispatch, DISPID dispid, std::vector<VARIANT> vecArgs) : m_vecArgs(std::move(vecArgs))
{
    std::vector<VARIANT> rgvarg(m_vecArgs.rbegin(), m_vecArgs.rend());  // the last argument comes first
    DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), nullptr, static_cast<UINT>(rgvarg.size()), 0};
    UINT uArgErr = 0;
    hr = pDispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &varResult, &ei,
                           &uArgErr);
}

CInvoke::~CInvoke()
{
    for (VARIANT& var : m_vecArgs) ::VariantClear(&var);
    ::SysFreeString(ei.bstrSource);
    ::SysFreeString(ei.bstrDescription);
    ::SysFreeString(ei.bstrHelpFile);
}

std::wstring CInvoke::Description() const { return TextOf(ei.bstrDescription); }

std::wstring CInvoke::Text() const { return V_VT(&varResult) == VT_BSTR ? TextOf(V_BSTR(&varResult)) : L""; }

std::wstring TextOf(BSTR bstr) { return bstr == nullptr ? std::wstring() : std::wstring(bstr, ::SysStringLen(bstr)); }
