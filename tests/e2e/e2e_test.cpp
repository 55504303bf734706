// The whole server across processes, as tables. This program is the client;
// the test host (repl_testhost.exe, a stand-in for python.exe) loads
// ReplServer.dll and runs KxReplRun under our debugger, so that its log is
// read line by line. Rows: sessions of many steps (results, output, input,
// interrupts, pipe floods, quits), start failures, clients that die; runs
// that follow each other in one host; a soak that must leave nothing behind
// (REPL_SOAK_COMMANDS=100000 for the long soak). REPL_E2E_HOST names another
// host (the 32-bit one): that run takes only the rows marked for it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/ReplClient.h"

// Table rows leave out the trailing fields that keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr DWORD kTimeoutMs = 20000;
constexpr DWORD kWatchdogTimeoutMs = 30000;  // up to two polls of 5 s, and the host's exit
constexpr HRESULT kGone = static_cast<HRESULT>(0x800706BA);
constexpr HRESULT kDispExc = DISP_E_EXCEPTION;
const std::string kLogPrefix = "ERROR [DeDazaRuvida]: ";
typedef CReplClientObject::Call Call;

std::wstring Env(const wchar_t* pszName)
{
    wchar_t sz[MAX_PATH];
    DWORD cch = ::GetEnvironmentVariableW(pszName, sz, MAX_PATH);
    return cch > 0 && cch < MAX_PATH ? sz : L"";
}

bool IsSmokeRun() { return !Env(L"REPL_E2E_HOST").empty(); }
// A 32-bit host under user-mode emulation cannot be read through the debug API.
bool CanReadHostLog() { return Env(L"REPL_E2E_NO_DEBUG") != L"1"; }
bool SkipRow(bool bSmoke) { return IsSmokeRun() && !bSmoke; }
std::wstring HostCommand()
{
    return QuoteArg(IsSmokeRun() ? Env(L"REPL_E2E_HOST") : ProgramDirectory() + L"\\repl_testhost.exe");
}

// This thread in a single-threaded apartment for the object's lifetime.
struct CApartment
{
    CApartment() { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~CApartment() { ::CoUninitialize(); }
};

// The host's log messages, without the prefix and the line feed.
std::vector<std::string> LogLines(CHostProcess& host)
{
    std::vector<std::string> vecLines;
    for (const auto& strLine : host.Lines()) {
        if (strLine.rfind(kLogPrefix, 0) != 0) continue;
        vecLines.push_back(strLine.substr(kLogPrefix.size()));
        if (!vecLines.back().empty() && vecLines.back().back() == '\n') vecLines.back().pop_back();
    }
    return vecLines;
}

std::string Joined(const std::vector<std::string>& vecLines)
{
    std::string str;
    for (const auto& strLine : vecLines) str += "[" + strLine + "] ";
    return str;
}

// Each listed line appears between nMin and nMax times; no other line appears.
struct LogRule
{
    std::string strLine;
    size_t nMin, nMax;
};

void ExpectLog(CHostProcess& host, const std::vector<LogRule>& vecRules)
{
    if (!CanReadHostLog()) return;
    auto vecLines = LogLines(host);
    for (const auto& rule : vecRules) {
        size_t n = static_cast<size_t>(std::count(vecLines.begin(), vecLines.end(), rule.strLine));
        EXPECT_TRUE(n >= rule.nMin && n <= rule.nMax) << n << " x " << rule.strLine << " in " << Joined(vecLines);
    }
    for (const auto& strLine : vecLines) {
        EXPECT_TRUE(std::any_of(vecRules.begin(), vecRules.end(), [&](const LogRule& r) { return r.strLine == strLine; }))
            << "unexpected log line: " << strLine;
    }
}

// The Print calls split into one entry per line (each keeps its line end):
// consecutive prints of one stream may arrive joined in one call.
std::vector<Call> SplitPrints(const std::vector<Call>& vecCalls)
{
    std::vector<Call> vecLines;
    for (const auto& call : vecCalls) {
        if (call.dispid != CReplClientObject::DISPID_PRINT) continue;
        Call line = call;
        line.strText.clear();  // each line's own text only: a joined call can be long
        for (size_t nAt = 0; nAt < call.strText.size();) {
            size_t nEnd = std::min(call.strText.find(L'\n', nAt), call.strText.size() - 1) + 1;
            vecLines.push_back(line);
            vecLines.back().strText = call.strText.substr(nAt, nEnd - nAt);
            nAt = nEnd;
        }
    }
    return vecLines;
}

// Numbered lines "<prefix><a> <b>" (source "<prefix><a>", number b) and
// "<prefix><a>" (source "<prefix>", number a): each source's numbers must
// run on without a gap. Gives per source its first number and count; false
// at the first line out of order. Lines without a number do not count.
struct Numbered
{
    long nFirst = -1, nCount = 0;
};

bool InOrder(const std::vector<Call>& vecLines, std::map<std::wstring, Numbered>* pmapSources, size_t* pnNumbered)
{
    *pnNumbered = 0;
    for (const auto& line : vecLines) {
        const std::wstring& str = line.strText;
        size_t nDigit = str.find_first_of(L"0123456789");
        if (nDigit == std::wstring::npos) continue;
        wchar_t* pszEnd = nullptr;
        long nA = std::wcstol(str.c_str() + nDigit, &pszEnd, 10);
        std::wstring strSource = str.substr(0, nDigit);
        if (pszEnd[0] == L' ' && iswdigit(pszEnd[1])) {
            strSource += std::to_wstring(nA);
            nA = std::wcstol(pszEnd + 1, nullptr, 10);
        }
        Numbered& source = (*pmapSources)[strSource];
        if (source.nFirst < 0) source.nFirst = nA;
        if (nA != source.nFirst + source.nCount++) return false;
        ++*pnNumbered;
    }
    return true;
}

// A number field "<name>=<n>" of the host's resources text.
long long Field(const std::wstring& str, const std::wstring& strName)
{
    size_t nAt = str.find(strName + L"=");
    return nAt == std::wstring::npos ? -1 : std::wcstoll(str.c_str() + nAt + strName.size() + 1, nullptr, 10);
}

// ---- sessions: one host, many steps ------------------------------------------------------

enum class Op
{
    kExec,       // Exec(command, argument)
    kByName,     // the same after GetIDsOfNames
    kCom,        // ExecCom(command, VT_I4 n, or with argument "date" a date); a success returns n
    kInterrupt,  // Exec, with the bytes written into the pipe 300 ms into it; ends within 3 s
    kNested,     // Exec; the client's first Print runs "print-threads 2 100", result "ok" when its 200 lines came first
    kOrdered,    // Exec of lines numbered as InOrder reads them, whole (argument "<sources> <lines>" or "<lines>")
                 // and before the result; "mixed": odd lines on stderr; n > 0: at most n Print calls, n < 0: exactly -n
    kStalledFlood,  // Exec print-flood 16384 <argument> while the client's first Print stalls: the host's memory stays bounded
    kDispId,     // GetIDsOfNames(command) gives n
    kAnswer,     // the next GetUserInput answers the argument (null: no input)
    kFailPrint,  // Print calls from number n on return hr; the first Print stalls 300 ms
    kPipe,       // writes the bytes (200 ms after the step before), then waits for the prints
    kProbe,      // "spin 2000" with "a" every 250 ms of it: E_ABORT while the pipe is read, S_OK once its channel ended
    kLogged,     // waits for the log line in the argument
    kQuit,       // Quit, once output has arrived
    kDetached,   // the server detached the client: Detach was its last call, output before it in order
};

const std::vector<std::wstring> kAnyPrints = {L"*"};
const std::string kPipeError = "Error reading from interrupt pipe";

struct Step
{
    Op op;
    const wchar_t* pszCommand;
    const wchar_t* pszArg;
    HRESULT hr = S_OK;
    HRESULT hrScode = S_OK;                // EXCEPINFO.scode after DISP_E_EXCEPTION, else hr
    const wchar_t* pszResult = nullptr;    // null: not checked; "abc*": starts with "abc"
    const wchar_t* pszDescription = nullptr;
    std::vector<std::wstring> vecPrints;   // what reached the client before the result, in any order:
                                           // "E:" marks error text, "?" a prompt
    int n = 0;
    const char* pszBytes = nullptr;        // for the pipe: "<chunks>x<size>" of byte n (null: one byte)
};

struct SessionRow
{
    const char* pszName;
    bool bSmoke;
    std::vector<Step> vecSteps;
    std::vector<LogRule> vecLog;  // nMax kPerFailedPrint: exactly one line per Print that failed
};

constexpr size_t kPerFailedPrint = static_cast<size_t>(-1);

const SessionRow kSessions[] = {
    {"Commands", true, {
        {Op::kExec, L"echo", L"hello", S_OK, S_OK, L"hello"},
        {Op::kByName, L"echo", L"by name", S_OK, S_OK, L"by name"},
        {Op::kDispId, L"Exec", nullptr, S_OK, S_OK, nullptr, nullptr, {}, 1},
        {Op::kDispId, L"ExecCom", nullptr, S_OK, S_OK, nullptr, nullptr, {}, 2},
        {Op::kDispId, L"Quit", nullptr, S_OK, S_OK, nullptr, nullptr, {}, 3},
        {Op::kCom, L"com-echo", nullptr, S_OK, S_OK, nullptr, nullptr, {}, 42},
        // A conversion that fails in either direction leaves no Python error
        // behind to fail the next command.
        {Op::kCom, L"com-unconvertible", nullptr, kDispExc, E_FAIL, nullptr, nullptr, {}, 1},
        {Op::kExec, L"echo", L"clean", S_OK, S_OK, L"clean"},
        {Op::kCom, L"com-echo", L"date", kDispExc, E_FAIL, nullptr, nullptr, {}, 1},
        {Op::kCom, L"com-echo", nullptr, S_OK, S_OK, nullptr, nullptr, {}, 7},
        {Op::kCom, L"com-fail", nullptr, kDispExc, kDispExc, nullptr, L"com failure", {}, 1},
        {Op::kExec, L"fail", L"Traceback: boom", kDispExc, kDispExc, nullptr, L"Traceback: boom"},
        // A failure without text leaves no stale description behind.
        {Op::kExec, L"fail", L"", kDispExc, kDispExc, nullptr, L""},
        {Op::kExec, L"resources", L"", S_OK, S_OK, L"live=0 violations=0 gil=0 *"},
        {Op::kExec, L"print", L"out\n", S_OK, S_OK, nullptr, nullptr, {L"out\n"}},
        {Op::kExec, L"eprint", L"to stderr", S_OK, S_OK, nullptr, nullptr, {L"E:to stderr"}},
        {Op::kAnswer, nullptr, L"forty-two"},
        {Op::kExec, L"input", L"Your answer? ", S_OK, S_OK, L"forty-two", nullptr, {L"?Your answer? "}},
        {Op::kAnswer, nullptr, nullptr},
        {Op::kExec, L"input", L"more? ", kDispExc, kDispExc, nullptr, L"EOFError", {L"?more? "}},
        {Op::kNested, L"print", L"trigger\n", S_OK, S_OK, L"ok"},
        {Op::kNested, L"print-later", L"50 trigger\n", S_OK, S_OK, L"ok"},
        {Op::kExec, L"nonsense", L"", kDispExc, kDispExc, nullptr, L"unknown command: nonsense"},
        // KxReplRun refuses a call while a run is active, and the run goes on.
        {Op::kExec, L"run-again", L"", S_OK, S_OK, L"returned 1"},
        // A quit request left over from another run does not end this one.
        {Op::kExec, L"stale-quit", L"50"},
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'a'},  // idles 200 ms
        {Op::kExec, L"echo", L"still here", S_OK, S_OK, L"still here"},
    }, {{"Server is already running", 1, 1}}},
    {"OutputAndInterrupts", true, {
        {Op::kOrdered, L"print-threads", L"4 50"},
        {Op::kInterrupt, L"spin", L"15000", kDispExc, E_ABORT, nullptr, nullptr, {}, 'a'},
        {Op::kExec, L"echo", L"after", S_OK, S_OK, L"after"},
        // A command asleep on the main thread wakes on the runtime's SIGINT
        // event, and the wake leaves no interrupt behind.
        {Op::kInterrupt, L"sleep", L"5000", kDispExc, E_ABORT, nullptr, nullptr, {}, 'a'},
        {Op::kExec, L"sleep", L"300"},
        {Op::kInterrupt, L"sleep", L"5000", kDispExc, E_ABORT, nullptr, nullptr, {}, 'k'},
        {Op::kExec, L"sleep", L"300"},
        {Op::kExec, L"spin-threads", L"3"},
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr,
         {L"thread 0 interrupted\n", L"thread 1 interrupted\n", L"thread 2 interrupted\n"}, 'k'},
    }, {}},
    {"OutputOrder", false, {
        {Op::kOrdered, L"print-lines", L"10000", S_OK, S_OK, nullptr, nullptr, {}, 100},
        {Op::kOrdered, L"print-threads", L"4 2500", S_OK, S_OK, nullptr, nullptr, {}, 10000},
        {Op::kOrdered, L"print-threads", L"3 400 mixed", S_OK, S_OK, nullptr, nullptr, {}, 1200},
        // A background line streams while the command sleeps.
        {Op::kExec, L"print-later", L"300 background\n"},
        {Op::kExec, L"sleep", L"3000", S_OK, S_OK, nullptr, nullptr, {L"background\n"}},
    }, {}},
    // A stalled client and a flood of output: the queue stays bounded.
    {"FloodFromTheMainThread", false, {{Op::kStalledFlood, nullptr, L"main"}}, {}},
    {"FloodFromAThread", false, {{Op::kStalledFlood, nullptr, L"thread"}}, {}},
    // Every line is still offered once, in order; the command returns the
    // failure; the next one starts clean.
    {"PrintFailsMidBurst", false, {
        {Op::kFailPrint, nullptr, nullptr, E_ACCESSDENIED, S_OK, nullptr, nullptr, {}, 2},
        {Op::kOrdered, L"print-threads", L"4 500", kDispExc, E_ACCESSDENIED},
        {Op::kFailPrint, nullptr, nullptr, S_OK},
        {Op::kExec, L"print", L"after\n", S_OK, S_OK, nullptr, nullptr, {L"after\n"}},
    }, {{"Client call of Print failed", 1, kPerFailedPrint}}},
    // The client gone: nothing after the failed call, the command returns,
    // the client is detached.
    {"PrintFindsTheClientGone", true, {
        {Op::kFailPrint, nullptr, nullptr, kGone, S_OK, nullptr, nullptr, {}, 2},
        {Op::kOrdered, L"print-threads", L"4 500", S_OK, S_OK, nullptr, nullptr, {}, -2},
        {Op::kDetached, nullptr, nullptr},
    }, {{"Client is unavailable, quitting", 1, 1}}},
    // Quit with output in flight: what was queued comes before Detach.
    {"QuitFromTheClient", false, {
        {Op::kExec, L"print-storm", L"1500", S_OK, S_OK, nullptr, nullptr, kAnyPrints},
        {Op::kQuit, nullptr, nullptr},
        {Op::kDetached, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 1},
    }, {}},
    {"QuitFromPythonDropsLaterOutput", false, {
        {Op::kOrdered, L"print-quit", L"3000"},
        {Op::kDetached, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 3000},
    }, {}},
    {"QuitFromPython", true, {{Op::kExec, L"quit", L"", S_OK, S_OK, L"quit"}, {Op::kDetached, nullptr, nullptr}}, {}},
    {"QuitMessageFromPython", true, {{Op::kExec, L"postquit", L""}, {Op::kDetached, nullptr, nullptr}}, {}},
    // An interrupt waiting for the lock that another thread holds in long C
    // code finishes when the run ends; it is not killed inside the interpreter.
    {"InterruptWaitingForTheLock", false, {
        {Op::kExec, L"hold-lock", L"3000"},
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'k'},
    }, {}},
    // Floods of the interrupt pipe leave the server serving.
    {"PipeFloodWhileIdle", false, {
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'a', "3000x1"},
        {Op::kExec, L"echo", L"still here", S_OK, S_OK, L"still here"},
        {Op::kProbe, nullptr, nullptr},
    }, {{kPipeError, 0, 1}}},
    {"PipeFloodDuringACommand", false, {
        {Op::kInterrupt, L"spin", L"20000", kDispExc, E_ABORT, nullptr, nullptr, {}, 'a', "3000x1"},
        {Op::kExec, L"echo", L"still here", S_OK, S_OK, L"still here"},
        {Op::kProbe, nullptr, nullptr},
    }, {{kPipeError, 0, 1}}},
    // Bytes that arrive together are one read and one line.
    {"PipeUnknownBytes", false, {
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'x', "2000x1"},
        {Op::kProbe, nullptr, nullptr},
    }, {{"Interrupt: unknown command", 1, 2000}, {kPipeError, 0, 1}}},
    // A read that returns a full buffer ends the channel only.
    {"PipeLargeWrites", false, {
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'a', "1x1024"},
        {Op::kLogged, nullptr, L"Error reading from interrupt pipe"},
        {Op::kExec, L"echo", L"still here", S_OK, S_OK, L"still here"},
        {Op::kProbe, nullptr, nullptr},
    }, {{kPipeError, 1, 1}}},
};

// One host, started under the debugger, ended through Quit.
class Host : public ::testing::Test
{
protected:
    void Start(const std::wstring& strExtraArgs = L"", CReplClientObject* pClient = nullptr, bool bConnect = true)
    {
        SessionOptions options;
        options.strHostCommand = HostCommand();
        options.strExtraArgs = strExtraArgs;
        options.host.bDebug = CanReadHostLog();
        options.host.bCaptureOutput = true;
        ASSERT_EQ(m_session.Start(options, pClient), S_OK);
        if (!bConnect) return;
        ASSERT_TRUE(m_session.WaitConnected(kTimeoutMs)) << "the server never connected";
        m_spServer = m_session.Server();
    }

    // Quit unless already detached; the host exits with 0 after each run's 0.
    void ExpectRunsEndWithZero(const char* pszOutput = "KxReplRun returned 0")
    {
        m_spServer.Release();
        auto exitCode = m_session.Finish(kTimeoutMs);
        ASSERT_TRUE(exitCode.has_value()) << "the host did not exit";
        EXPECT_EQ(*exitCode, 0u);
        EXPECT_NE(m_session.Host().Output().find(pszOutput), std::string::npos) << m_session.Host().Output();
        if (m_session.Client().WasDetached()) {
            EXPECT_EQ(m_session.Client().Calls().back().dispid, CReplClientObject::DISPID_DETACH) << "a call after Detach";
        }
    }

    CReplClientObject& Client() { return m_session.Client(); }
    std::vector<Call> Prints(size_t nFrom = 0)
    {
        auto vecCalls = Client().Calls();
        return SplitPrints(std::vector<Call>(vecCalls.begin() + static_cast<ptrdiff_t>(std::min(nFrom, vecCalls.size())),
                                             vecCalls.end()));
    }

    // What reached the client from call number nFrom on: prints ("E:" for
    // error text) and prompts ("?").
    std::vector<std::wstring> Arrived(size_t nFrom)
    {
        std::vector<std::wstring> vec;
        auto vecCalls = Client().Calls();
        for (size_t i = nFrom; i < vecCalls.size(); ++i) {
            for (const auto& line : SplitPrints({vecCalls[i]})) vec.push_back((line.bIsError ? L"E:" : L"") + line.strText);
            if (vecCalls[i].dispid == CReplClientObject::DISPID_GETUSERINPUT) vec.push_back(L"?" + vecCalls[i].strText);
        }
        std::sort(vec.begin(), vec.end());
        return vec;
    }

    void CheckOutcome(const Step& step, const CallResult& r)
    {
        EXPECT_EQ(r.hr, step.hr) << DescribeHResult(r.hr).c_str();
        EXPECT_EQ(r.Effective(), step.hrScode) << DescribeHResult(r.Effective()).c_str();
        if (step.pszResult) {
            std::wstring strExpected = step.pszResult;
            bool bPrefix = !strExpected.empty() && strExpected.back() == L'*';
            if (bPrefix) strExpected.pop_back();
            EXPECT_EQ(bPrefix ? r.Text().substr(0, strExpected.size()) : r.Text(), strExpected);
        }
        if (step.pszDescription) {
            EXPECT_EQ(r.strDescription, step.pszDescription);
        }
        if (step.op == Op::kCom && step.hr == S_OK) {
            EXPECT_EQ(r.varResult.vt, VT_I4);
            EXPECT_EQ(r.varResult.lVal, step.n);
        }
    }

    // The numbered lines from call nFrom on: in order, and (bWhole) each of
    // the nSources sources from 0 to nLines - 1, nothing else.
    void CheckNumbered(size_t nFrom, int nSources, int nLines, bool bWhole, bool bMixed)
    {
        auto vecLines = Prints(nFrom);
        std::map<std::wstring, Numbered> mapSources;
        size_t nNumbered = 0;
        EXPECT_TRUE(InOrder(vecLines, &mapSources, &nNumbered)) << "a line out of order";
        for (const auto& [strSource, numbered] : mapSources) {
            EXPECT_EQ(numbered.nFirst, 0) << WideToUtf8(strSource);
            EXPECT_TRUE(!bWhole || numbered.nCount == nLines) << numbered.nCount << " lines of " << WideToUtf8(strSource);
        }
        if (bWhole) {
            EXPECT_EQ(mapSources.size(), static_cast<size_t>(nSources));
            EXPECT_EQ(vecLines.size(), static_cast<size_t>(nSources * nLines)) << "lines besides the numbered ones";
        }
        for (const auto& line : vecLines) {
            bool bOdd = std::wcstol(line.strText.c_str() + line.strText.find(L' ') + 1, nullptr, 10) % 2 == 1;
            ASSERT_EQ(line.bIsError, bMixed && bOdd) << WideToUtf8(line.strText);
        }
    }

    CallResult Ordered(const Step& step, size_t nFrom)
    {
        size_t nPrintsBefore = Client().CountOf(CReplClientObject::DISPID_PRINT);
        CallResult r = CallExec(m_spServer, step.pszCommand, step.pszArg);
        // Read before any further pumping: all of it came before the result.
        size_t nPrints = Client().CountOf(CReplClientObject::DISPID_PRINT) - nPrintsBefore;
        int nSources = 1, nLines = 0;
        if (std::swscanf(step.pszArg, L"%d %d", &nSources, &nLines) < 2) nLines = nSources, nSources = 1;
        CheckNumbered(nFrom, nSources, nLines, step.n >= 0, std::wstring(step.pszArg).find(L"mixed") != std::wstring::npos);
        EXPECT_TRUE(step.n > 0 ? nPrints <= static_cast<size_t>(step.n) : step.n == 0 || nPrints == static_cast<size_t>(-step.n))
            << nPrints << " Print calls";
        return r;
    }

    CallResult Nested(const Step& step)
    {
        HRESULT hrNested = E_UNEXPECTED;
        bool bStarted = false, bWhole = false;
        Client().SetCallHook([&](const Call& call) -> std::optional<HRESULT> {
            if (call.dispid != CReplClientObject::DISPID_PRINT || bStarted) return std::nullopt;
            bStarted = true;
            size_t nFrom = Client().Calls().size();
            hrNested = CallExec(m_spServer, L"print-threads", L"2 100").hr;
            std::map<std::wstring, Numbered> mapSources;
            size_t nNumbered = 0;
            bWhole = InOrder(Prints(nFrom), &mapSources, &nNumbered) && nNumbered == 200 && mapSources.size() == 2;
            return std::nullopt;
        });
        CallResult r = CallExec(m_spServer, step.pszCommand, step.pszArg);
        EXPECT_TRUE(PumpUntil([&] { return hrNested != E_UNEXPECTED; }, kTimeoutMs)) << "the nested command never ended";
        Client().SetCallHook(nullptr);
        r.varResult.Clear();
        r.varResult.vt = VT_BSTR;
        r.varResult.bstrVal = ::SysAllocString(hrNested == S_OK && bWhole ? L"ok" : L"nested command failed or came before its output");
        return r;
    }

    CallResult StalledFlood(const Step& step)
    {
        constexpr int kFloodLines = 16384;  // 1 KiB lines: 32 MiB of text
        long long cbBefore = Field(CallExec(m_spServer, L"resources", L"").Text(), L"private"), cbDuring = -1;
        // The first Print stalls long enough for an unbounded queue to take in
        // the whole flood, then reads the host's memory from inside the call
        // (the host serves it while its printer waits for room).
        Client().SetCallHook([&](const Call& call) -> std::optional<HRESULT> {
            if (call.dispid != CReplClientObject::DISPID_PRINT || cbDuring >= 0) return std::nullopt;
            ::Sleep(1500);
            cbDuring = Field(CallExec(m_spServer, L"resources", L"").Text(), L"private");
            return std::nullopt;
        });
        size_t nFrom = Client().Calls().size();
        CallResult r = CallExec(m_spServer, L"print-flood", std::to_wstring(kFloodLines) + L" " + step.pszArg);
        auto fnAll = [&] { return Client().Output(false).size() >= size_t{kFloodLines} * 1024; };
        EXPECT_TRUE(PumpUntil(fnAll, 2 * kTimeoutMs, 500)) << Client().Output(false).size() / 1024 << " lines";
        Client().SetCallHook(nullptr);
        CheckNumbered(nFrom, 1, kFloodLines, true, false);
        EXPECT_GT(cbBefore, 0);
        EXPECT_GT(cbDuring, 0);
        // 4 MiB of queued text, its joined piece's spare capacity and the heap's
        // slack stay well under the 32 MiB that an unbounded queue holds.
        EXPECT_LT(cbDuring - cbBefore, 28LL << 20) << "the queue grew past its bound";
        return r;
    }

    bool WriteBytes(const Step& step)
    {
        size_t nChunks = 1, cbChunk = 1;
        if (step.pszBytes) std::sscanf(step.pszBytes, "%zux%zu", &nChunks, &cbChunk);
        // Each chunk is one write; a server that stops reading hangs the test.
        std::string strChunk(cbChunk, static_cast<char>(step.n));
        DWORD cb = 0;
        for (size_t i = 0; i < nChunks; ++i) {
            if (!::WriteFile(m_session.Pipe().WriteHandle(), strChunk.data(), static_cast<DWORD>(cbChunk), &cb, nullptr)) return false;
        }
        return true;
    }

    CallResult Interrupted(const Step& step)
    {
        bool bWritten = false;
        std::thread sender([&] {
            ::Sleep(300);
            bWritten = WriteBytes(step);
        });
        ULONGLONG ullStart = ::GetTickCount64();
        CallResult r = CallExec(m_spServer, step.pszCommand, step.pszArg);
        EXPECT_LT(::GetTickCount64() - ullStart, 3000u) << "the command was not broken off";
        sender.join();
        EXPECT_TRUE(bWritten);
        return r;
    }

    // The pipe is read exactly while its channel has not ended (then the
    // write cannot block); the reads before the probe are made by then.
    void Probe()
    {
        auto fnEnded = [&] {
            auto vecLines = LogLines(m_session.Host());
            return std::find(vecLines.begin(), vecLines.end(), kPipeError) != vecLines.end();
        };
        bool bEnded = fnEnded();
        // Again and again until the spin returns: under load the first "a"
        // may come before the spin has begun, when it has nothing to stop.
        std::atomic<bool> bDone{false};
        std::thread sender([&] {
            for (int n = 0; n < 7 && !bDone; ++n) {
                ::Sleep(250);
                if (!bEnded && !bDone) m_session.Pipe().Send('a');
            }
        });
        CallResult spin = CallExec(m_spServer, L"spin", L"2000");
        bDone = true;
        sender.join();
        bEnded = fnEnded();
        EXPECT_EQ(spin.Effective(), bEnded ? S_OK : E_ABORT) << DescribeHResult(spin.Effective()).c_str();
    }

    void Run(const Step& step)
    {
        const size_t nFrom = Client().Calls().size();
        CallResult r;
        r.hr = S_OK;
        switch (step.op) {
        case Op::kExec: r = CallExec(m_spServer, step.pszCommand, step.pszArg); break;
        case Op::kByName: r = CallExec(m_spServer, step.pszCommand, step.pszArg, true); break;
        case Op::kCom: {
            VARIANT var;
            var.vt = step.pszArg ? VT_DATE : VT_I4;  // a date the runtime cannot convert
            if (step.pszArg) var.date = 1.0;
            else var.lVal = step.n;
            r = CallExecCom(m_spServer, step.pszCommand, var);
            break;
        }
        case Op::kInterrupt: r = Interrupted(step); break;
        case Op::kNested: r = Nested(step); break;
        case Op::kOrdered: r = Ordered(step, nFrom); break;
        case Op::kStalledFlood: r = StalledFlood(step); break;
        case Op::kDispId: {
            DISPID dispid = 0;
            EXPECT_EQ(GetDispId(m_spServer, step.pszCommand, &dispid), S_OK);
            EXPECT_EQ(dispid, step.n) << WideToUtf8(step.pszCommand);
            return;
        }
        case Op::kAnswer: Client().QueueInput(step.pszArg ? CInputAnswer::Text(step.pszArg) : CInputAnswer::NoInput()); return;
        case Op::kFailPrint: {
            Client().SetResult(CReplClientObject::DISPID_PRINT, step.hr, static_cast<size_t>(std::max(1, step.n)));
            // The first call stalls, so that the rest of a burst piles up behind it.
            auto spSeen = std::make_shared<bool>(step.hr == S_OK);
            Client().SetCallHook([spSeen](const Call& call) -> std::optional<HRESULT> {
                if (call.dispid == CReplClientObject::DISPID_PRINT && !*spSeen) *spSeen = true, ::Sleep(300);
                return std::nullopt;
            });
            return;
        }
        case Op::kPipe:
            PumpFor(200);  // the threads of the step before have started waiting
            EXPECT_TRUE(WriteBytes(step));
            PumpUntil([&] { return Arrived(nFrom).size() >= step.vecPrints.size(); }, step.vecPrints.empty() ? 0 : kTimeoutMs);
            break;
        case Op::kProbe: Probe(); return;
        case Op::kLogged: EXPECT_TRUE(m_session.Host().WaitForLine(WideToUtf8(step.pszArg), kTimeoutMs)); return;
        case Op::kQuit:
            EXPECT_TRUE(PumpUntil([&] { return Client().CountOf(CReplClientObject::DISPID_PRINT) > 0; }, kTimeoutMs));
            r = CallQuit(m_spServer);
            break;
        case Op::kDetached:
            ASSERT_TRUE(PumpWait(Client().DetachedEvent(), kTimeoutMs)) << "the client was not detached";
            EXPECT_EQ(Client().Calls().back().dispid, CReplClientObject::DISPID_DETACH);
            CheckNumbered(0, 1, step.n, step.n > 1, false);
            EXPECT_GE(Prints().size(), static_cast<size_t>(step.n));
            return;
        }
        CheckOutcome(step, r);
        if (step.vecPrints == kAnyPrints || step.op == Op::kOrdered || step.op == Op::kStalledFlood || step.op == Op::kNested ||
            step.op == Op::kQuit) {
            return;
        }
        auto vecExpected = step.vecPrints;
        std::sort(vecExpected.begin(), vecExpected.end());
        EXPECT_EQ(Arrived(nFrom), vecExpected);
    }

    CApartment m_apartment;  // outlives the session and the server
    CReplSession m_session;
    CComPtr<IDispatch> m_spServer;
};

class Sessions : public Host, public ::testing::WithParamInterface<SessionRow>
{
};

}  // namespace

TEST_P(Sessions, RunEveryStepAndEndWithZero)
{
    const SessionRow& row = GetParam();
    if (SkipRow(row.bSmoke)) GTEST_SKIP() << "not a row of the smoke run";
    bool bReadsLog = std::any_of(row.vecSteps.begin(), row.vecSteps.end(),
                                 [](const Step& step) { return step.op == Op::kProbe || step.op == Op::kLogged; });
    if (bReadsLog && !CanReadHostLog()) GTEST_SKIP() << "the host's log cannot be read here";
    Start();
    for (size_t i = 0; i < row.vecSteps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        Run(row.vecSteps[i]);
        if (HasFatalFailure()) return;
    }
    auto vecCalls = Client().Calls();
    size_t nFailedPrints = static_cast<size_t>(std::count_if(vecCalls.begin(), vecCalls.end(), [](const Call& call) {
        return call.dispid == CReplClientObject::DISPID_PRINT && FAILED(call.hrAnswer);
    }));
    ExpectRunsEndWithZero();
    auto vecLog = row.vecLog;
    for (auto& rule : vecLog) {
        if (rule.nMax == kPerFailedPrint) rule.nMin = rule.nMax = nFailedPrints;
    }
    ExpectLog(m_session.Host(), vecLog);
}

INSTANTIATE_TEST_SUITE_P(E2E, Sessions, ::testing::ValuesIn(kSessions),
                         [](const ::testing::TestParamInfo<SessionRow>& info) { return info.param.pszName; });

// ---- a long mixed session ---------------------------------------------------------------

namespace {

// A mix of results, output, input, failures and ExecCom conversions; every
// failure goes through the error object.
const std::vector<Step> kSoakCycle = {
    {Op::kExec, L"echo", L"value", S_OK, S_OK, L"value"},
    {Op::kExec, L"print", L"line", S_OK, S_OK, nullptr, nullptr, {L"line"}},
    {Op::kExec, L"eprint", L"error", S_OK, S_OK, nullptr, nullptr, {L"E:error"}},
    {Op::kAnswer, nullptr, L"answer"},
    {Op::kExec, L"input", L"prompt", S_OK, S_OK, L"answer", nullptr, {L"?prompt"}},
    {Op::kExec, L"fail", L"failure", kDispExc, kDispExc, nullptr, L"failure"},
    {Op::kCom, L"com-echo", nullptr, S_OK, S_OK, nullptr, nullptr, {}, 5},
    {Op::kCom, L"com-fail", nullptr, kDispExc, kDispExc, nullptr, L"com failure"},
};
constexpr int kCommandsPerCycle = 7;

}  // namespace

// The host's handles, private memory, task-allocator blocks (every BSTR is
// one) and the double's live objects are back at their values after a
// warm-up. The default length shows a leak of one handle or object per command.
TEST_F(Host, SoakLeavesNothingBehind)
{
    if (SkipRow(false)) GTEST_SKIP() << "not a row of the smoke run";
    const int nCommands = Env(L"REPL_SOAK_COMMANDS").empty() ? 3000 : std::stoi(Env(L"REPL_SOAK_COMMANDS"));
    Start(L"--track-allocations");
    auto fnCycles = [&](int nCycles) {
        for (int i = 0; i < nCycles && !HasFailure(); ++i) {
            Client().ClearCalls();  // the record of calls must not grow
            for (const Step& step : kSoakCycle) Run(step);
        }
    };
    fnCycles(500 / kCommandsPerCycle);
    std::wstring strBefore = CallExec(m_spServer, L"resources", L"").Text();
    fnCycles(nCommands / kCommandsPerCycle);
    std::wstring strAfter = CallExec(m_spServer, L"resources", L"").Text();
    std::printf("%d commands; before: %ls; after: %ls\n", nCommands, strBefore.c_str(), strAfter.c_str());
    auto fnGrowth = [&](const wchar_t* pszName) { return Field(strAfter, pszName) - Field(strBefore, pszName); };
    ASSERT_GE(Field(strBefore, L"blocks"), 0) << "the host does not count allocations";
    EXPECT_EQ(fnGrowth(L"live"), 0) << "Python objects leaked";
    EXPECT_EQ(Field(strAfter, L"violations"), 0) << "the interpreter lock or a reference count was misused";
    EXPECT_EQ(fnGrowth(L"blocks"), 0) << "task-allocator blocks (strings) leaked";
    // The COM runtime may start a thread of its own (its stack commits about
    // 3 MB under Wine, a 32-bit thread's two stacks and records 4.2 MB; it may
    // hold a few handles); ours stay the same.
    long long nNewThreads = std::max(0LL, fnGrowth(L"threads"));
    EXPECT_LE(nNewThreads, 2) << "threads leaked";
    EXPECT_LE(fnGrowth(L"handles"), nNewThreads * 4) << "handles leaked";
    EXPECT_LE(fnGrowth(L"private"), (128LL << 10) + nNewThreads * (9LL << 19)) << "private memory grew";
    ExpectRunsEndWithZero();
    ExpectLog(m_session.Host(), {});
}

// ---- start failures: the client text and the other arguments -----------------------------

namespace {

enum class Edit
{
    kLiteral,    // pszText as is (null: our client's own text)
    kRandom,     // n random Base64 texts from the seed in pszText
    kTruncated,  // our text cut to n characters
    kFlipped,    // byte n of our packet XOR 0x5A
};

struct Outcome
{
    DWORD dwExit;  // 0: the text named our client after all, and the run was normal
    std::vector<std::string> vecLog;
};

const Outcome kRefused = {2, {"Cannot unmarshal client interface"}};
const Outcome kUnreachable = {3, {"Client call of Connect failed", "Cannot Init server object"}};
const Outcome kNormal = {0, {}};

struct StartRow
{
    const char* pszName;
    bool bSmoke;
    const wchar_t* pszArgs;
    Edit edit;
    const char* pszText;
    int n;
    std::vector<Outcome> vecOutcomes;  // any one of these
};

const StartRow kStarts[] = {
    {"NullClientTextFirst", true, L"--null pszClient --null pid", Edit::kLiteral, nullptr, 0, {{1, {"Invalid argument: pszClient"}}}},
    {"NullPid", true, L"--null pid", Edit::kLiteral, nullptr, 0, {{1, {"Invalid argument: dwClientPID"}}}},
    {"NullPython", true, L"--null python", Edit::kLiteral, nullptr, 0, {{1, {"Invalid argument: hPythonDLL"}}}},
    {"InvalidPipe", true, L"--invalid-pipe --null exec", Edit::kLiteral, nullptr, 0, {{1, {"Invalid argument: hInterruptPipe"}}}},
    {"NullPipe", true, L"--null pipe", Edit::kLiteral, nullptr, 0, {{1, {"Invalid argument: hInterruptPipe"}}}},
    {"NullExec", true, L"--null exec", Edit::kLiteral, nullptr, 0, {{1, {"Invalid argument: pExecProc"}}}},
    // Refused before anything of a run is made.
    {"Multithreaded", true, L"--mta", Edit::kLiteral, nullptr, 0, {{2, {"Main thread is not in a single-threaded apartment"}}}},
    {"EmptyText", true, L"", Edit::kLiteral, "", 0, {{2, {"Cannot decode client string"}}}},
    // Nothing decoded: the empty memory block cannot be locked.
    {"NothingDecoded", true, L"", Edit::kLiteral, "= =", 0, {{2, {}}}},
    {"NotAPacket", true, L"", Edit::kLiteral, "QUJDREVGR0hJSktMTU5PUA==", 0, {kRefused}},
    {"Random1", false, L"", Edit::kRandom, "20240607", 4, {kRefused}},
    {"Random2", false, L"", Edit::kRandom, "977", 4, {kRefused}},
    // Cut where the packet names the object (its first 64 bytes), it cannot be read.
    {"TruncatedTo8", false, L"", Edit::kTruncated, nullptr, 8, {kRefused}},
    {"TruncatedTo44", false, L"", Edit::kTruncated, nullptr, 44, {kRefused}},
    {"TruncatedTo84", false, L"", Edit::kTruncated, nullptr, 84, {kRefused}},
    {"TruncatedTo88", false, L"", Edit::kTruncated, nullptr, 88, {kRefused, kNormal}},
    // One byte of each field of the packet (an OBJREF).
    {"FlippedSignature", false, L"", Edit::kFlipped, nullptr, 1, {kRefused}},
    {"FlippedInterfaceId", false, L"", Edit::kFlipped, nullptr, 16, {kRefused}},
    {"FlippedExporterId", false, L"", Edit::kFlipped, nullptr, 36, {kRefused, kUnreachable}},
    {"FlippedObjectId", false, L"", Edit::kFlipped, nullptr, 44, {kRefused, kUnreachable, kNormal}},
    // Connect fails in the client's process: the host must still exit.
    {"FlippedInterfacePointerId", false, L"", Edit::kFlipped, nullptr, 56, {kRefused, kUnreachable}},
    {"FlippedResolverAddress", false, L"", Edit::kFlipped, nullptr, 64, {kRefused, kUnreachable, kNormal}},
};

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The client texts of a row (a fresh client each: ending a session
// disconnects the client, and every packet that names it).
std::string EditedText(const StartRow& row, CReplClientObject* pClient, int nText)
{
    if (row.edit == Edit::kLiteral) return row.pszText;
    if (row.edit == Edit::kRandom) {
        std::mt19937 random(static_cast<unsigned>(std::stoul(row.pszText)) + static_cast<unsigned>(nText));
        std::string strText(8 + random() % 150, 'A');
        for (char& ch : strText) ch = kAlphabet[random() % 64];
        return strText;
    }
    std::string strText = MarshalToBase64(pClient);
    if (row.edit == Edit::kTruncated) return strText.substr(0, static_cast<size_t>(row.n));
    std::vector<BYTE> vecPacket;
    if (!Base64DecodeStrict(strText, vecPacket) || vecPacket.size() <= static_cast<size_t>(row.n)) return "";
    vecPacket[static_cast<size_t>(row.n)] ^= 0x5A;
    return Base64Encode(vecPacket.data(), vecPacket.size());
}

class StartFailures : public ::testing::TestWithParam<StartRow>
{
    CApartment m_apartment;
};

}  // namespace

TEST_P(StartFailures, EndWithTheirResultAndLogLines)
{
    const StartRow& row = GetParam();
    if (SkipRow(row.bSmoke)) GTEST_SKIP() << "not a row of the smoke run";
    if (!CanReadHostLog()) GTEST_SKIP() << "the host's log cannot be read here";
    for (int nText = 0; nText < (row.edit == Edit::kRandom ? row.n : 1); ++nText) {
        auto spClient = CReplClientObject::Create();
        CReplSession session;
        SessionOptions options;
        options.strHostCommand = HostCommand();
        options.strExtraArgs = row.pszArgs;
        options.host.bDebug = true;
        options.host.bCaptureOutput = true;
        if (row.edit != Edit::kLiteral || row.pszText) options.strClientTextOverride = EditedText(row, spClient, nText);
        std::string strText = options.strClientTextOverride.value_or("");
        ASSERT_EQ(session.Start(options, spClient), S_OK);
        HANDLE rghWaits[] = {session.Host().ProcessHandle(), spClient->ConnectedEvent()};
        ASSERT_NE(PumpWaitAny(rghWaits, 2, kTimeoutMs), static_cast<DWORD>(WAIT_TIMEOUT)) << "the host hangs";
        bool bConnected = spClient->IsConnected();
        auto exitCode = session.Finish(kTimeoutMs);
        if (!exitCode) session.Host().Kill();
        spClient->DisconnectRemotes();
        ASSERT_TRUE(exitCode.has_value()) << "text \"" << strText << "\": the host did not exit";
        auto vecLog = LogLines(session.Host());
        bool bExpected = std::any_of(row.vecOutcomes.begin(), row.vecOutcomes.end(), [&](const Outcome& o) {
            return o.dwExit == *exitCode && o.vecLog == vecLog && bConnected == (o.dwExit == 0);
        });
        EXPECT_TRUE(bExpected) << "text \"" << strText << "\": exit " << *exitCode << ", log " << Joined(vecLog);
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, StartFailures, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartRow>& info) { return info.param.pszName; });

// ---- clients that die ------------------------------------------------------------------------

namespace {

// A dying client is a second copy of this program, killed by the test once
// it has reported where it is; it reports what it received, so that the
// test knows what arrived.
constexpr DWORD kDyingClientWaitMs = 60000;

void Report(const std::string& strLine)
{
    std::printf("%s\n", strLine.c_str());
    std::fflush(stdout);
}

int RunDyingClient(const std::string& strMode)
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CReplSession session;
    SessionOptions options;
    options.strHostCommand = HostCommand();
    if (FAILED(session.Start(options)) || !session.WaitConnected(kTimeoutMs)) return 3;
    session.Client().SetPrintHandler([&](const std::wstring& strText, bool) {
        Report("got " + WideToUtf8(strText.substr(0, strText.find(L'\n'))));
        if (strMode == "flush") Report("ready"), ::Sleep(kDyingClientWaitMs);  // inside the flush, until killed
    });
    session.Client().SetInputHandler([](const std::wstring&) {
        Report("ready");
        ::Sleep(kDyingClientWaitMs);  // in the middle of the input request, until killed
        return CInputAnswer::NoInput();
    });
    Report("host " + std::to_string(session.Host().ProcessId()));
    CComPtr<IDispatch> spServer = session.Server();
    if (strMode == "idle") Report("ready");
    if (strMode == "command") {
        CallExec(spServer, L"print", L"before");
        Report("ready");
        CallExec(spServer, L"spin", L"60000");
    }
    if (strMode == "input") CallExec(spServer, L"input", L"name? ");
    if (strMode == "flush") CallExec(spServer, L"print-threads", L"2 100 flush");
    PumpFor(kDyingClientWaitMs);
    return 0;
}

struct DeathRow
{
    const char* pszMode;
    bool bSmoke;
    std::vector<LogRule> vecLog;
    const char* pszArrived;  // the client reported this before it died
};

// Only the watchdog can notice a client that is idle or waits for a command.
const std::string kWatchdogLine = "Client process unavailable, stopping all threads";
const std::vector<LogRule> kAfterDeath = {
    {"Client call of Print failed", 0, 1000},
    {"Client call of GetUserInput failed", 0, 1},
    {"Client is unavailable, quitting", 0, 1},
    {"Client call of Detach failed", 0, 1},
};

std::vector<LogRule> With(std::vector<LogRule> vecRules, size_t nWatchdogLines)
{
    vecRules.push_back({kWatchdogLine, nWatchdogLines, 1});
    return vecRules;
}

const DeathRow kDeaths[] = {
    {"idle", true, With(kAfterDeath, 1), nullptr},
    {"command", true, With(kAfterDeath, 1), "got before"},
    {"input", false, With(kAfterDeath, 0), nullptr},
    // The sender's failed calls or the watchdog, whichever comes first.
    {"flush", false, With(kAfterDeath, 0), "got t"},
};

struct Dying
{
    const DeathRow* pRow;
    CHostProcess client, host;
    unsigned long nHostPid = 0;
};

}  // namespace

// The four deaths run at once: the rows that wait out a watchdog poll share it.
TEST(ClientDeaths, EndTheRunWithZeroAndKeepWhatArrived)
{
    if (!CanReadHostLog()) GTEST_SKIP() << "the host's log cannot be read here";
    CApartment apartment;
    std::vector<std::unique_ptr<Dying>> vecDying;
    for (const DeathRow& row : kDeaths) {
        if (SkipRow(row.bSmoke)) continue;
        auto spDying = std::make_unique<Dying>();
        spDying->pRow = &row;
        HostOptions options;
        options.strCommandLine = QuoteArg(ProgramDirectory() + L"\\e2e_test.exe") + L" --dying-client " + Utf8ToWide(row.pszMode);
        options.bCaptureOutput = true;
        ASSERT_EQ(spDying->client.Start(options), S_OK);
        vecDying.push_back(std::move(spDying));
    }
    for (auto& spDying : vecDying) {
        CHostProcess& client = spDying->client;
        ASSERT_TRUE(PumpUntil(
            [&] {
                std::string strOut = client.Output();
                size_t nAt = strOut.find("host ");
                return nAt != std::string::npos && std::sscanf(strOut.c_str() + nAt, "host %lu", &spDying->nHostPid) == 1 &&
                       strOut.find("ready") != std::string::npos;
            },
            kTimeoutMs))
            << spDying->pRow->pszMode << ": " << client.Output();
        ASSERT_EQ(spDying->host.Attach(spDying->nHostPid), S_OK);
    }
    PumpFor(300);  // a command sent just before "ready" has started
    for (auto& spDying : vecDying) spDying->client.Kill(9);
    for (auto& spDying : vecDying) {
        SCOPED_TRACE(spDying->pRow->pszMode);
        auto exitCode = spDying->host.WaitForExit(kWatchdogTimeoutMs);
        if (!exitCode) spDying->host.Kill();
        ASSERT_TRUE(exitCode.has_value()) << "the host outlived its client";
        EXPECT_EQ(*exitCode, 0u);
        std::string strOut = spDying->client.Output();
        if (spDying->pRow->pszArrived) {
            EXPECT_NE(strOut.find(spDying->pRow->pszArrived), std::string::npos) << strOut;
        }
        ExpectLog(spDying->host, spDying->pRow->vecLog);
    }
}

// ---- runs one after the other in one host ---------------------------------------------------

// A Python thread prints from the first run into the second and on after
// it: each line reaches at most one client, in order, and the lines after the
// end are dropped. The second run needs a marshalling packet of its own.
TEST_F(Host, ThreadPrintingAcrossTwoRunsReachesEachClientInOrder)
{
    auto spSecond = CReplClientObject::Create();
    Start(L"--runs 2 --next-text " + Utf8ToWide(MarshalToBase64(spSecond)));
    ASSERT_EQ(CallExec(m_spServer, L"print-storm", L"3000").hr, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !Prints().empty(); }, kTimeoutMs));
    EXPECT_EQ(CallQuit(m_spServer).hr, S_OK);
    ASSERT_TRUE(PumpWait(spSecond->ConnectedEvent(), kTimeoutMs)) << "the second run never connected";
    CComPtr<IDispatch> spServer2 = spSecond->Server();
    ASSERT_TRUE(PumpUntil([&] { return spSecond->CountOf(CReplClientObject::DISPID_PRINT) > 0; }, kTimeoutMs));
    EXPECT_EQ(CallExec(spServer2, L"echo", L"second").Text(), L"second");
    EXPECT_EQ(CallQuit(spServer2).hr, S_OK);
    spServer2.Release();
    ExpectRunsEndWithZero();
    std::map<std::wstring, Numbered> mapFirst, mapSecond;
    size_t nFirst = 0, nSecond = 0;
    EXPECT_TRUE(InOrder(Prints(), &mapFirst, &nFirst));
    EXPECT_TRUE(InOrder(SplitPrints(spSecond->Calls()), &mapSecond, &nSecond));
    EXPECT_EQ(mapFirst[L"storm "].nFirst, 0);
    EXPECT_GE(mapSecond[L"storm "].nFirst, mapFirst[L"storm "].nCount) << "a line reached both clients";
    // The storm thread's own line may come between the runs' lines (under
    // load); only when it comes after both did lines have to be dropped.
    long nTotal = -1;
    std::string strOutput = m_session.Host().Output();
    const size_t nSecondRun = strOutput.find("KxReplRun returned 0", strOutput.find("KxReplRun returned 0") + 1);
    ASSERT_NE(nSecondRun, std::string::npos) << strOutput;
    size_t nAt = strOutput.find("storm printed ");
    if (nAt != std::string::npos) std::sscanf(strOutput.c_str() + nAt, "storm printed %ld", &nTotal);
    const long nDelivered = static_cast<long>(mapSecond[L"storm "].nFirst + mapSecond[L"storm "].nCount);
    if (nAt > nSecondRun) EXPECT_GT(nTotal, nDelivered) << strOutput;
    else EXPECT_GE(nTotal, nDelivered) << strOutput;
    ExpectLog(m_session.Host(), {});
    spSecond->DisconnectRemotes();
}

TEST_F(Host, RefusedConnectEndsWithThreeAndTheNextRunStartsClean)
{
    auto spRefusing = CReplClientObject::Create();
    spRefusing->SetResult(CReplClientObject::DISPID_CONNECT, E_FAIL);
    auto spSecond = CReplClientObject::Create();
    Start(L"--runs 2 --next-text " + Utf8ToWide(MarshalToBase64(spSecond)), spRefusing, false);
    ASSERT_TRUE(PumpWait(spSecond->ConnectedEvent(), kTimeoutMs)) << "the second run never connected";
    CComPtr<IDispatch> spServer = spSecond->Server();
    EXPECT_EQ(CallExec(spServer, L"echo", L"clean").Text(), L"clean");
    EXPECT_EQ(CallQuit(spServer).hr, S_OK);
    spServer.Release();
    ExpectRunsEndWithZero("KxReplRun returned 3\r\nKxReplRun returned 0");
    ExpectLog(m_session.Host(), {{"Client call of Connect failed", 1, 1}, {"Cannot Init server object", 1, 1}});
    spSecond->DisconnectRemotes();
}

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--dying-client") return RunDyingClient(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
