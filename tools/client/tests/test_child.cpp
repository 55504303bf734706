// A child process for the client library's tests. Each mode exercises one
// thing a host process does that the client side must cope with:
//
//   debug <threads> <lines> <exit>  debug lines "t<i> <j>\n" from several
//                                   threads at once, one wide line, then exit
//   veh                             raises an exception its own handler
//                                   continues; exit 0 only if the handler ran
//   output                          "out-text" to stdout, "err-text" to stderr,
//                                   then echoes its stdin as "stdin=<...>"
//   pipe <handle> <reads>           reads the inherited pipe, "read:<bytes>"
//                                   per read until EOF; exit = number of reads
//   tick <n> <ms>                   debug line "tick <i>\n" every ms; exit 7
//   fakeserver <text> <pid> <pipe> [nocheck]
//                                   a small stand-in server: attaches to the
//                                   client from the text and serves Exec,
//                                   ExecCom and Quit until Quit; Exec knows
//                                   echo, print, eprint, print-later <ms>
//                                   <text> (sent that long after the command
//                                   returned), input, spin <ms>, pipe (the
//                                   interrupt bytes so far), fail, log, quit,
//                                   exec (gives "[" + source + "]" with its
//                                   line ends as "|") and, unless nocheck,
//                                   check (a few rules that answer the
//                                   package's check for the tests' sources);
//                                   ExecCom gives back its argument, or for
//                                   "array" a nested array
//   drive <steps> <command line>    runs the command with a console of its
//                                   own and pipes for stdin and output (the
//                                   output also goes to ours), following the
//                                   steps file: "expect <text>" (\n for a line
//                                   end) waits for the text in the output
//                                   after the last one expected, "send <line>"
//                                   writes a line to its stdin, "sleep <ms>"
//                                   waits, "ctrl-c" sends Ctrl+C to the
//                                   console; exit = the
//                                   command's, 98 when a text never came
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

constexpr DWORD kCustomException = 0xE0001234;
constexpr UINT kSendQueued = WM_APP + 7;
LONG g_nHandled = 0;

int DebugLines(int nThreads, int nLines, int nExit)
{
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) {
        vecThreads.emplace_back([t, nLines] {
            for (int j = 0; j < nLines; ++j) {
                std::string strLine = "t" + std::to_string(t) + " " + std::to_string(j) + "\n";
                ::OutputDebugStringA(strLine.c_str());
            }
        });
    }
    for (auto& thread : vecThreads) thread.join();
    ::OutputDebugStringW(L"wide line\n");
    return nExit;
}

LONG CALLBACK CustomHandler(EXCEPTION_POINTERS* pInfo)
{
    if (pInfo->ExceptionRecord->ExceptionCode != kCustomException) return EXCEPTION_CONTINUE_SEARCH;
    ::InterlockedIncrement(&g_nHandled);
    return EXCEPTION_CONTINUE_EXECUTION;
}

int RaiseHandled()
{
    ::AddVectoredExceptionHandler(1, CustomHandler);
    ::RaiseException(kCustomException, 0, 0, nullptr);
    ::OutputDebugStringA(g_nHandled == 1 ? "handled=1\n" : "handled=0\n");
    return g_nHandled == 1 ? 0 : 3;
}

int Output()
{
    std::fputs("out-text\n", stdout);
    std::fflush(stdout);
    std::fputs("err-text\n", stderr);
    std::fflush(stderr);
    std::string strIn;
    char szBuffer[256];
    size_t cb = 0;
    while ((cb = std::fread(szBuffer, 1, sizeof(szBuffer), stdin)) > 0) strIn.append(szBuffer, cb);
    std::printf("stdin=%s\n", strIn.c_str());
    return 0;
}

int ReadPipe(HANDLE hPipe, int nMaxReads)
{
    int nReads = 0;
    char szBuffer[256];
    DWORD cbRead = 0;
    while (nReads < nMaxReads && ::ReadFile(hPipe, szBuffer, sizeof(szBuffer), &cbRead, nullptr)) {
        ++nReads;
        std::printf("read:%s\n", std::string(szBuffer, cbRead).c_str());
        std::fflush(stdout);
    }
    return nReads;
}

int Tick(int n, DWORD dwMs)
{
    for (int i = 0; i < n; ++i) {
        ::OutputDebugStringA(("tick " + std::to_string(i) + "\n").c_str());
        ::Sleep(dwMs);
    }
    return 7;
}

// ---- the stand-in server ------------------------------------------------------------

std::wstring BstrText(BSTR bstr)
{
    return bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : std::wstring();
}

VARIANT BstrArg(BSTR bstr)
{
    VARIANT var;
    ::VariantInit(&var);
    V_VT(&var) = VT_BSTR;
    V_BSTR(&var) = bstr;
    return var;
}

// The package's check for the shapes of source the console tests send:
// brackets and triple quotes left open, a block that has not ended with a
// blank line, a closing bracket too many, an indented first line.
std::wstring CheckSource(const std::wstring& strSource)
{
    int nDepth = 0;
    for (wchar_t ch : strSource) {
        nDepth += (ch == L'(' || ch == L'[' || ch == L'{') - (ch == L')' || ch == L']' || ch == L'}');
        if (nDepth < 0) return L"invalid";
    }
    if (!strSource.empty() && strSource[0] == L' ') return L"invalid";
    size_t nTriples = 0;
    for (size_t n = strSource.find(L"\"\"\""); n != std::wstring::npos; n = strSource.find(L"\"\"\"", n + 3)) ++nTriples;
    if (nDepth > 0 || nTriples % 2 != 0 || (!strSource.empty() && strSource.back() == L'\\')) return L"incomplete";
    std::vector<std::wstring> vecLines{L""};
    for (wchar_t ch : strSource) {
        if (ch == L'\n') vecLines.emplace_back();
        else vecLines.back() += ch;
    }
    bool bBlock = false;
    std::wstring strLastFilled;
    for (const std::wstring& strLine : vecLines) {
        size_t nEnd = strLine.find_last_not_of(L" \t");
        if (nEnd == std::wstring::npos) continue;
        bBlock = bBlock || strLine[nEnd] == L':';
        strLastFilled = strLine.substr(0, nEnd + 1);
    }
    if (!bBlock) return L"complete";
    bool bEndedByBlank = vecLines.size() > 1 && vecLines.back().find_first_not_of(L" \t") == std::wstring::npos;
    return bEndedByBlank && strLastFilled.back() != L':' ? L"complete" : L"incomplete";
}

// A 1-based array of VARIANTs: 1, "two", 2.5, True and the array [3, 4].
HRESULT NestedArray(VARIANT* pVarResult)
{
    SAFEARRAY* psaInner = ::SafeArrayCreateVector(VT_I4, 0, 2);
    SAFEARRAY* psa = ::SafeArrayCreateVector(VT_VARIANT, 1, 5);
    if (psaInner == nullptr || psa == nullptr) return E_OUTOFMEMORY;
    for (LONG i = 0; i < 2; ++i) {
        LONG nValue = 3 + i;
        ::SafeArrayPutElement(psaInner, &i, &nValue);
    }
    VARIANT vars[5];
    for (VARIANT& var : vars) ::VariantInit(&var);
    V_VT(&vars[0]) = VT_I4, V_I4(&vars[0]) = 1;
    V_VT(&vars[1]) = VT_BSTR, V_BSTR(&vars[1]) = ::SysAllocString(L"two");
    V_VT(&vars[2]) = VT_R8, V_R8(&vars[2]) = 2.5;
    V_VT(&vars[3]) = VT_BOOL, V_BOOL(&vars[3]) = VARIANT_TRUE;
    V_VT(&vars[4]) = VT_ARRAY | VT_I4, V_ARRAY(&vars[4]) = psaInner;
    for (LONG i = 0; i < 5; ++i) {
        LONG nIndex = i + 1;
        ::SafeArrayPutElement(psa, &nIndex, &vars[i]);
        ::VariantClear(&vars[i]);
    }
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
        if (riid != IID_IUnknown && riid != IID_IDispatch) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(::InterlockedIncrement(&m_nRef)); }
    STDMETHOD_(ULONG, Release)() override
    {
        LONG nRef = ::InterlockedDecrement(&m_nRef);
        if (nRef == 0) delete this;
        return static_cast<ULONG>(nRef);
    }
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override
    {
        *pctinfo = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override
    {
        static const wchar_t* const kNames[] = {L"Exec", L"ExecCom", L"Quit"};
        for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
        for (DISPID id = 0; id < 3; ++id) {
            if (::_wcsicmp(rgszNames[0], kNames[id]) == 0) rgDispId[0] = id + 1;
        }
        return rgDispId[0] == DISPID_UNKNOWN || cNames > 1 ? DISP_E_UNKNOWNNAME : S_OK;
    }
    STDMETHOD(Invoke)(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* pParams, VARIANT* pVarResult,
                      EXCEPINFO* pExcepInfo, UINT*) override
    {
        if (dispid == 3) return Quit();
        if (dispid == 2) {
            if (pParams->cArgs != 2) return DISP_E_BADPARAMCOUNT;
            if (V_VT(&pParams->rgvarg[1]) == VT_BSTR && BstrText(V_BSTR(&pParams->rgvarg[1])) == L"array") {
                return NestedArray(pVarResult);
            }
            return ::VariantCopy(pVarResult, &pParams->rgvarg[0]);  // ExecCom echoes
        }
        if (dispid != 1) return DISP_E_MEMBERNOTFOUND;
        if (pParams->cArgs != 2 || V_VT(&pParams->rgvarg[1]) != VT_BSTR || V_VT(&pParams->rgvarg[0]) != VT_BSTR) {
            return DISP_E_TYPEMISMATCH;
        }
        try {
            std::wstring strResult, strFailure;
            HRESULT hr = Exec(BstrText(V_BSTR(&pParams->rgvarg[1])), BstrText(V_BSTR(&pParams->rgvarg[0])),
                              strResult, strFailure);
            if (FAILED(hr)) return Fail(pExcepInfo, hr, strFailure);
            V_VT(pVarResult) = VT_BSTR;
            V_BSTR(pVarResult) = ::SysAllocString(strResult.c_str());
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    // Output of a command's thread, sent once the command has returned,
    // the way a server sends what other threads printed.
    void SendQueued()
    {
        std::wstring strText;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            strText.swap(m_strQueued);
        }
        if (!strText.empty()) Print(strText, false);
    }

    // Connect, as a server announces itself.
    HRESULT ConnectToClient()
    {
        VARIANT varSelf;
        V_VT(&varSelf) = VT_DISPATCH;
        V_DISPATCH(&varSelf) = this;
        return InvokeById(m_spClient, 1, {varSelf}).hr;
    }

private:
    ~CFakeServer() = default;

    // A failed method comes back the way a type-library Invoke reports it.
    static HRESULT Fail(EXCEPINFO* pExcepInfo, HRESULT hr, const std::wstring& strText)
    {
        if (pExcepInfo) {
            *pExcepInfo = EXCEPINFO();
            pExcepInfo->scode = hr;
            pExcepInfo->bstrDescription = strText.empty() ? nullptr : ::SysAllocString(strText.c_str());
        }
        return DISP_E_EXCEPTION;
    }

    HRESULT Print(const std::wstring& strText, bool bIsError)
    {
        CComBSTR bstrText(strText.c_str());
        VARIANT varError;
        V_VT(&varError) = VT_BOOL;
        V_BOOL(&varError) = bIsError ? VARIANT_TRUE : VARIANT_FALSE;
        return m_spClient ? InvokeById(m_spClient, 2, {BstrArg(bstrText), varError}).hr : E_FAIL;
    }

    // An input request without an answer fails as EOFError, or as the
    // interrupt that came with it.
    HRESULT Input(const std::wstring& strPrompt, std::wstring& strResult, std::wstring& strFailure)
    {
        CComBSTR bstrPrompt(strPrompt.c_str());
        CallResult answer = InvokeById(m_spClient, 3, {BstrArg(bstrPrompt)});
        if (SUCCEEDED(answer.hr) && V_VT(&answer.varResult) == VT_BSTR) {
            strResult = answer.Text();
            return S_OK;
        }
        if (ReadInterrupt() != 0) {
            strFailure = L"KeyboardInterrupt";
            return E_ABORT;
        }
        strFailure = L"EOFError";
        return DISP_E_EXCEPTION;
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

    // Runs until an interrupt arrives on the pipe or the time is up.
    HRESULT Spin(DWORD dwMs, std::wstring& strResult, std::wstring& strFailure)
    {
        ULONGLONG ullEnd = ::GetTickCount64() + dwMs;
        while (::GetTickCount64() < ullEnd) {
            if (char ch = ReadInterrupt()) {
                strFailure = ch == 'k' ? L"KeyboardInterrupt in every thread" : L"KeyboardInterrupt";
                return E_ABORT;
            }
            ::Sleep(5);
        }
        strResult = L"done";
        return S_OK;
    }

    void PrintLater(const std::wstring& strArg)
    {
        size_t nBlank = strArg.find(L' ');
        DWORD dwMs = static_cast<DWORD>(std::wcstoul(strArg.c_str(), nullptr, 10));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strQueued = nBlank == std::wstring::npos ? L"" : strArg.substr(nBlank + 1) + L"\n";
        }
        DWORD dwThread = ::GetCurrentThreadId();
        std::thread([dwThread, dwMs] {
            ::Sleep(dwMs);
            ::PostThreadMessageW(dwThread, kSendQueued, 0, 0);
        }).detach();
    }

    HRESULT ExecSource(const std::wstring& strSource, std::wstring& strResult, std::wstring& strFailure)
    {
        if (CheckSource(strSource) == L"invalid") {
            strFailure = L"SyntaxError: invalid syntax\n";  // a traceback ends with a line end
            return DISP_E_EXCEPTION;
        }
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
        else if (strCommand == L"pipe") {
            while (ReadInterrupt() != 0) {
            }
            strResult = std::wstring(m_strInterrupts.begin(), m_strInterrupts.end());
        }
        else if (strCommand == L"spin") return Spin(static_cast<DWORD>(std::wcstoul(strArg.c_str(), nullptr, 10)), strResult, strFailure);
        else if (strCommand == L"log") ::OutputDebugStringA((std::string(strArg.begin(), strArg.end()) + "\n").c_str());
        else if (strCommand == L"quit") {
            Quit();
            strResult = L"quit";
        } else {
            strFailure = strCommand == L"fail" ? strArg : L"unknown command: " + strCommand;
            return DISP_E_EXCEPTION;
        }
        return S_OK;
    }

    HRESULT Quit()
    {
        if (m_spClient) {
            InvokeById(m_spClient, 4, {});
            m_spClient.Release();
            ::PostQuitMessage(0);
        }
        return S_OK;
    }

    LONG m_nRef = 1;
    std::mutex m_mutex;
    std::wstring m_strQueued;
    CComPtr<IDispatch> m_spClient;
    HANDLE m_hPipe;
    bool m_bCheck;
    std::string m_strInterrupts;  // every interrupt byte read so far
};

void DrainMessages(DWORD dwMs)
{
    ULONGLONG ullEnd = ::GetTickCount64() + dwMs;
    MSG msg;
    while (::GetTickCount64() < ullEnd) {
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

int FakeServer(const char* pszText, HANDLE hPipe, bool bCheck)
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int nResult = 0;
    {
        CComPtr<IDispatch> spClient;
        if (FAILED(UnmarshalFromBase64(pszText, &spClient))) {
            ::OutputDebugStringA("fakeserver: cannot attach\n");
            return 2;
        }
        ::OutputDebugStringA("fakeserver: attached\n");
        CFakeServer* pServer = new CFakeServer(spClient, hPipe, bCheck);
        spClient.Release();
        if (FAILED(pServer->ConnectToClient())) nResult = 3;
        MSG msg;
        while (nResult == 0 && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == kSendQueued) pServer->SendQueued();
            else ::DispatchMessageW(&msg);
        }
        pServer->Release();
    }
    ::OutputDebugStringA("fakeserver: done\n");
    DrainMessages(200);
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
    void Append(const std::string& strChunk)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOutput += strChunk;
    }
    // Waits for strText after what was expected last.
    bool Expect(const std::string& strText, DWORD dwTimeoutMs)
    {
        for (ULONGLONG ullEnd = ::GetTickCount64() + dwTimeoutMs; ::GetTickCount64() < ullEnd; ::Sleep(10)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            size_t nFound = m_strOutput.find(strText, m_nSeen);
            if (nFound != std::string::npos) {
                m_nSeen = nFound + strText.size();
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::string m_strOutput;
    size_t m_nSeen = 0;
};

std::string Unescaped(const std::string& str)
{
    std::string strOut;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '\\' && i + 1 < str.size() && str[i + 1] == 'n') {
            strOut += '\n';
            ++i;
        } else {
            strOut += str[i];
        }
    }
    return strOut;
}

int Drive(const char* pszSteps, std::wstring strCommand)
{
    // A console of our own, so that Ctrl+C reaches the program and us only.
    _setmode(_fileno(stdout), _O_BINARY);  // its output as it is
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
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 97;
    CHandle hProcess(pi.hProcess), hThread(pi.hThread);
    hChildIn.Reset();
    hChildOut.Reset();
    COutputWatch watch;
    std::thread reader([&] {
        char szBuffer[4096];
        DWORD cbRead = 0;
        while (::ReadFile(hOut.Get(), szBuffer, sizeof(szBuffer), &cbRead, nullptr) && cbRead > 0) {
            watch.Append(std::string(szBuffer, cbRead));
            std::fwrite(szBuffer, 1, cbRead, stdout);
            std::fflush(stdout);
        }
    });
    int nResult = -1;
    std::ifstream steps(pszSteps);
    for (std::string strStep; nResult < 0 && std::getline(steps, strStep);) {
        if (strStep.rfind("expect ", 0) == 0 && !watch.Expect(Unescaped(strStep.substr(7)), 20000)) {
            std::printf("\ndrive: no \"%s\" in time\n", strStep.substr(7).c_str());
            ::TerminateProcess(hProcess.Get(), 98);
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
    if (::WaitForSingleObject(hProcess.Get(), 30000) != WAIT_OBJECT_0) ::TerminateProcess(hProcess.Get(), 97);
    ::GetExitCodeProcess(hProcess.Get(), &dwExitCode);
    reader.join();
    return nResult >= 0 ? nResult : static_cast<int>(dwExitCode);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string strMode = argc > 1 ? argv[1] : "";
    auto Arg = [argc, argv](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
    auto HandleArg = [argc, argv](int i) {
        return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i < argc ? std::strtoull(argv[i], nullptr, 10) : 0));
    };
    if (strMode == "debug") return DebugLines(Arg(2), Arg(3), Arg(4));
    if (strMode == "veh") return RaiseHandled();
    if (strMode == "output") return Output();
    if (strMode == "pipe") return ReadPipe(HandleArg(2), Arg(3));
    if (strMode == "tick") return Tick(Arg(2), static_cast<DWORD>(Arg(3)));
    if (strMode == "fakeserver" && argc >= 5) return FakeServer(argv[2], HandleArg(4), !(argc > 5 && std::string(argv[5]) == "nocheck"));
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
