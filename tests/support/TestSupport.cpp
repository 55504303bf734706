/*
 * Gives in-process tests the text this process sends through OutputDebugStringA, late-bound
 * IDispatch calls, and worker threads with a bounded lifetime. CDebugCapture installs a vectored
 * handler that turns each debug-print exception into a string in one process-wide list, guarded by
 * one mutex; Lines copies that list out. CInvoke owns its argument VARIANTs and frees the
 * EXCEPINFO strings that Invoke fills. CThread joins its thread on destruction and terminates it
 * if the join times out, and OnThreads builds a start barrier on top of that.
 */
#include "support/TestSupport.h"

#include <process.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

std::mutex g_mutexLines;
std::vector<std::string> g_vecLines;

LONG CALLBACK CaptureHandler(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    // Every other exception goes on to the next handler. Both parameters are needed to read the
    // text.
    if (pRecord->ExceptionCode != DBG_PRINTEXCEPTION_C || pRecord->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    // Parameter 0 is the length with its NUL, parameter 1 the text.
    size_t cch = static_cast<size_t>(pRecord->ExceptionInformation[0]);
    std::lock_guard<std::mutex> lock(g_mutexLines);
    // An example: a length of 6 stores 5 characters and drops the NUL. A length of 0 stores an
    // empty line.
    g_vecLines.emplace_back(reinterpret_cast<const char*>(pRecord->ExceptionInformation[1]), cch > 0 ? cch - 1 : 0);
    // Continuing execution makes the raise inside OutputDebugStringA return here, so the line is
    // not passed on to other handlers.
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

CDebugCapture::CDebugCapture()
{
    std::lock_guard<std::mutex> lock(g_mutexLines);
    g_vecLines.clear();
    // The 1 puts this handler ahead of the other vectored handlers. The list is cleared first, so
    // only lines from this capture are kept.
    m_hHandler = ::AddVectoredExceptionHandler(1, CaptureHandler);
}

CDebugCapture::~CDebugCapture() { ::RemoveVectoredExceptionHandler(m_hHandler); }

std::vector<std::string> CDebugCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutexLines);
    return g_vecLines;
}

std::string LogLine(const std::string& strMessage) { return "ERROR [DeDazaRuvida]: " + strMessage + "\n"; }

bool WaitFor(const std::function<bool()>& fnDone, DWORD dwMs)
{
    // fnDone is checked before the deadline, so a condition that already holds returns true even
    // when dwMs is 0. The poll interval is 1 ms.
    for (ULONGLONG qwEnd = ::GetTickCount64() + dwMs; !fnDone(); ::Sleep(1)) {
        if (::GetTickCount64() >= qwEnd) return false;
    }
    return true;
}

// Release returns the count after undoing the AddRef, which is the count as it was.
ULONG RefsOf(IUnknown* pUnk) { return pUnk->AddRef(), pUnk->Release(); }

std::wstring TextOf(BSTR bstr) { return bstr == nullptr ? std::wstring() : std::wstring(bstr, ::SysStringLen(bstr)); }

VARIANT VarBstr(const wchar_t* psz) { VARIANT var; return V_VT(&var) = VT_BSTR, V_BSTR(&var) = psz ? ::SysAllocString(psz) : nullptr, var; }
VARIANT VarI4(LONG n) { VARIANT var; return V_VT(&var) = VT_I4, V_I4(&var) = n, var; }

CInvoke::CInvoke(IDispatch* pDispatch, DISPID dispid, std::vector<VARIANT> vecArgs) : m_vecArgs(std::move(vecArgs))
{
    // DISPPARAMS takes its arguments in reverse order, so {a, b} is passed as {b, a}. These are
    // bitwise copies; the owned VARIANTs stay in m_vecArgs.
    std::vector<VARIANT> rgvarg(m_vecArgs.rbegin(), m_vecArgs.rend());  // the last argument comes first
    DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(), nullptr, static_cast<UINT>(rgvarg.size()), 0};
    UINT uArgErr = 0;
    hr = pDispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &varResult, &ei, &uArgErr);
}

CInvoke::~CInvoke()
{
    for (VARIANT& var : m_vecArgs) ::VariantClear(&var);
    // Invoke fills these strings only when it reports an exception; the rest stay null from the
    // zeroed EXCEPINFO.
    for (BSTR bstr : {ei.bstrSource, ei.bstrDescription, ei.bstrHelpFile}) ::SysFreeString(bstr);
}

CThread::CThread(std::function<void()> fn) : m_fn(std::move(fn))
{
    // m_fn is already set by the initializer list before the thread can run Proc.
    m_h.Reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, Proc, this, 0, &m_nId)));
}

// A thread still running after kWaitMs is terminated with exit code 99, so a failing test can
// still finish.
CThread::~CThread() { if (!Join()) ::TerminateThread(m_h.Get(), 99); }

unsigned __stdcall CThread::Proc(void* p) { return static_cast<CThread*>(p)->m_fn(), 0; }

void OnThreads(int nThreads, const std::function<void(int)>& fn)
{
    std::atomic<int> nReady{0};
    std::vector<std::unique_ptr<CThread>> vecThreads;
    for (int i = 0; i < nThreads; ++i) {
        vecThreads.push_back(std::make_unique<CThread>([&, i] {
            // Each thread yields until all nThreads have checked in, so no fn(i) runs before every
            // thread exists.
            for (++nReady; nReady < nThreads;) ::SwitchToThread();
            fn(i);
        }));
    }
}
