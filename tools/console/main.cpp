// replconsole: the reference console client of ReplServer. It starts a host
// process, attaches to the server in it over COM, and runs commands typed
// at its prompt or read from a script. See README.md for the flags and the
// line syntax.
#include <windows.h>
#include <process.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConsoleIo.h"
#include "Script.h"
#include "client/ReplClient.h"
#include "client/VariantFormat.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoSession = 2;
constexpr int kExitUnclean = 3;
constexpr wchar_t kPrompt[] = L">>> ";
constexpr wchar_t kMorePrompt[] = L"... ";
constexpr ULONGLONG kSecondCtrlCMs = 1000;  // a second Ctrl+C this soon interrupts every thread

struct ConsoleOptions
{
    std::wstring strHost;       // empty: the test host next to us
    std::wstring strHostArgs;
    std::wstring strScript;
    bool bPython = false;  // input is Python source, sent as Exec("exec", source)
    bool bLog = false;
    ColorMode color = ColorMode::Auto;
    DWORD dwTimeoutMs = 30000;
};

// What Ctrl+C does depends on what the console is doing; the control
// handler runs on a thread of its own, hence the atomics.
class CCtrlKeys
{
public:
    enum Phase
    {
        Idle,     // at the console's own prompt
        Running,  // a command (or a script) runs
        Input,    // an input prompt of the command waits for an answer
    };

    CCtrlKeys() : m_hCancel(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    void SetPipe(const CInterruptPipe* pPipe) noexcept { m_pPipe = pPipe; }
    void SetPhase(Phase phase) noexcept { m_nPhase = phase; }
    // Set when Ctrl+C cancels the line being typed or the input prompt.
    HANDLE CancelEvent() const noexcept { return m_hCancel.Get(); }

    // At the console's prompt Ctrl+C drops what was typed. Otherwise it
    // interrupts the command ("a"), and at an input prompt it also answers
    // the prompt with no input; a second one within a second interrupts
    // every Python thread ("k").
    void CtrlC() noexcept
    {
        // Each key press runs its handler on a thread of its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        const ULONGLONG ullNow = ::GetTickCount64();
        const ULONGLONG ullLast = m_ullLastInterrupt;
        const Phase phase = static_cast<Phase>(m_nPhase.load());
        if (ullLast != 0 && ullNow - ullLast < kSecondCtrlCMs) {
            Send(CInterruptPipe::kInterruptAll, ullNow);
        } else if (phase != Idle) {
            Send(CInterruptPipe::kInterrupt, ullNow);
        }
        if (phase != Running) ::SetEvent(m_hCancel.Get());
    }
    void CtrlBreak() noexcept { Send(CInterruptPipe::kInterruptAll, ::GetTickCount64()); }

private:
    void Send(char chCommand, ULONGLONG ullNow) noexcept
    {
        const CInterruptPipe* pPipe = m_pPipe;
        if (pPipe) pPipe->Send(chCommand);
        m_ullLastInterrupt = ullNow;
    }

    std::atomic<const CInterruptPipe*> m_pPipe{nullptr};
    std::atomic<int> m_nPhase{Running};
    std::atomic<ULONGLONG> m_ullLastInterrupt{0};
    std::mutex m_mutex;
    CHandle m_hCancel;
};

CCtrlKeys g_ctrlKeys;

// Neither Ctrl+C nor Ctrl+Break ends the console.
BOOL WINAPI CtrlHandler(DWORD dwCtrlType)
{
    if (dwCtrlType == CTRL_C_EVENT) g_ctrlKeys.CtrlC();
    else if (dwCtrlType == CTRL_BREAK_EVENT) g_ctrlKeys.CtrlBreak();
    else return FALSE;
    return TRUE;
}

// Sends an interrupt after a delay unless cancelled first.
class CDelayedInterrupt
{
public:
    CDelayedInterrupt(const CInterruptPipe& pipe, DWORD dwMs, char chCommand)
        : m_pipe(pipe), m_dwMs(dwMs), m_chCommand(chCommand), m_hCancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        m_hThread.Reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, ThreadProc, this, 0, nullptr)));
    }
    ~CDelayedInterrupt()
    {
        ::SetEvent(m_hCancel.Get());
        if (m_hThread) ::WaitForSingleObject(m_hThread.Get(), INFINITE);
    }
    CDelayedInterrupt(const CDelayedInterrupt&) = delete;
    CDelayedInterrupt& operator=(const CDelayedInterrupt&) = delete;

private:
    static unsigned __stdcall ThreadProc(void* pvParam)
    {
        auto* pThis = static_cast<CDelayedInterrupt*>(pvParam);
        if (::WaitForSingleObject(pThis->m_hCancel.Get(), pThis->m_dwMs) == WAIT_TIMEOUT) {
            pThis->m_pipe.Send(pThis->m_chCommand);
        }
        return 0;
    }

    const CInterruptPipe& m_pipe;
    DWORD m_dwMs;
    char m_chCommand;
    CHandle m_hCancel;
    CHandle m_hThread;
};

int Usage(const wchar_t* pszProblem)
{
    if (pszProblem) std::fwprintf(stderr, L"replconsole: %ls\n", pszProblem);
    std::fputws(L"usage: replconsole [--python] [--host \"<command line>\"] [--host-args \"<arguments>\"]\n"
                L"                   [--script <file>] [--log] [--no-color | --color] [--timeout <ms>]\n",
                stderr);
    return kExitUsage;
}

bool ParseOptions(ConsoleOptions& options, std::wstring& strProblem)
{
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return false;
    std::vector<std::wstring> vecArgs(argv + 1, argv + argc);
    ::LocalFree(argv);
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::wstring& strOption = vecArgs[i];
        bool bHasValue = i + 1 < vecArgs.size();
        if (strOption == L"--log") options.bLog = true;
        else if (strOption == L"--python") options.bPython = true;
        else if (strOption == L"--no-color") options.color = ColorMode::Never;
        else if (strOption == L"--color") options.color = ColorMode::Always;
        else if (strOption == L"--host" && bHasValue) options.strHost = vecArgs[++i];
        else if (strOption == L"--host-args" && bHasValue) options.strHostArgs = vecArgs[++i];
        else if (strOption == L"--script" && bHasValue) options.strScript = vecArgs[++i];
        else if (strOption == L"--timeout" && bHasValue) options.dwTimeoutMs = std::wcstoul(vecArgs[++i].c_str(), nullptr, 10);
        else {
            strProblem = strOption == L"--help" ? L"" : L"unknown or incomplete option " + strOption;
            return false;
        }
    }
    return true;
}

bool ReadScript(const std::wstring& strPath, std::vector<std::wstring>& vecLines)
{
    CHandle hFile(::CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!hFile) return false;
    std::string strBytes;
    char szBuffer[4096];
    DWORD cbRead = 0;
    while (::ReadFile(hFile.Get(), szBuffer, sizeof(szBuffer), &cbRead, nullptr) && cbRead > 0) strBytes.append(szBuffer, cbRead);
    if (strBytes.rfind("\xEF\xBB\xBF", 0) == 0) strBytes.erase(0, 3);
    std::wstring strText = Utf8ToWide(strBytes);
    for (size_t nStart = 0; nStart < strText.size();) {
        size_t nEnd = strText.find(L'\n', nStart);
        if (nEnd == std::wstring::npos) nEnd = strText.size();
        std::wstring strLine = strText.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == L'\r') strLine.pop_back();
        vecLines.push_back(strLine);
        nStart = nEnd + 1;
    }
    return true;
}

bool IsServerGone(HRESULT hr)
{
    return hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
           hr == RPC_E_DISCONNECTED;
}

// Lines that the console itself takes in --python mode, where they start a command.
bool IsConsoleLine(const std::wstring& strLine)
{
    return strLine.find_first_not_of(L" \t") == std::wstring::npos || strLine[0] == L'!' || strLine[0] == L'#';
}

std::wstring JoinLines(const std::vector<std::wstring>& vecLines)
{
    std::wstring strSource;
    for (size_t i = 0; i < vecLines.size(); ++i) strSource += (i == 0 ? L"" : L"\n") + vecLines[i];
    return strSource;
}

// One console session: the host, the prompt loop and the transcript.
class CConsole
{
public:
    explicit CConsole(const ConsoleOptions& options) : m_options(options), m_out(options.color), m_stdin(m_out) {}
    int Run();

private:
    enum class Start
    {
        Failed,        // no host
        NotConnected,  // a host that never connected
        Connected,
    };
    Start StartSession();
    void InstallClientHandlers();
    CInputAnswer AnswerPrompt(const std::wstring& strPrompt);
    // Takes one line of input in either mode; false when the session is over.
    bool Feed(const std::wstring& strLine, bool bEcho);
    bool RunLine(const std::wstring& strLine, bool bEcho);
    bool RunCommand(const ConsoleLine& line);
    // --python: whether the lines so far make a command, and running them.
    bool IsIncomplete(const std::wstring& strSource);
    bool RunBlock();
    void ShowResult(const CallResult& result);
    void RunScript(const std::vector<std::wstring>& vecLines);
    void RunInteractive();
    int End();
    void ShowLog();

    ConsoleOptions m_options;
    CConsoleOut m_out;
    CLineReader m_stdin;
    CReplSession m_session;
    std::vector<std::wstring> m_vecAnswers;  // from !answer, first first
    std::vector<std::wstring> m_vecBlock;    // --python: the lines of the command being entered
    bool m_bNoCheck = false;                 // --python: the host cannot judge source
    bool m_bLost = false;                    // the host went away mid-session
};

CConsole::Start CConsole::StartSession()
{
    SessionOptions options;
    options.strHostCommand = m_options.strHost.empty()
                                 ? QuoteArg(ProgramDirectory() + L"\\repl_testhost.exe")
                                 : m_options.strHost;
    options.strExtraArgs = m_options.strHostArgs;
    options.host.bDebug = m_options.bLog;
    HRESULT hr = m_session.Start(options);
    if (FAILED(hr)) {
        m_out.Error(L"replconsole: cannot start the host: " + options.strHostCommand + L" (" + DescribeHResult(hr) + L")\n");
        return Start::Failed;
    }
    g_ctrlKeys.SetPipe(&m_session.Pipe());
    // A console started in a new process group inherits "ignore Ctrl+C",
    // which would keep the key from the handler: take it back.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(CtrlHandler, TRUE);
    InstallClientHandlers();
    if (!m_session.WaitConnected(m_options.dwTimeoutMs)) {
        m_out.Error(L"replconsole: the host did not connect\n");
        return Start::NotConnected;
    }
    return Start::Connected;
}

void CConsole::InstallClientHandlers()
{
    CReplClientObject& client = m_session.Client();
    client.SetRecording(false);  // a console may run for a long time
    client.SetPrintHandler([this](const std::wstring& strText, bool bIsError) {
        if (bIsError) m_out.Error(strText);
        else m_out.Out(strText);
    });
    client.SetInputHandler([this](const std::wstring& strPrompt) { return AnswerPrompt(strPrompt); });
}

// A prompt is answered by the next !answer, else by a line of our stdin;
// either is shown after the prompt as if typed. Ctrl+C, the end of input
// or the host's exit leave it without input.
CInputAnswer CConsole::AnswerPrompt(const std::wstring& strPrompt)
{
    if (!m_vecAnswers.empty()) {
        std::wstring strAnswer = m_vecAnswers.front();
        m_vecAnswers.erase(m_vecAnswers.begin());
        m_out.BeginPrompt(strPrompt);
        m_out.EndPrompt(strAnswer);
        return CInputAnswer::Text(strAnswer);
    }
    std::wstring strAnswer;
    g_ctrlKeys.SetPhase(CCtrlKeys::Input);
    CLineReader::Result result =
        m_stdin.Next(strPrompt, strAnswer, m_session.Host().ProcessHandle(), g_ctrlKeys.CancelEvent());
    g_ctrlKeys.SetPhase(CCtrlKeys::Running);
    return result == CLineReader::Result::Line ? CInputAnswer::Text(strAnswer) : CInputAnswer::NoInput();
}

// A traceback ends with its own line end; the console adds one.
std::wstring WithoutLineEnd(std::wstring strText)
{
    while (!strText.empty() && (strText.back() == L'\n' || strText.back() == L'\r')) strText.pop_back();
    return strText;
}

void CConsole::ShowResult(const CallResult& result)
{
    m_out.EnsureLineStart();
    const HRESULT hr = result.Effective();
    const std::wstring strDescription = WithoutLineEnd(result.strDescription);
    if (SUCCEEDED(result.hr)) {
        std::wstring strText = FormatVariant(result.varResult);
        if (!strText.empty()) m_out.Out(strText + L"\n");
    } else if (hr == E_ABORT) {
        m_out.Error(L"interrupted" + (strDescription.empty() ? L"" : L": " + strDescription) + L"\n");
    } else if (hr == DISP_E_EXCEPTION) {
        m_out.Error(L"error: " + (strDescription.empty() ? L"the command failed" : strDescription) + L"\n");
    } else {
        m_out.Error(L"error " + DescribeHResult(hr) +
                    (strDescription.empty() ? L"" : L": " + strDescription) + L"\n");
    }
    m_bLost = m_bLost || IsServerGone(hr);
}

bool CConsole::RunCommand(const ConsoleLine& line)
{
    CComPtr<IDispatch> spServer = m_session.Server();
    if (!spServer) {
        m_out.Error(L"the server has ended the session\n");
        return false;
    }
    if (line.kind == ConsoleLine::Kind::ExecCom) {
        CComVariant varArgument;
        wchar_t* pszEnd = nullptr;
        long nValue = std::wcstol(line.strArgument.c_str(), &pszEnd, 10);
        if (!line.strArgument.empty() && *pszEnd == L'\0') {
            V_VT(&varArgument) = VT_I4;
            V_I4(&varArgument) = nValue;
        } else {
            V_VT(&varArgument) = VT_BSTR;
            V_BSTR(&varArgument) = ::SysAllocString(line.strArgument.c_str());
        }
        ShowResult(CallExecCom(spServer, line.strCommand, varArgument));
    } else if (line.chInterrupt != 0) {
        CDelayedInterrupt interrupt(m_session.Pipe(), line.dwMs, line.chInterrupt);
        ShowResult(CallExec(spServer, line.strCommand, line.strArgument));
    } else {
        ShowResult(CallExec(spServer, line.strCommand, line.strArgument));
    }
    // A command's output has arrived before its result; what comes later
    // (from Python threads) is shown whenever it arrives.
    return !m_bLost && m_session.Client().IsConnected();
}

// Asks the host, as Python's console asks its compiler, whether the source
// needs more lines. A host without the check command fails it: from then
// on every line is a command of its own.
bool CConsole::IsIncomplete(const std::wstring& strSource)
{
    CComPtr<IDispatch> spServer = m_session.Server();
    if (m_bNoCheck || !spServer) return false;
    CallResult result = CallExec(spServer, L"check", strSource);
    if (result.Succeeded()) return result.Text() == L"incomplete";
    m_bLost = m_bLost || IsServerGone(result.Effective());
    if (result.Effective() == DISP_E_EXCEPTION) {
        m_bNoCheck = true;
        m_out.Error(L"replconsole: the host has no check command; each line is a command of its own\n");
    }
    return false;
}

bool CConsole::RunBlock()
{
    ConsoleLine line;
    line.kind = ConsoleLine::Kind::Exec;
    line.strCommand = L"exec";
    line.strArgument = JoinLines(m_vecBlock);
    m_vecBlock.clear();
    return RunCommand(line);
}

// --python: a line that starts a command may be one of the console's own
// (a directive, a comment, blank); every other line adds to the source,
// which runs once it is complete or invalid (the host then reports the
// error as Python's console would).
bool CConsole::Feed(const std::wstring& strLine, bool bEcho)
{
    if (!m_options.bPython || (m_vecBlock.empty() && IsConsoleLine(strLine))) return RunLine(strLine, bEcho);
    if (bEcho) {
        m_out.EnsureLineStart();
        m_out.Out((m_vecBlock.empty() ? kPrompt : kMorePrompt) + strLine + L"\n");
    }
    m_vecBlock.push_back(strLine);
    if (IsIncomplete(JoinLines(m_vecBlock))) return !m_bLost;
    return RunBlock();
}

bool CConsole::RunLine(const std::wstring& strLine, bool bEcho)
{
    ConsoleLine line = ParseConsoleLine(strLine);
    switch (line.kind) {
    case ConsoleLine::Kind::Blank:
        return true;
    case ConsoleLine::Kind::Comment:
        if (bEcho) {
            m_out.EnsureLineStart();
            m_out.Out(line.strArgument + L"\n");
        }
        return true;
    case ConsoleLine::Kind::Answer:
        m_vecAnswers.push_back(line.strArgument);
        return true;
    case ConsoleLine::Kind::Sleep:
        PumpFor(line.dwMs);
        return true;
    case ConsoleLine::Kind::Quit:
        return false;
    case ConsoleLine::Kind::Invalid:
        m_out.Error(L"replconsole: " + line.strError + L": " + strLine + L"\n");
        return true;
    default:
        if (bEcho) {
            m_out.EnsureLineStart();
            m_out.Out(kPrompt + line.EchoText() + L"\n");
        }
        return RunCommand(line);
    }
}

// The end of a script or of the input also ends a block still open.
void CConsole::RunScript(const std::vector<std::wstring>& vecLines)
{
    for (const std::wstring& strLine : vecLines) {
        if (m_session.Host().HasExited() || !Feed(strLine, true)) return;
    }
    if (!m_vecBlock.empty() && !m_session.Host().HasExited()) RunBlock();
}

void CConsole::RunInteractive()
{
    for (;;) {
        std::wstring strLine;
        g_ctrlKeys.SetPhase(CCtrlKeys::Idle);
        CLineReader::Result result = m_stdin.Next(m_vecBlock.empty() ? kPrompt : kMorePrompt, strLine,
                                                  m_session.Host().ProcessHandle(), g_ctrlKeys.CancelEvent());
        g_ctrlKeys.SetPhase(CCtrlKeys::Running);
        if (result == CLineReader::Result::Cancelled) {
            m_vecBlock.clear();
            m_out.Error(L"KeyboardInterrupt\n");
            continue;
        }
        if (result == CLineReader::Result::Aborted) m_out.Error(L"the host has exited\n");
        if (result != CLineReader::Result::Line) break;
        if (!Feed(strLine, false)) return;
    }
    if (!m_vecBlock.empty() && !m_session.Host().HasExited()) RunBlock();
}

void CConsole::ShowLog()
{
    m_out.EnsureLineStart();
    m_out.Out(L"--- host log ---\n");
    for (const std::string& strLine : m_session.Host().Lines()) {
        std::wstring strText = Utf8ToWide(strLine);
        m_out.Out(strText.empty() || strText.back() != L'\n' ? strText + L"\n" : strText);
    }
}

int CConsole::End()
{
    CallResult quit;
    std::optional<DWORD> dwExitCode = m_session.Finish(m_options.dwTimeoutMs, &quit);
    g_ctrlKeys.SetPipe(nullptr);
    m_out.EnsureLineStart();
    if (quit.hr != E_UNEXPECTED && FAILED(quit.hr)) m_out.Error(L"Quit failed: " + DescribeHResult(quit.hr) + L"\n");
    if (dwExitCode) {
        m_out.Out(L"--- host exited with code " + std::to_wstring(*dwExitCode) + L"\n");
    } else {
        m_out.Error(L"replconsole: the host did not exit\n");
    }
    if (m_options.bLog) ShowLog();
    bool bClean = dwExitCode == std::optional<DWORD>(0) && m_session.Client().WasDetached();
    return bClean ? kExitClean : kExitUnclean;
}

int CConsole::Run()
{
    std::vector<std::wstring> vecScript;
    if (!m_options.strScript.empty() && !ReadScript(m_options.strScript, vecScript)) {
        m_out.Error(L"replconsole: cannot read " + m_options.strScript + L"\n");
        return kExitUsage;
    }
    Start start = StartSession();
    if (start != Start::Connected) {
        if (start == Start::NotConnected) End();  // shows the host's exit and log
        return kExitNoSession;
    }
    if (m_options.strScript.empty()) RunInteractive();
    else RunScript(vecScript);
    return End();
}

}  // namespace

int main()
{
    ConsoleOptions options;
    std::wstring strProblem;
    if (!ParseOptions(options, strProblem)) return Usage(strProblem.empty() ? nullptr : strProblem.c_str());
    if (const char* pszNoColor = std::getenv("NO_COLOR"); pszNoColor && *pszNoColor && options.color == ColorMode::Auto) {
        options.color = ColorMode::Never;
    }
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return kExitNoSession;
    int nResult = kExitUsage;
    {
        CConsole console(options);
        nResult = console.Run();
    }
    ::CoUninitialize();
    return nResult;
}
