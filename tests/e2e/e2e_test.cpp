// The whole server across processes, as tables. This program is the client;
// the test host (repl_testhost.exe, a stand-in for python.exe) loads
// ReplServer.dll and runs KxReplRun under our debugger, so that its log is
// read line by line. Rows: sessions of many steps (results, output, input,
// interrupts, pipe floods, quits), start failures; a client that dies; runs
// that follow each other in one host; a soak that must leave nothing behind
// (REPL_SOAK_COMMANDS=100000 for the long soak). REPL_E2E_HOST names another
// host (the 32-bit one): that run takes only the rows marked for it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/ReplClient.h"

// Table rows leave out the trailing fields that keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr DWORD kTimeoutMs = 20000;
constexpr HRESULT kGone = static_cast<HRESULT>(0x800706BA), kAbort = E_ABORT, kFailed = DISP_E_EXCEPTION;
const std::string kLogPrefix = "ERROR [DeDazaRuvida]: ", kPipeError = "Error reading from interrupt pipe";
typedef CReplClientObject CClient;
typedef CClient::Call Call;

std::wstring Env(const wchar_t* pszName) { return _wgetenv(pszName) ? _wgetenv(pszName) : L""; }

bool SkipRow(bool bSmoke) { return !bSmoke && !Env(L"REPL_E2E_HOST").empty(); }
// A 32-bit host under user-mode emulation cannot be read through the debug API.
bool CanReadHostLog() { return Env(L"REPL_E2E_NO_DEBUG") != L"1"; }

const auto kRowName = [](const auto& info) { return std::string(info.param.pszName); };

// The host under our debugger when its log can be read, its output captured.
SessionOptions HostOptionsFor(const std::wstring& strArgs, const std::optional<std::string>& strClientText = std::nullopt)
{
    const std::wstring strHost = Env(L"REPL_E2E_HOST");
    return {QuoteArg(strHost.empty() ? ProgramDirectory() + L"\\repl_testhost.exe" : strHost), strArgs,
            {L"", L"", CanReadHostLog(), true}, strClientText};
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
        if (strLine.rfind(kLogPrefix, 0) == 0) vecLines.push_back(strLine.substr(kLogPrefix.size(), strLine.find_last_not_of('\n') + 1 - kLogPrefix.size()));
    }
    return vecLines;
}

// Each listed line appears between nMin and nMax times; no other line appears.
struct LogRule { std::string strLine; size_t nMin, nMax; };

void ExpectLog(CHostProcess& host, const std::vector<LogRule>& vecRules)
{
    if (!CanReadHostLog()) return;
    auto vecLines = LogLines(host);
    const std::string strAll = ::testing::PrintToString(vecLines);
    for (const auto& rule : vecRules) {
        size_t n = static_cast<size_t>(std::count(vecLines.begin(), vecLines.end(), rule.strLine));
        EXPECT_TRUE(n >= rule.nMin && n <= rule.nMax) << n << " x " << rule.strLine << " in " << strAll;
        vecLines.erase(std::remove(vecLines.begin(), vecLines.end(), rule.strLine), vecLines.end());
    }
    EXPECT_EQ(vecLines, std::vector<std::string>()) << "unexpected log lines";
}

// What reached the client from call nFrom on, a line per entry (consecutive
// prints of one stream may arrive joined in one call): "E:" marks error
// text, "?" a prompt.
std::vector<std::wstring> Arrived(const CClient& client, size_t nFrom = 0)
{
    std::vector<std::wstring> vec;
    auto vecCalls = client.Calls();
    for (size_t i = nFrom; i < vecCalls.size(); ++i) {
        const Call& call = vecCalls[i];
        if (call.dispid == CClient::DISPID_GETUSERINPUT) vec.push_back(L"?" + call.strText);
        for (size_t nAt = 0, nEnd = 0; call.dispid == CClient::DISPID_PRINT && nAt < call.strText.size(); nAt = nEnd) {
            nEnd = std::min(call.strText.find(L'\n', nAt), call.strText.size() - 1) + 1;
            vec.push_back((call.bIsError ? L"E:" : L"") + call.strText.substr(nAt, nEnd - nAt));
        }
    }
    return vec;
}

// A number field "<name>=<n>" of the host's resources text.
long long Field(const std::wstring& str, const std::wstring& strName)
{
    return str.find(strName + L"=") == std::wstring::npos ? -1 : std::wcstoll(str.c_str() + str.find(strName + L"=") + strName.size() + 1, nullptr, 10);
}

// ---- sessions: one host, many steps ------------------------------------------------------

enum class Op
{
    kExec,       // Exec(command, argument)
    kCom,        // ExecCom(command, VT_I4 n, or with argument "date" a date); a success returns n
    kInterrupt,  // Exec of "<command> <ms>", with the bytes written into the pipe 300 ms into it
    kOrdered,    // Exec of lines numbered as InOrder reads them, whole (argument "<sources> <lines>" or "<lines>")
                 // and before the result; "mixed": odd lines on stderr; n < 0: exactly -n Print calls
    kFlood,      // Exec print-flood 16384 <argument> while the client's first Print stalls: the host's memory stays bounded
    kAnswer,     // the next GetUserInput answers the argument (null: no input), or fails with hr
    kFailPrint,  // Print calls from number n on return hr; the first Print stalls 300 ms
    kPipe,       // writes the bytes
    kLogged,     // waits for the log line in the argument
    kDetached,   // the server detached the client: Detach was its last call, n numbered lines (all: 0) before it in order
};

struct Step
{
    Op op;
    const wchar_t *pszCommand, *pszArg;
    HRESULT hr = S_OK;                    // EXCEPINFO.scode after DISP_E_EXCEPTION, else what Invoke returned
    const wchar_t* pszText = nullptr;     // the result, or the failure's description; "abc*": starts with "abc"
    std::vector<std::wstring> vecPrints;  // what reached the client before the result (as Arrived)
    int n = 0;
    const char* pszBytes = nullptr;       // for the pipe: "<chunks>x<size>" of byte n (null: one byte)
};

struct SessionRow
{
    const char* pszName;
    bool bSmoke;
    std::vector<Step> vecSteps;
    std::vector<LogRule> vecLog;
};

const SessionRow kSessions[] = {
    {"Commands", true, {
        {Op::kCom, L"com-echo", nullptr, S_OK, nullptr, {}, 42},
        // A conversion that fails in either direction leaves no Python error
        // behind to fail the next command.
        {Op::kCom, L"com-unconvertible", nullptr, E_FAIL},
        {Op::kCom, L"com-echo", L"date", E_FAIL},
        {Op::kExec, L"echo", L"clean", S_OK, L"clean"},
        {Op::kCom, L"com-fail", nullptr, kFailed, L"com failure"},
        {Op::kExec, L"fail", L"Traceback: boom", kFailed, L"Traceback: boom"},
        {Op::kExec, L"print", L"out\n", S_OK, nullptr, {L"out\n"}},
        {Op::kExec, L"eprint", L"to stderr", S_OK, nullptr, {L"E:to stderr"}},
        {Op::kAnswer, nullptr, L"forty-two"},
        {Op::kExec, L"input", L"Your answer? ", S_OK, L"forty-two", {L"?Your answer? "}},
        {Op::kAnswer, nullptr, nullptr},
        {Op::kExec, L"input", L"more? ", kFailed, L"EOFError", {L"?more? "}},
        // The soak repeats the steps above this line.
        {Op::kExec, L"resources", L"", S_OK, L"live=0 violations=0 gil=0 *"},
        // KxReplRun refuses a call while a run is active, and the run goes on.
        {Op::kExec, L"run-again", L"", S_OK, L"returned 1"},
    }, {{"Server is already running", 1, 1}}},
    {"OutputAndInterrupts", true, {
        {Op::kOrdered, L"print-threads", L"4 50 mixed"},
        {Op::kInterrupt, L"spin", L"15000", kAbort, nullptr, {}, 'a'},
        // A command asleep on the main thread wakes on the runtime's SIGINT
        // event, and the wake leaves no interrupt behind.
        {Op::kInterrupt, L"sleep", L"20000", kAbort, nullptr, {}, 'a'},
        {Op::kExec, L"sleep", L"300"},
    }, {}},
    // A stalled client and a flood of output: the queue stays bounded.
    {"FloodFromTheMainThread", false, {{Op::kFlood, nullptr, L"main"}}, {}},
    {"FloodFromAThread", false, {{Op::kFlood, nullptr, L"thread"}}, {}},
    // Every line is still offered once, in order; the command returns the failure.
    {"PrintFailsMidBurst", false, {
        {Op::kFailPrint, nullptr, nullptr, E_ACCESSDENIED, nullptr, {}, 2},
        {Op::kOrdered, L"print-threads", L"4 500", E_ACCESSDENIED},
    }, {{"Client call of Print failed", 1, SIZE_MAX}}},
    // The client gone: nothing after the failed call, the command returns,
    // the client is detached.
    {"PrintFindsTheClientGone", true, {
        {Op::kFailPrint, nullptr, nullptr, kGone, nullptr, {}, 2},
        {Op::kOrdered, L"print-threads", L"4 500", S_OK, nullptr, {}, -2},
        {Op::kDetached, nullptr, nullptr},
    }, {{"Client is unavailable, quitting", 1, 1}}},
    {"InputFindsTheClientGone", true, {
        {Op::kAnswer, nullptr, nullptr, kGone},
        {Op::kExec, L"input", L"name? ", kFailed, L"EOFError", {L"?name? "}},
        {Op::kDetached, nullptr, nullptr},
    }, {{"Client is unavailable, quitting", 1, 1}}},
    // Quit from Python: what was queued comes before Detach, later output is dropped.
    {"QuitFromPython", true, {{Op::kOrdered, L"print-quit", L"3000"}, {Op::kDetached, nullptr, nullptr, S_OK, nullptr, {}, 3000}}, {}},
    {"QuitMessageFromPython", true, {{Op::kExec, L"postquit", L""}, {Op::kDetached, nullptr, nullptr}}, {}},
    // A flood of the interrupt pipe breaks the command off and leaves the
    // server serving (a read that fills the buffer may end the channel, see
    // PipeLargeWrites).
    {"PipeFloodDuringACommand", false, {{Op::kInterrupt, L"spin", L"20000", kAbort, nullptr, {}, 'a', "3000x1"}}, {{kPipeError, 0, 1}}},
    // A read that returns a full buffer ends the channel only.
    {"PipeLargeWrites", false, {
        {Op::kPipe, nullptr, nullptr, S_OK, nullptr, {}, 'a', "1x1024"},
        {Op::kLogged, nullptr, L"Error reading from interrupt pipe"},
        {Op::kExec, L"echo", L"still here", S_OK, L"still here"},
    }, {{kPipeError, 1, 1}}},
};

// One host, started under the debugger, ended through Quit.
class Host : public ::testing::Test
{
protected:
    void Start(const std::wstring& strArgs = L"", CClient* pClient = nullptr, bool bConnect = true,
               const std::optional<std::string>& strClientText = std::nullopt) {
        ASSERT_EQ(m_session.Start(HostOptionsFor(strArgs, strClientText), pClient), S_OK);
        ASSERT_TRUE(!bConnect || m_session.WaitConnected(kTimeoutMs)) << "the server never connected";
        m_spServer = m_session.Server();
    }

    // Quit unless already detached; the host exits with 0 after each run's 0.
    void ExpectRunsEndWithZero(const char* pszOutput = "KxReplRun returned 0")
    {
        m_spServer.Release();
        auto exitCode = m_session.Finish(kTimeoutMs);
        EXPECT_EQ(exitCode.value_or(99), 0u) << "the host did not exit, or ended with a failure";
        EXPECT_NE(m_session.Host().Output().find(pszOutput), std::string::npos) << m_session.Host().Output();
        EXPECT_TRUE(!Client().WasDetached() || Client().Calls().back().dispid == CClient::DISPID_DETACH) << "a call after Detach";
    }

    CClient& Client() { return m_session.Client(); }

    void CheckOutcome(const Step& step, const CallResult& r)
    {
        EXPECT_EQ(r.hr, step.hr == S_OK ? S_OK : DISP_E_EXCEPTION) << DescribeHResult(r.hr).c_str();
        EXPECT_EQ(r.Effective(), step.hr) << DescribeHResult(r.Effective()).c_str();
        std::wstring strExpected = step.pszText ? step.pszText : L"", strText = r.Succeeded() ? r.Text() : r.strDescription;
        if (!strExpected.empty() && strExpected.back() == L'*') strExpected.pop_back(), strText.resize(strExpected.size());
        EXPECT_EQ(step.pszText ? strText : L"", strExpected);
        EXPECT_TRUE(step.op != Op::kCom || !r.Succeeded() || (r.varResult.vt == VT_I4 && r.varResult.lVal == step.n));
    }

    // The numbered lines "<source> <n>..." from call nFrom on, either stream:
    // each source's numbers from 0 on, in order; bWhole: nLines of each of
    // the nSources sources, and nothing else.
    void CheckNumbered(size_t nFrom, int nSources, int nLines, bool bWhole)
    {
        auto vecLines = Arrived(Client(), nFrom);
        std::map<std::wstring, long> mapCounts;
        for (const auto& strLine : vecLines) {
            size_t nAt = strLine.rfind(L"E:", 0) == 0 ? 2 : 0, nBlank = strLine.find(L' ');
            if (nBlank == std::wstring::npos || !iswdigit(strLine[nBlank + 1])) continue;
            long& nCount = mapCounts[strLine.substr(nAt, nBlank - nAt)];
            ASSERT_EQ(std::wcstol(strLine.c_str() + nBlank + 1, nullptr, 10), nCount++) << "out of order: " << WideToUtf8(strLine);
        }
        for (const auto& [str, n] : mapCounts) EXPECT_TRUE(!bWhole || n == nLines) << n << " lines of " << WideToUtf8(str);
        EXPECT_TRUE(!bWhole || vecLines.size() == static_cast<size_t>(nSources * nLines)) << vecLines.size() << " lines";
    }

    // nPrints Print calls came before the result.
    void CheckOrdered(const Step& step, size_t nFrom, size_t nPrints)
    {
        int nSources = 1, nLines = 0;
        if (std::swscanf(step.pszArg, L"%d %d", &nSources, &nLines) < 2) nLines = nSources, nSources = 1;
        CheckNumbered(nFrom, nSources, nLines, step.n == 0);
        EXPECT_TRUE(step.n == 0 || nPrints == static_cast<size_t>(-step.n)) << nPrints << " Print calls";
    }

    CallResult Flood(const Step& step)
    {
        constexpr int kLines = 16384;  // 1 KiB lines: 32 MiB of text
        long long cbBefore = Field(CallExec(m_spServer, L"resources", L"").Text(), L"private"), cbDuring = -1;
        // The first Print stalls long enough for an unbounded queue to take in
        // the whole flood, then reads the host's memory from inside the call
        // (the host serves it while its printer waits for room).
        Client().SetCallHook([&](const Call& call) -> std::optional<HRESULT> {
            if (call.dispid != CClient::DISPID_PRINT || cbDuring >= 0) return std::nullopt;
            ::Sleep(1500);
            cbDuring = Field(CallExec(m_spServer, L"resources", L"").Text(), L"private");
            return std::nullopt;
        });
        size_t nFrom = Client().Calls().size();
        CallResult r = CallExec(m_spServer, L"print-flood", std::to_wstring(kLines) + L" " + step.pszArg);
        EXPECT_TRUE(PumpUntil([&] { return Client().Output(false).size() >= size_t{kLines} * 1024; }, 2 * kTimeoutMs, 500));
        Client().SetCallHook(nullptr);
        CheckNumbered(nFrom, 1, kLines, true);
        EXPECT_TRUE(cbBefore > 0 && cbDuring > 0);
        // 4 MiB of queued text, its joined piece's spare capacity and the heap's
        // slack stay well under the 32 MiB that an unbounded queue holds.
        EXPECT_LT(cbDuring - cbBefore, 28LL << 20) << "the queue grew past its bound";
        return r;
    }

    // Each chunk is one write; a server that stops reading hangs the test.
    void WriteBytes(const Step& step)
    {
        size_t nChunks = 1, cbChunk = 1;
        if (step.pszBytes) std::sscanf(step.pszBytes, "%zux%zu", &nChunks, &cbChunk);
        for (size_t i = 0; i < nChunks; ++i) m_session.Pipe().SendRaw(std::string(cbChunk, static_cast<char>(step.n)));
    }

    // The command (spin or sleep <ms>) is broken off long before its end: a
    // sleep that runs out still reports the interrupt pending by then.
    CallResult Interrupted(const Step& step)
    {
        std::thread sender([&] { ::Sleep(300), WriteBytes(step); });
        const ULONGLONG ullStart = ::GetTickCount64();
        CallResult r = CallExec(m_spServer, step.pszCommand, step.pszArg);
        EXPECT_LT(::GetTickCount64() - ullStart, std::wcstoull(step.pszArg, nullptr, 10) / 2) << "the command ran to its end";
        sender.join();
        return r;
    }

    // The first Print call stalls, so that the rest of a burst piles up behind it.
    void FailPrints(const Step& step)
    {
        Client().SetResult(CClient::DISPID_PRINT, step.hr, static_cast<size_t>(step.n));
        auto spSeen = std::make_shared<bool>(false);
        Client().SetCallHook([spSeen](const Call& call) -> std::optional<HRESULT> {
            if (call.dispid == CClient::DISPID_PRINT && !std::exchange(*spSeen, true)) ::Sleep(300);
            return std::nullopt;
        });
    }

    CallResult Com(const Step& step)
    {
        VARIANT var;
        var.vt = VT_I4, var.lVal = step.n;
        if (step.pszArg) var.vt = VT_DATE, var.date = 1.0;  // a date the runtime cannot convert
        return CallExecCom(m_spServer, step.pszCommand, var);
    }

    void Run(const Step& step)
    {
        const size_t nFrom = Client().Calls().size(), nPrintsBefore = Client().CountOf(CClient::DISPID_PRINT);
        CallResult r;
        switch (step.op) {
        case Op::kExec:
        case Op::kOrdered: r = CallExec(m_spServer, step.pszCommand, step.pszArg); break;
        case Op::kCom: r = Com(step); break;
        case Op::kInterrupt: r = Interrupted(step); break;
        case Op::kFlood: return CheckOutcome(step, Flood(step));
        case Op::kAnswer:
            return Client().QueueInput(FAILED(step.hr) ? CInputAnswer::Failure(step.hr) : step.pszArg ? CInputAnswer::Text(step.pszArg) : CInputAnswer::NoInput());
        case Op::kFailPrint: return FailPrints(step);
        case Op::kPipe: return WriteBytes(step);
        case Op::kLogged: EXPECT_TRUE(!CanReadHostLog() || m_session.Host().WaitForLine(WideToUtf8(step.pszArg), kTimeoutMs)); return;
        case Op::kDetached:
            ASSERT_TRUE(PumpWait(Client().DetachedEvent(), kTimeoutMs)) << "the client was not detached";
            EXPECT_EQ(Client().Calls().back().dispid, CClient::DISPID_DETACH);
            return CheckNumbered(0, 1, step.n, step.n > 0);
        }
        // Read before any further pumping: what came before the result.
        if (step.op == Op::kOrdered) CheckOrdered(step, nFrom, Client().CountOf(CClient::DISPID_PRINT) - nPrintsBefore);
        CheckOutcome(step, r);
        if (step.op == Op::kOrdered) return;
        EXPECT_EQ(Arrived(Client(), nFrom), step.vecPrints);
    }

    CApartment m_apartment;  // outlives the session and the server
    CReplSession m_session;
    CComPtr<IDispatch> m_spServer;
};

class Sessions : public Host, public ::testing::WithParamInterface<SessionRow> {};

TEST_P(Sessions, RunEveryStepAndEndWithZero)
{
    const SessionRow& row = GetParam();
    if (SkipRow(row.bSmoke)) GTEST_SKIP() << "not a row of the smoke run";
    Start();
    for (size_t i = 0; i < row.vecSteps.size() && !HasFatalFailure(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        Run(row.vecSteps[i]);
    }
    ExpectRunsEndWithZero();
    ExpectLog(m_session.Host(), row.vecLog);
}

INSTANTIATE_TEST_SUITE_P(E2E, Sessions, ::testing::ValuesIn(kSessions), kRowName);

// ---- a long mixed session ---------------------------------------------------------------

// The Commands row's steps over and over (results, output, input, failures
// through the error object, ExecCom conversions): the host's handles, private
// memory, task-allocator blocks (every BSTR is one) and the double's live
// objects are back at their values after a warm-up. The default length shows
// a leak of one handle or object per command.
TEST_F(Host, SoakLeavesNothingBehind)
{
    if (SkipRow(false)) GTEST_SKIP() << "not a row of the smoke run";
    const int nCommands = Env(L"REPL_SOAK_COMMANDS").empty() ? 3000 : std::stoi(Env(L"REPL_SOAK_COMMANDS"));
    const std::vector<Step> vecCycle(kSessions[0].vecSteps.begin(), kSessions[0].vecSteps.end() - 2);
    const auto nPerCycle = std::count_if(vecCycle.begin(), vecCycle.end(), [](const Step& step) { return step.op != Op::kAnswer; });
    Start(L"--track-allocations");
    auto fnCycles = [&](long nCycles) {
        for (long i = 0; i < nCycles && !HasFailure(); ++i) {
            Client().ClearCalls();  // the record of calls must not grow
            for (const Step& step : vecCycle) Run(step);
        }
        return CallExec(m_spServer, L"resources", L"").Text();
    };
    // The warm-up, then two equal halves.
    const std::wstring rgstr[] = {fnCycles(500 / nPerCycle), fnCycles(nCommands / 2 / nPerCycle), fnCycles(nCommands / 2 / nPerCycle)};
    auto fnGrowth = [&](const wchar_t* psz, int nFrom = 0, int nTo = 2) { return Field(rgstr[nTo], psz) - Field(rgstr[nFrom], psz); };
    ASSERT_GE(Field(rgstr[0], L"blocks"), 0) << "the host does not count allocations";
    EXPECT_EQ(fnGrowth(L"live"), 0) << "Python objects leaked";
    EXPECT_EQ(Field(rgstr[2], L"violations"), 0) << "the interpreter lock or a reference count was misused";
    EXPECT_EQ(fnGrowth(L"blocks"), 0) << "task-allocator blocks (strings) leaked";
    // The COM runtime may start a thread of its own (its stack commits about
    // 3 MB under Wine, a 32-bit thread's two stacks and records 4.2 MB; it may
    // hold a few handles); ours stay the same.
    auto fnNewThreads = [&](int nFrom, int nTo) { return std::max(0LL, fnGrowth(L"threads", nFrom, nTo)); };
    EXPECT_LE(fnNewThreads(0, 2), 2) << "threads leaked";
    EXPECT_LE(fnGrowth(L"handles"), fnNewThreads(0, 2) * 4) << "handles leaked";
    // A leak grows the private memory in both halves; the heap's next 64 KiB
    // commits come in one half or the other.
    auto fnHalfKept = [&](int n) { return fnGrowth(L"private", n, n + 1) <= (128LL << 10) + fnNewThreads(n, n + 1) * (9LL << 19); };
    EXPECT_TRUE(fnHalfKept(0) || fnHalfKept(1)) << "private memory grew: " << WideToUtf8(rgstr[0] + L"; " + rgstr[1] + L"; " + rgstr[2]);
    ExpectRunsEndWithZero();
    ExpectLog(m_session.Host(), {});
}

// ---- runs one after the other in one host ---------------------------------------------------

// The first client refuses Connect: that run ends with 3. Each run after
// one that ended needs a marshalling packet of its own, and starts clean.
TEST_F(Host, RunsInARowEachStartClean)
{
    auto spRefusing = CClient::Create();
    spRefusing->SetResult(CClient::DISPID_CONNECT, E_FAIL);
    CComPtr<CClient> rgspClients[] = {CClient::Create(), CClient::Create()};
    std::wstring strArgs = L"--runs 3";
    for (auto& spClient : rgspClients) strArgs += L" --next-text " + Utf8ToWide(MarshalToBase64(spClient));
    Start(strArgs, spRefusing, false);
    for (auto& spClient : rgspClients) {
        ASSERT_TRUE(PumpWait(spClient->ConnectedEvent(), kTimeoutMs)) << "a run never connected";
        EXPECT_EQ(CallExec(spClient->Server(), L"echo", L"next").Text(), L"next");
        // A thread of the first run prints in the middle of the second run.
        const bool bFirst = spClient == rgspClients[0];
        EXPECT_EQ(CallExec(spClient->Server(), bFirst ? L"print-later" : L"sleep", bFirst ? L"2000 late" : L"4000").hr, S_OK);
        EXPECT_EQ(CallQuit(spClient->Server()).hr, S_OK);
    }
    EXPECT_EQ(Arrived(*rgspClients[0]), std::vector<std::wstring>());
    EXPECT_EQ(Arrived(*rgspClients[1]), std::vector<std::wstring>{L"late"});
    ExpectRunsEndWithZero("KxReplRun returned 3\r\nKxReplRun returned 0\r\nKxReplRun returned 0");
    ExpectLog(m_session.Host(), {{"Client call of Connect failed", 1, 1}, {"Cannot Init server object", 1, 1}});
    for (auto& spClient : rgspClients) spClient->DisconnectRemotes();
}

// ---- start failures: the client text and the other arguments -----------------------------

struct Outcome { DWORD dwExit; std::vector<std::string> vecLog; };

const Outcome kRefused = {2, {"Cannot unmarshal client interface"}};

struct StartRow
{
    const char* pszName;
    bool bSmoke;
    const wchar_t* pszArgs;
    std::vector<Outcome> vecOutcomes;  // any one of these
    const char* pszText = nullptr;     // the client text; null: our client's own
    char cEdit = 0;                    // our client's text: f byte n of its packet XOR 0x5A,
    int n = 0;                         // t cut to n characters, r random (seed n)
};

const StartRow kStarts[] = {
    {"NullClientTextFirst", true, L"--null pszClient --null pid", {{1, {"Invalid argument: pszClient"}}}},
    {"NullPid", true, L"--null pid", {{1, {"Invalid argument: dwClientPID"}}}},
    {"NullPython", true, L"--null python", {{1, {"Invalid argument: hPythonDLL"}}}},
    {"InvalidPipe", true, L"--invalid-pipe --null exec", {{1, {"Invalid argument: hInterruptPipe"}}}},
    {"NullPipe", true, L"--null pipe", {{1, {"Invalid argument: hInterruptPipe"}}}},
    {"NullExec", true, L"--null exec", {{1, {"Invalid argument: pExecProc"}}}},
    // Refused before anything of a run is made.
    {"Multithreaded", true, L"--mta", {{2, {"Main thread is not in a single-threaded apartment"}}}},
    {"EmptyText", true, L"", {{2, {"Cannot decode client string"}}}, ""},
    // Nothing decoded: the empty memory block cannot be locked.
    {"NothingDecoded", true, L"", {{2, {}}}, "= ="},
    {"NotAPacket", true, L"", {kRefused}, "QUJDREVGR0hJSktMTU5PUA=="},
    // One byte of the packet (an OBJREF), the interface pointer's id: Connect
    // fails in the client's process, and the host must still exit.
    {"FlippedInterfacePointerId", false, L"", {kRefused, {3, {"Client call of Connect failed", "Cannot Init server object"}}}, nullptr, 'f', 56},
    {"TruncatedTo44", false, L"", {kRefused}, nullptr, 't', 44},
    {"Random20240607", false, L"", {kRefused}, nullptr, 'r', 20240607},
};

// Our client's text edited as the row says.
std::string EditedText(CClient* pClient, const StartRow& row)
{
    if (row.cEdit == 'r') {
        std::mt19937 random(static_cast<unsigned>(row.n));
        std::string strText(8 + random() % 150, 'A');
        for (char& ch : strText) ch = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[random() % 64];
        return strText;
    }
    if (row.cEdit == 't') return MarshalToBase64(pClient).substr(0, static_cast<size_t>(row.n));
    std::vector<BYTE> vecPacket;
    const size_t nByte = static_cast<size_t>(row.n);
    if (!Base64DecodeStrict(MarshalToBase64(pClient), vecPacket) || vecPacket.size() <= nByte) return "";
    vecPacket[nByte] ^= 0x5A;
    return Base64Encode(vecPacket.data(), vecPacket.size());
}

class StartFailures : public Host, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartFailures, EndWithTheirResultAndLogLines)
{
    const StartRow& row = GetParam();
    if (SkipRow(row.bSmoke)) GTEST_SKIP() << "not a row of the smoke run";
    if (!CanReadHostLog()) GTEST_SKIP() << "the host's log cannot be read here";
    // A fresh client: ending a session disconnects it, and every packet that names it.
    auto spClient = CClient::Create();
    Start(row.pszArgs, spClient, false,
          row.cEdit ? EditedText(spClient, row) : row.pszText ? std::optional<std::string>(row.pszText) : std::nullopt);
    const DWORD dwExit = m_session.Finish(kTimeoutMs).value_or(99);  // 99: the host hangs
    spClient->DisconnectRemotes();
    auto vecLog = LogLines(m_session.Host());
    EXPECT_TRUE(std::any_of(row.vecOutcomes.begin(), row.vecOutcomes.end(), [&](const Outcome& o) {
        return o.dwExit == dwExit && o.vecLog == vecLog;
    })) << "exit " << dwExit << ", log " << ::testing::PrintToString(vecLog);
}

INSTANTIATE_TEST_SUITE_P(E2E, StartFailures, ::testing::ValuesIn(kStarts), kRowName);

// ---- clients that die ------------------------------------------------------------------------

// A dying client is a second copy of this program: it says "ready <host pid>"
// where the test is to kill it (idle, in a command, inside a Print call of a
// flush, inside an input request).
int RunDyingClient(const std::string& strWhere)
{
    CApartment apartment;
    CReplSession session;
    SessionOptions options = HostOptionsFor(L"");
    options.host = HostOptions();  // the test attaches to the host as its debugger
    if (FAILED(session.Start(options)) || !session.WaitConnected(kTimeoutMs)) return 3;
    auto fnReady = [&] { std::printf("ready %lu\n", session.Host().ProcessId()), std::fflush(stdout); };
    session.Client().SetPrintHandler([&](const std::wstring&, bool) { fnReady(), ::Sleep(60000); });
    session.Client().SetInputHandler([&](const std::wstring&) { return fnReady(), ::Sleep(60000), CInputAnswer::NoInput(); });
    if (strWhere == "idle" || strWhere == "command") fnReady();
    if (strWhere != "idle") {
        CallExec(session.Server(), strWhere == "command" ? L"spin" : strWhere == "input" ? L"input" : L"print-threads",
                 strWhere == "command" ? L"60000" : strWhere == "input" ? L"name? " : L"2 100");
    }
    PumpFor(60000);
    return 0;
}

// Only the watchdog can notice a client that is idle or waits for a command;
// in a flush or an input request the failed call or the watchdog, whichever
// comes first. All four die at once, so that they share the watchdog's poll.
TEST(ClientDeaths, EndTheRunWithZero)
{
    if (!CanReadHostLog()) GTEST_SKIP() << "the host's log cannot be read here";
    const std::pair<const char*, size_t> kDeaths[] = {{"idle", 1}, {"command", 1}, {"flush", 0}, {"input", 0}};
    CApartment apartment;
    CHostProcess clients[4], hosts[4];
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(clients[i].Start({QuoteArg(ProgramDirectory() + L"\\e2e_test.exe") + L" --dying-client " + Utf8ToWide(kDeaths[i].first),
                                    L"", false, true}), S_OK);
    }
    for (size_t i = 0; i < 4; ++i) {
        unsigned long nPid = 0;
        ASSERT_TRUE(PumpUntil([&] { return std::sscanf(clients[i].Output().c_str(), "ready %lu", &nPid) == 1; }, kTimeoutMs))
            << kDeaths[i].first << ": " << clients[i].Output();
        ASSERT_EQ(hosts[i].Attach(nPid), S_OK);
    }
    PumpFor(300);  // the command sent after "ready" has started
    for (auto& client : clients) client.Kill(9);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(kDeaths[i].first);
        auto exitCode = hosts[i].WaitForExit(30000);  // up to two watchdog polls of 5 s, and the exit
        if (!exitCode) hosts[i].Kill();
        EXPECT_EQ(exitCode.value_or(99), 0u) << "the host outlived its client, or ended with a failure";
        ExpectLog(hosts[i], {{"Client process unavailable, stopping all threads", kDeaths[i].second, 1},
                             {"Client is unavailable, quitting", 0, 1}, {"Client call of Print failed", 0, 1000},
                             {"Client call of GetUserInput failed", 0, 1}, {"Client call of Detach failed", 0, 1}});
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--dying-client") return RunDyingClient(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
