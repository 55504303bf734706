// A child process for the console's and the log viewer's tests:
//
//   debug <threads> <lines> <exit>  debug lines "t<i> <j>\n" from several
//                                   threads, one wide line, then exit
//   veh                             an exception its own handler continues;
//                                   exit 0 only if the handler ran
//   output                          "out-text" to stdout, then exit 0
//   fakeserver <text> <pid> <pipe> [nocheck]
//       a stand-in server: attaches to the client from the text, serves Exec,
//       ExecCom and Quit until Quit. Exec knows echo, print, eprint,
//       print-later <ms> <text> (sent that long after the command returned),
//       input, spin <ms>, pipe (the interrupt bytes so far), fail, quit,
//       exec (gives "[" + source + "]", line ends as "|") and, unless
//       nocheck, check (rules that answer like the host package for the
//       tests' sources). ExecCom echoes its argument; "array" gives a nested
//       array.
//   drive <steps> <command line>
//       runs the command with a console of its own, its stdin and output
//       piped (the output also goes to ours), following the steps file:
//       "expect <text>" (\n for a line end) waits for the text after the
//       last one expected, "send <line>" writes a line to its stdin,
//       "sleep <ms>", "ctrl-c". Exit: the command's, 98 when a text never came
#include <windows.h>
#include <oaidl.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/Marshal.h"
#include "client/ServerCalls.h"
#include "common/Raii.h"

namespace {

constexpr UINT kSendQueued = WM_APP + 7;
LONG g_nHandled = 0;

int DebugLines(int nThreads, int nLines, int nExit)
{
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) {
        vecThreads.emplace_back([t, nLines] {
            for (int j = 0; j < nLines; ++j) ::OutputDebugStringA(("t" + std::to_string(t) + " " + std::to_string(j) + "\n").c_str());
        });
    }
    for (auto& thread : vecThreads) thread.join();
    ::OutputDebugStringW(L"wide line\n");
    return nExit;
}

LONG CALLBACK CustomHandler(EXCEPTION_POINTERS* pInfo)
{
    if (pInfo->ExceptionRecord->ExceptionCode != 0xE0001234) return EXCEPTION_CONTINUE_SEARCH;
    ::InterlockedIncrement(&g_nHandled);
    return EXCEPTION_CONTINUE_EXECUTION;
}

int RaiseHandled()
{
    ::AddVectoredExceptionHandler(1, CustomHandler);
    ::RaiseException(0xE0001234, 0, 0, nullptr);
    return g_nHandled == 1 ? 0 : 3;
}

// ---- the stand-in server ------------------------------------------------------------

VARIANT Variant(VARTYPE vt, LONGLONG nValue = 0, const wchar_t* psz = nullptr)
{
    VARIANT var;
    ::VariantInit(&var);
    V_VT(&var) = vt;
    if (vt == VT_BSTR) V_BSTR(&var) = ::SysAllocString(psz);
    else if (vt == VT_BOOL) V_BOOL(&var) = nValue ? VARIANT_TRUE : VARIANT_FALSE;
    else if (vt == VT_R8) V_R8(&var) = static_cast<double>(nValue) / 2;
    else V_I4(&var) = static_cast<LONG>(nValue);
    return var;
}

// What the host package's check answers for the tests' sources: open
// brackets and triple quotes, a block not yet ended by a blank line, a
// closing bracket too many, an indented first line.
std::wstring CheckSource(const std::wstring& strSource)
{
    if (strSource.empty() || strSource[0] == L' ') return L"invalid";
    int nDepth = 0;
    for (wchar_t ch : strSource) {
        nDepth += (ch == L'(' || ch == L'[') - (ch == L')' || ch == L']');
        if (nDepth < 0) return L"invalid";
    }
    size_t nTriples = 0;
    for (size_t n = strSource.find(L"\"\"\""); n != std::wstring::npos; n = strSource.find(L"\"\"\"", n + 3)) ++nTriples;
    if (nDepth > 0 || nTriples % 2 != 0) return L"incomplete";
    const std::wstring strFirst = strSource.substr(0, strSource.find(L'\n'));
    const bool bBlock = !strFirst.empty() && strFirst.back() == L':';
    const bool bEnded = strSource.size() > 1 && strSource.compare(strSource.size() - 1, 1, L"\n") == 0;
    return !bBlock || bEnded ? L"complete" : L"incomplete";
}

// A 1-based array of VARIANTs: 1, "two", 2.5, True and the array [3, 4].
HRESULT NestedArray(VARIANT* pVarResult)
{
    SAFEARRAY* psaInner = ::SafeArrayCreateVector(VT_I4, 0, 2);
    SAFEARRAY* psa = ::SafeArrayCreateVector(VT_VARIANT, 1, 5);
    for (LONG i = 0; i < 2; ++i) static_cast<LONG*>(psaInner->pvData)[i] = 3 + i;
    VARIANT vars[5] = {Variant(VT_I4, 1), Variant(VT_BSTR, 0, L"two"), Variant(VT_R8, 5), Variant(VT_BOOL, 1),
                       Variant(VT_ARRAY | VT_I4)};
    V_ARRAY(&vars[4]) = psaInner;
    for (LONG i = 0; i < 5; ++i) static_cast<VARIANT*>(psa->pvData)[i] = vars[i];  // the array owns them now
    V_VT(pVarResult) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(pVarResult) = psa;
    return S_OK;
}

class CFakeServer final : public IDispatch
{
public:
    CFakeServer(IDispatch* pClient, HANDLE hPipe, bool bCheck) : m_spClient(pClient), m_hPipe(hPipe), m_bCheck(bCheck) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown || riid == IID_IDispatch ? static_cast<IDispatch*>(this) : nullptr;
        if (*ppv) AddRef();
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_nRef)); }
    STDMETHOD_(ULONG, Release)() override
    {
        LONG nRef = ::InterlockedDecrement(&m_nRef);
        if (nRef == 0) delete this;
        return static_cast<ULONG>(nRef);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override { return *pctinfo = 0, S_OK; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHOD(Invoke)(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* pParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT*) override
    {
        if (dispid == DISPID_REPL_QUIT) return Quit();
        if (pParams->cArgs != 2 || V_VT(&pParams->rgvarg[1]) != VT_BSTR) return DISP_E_TYPEMISMATCH;
        const std::wstring strCommand = Text(pParams->rgvarg[1]);
        if (dispid == DISPID_REPL_EXECCOM) {
            return strCommand == L"array" ? NestedArray(pVarResult) : ::VariantCopy(pVarResult, &pParams->rgvarg[0]);
        }
        std::wstring strResult, strFailure;
        HRESULT hr = E_OUTOFMEMORY;
        try {
            hr = Exec(strCommand, Text(pParams->rgvarg[0]), strResult, strFailure);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            *pExcepInfo = EXCEPINFO();
            pExcepInfo->scode = hr;
            pExcepInfo->bstrDescription = ::SysAllocString(strFailure.c_str());
            return DISP_E_EXCEPTION;
        }
        *pVarResult = Variant(VT_BSTR, 0, strResult.c_str());
        return S_OK;
    }

    // A command's thread's output, sent after the command returned.
    void SendQueued()
    {
        std::wstring strText;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            strText.swap(m_strQueued);
        }
        if (!strText.empty()) Print(strText, false);
    }
    HRESULT ConnectToClient()
    {
        VARIANT varSelf = Variant(VT_DISPATCH);
        V_DISPATCH(&varSelf) = this;
        return InvokeById(m_spClient, 1, {varSelf}).hr;
    }

private:
    ~CFakeServer() = default;

    // A borrowed text as an [in] argument.
    static VARIANT BstrArg(const CComBSTR& bstr)
    {
        VARIANT var = Variant(VT_BSTR);
        V_BSTR(&var) = bstr.Get();
        return var;
    }
    static std::wstring Text(const VARIANT& var)
    {
        return V_VT(&var) == VT_BSTR && V_BSTR(&var) ? std::wstring(V_BSTR(&var), ::SysStringLen(V_BSTR(&var))) : L"";
    }
    HRESULT Print(const std::wstring& strText, bool bIsError)
    {
        CComBSTR bstrText(strText.c_str());
        return InvokeById(m_spClient, 2, {BstrArg(bstrText), Variant(VT_BOOL, bIsError)}).hr;
    }
    // No answer fails as EOFError, or as the interrupt that came with it.
    HRESULT Input(const std::wstring& strPrompt, std::wstring& strResult, std::wstring& strFailure)
    {
        CComBSTR bstrPrompt(strPrompt.c_str());
        CallResult answer = InvokeById(m_spClient, 3, {BstrArg(bstrPrompt)});
        if (SUCCEEDED(answer.hr) && V_VT(&answer.varResult) == VT_BSTR) return strResult = answer.Text(), S_OK;
        if (ReadInterrupt() != 0) return strFailure = L"KeyboardInterrupt", E_ABORT;
        return strFailure = L"EOFError", DISP_E_EXCEPTION;
    }
    // The next interrupt byte if one is waiting (kept in m_strInterrupts), else 0.
    char ReadInterrupt()
    {
        DWORD cbAvail = 0, cbRead = 0;
        char ch = 0;
        if (!::PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &cbAvail, nullptr) || cbAvail == 0 ||
            !::ReadFile(m_hPipe, &ch, 1, &cbRead, nullptr) || cbRead != 1) {
            return 0;
        }
        m_strInterrupts += ch;
        return ch;
    }
    HRESULT Spin(DWORD dwMs, std::wstring& strResult, std::wstring& strFailure)
    {
        for (ULONGLONG ullEnd = ::GetTickCount64() + dwMs; ::GetTickCount64() < ullEnd; ::Sleep(5)) {
            if (ReadInterrupt()) return strFailure = L"KeyboardInterrupt", E_ABORT;
        }
        return strResult = L"done", S_OK;
    }
    void PrintLater(const std::wstring& strArg)
    {
        size_t nBlank = strArg.find(L' ');
        DWORD dwMs = static_cast<DWORD>(std::wcstoul(strArg.c_str(), nullptr, 10)), dwThread = ::GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strQueued = strArg.substr(nBlank + 1) + L"\n";
        std::thread([dwThread, dwMs] { ::Sleep(dwMs), ::PostThreadMessageW(dwThread, kSendQueued, 0, 0); }).detach();
    }
    HRESULT ExecSource(const std::wstring& strSource, std::wstring& strResult, std::wstring& strFailure)
    {
        // A traceback ends with a line end.
        if (CheckSource(strSource) == L"invalid") return strFailure = L"SyntaxError: invalid syntax\n", DISP_E_EXCEPTION;
        strResult = L"[" + strSource + L"]";
        for (wchar_t& ch : strResult) ch = ch == L'\n' ? L'|' : ch;
        return S_OK;
    }
    HRESULT Exec(const std::wstring& strCommand, const std::wstring& strArg, std::wstring& strResult,
                 std::wstring& strFailure)
    {
        if (strCommand == L"echo") strResult = strArg;
        else if (strCommand == L"print" || strCommand == L"eprint") return Print(strArg, strCommand == L"eprint");
        else if (strCommand == L"input") return Input(strArg, strResult, strFailure);
        else if (strCommand == L"print-later") PrintLater(strArg);
        else if (strCommand == L"exec") return ExecSource(strArg, strResult, strFailure);
        else if (strCommand == L"check" && m_bCheck) strResult = CheckSource(strArg);
        else if (strCommand == L"spin") return Spin(std::wcstoul(strArg.c_str(), nullptr, 10), strResult, strFailure);
        else if (strCommand == L"quit") strResult = (Quit(), L"quit");
        else if (strCommand == L"pipe") {
            while (ReadInterrupt() != 0) {
            }
            strResult = std::wstring(m_strInterrupts.begin(), m_strInterrupts.end());
        } else {
            strFailure = strCommand == L"fail" ? strArg : L"unknown command: " + strCommand;
            return DISP_E_EXCEPTION;
        }
        return S_OK;
    }
    HRESULT Quit()
    {
        if (m_spClient) InvokeById(m_spClient, 4, {}), m_spClient.Release(), ::PostQuitMessage(0);
        return S_OK;
    }

    LONG m_nRef = 1;
    std::mutex m_mutex;
    std::wstring m_strQueued;
    CComPtr<IDispatch> m_spClient;
    HANDLE m_hPipe;
    bool m_bCheck;
    std::string m_strInterrupts;
};

int FakeServer(const char* pszText, HANDLE hPipe, bool bCheck)
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CComPtr<IDispatch> spClient;
    if (FAILED(UnmarshalFromBase64(pszText, &spClient))) return 2;
    ::OutputDebugStringA("fakeserver: attached\n");
    CFakeServer* pServer = new CFakeServer(spClient, hPipe, bCheck);
    spClient.Release();
    int nResult = FAILED(pServer->ConnectToClient()) ? 3 : 0;
    MSG msg;
    while (nResult == 0 && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kSendQueued) pServer->SendQueued();
        else ::DispatchMessageW(&msg);
    }
    pServer->Release();
    ::OutputDebugStringA("fakeserver: done\n");
    // The client's last calls may still be on their way out.
    for (ULONGLONG ullEnd = ::GetTickCount64() + 200; ::GetTickCount64() < ullEnd;) {
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    ::CoUninitialize();
    return nResult;
}

// ---- driving a console program ----------------------------------------------------

BOOL WINAPI IgnoreCtrl(DWORD)
{
    return TRUE;
}

class COutputWatch
{
public:
    void Append(const char* pch, DWORD cb)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOutput.append(pch, cb);
    }
    // Waits for strText after what was expected last.
    bool Expect(const std::string& strText)
    {
        for (ULONGLONG ullEnd = ::GetTickCount64() + 20000; ::GetTickCount64() < ullEnd; ::Sleep(10)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            size_t nFound = m_strOutput.find(strText, m_nSeen);
            if (nFound != std::string::npos) return m_nSeen = nFound + strText.size(), true;
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::string m_strOutput;
    size_t m_nSeen = 0;
};

std::string Unescaped(std::string str)
{
    for (size_t n; (n = str.find("\\n")) != std::string::npos;) str.replace(n, 2, "\n");
    return str;
}

int Drive(const char* pszSteps, std::wstring strCommand)
{
    // A console of our own, so that Ctrl+C reaches the program and us only;
    // "ignore Ctrl+C" inherited from a new process group is dropped first.
    _setmode(_fileno(stdout), _O_BINARY);
    ::FreeConsole();
    ::AllocConsole();
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(IgnoreCtrl, TRUE);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hInRead = nullptr, hInWrite = nullptr, hOutRead = nullptr, hOutWrite = nullptr;
    if (!::CreatePipe(&hInRead, &hInWrite, &sa, 0) || !::CreatePipe(&hOutRead, &hOutWrite, &sa, 0)) return 97;
    CHandle hIn(hInWrite), hOut(hOutRead), hChildIn(hInRead), hChildOut(hOutWrite);
    ::SetHandleInformation(hIn.Get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(hOut.Get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hChildIn.Get();
    si.hStdOutput = si.hStdError = hChildOut.Get();
    // The program and the host it starts share a job: a failed step ends
    // both, or the host would keep the output pipe (and us) open.
    CHandle hJob(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!hJob || !::SetInformationJobObject(hJob.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        return 97;
    }
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                          &pi)) {
        return 97;
    }
    CHandle hProcess(pi.hProcess), hThread(pi.hThread);
    if (!::AssignProcessToJobObject(hJob.Get(), hProcess.Get())) ::TerminateProcess(hProcess.Get(), 97);
    ::ResumeThread(hThread.Get());
    hChildIn.Reset();
    hChildOut.Reset();
    COutputWatch watch;
    std::thread reader([&] {
        char szBuffer[4096];
        DWORD cbRead = 0;
        while (::ReadFile(hOut.Get(), szBuffer, sizeof(szBuffer), &cbRead, nullptr) && cbRead > 0) {
            watch.Append(szBuffer, cbRead);
            std::fwrite(szBuffer, 1, cbRead, stdout);
            std::fflush(stdout);
        }
    });
    int nResult = -1;
    std::ifstream steps(pszSteps);
    for (std::string strStep; nResult < 0 && std::getline(steps, strStep);) {
        if (strStep.rfind("expect ", 0) == 0 && !watch.Expect(Unescaped(strStep.substr(7)))) {
            std::printf("\ndrive: no \"%s\" in time\n", strStep.substr(7).c_str());
            ::TerminateJobObject(hJob.Get(), 98);
            nResult = 98;
        } else if (strStep.rfind("send ", 0) == 0) {
            std::string strLine = strStep.substr(5) + "\n";
            DWORD cbWritten = 0;
            ::WriteFile(hIn.Get(), strLine.data(), static_cast<DWORD>(strLine.size()), &cbWritten, nullptr);
        } else if (strStep.rfind("sleep ", 0) == 0) {
            ::Sleep(static_cast<DWORD>(std::atoi(strStep.c_str() + 6)));
        } else if (strStep == "ctrl-c") {
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        }
    }
    hIn.Reset();  // the end of its input
    DWORD dwExitCode = 97;
    if (::WaitForSingleObject(hProcess.Get(), 30000) != WAIT_OBJECT_0) ::TerminateJobObject(hJob.Get(), 97);
    ::GetExitCodeProcess(hProcess.Get(), &dwExitCode);
    reader.join();
    return nResult >= 0 ? nResult : static_cast<int>(dwExitCode);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strMode = argc > 1 ? argv[1] : "";
    auto Arg = [argc, argv](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
    if (strMode == "debug") return DebugLines(Arg(2), Arg(3), Arg(4));
    if (strMode == "veh") return RaiseHandled();
    if (strMode == "output") return std::puts("out-text"), 0;
    if (strMode == "fakeserver" && argc >= 5) {
        HANDLE hPipe = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(argv[4], nullptr, 10)));
        return FakeServer(argv[2], hPipe, !(argc > 5 && std::string(argv[5]) == "nocheck"));
    }
    if (strMode == "drive" && argc >= 4) {
        int nArgs = 0;
        LPWSTR* pszArgs = ::CommandLineToArgvW(::GetCommandLineW(), &nArgs);
        std::wstring strCommand = pszArgs && nArgs >= 4 ? pszArgs[3] : L"";
        ::LocalFree(pszArgs);
        return Drive(argv[2], strCommand);
    }
    std::fprintf(stderr, "usage: replclient_test_child <mode> ...\n");
    return 99;
}
