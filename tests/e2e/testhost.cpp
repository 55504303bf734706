// The test host: stands where python.exe stands in real use. It loads
// ReplServer.dll and the Python test doubles, hands its main thread to
// KxReplRun, and runs a small command language in its callbacks:
//
//   echo <text>        result <text>           noop             no result
//   print <text>       standard output         eprint <text>    error text
//   print-lines <n>    the main thread prints "line <i>" lines 0..n-1
//   print-threads <threads> <lines> [mixed]  threads print "t<i> <j>" lines
//                      at once and are joined; mixed: odd lines to stderr
//   print-later <ms> <text>  a thread prints after the command has returned
//   print-flood <lines> main|thread  1 KiB lines "f <i>x..." from the main
//                      thread, or from a thread (the command returns at once)
//   print-quit <n>     prints n "line <i>" lines, KxReplQuit, "after quit"
//   print-stamped <n> <ms>  a thread prints "stamp <i> <QPC ticks>" every
//                      ms while the command sleeps n * ms
//   input <prompt>     result: the answer; no answer fails with "EOFError"
//   spin [ms]          "Python code" until interrupted ("KeyboardInterrupt")
//                      or ms pass (result "done")
//   sleep <ms>         time.sleep: the lock released, woken by the SIGINT event
//   fail [text]        fails, with the text as failure text when given
//   quit / postquit    KxReplQuit / PostQuitMessage(0) from Python code
//   run-again          KxReplRun with this run's arguments; "returned <n>"
//   resources          "live=<objects> violations=<n> gil=<owner> handles=<n>
//                      private=<bytes> blocks=<n> threads=<n>": the double's
//                      live objects (after it freed the ones it keeps past
//                      their last reference, to catch a late use), lock and
//                      reference misuse summed across readings, the lock's
//                      owner, open handles, committed private memory, live
//                      task-allocator blocks (every BSTR; -1 without
//                      --track-allocations), threads of this process
//   ExecCom commands:  com-echo (result = argument), com-fail (failure
//                      object "com failure"), com-unconvertible
//
// Usage: repl_testhost <client-text> <client-pid> <pipe-handle> [options]
//   --runs <n>  --next-text <text> (the client text of the next run)
//   --null pszClient|pid|python|pipe|exec   --invalid-pipe (0xFFFFFFFF)
//   --mta (enter the multithreaded apartment before loading the DLL)
//   --track-allocations (count task-allocator blocks, string cache off)
// Prints "KxReplRun returned <n>" per run; exits with the last result.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/Raii.h"
#include "py_double_api.h"

namespace {

typedef int(__cdecl* ExecProcFn)(BSTR, BSTR, BSTR*);
typedef int(__cdecl* ExecComProcFn)(BSTR, PyObject*, PyObject**);

struct ServerApi
{
    int(__cdecl* Run)(const char*, DWORD, HMODULE, HMODULE, HANDLE, ExecProcFn, ExecComProcFn);
    void(__cdecl* Print)(const wchar_t*, BOOL);
    BSTR(__cdecl* GetUserInput)(const wchar_t*);
    void(__cdecl* Quit)();
    void(__cdecl* SetResult)(BSTR*, const wchar_t*);
    wchar_t*(__cdecl* GetString)(BSTR);
    void(__cdecl* FreeString)(BSTR);
} g_api;

// The arguments of the current KxReplRun call, for run-again.
struct RunArgs
{
    const char* pszClient;
    DWORD dwPid;
    HMODULE hPython, hPythonCom;
    HANDLE hPipe;
    ExecProcFn pExec;
    ExecComProcFn pExecCom;
} g_run;

int CallRun() { return g_api.Run(g_run.pszClient, g_run.dwPid, g_run.hPython, g_run.hPythonCom, g_run.hPipe, g_run.pExec, g_run.pExecCom); }

template <class T>
void Bind(HMODULE h, const char* pszName, T* ppfn)
{
    *ppfn = reinterpret_cast<T>(reinterpret_cast<void (*)()>(::GetProcAddress(h, pszName)));
    if (*ppfn == nullptr) std::fprintf(stderr, "testhost: %s missing\n", pszName), std::exit(90);
}

void Print(const std::wstring& str, bool bIsError = false) { g_api.Print(str.c_str(), bIsError); }
int Result(BSTR* pResult, const std::wstring& str, int rc = 0) { return g_api.SetResult(pResult, str.c_str()), rc; }
DWORD Ms(const std::wstring& str) { return static_cast<DWORD>(std::stoul(str)); }
// The argument after its first word.
std::wstring Rest(const std::wstring& str) { return str.find(L' ') == std::wstring::npos ? L"" : str.substr(str.find(L' ') + 1); }

// Runs fn on a thread of its own after dwMs.
template <class F>
void Later(DWORD dwMs, F fn) { std::thread([dwMs, fn] { ::Sleep(dwMs), fn(); }).detach(); }

// "<prefix><i>\n" for i in [0, n), odd lines to stderr when bMixed.
void PrintLines(const std::wstring& strPrefix, int n, bool bMixed = false, size_t cchPad = 0)
{
    for (int i = 0; i < n; ++i) {
        std::wstring strLine = strPrefix + std::to_wstring(i);
        if (strLine.size() < cchPad) strLine.resize(cchPad, L'x');
        Print(strLine + L"\n", bMixed && i % 2 == 1);
    }
}

void PrintThreads(int nThreads, int nLines, bool bMixed)
{
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) vecThreads.emplace_back([=] { PrintLines(L"t" + std::to_wstring(t) + L" ", nLines, bMixed); });
    for (auto& thread : vecThreads) thread.join();
}

int Spin(const std::wstring& strArg, BSTR* pResult)
{
    ULONGLONG ullEnd = ::GetTickCount64() + (strArg.empty() ? 60000 : Ms(strArg));
    int nState = PyGILState_Ensure();
    bool bInterrupted = false;
    while (!bInterrupted && ::GetTickCount64() < ullEnd) bInterrupted = TestPy_CheckInterrupt() != 0;
    PyGILState_Release(nState);
    return bInterrupted ? Result(pResult, L"KeyboardInterrupt", 1) : Result(pResult, L"done");
}

void PrintStamped(int nStamps, DWORD dwMs)
{
    std::thread printer([nStamps, dwMs] {
        for (int i = 0; i < nStamps; ++i) {
            LARGE_INTEGER now;
            ::Sleep(dwMs), ::QueryPerformanceCounter(&now);
            Print(L"stamp " + std::to_wstring(i) + L" " + std::to_wstring(now.QuadPart) + L"\n");
        }
    });
    ::Sleep(static_cast<DWORD>(nStamps) * dwMs + 100);
    printer.join();
}

// ---- resource counts for leak checks ------------------------------------------

// Counts the task allocator's live blocks. Registered only on request: it
// sees every allocation of the process while it is in place.
class CAllocationCounter final : public IMallocSpy
{
public:
    long LiveBlocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<long>(m_setLive.size());
    }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        bool bOurs = ::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IMallocSpy);
        return *ppv = bOurs ? static_cast<IMallocSpy*>(this) : nullptr, bOurs ? S_OK : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }  // static lifetime
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD_(SIZE_T, PreAlloc)(SIZE_T cb) override { return cb; }
    STDMETHOD_(void*, PostAlloc)(void* pv) override { return Track(pv, true); }
    STDMETHOD_(void*, PreFree)(void* pv, BOOL) override { return Track(pv, false); }
    STDMETHOD_(void, PostFree)(BOOL) override {}
    // The block is freed or may move: its old address goes either way.
    STDMETHOD_(SIZE_T, PreRealloc)(void* pv, SIZE_T cb, void** ppvNew, BOOL) override { return *ppvNew = Track(pv, false), cb; }
    STDMETHOD_(void*, PostRealloc)(void* pv, BOOL) override { return Track(pv, true); }
    STDMETHOD_(void*, PreGetSize)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(SIZE_T, PostGetSize)(SIZE_T cb, BOOL) override { return cb; }
    STDMETHOD_(void*, PreDidAlloc)(void* pv, BOOL) override { return pv; }
    STDMETHOD_(int, PostDidAlloc)(void*, BOOL, int fActual) override { return fActual; }
    STDMETHOD_(void, PreHeapMinimize)() override {}
    STDMETHOD_(void, PostHeapMinimize)() override {}

private:
    void* Track(void* pv, bool bLive)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pv != nullptr && bLive) m_setLive.insert(pv);
        if (pv != nullptr && !bLive) m_setLive.erase(pv);
        return pv;
    }

    std::mutex m_mutex;
    std::unordered_set<void*> m_setLive;
};

CAllocationCounter g_allocations;
bool g_bTrackAllocations = false;

// Turns the string cache off (freed strings would stay allocated in it) and
// starts counting, before the commands to be measured.
bool StartTrackingAllocations()
{
    auto pfnNoCache = reinterpret_cast<void(WINAPI*)()>(reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("oleaut32.dll"), "SetOaNoCache")));
    if (pfnNoCache == nullptr || FAILED(::CoRegisterMallocSpy(&g_allocations))) return false;
    pfnNoCache();
    return g_bTrackAllocations = true;
}

// Handle counts read 0 under Wine, so each handle value is asked about in
// turn; values are handed out densely from the bottom, so a long run of
// closed values means the end of the table.
long CountOpenHandles()
{
    long nOpen = 0;
    DWORD dwFlags = 0;
    for (ULONG_PTR nValue = 4, nMisses = 0; nMisses < 4096; nValue += 4) {
        bool bOpen = ::GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags) != FALSE;
        nOpen += bOpen ? 1 : 0, nMisses = bOpen ? 0 : nMisses + 1;
    }
    return nOpen;
}

// Committed private memory summed over the address space (the process
// counters read 0 under Wine).
unsigned long long CommittedPrivateBytes()
{
    unsigned long long cbTotal = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* pb = nullptr; ::VirtualQuery(pb, &info, sizeof info) == sizeof info;) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) cbTotal += info.RegionSize;
        const BYTE* pbNext = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
        if (pbNext <= pb) break;
        pb = pbNext;
    }
    return cbTotal;
}

// A thread that the COM runtime adds commits its stack, which shows in the
// private memory: the soak needs both counts.
long CountThreads()
{
    CHandle hSnapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    long nThreads = 0;
    for (BOOL bMore = ::Thread32First(hSnapshot.Get(), &entry); bMore; bMore = ::Thread32Next(hSnapshot.Get(), &entry)) {
        nThreads += entry.th32OwnerProcessID == ::GetCurrentProcessId() ? 1 : 0;
    }
    return nThreads;
}

long g_nViolationsSeen = 0;  // up to the double's last reset

std::wstring Resources()
{
    g_nViolationsSeen += TestPy_LockViolations() + TestPy_GilErrors() + TestPy_RefErrors();
    TestPy_Reset();  // only this thread uses the double while a command runs
    return L"live=" + std::to_wstring(TestPy_LiveObjects()) + L" violations=" + std::to_wstring(g_nViolationsSeen) +
           L" gil=" + std::to_wstring(TestPy_GilOwner()) + L" handles=" + std::to_wstring(CountOpenHandles()) +
           L" private=" + std::to_wstring(CommittedPrivateBytes()) + L" blocks=" +
           std::to_wstring(g_bTrackAllocations ? g_allocations.LiveBlocks() : -1) + L" threads=" + std::to_wstring(CountThreads());
}

// ---- the commands -------------------------------------------------------------------

int Input(const std::wstring& strPrompt, BSTR* pResult)
{
    BSTR bstrAnswer = g_api.GetUserInput(strPrompt.c_str());
    if (bstrAnswer == nullptr) return Result(pResult, L"EOFError", 1);
    std::wstring strAnswer = g_api.GetString(bstrAnswer);
    g_api.FreeString(bstrAnswer);
    return Result(pResult, strAnswer);
}

// ---- Python source and interrupts, for the console's tests --------------------------
// check answers as the host package does (--no-check: a host without it), exec
// shows the source, pipe what came through the interrupt pipe.

// What Python's console decides for the console tests' sources: open brackets
// or triple quotes, or a block not yet ended by a blank line, need more; an
// indented first line or a bracket closed too often is invalid.
std::wstring CheckSource(const std::wstring& s)
{
    int nDepth = 0;
    for (wchar_t ch : s) nDepth = nDepth < 0 ? nDepth : nDepth + (ch == L'(' || ch == L'[') - (ch == L')' || ch == L']');
    if (s.empty() || s[0] == L' ' || s[0] == L'\n' || nDepth < 0) return L"invalid";
    size_t nTriples = 0;
    for (size_t n = s.find(L"\"\"\""); n != std::wstring::npos; n = s.find(L"\"\"\"", n + 3)) ++nTriples;
    const bool bOpenBlock = s.substr(0, s.find(L'\n')).back() == L':' && s.back() != L'\n';
    return nDepth > 0 || nTriples % 2 != 0 || bOpenBlock ? L"incomplete" : L"complete";
}

// exec: "[source]" with its line ends as "|"; invalid source fails as
// Python's does, with a traceback that ends with a line end.
int ExecSource(const std::wstring& strSource, BSTR* pResult)
{
    if (CheckSource(strSource) == L"invalid") return Result(pResult, L"SyntaxError: invalid syntax\n", 1);
    std::wstring strShown = L"[" + strSource + L"]";
    for (wchar_t& ch : strShown) ch = ch == L'\n' ? L'|' : ch;
    return Result(pResult, strShown);
}

// What the interrupt pipe brought so far, as the runtime saw it: an "a" per
// interrupt of a running command, then "k" once other threads were interrupted.
std::wstring Interrupts()
{
    DWORD dwThreadId = 0;
    PyObject* pExc = nullptr;
    return std::wstring(static_cast<size_t>(TestPy_InterruptCalls()), L'a') + (TestPy_AsyncCall(0, &dwThreadId, &pExc) ? L"k" : L"");
}

// Numbers are read from the front of the argument (std::stoi stops at a blank).
const std::map<std::wstring, std::function<int(const std::wstring& strArg, BSTR* pResult)>> kCommands = {
    {L"echo", [](auto& strArg, BSTR* p) { return Result(p, strArg); }},
    {L"noop", [](auto&, BSTR*) { return 0; }},
    {L"print", [](auto& strArg, BSTR*) { return Print(strArg), 0; }},
    {L"eprint", [](auto& strArg, BSTR*) { return Print(strArg, true), 0; }},
    {L"print-lines", [](auto& strArg, BSTR*) { return PrintLines(L"line ", std::stoi(strArg)), 0; }},
    {L"print-threads", [](auto& s, BSTR*) { return PrintThreads(std::stoi(s), std::stoi(Rest(s)), Rest(Rest(s)) == L"mixed"), 0; }},
    {L"print-later", [](auto& strArg, BSTR*) { return Later(Ms(strArg), [strText = Rest(strArg)] { Print(strText); }), 0; }},
    {L"print-flood", [](auto& strArg, BSTR*) {
         auto fnFlood = [nLines = std::stoi(strArg)] { PrintLines(L"f ", nLines, false, 1023); };
         return Rest(strArg) == L"thread" ? Later(0, fnFlood) : fnFlood(), 0;
     }},
    {L"print-quit", [](auto& strArg, BSTR*) { return PrintLines(L"line ", std::stoi(strArg)), g_api.Quit(), Print(L"after quit\n"), 0; }},
    {L"print-stamped", [](auto& strArg, BSTR*) { return PrintStamped(std::stoi(strArg), Ms(Rest(strArg))), 0; }},
    {L"input", [](auto& strArg, BSTR* p) { return Input(strArg, p); }},
    {L"spin", [](auto& strArg, BSTR* p) { return Spin(strArg, p); }},
    {L"sleep", [](auto& strArg, BSTR* p) { return TestPy_Sleep(Ms(strArg)) != 0 ? Result(p, L"KeyboardInterrupt", 1) : 0; }},
    {L"fail", [](auto& strArg, BSTR* p) { return g_api.SetResult(p, strArg.empty() ? nullptr : strArg.c_str()), 1; }},
    {L"quit", [](auto&, BSTR* p) { return g_api.Quit(), Result(p, L"quit"); }},
    {L"postquit", [](auto&, BSTR*) { return ::PostQuitMessage(0), 0; }},
    {L"run-again", [](auto&, BSTR* p) { return Result(p, L"returned " + std::to_wstring(CallRun())); }},
    {L"resources", [](auto&, BSTR* p) { return Result(p, Resources()); }},
    {L"check", [](auto& strArg, BSTR* p) {
         if (std::wcsstr(::GetCommandLineW(), L" --no-check")) return Result(p, L"unknown command: check", 1);
         return Result(p, CheckSource(strArg));
     }},
    {L"exec", [](auto& strArg, BSTR* p) { return ExecSource(strArg, p); }},
    {L"pipe", [](auto&, BSTR* p) { return Result(p, Interrupts()); }},
};

std::wstring Text(BSTR bstr) { return bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : std::wstring(); }

// Python code started while the thread's error indicator is set fails as
// CPython's does: the stale error surfaces in the next command.
const wchar_t kStaleError[] = L"SystemError: a Python error was left set";

int __cdecl ExecProc(BSTR Command, BSTR Argument, BSTR* pResult)
{
    if (TestPy_ErrorSet()) return Result(pResult, kStaleError, 1);
    auto it = kCommands.find(Text(Command));
    if (it == kCommands.end()) return Result(pResult, L"unknown command: " + Text(Command), 1);
    try { return it->second(Text(Argument), pResult); } catch (...) { return Result(pResult, L"bad argument", 1); }
}

// com-echo: the argument back; com-unconvertible: a result that converts to
// no VARIANT; otherwise a failure with a text.
int __cdecl ExecComProc(BSTR Command, PyObject* Argument, PyObject** pResult)
{
    const std::wstring strCommand = Text(Command);
    int nState = PyGILState_Ensure();
    const bool bStale = TestPy_ErrorSet(), bEcho = !bStale && strCommand == L"com-echo";
    const bool bUnconvertible = !bStale && strCommand == L"com-unconvertible";
    const std::wstring strFailure = bStale ? kStaleError : strCommand == L"com-fail" ? L"com failure" : L"unknown command: " + strCommand;
    if (bEcho) TestPy_IncRef(Argument);
    *pResult = bEcho ? Argument : bUnconvertible ? TestPy_NewUnconvertible() : TestPy_NewStr(strFailure.c_str());
    PyGILState_Release(nState);
    return bEcho || bUnconvertible ? 0 : 1;
}

// Lets COM deliver the reply to the call that ended the run before the
// process goes away: serves messages until none has come for dwQuietMs.
void DrainMessages(DWORD dwQuietMs, DWORD dwMaxMs)
{
    MSG msg;
    for (ULONGLONG ullEnd = ::GetTickCount64() + dwMaxMs; ::GetTickCount64() < ullEnd &&
         ::MsgWaitForMultipleObjectsEx(0, nullptr, dwQuietMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0;) {
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != WM_QUIT) ::TranslateMessage(&msg), ::DispatchMessageW(&msg);
        }
    }
}

struct Options { int nRuns = 1; std::vector<const char*> vecNextTexts; bool bNullPython, bNullExec, bTrackAllocations, bMta; };

Options ParseOptions(int argc, char** argv)
{
    Options options{};
    for (int i = 4; i < argc; ++i) {
        const std::string strOpt = argv[i], strNext = i + 1 < argc ? argv[i + 1] : "";
        if (strOpt == "--runs") options.nRuns = std::atoi(strNext.c_str());
        if (strOpt == "--next-text") options.vecNextTexts.push_back(argv[i + 1]);
        if (strOpt == "--null" && strNext == "pszClient") g_run.pszClient = nullptr;
        if (strOpt == "--null" && strNext == "pid") g_run.dwPid = 0;
        if (strOpt == "--null" && strNext == "pipe") g_run.hPipe = nullptr;
        options.bNullPython |= strOpt == "--null" && strNext == "python";
        options.bNullExec |= strOpt == "--null" && strNext == "exec";
        options.bTrackAllocations |= strOpt == "--track-allocations";
        options.bMta |= strOpt == "--mta";
        if (strOpt == "--invalid-pipe") g_run.hPipe = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0xFFFFFFFFu));
        if (strOpt == "--runs" || strOpt == "--next-text" || strOpt == "--null") ++i;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return std::fprintf(stderr, "usage: repl_testhost <client-text> <client-pid> <pipe-handle> [options]\n"), 99;
    g_run.pszClient = argv[1];
    g_run.dwPid = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    g_run.hPipe = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(argv[3], nullptr, 10)));
    const Options options = ParseOptions(argc, argv);

    // The DLL's own CoInitialize at load then fails and leaves this thread
    // in the multithreaded apartment (pywin32's sys.coinit_flags = 0).
    if (options.bMta) ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE hServer = ::LoadLibraryA("ReplServer.dll");
    if (hServer == nullptr) return std::fprintf(stderr, "testhost: cannot load ReplServer.dll (%lu)\n", ::GetLastError()), 98;
    Bind(hServer, "KxReplRun", &g_api.Run);
    Bind(hServer, "KxReplPrint", &g_api.Print);
    Bind(hServer, "KxReplGetUserInput", &g_api.GetUserInput);
    Bind(hServer, "KxReplQuit", &g_api.Quit);
    Bind(hServer, "KxReplSetResult", &g_api.SetResult);
    Bind(hServer, "KxReplGetString", &g_api.GetString);
    Bind(hServer, "KxReplFreeString", &g_api.FreeString);
    if (options.bTrackAllocations && !StartTrackingAllocations()) return std::fprintf(stderr, "testhost: cannot count allocations\n"), 97;
    g_run.hPython = options.bNullPython ? nullptr : ::GetModuleHandleA("PyRuntimeDouble.dll");
    // Nothing here calls into the COM-support double, so it is loaded by name.
    g_run.hPythonCom = ::LoadLibraryA("PyComDouble.dll");
    g_run.pExec = options.bNullExec ? nullptr : ExecProc;
    g_run.pExecCom = ExecComProc;

    int nResult = -1;
    for (int nRun = 0; nRun < options.nRuns; ++nRun) {
        nResult = CallRun();
        std::printf("KxReplRun returned %d\n", nResult), std::fflush(stdout);
        if (static_cast<size_t>(nRun) < options.vecNextTexts.size()) g_run.pszClient = options.vecNextTexts[nRun];
    }
    // A run that never served the client has no reply in flight.
    if (nResult == 0) DrainMessages(50, 300);
    return nResult;
}
