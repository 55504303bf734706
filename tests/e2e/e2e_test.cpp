// The whole server across processes, as tables. This program is the client;
// the test host (repl_testhost.exe, a stand-in for python.exe) loads
// ReplServer.dll and runs KxReplRun under our debugger, so that its log is
// read line by line. Rows: sessions of many steps, start failures, clients
// that die, a flooded interrupt pipe; then runs that follow each other in
// one host. REPL_E2E_HOST names another host (the 32-bit one): that run
// takes only the rows marked for it.
#include <gtest/gtest.h>

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cstdio>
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

std::wstring Env(const wchar_t* pszName)
{
    wchar_t sz[MAX_PATH];
    DWORD cch = ::GetEnvironmentVariableW(pszName, sz, MAX_PATH);
    return cch > 0 && cch < MAX_PATH ? sz : L"";
}

bool IsSmokeRun() { return !Env(L"REPL_E2E_HOST").empty(); }
// A 32-bit host under user-mode emulation cannot be read through the debug API.
bool CanReadHostLog() { return Env(L"REPL_E2E_NO_DEBUG") != L"1"; }
std::wstring HostCommand()
{
    return QuoteArg(IsSmokeRun() ? Env(L"REPL_E2E_HOST") : ProgramDirectory() + L"\\repl_testhost.exe");
}
bool SkipRow(bool bSmoke) { return IsSmokeRun() && !bSmoke; }

// The host's log messages, without the prefix and the line feed.
std::vector<std::string> LogLines(CHostProcess& host)
{
    std::vector<std::string> vecLines;
    for (const auto& strLine : host.Lines()) {
        if (strLine.rfind(kLogPrefix, 0) == 0) vecLines.push_back(strLine.substr(kLogPrefix.size()));
        if (!vecLines.empty() && !vecLines.back().empty() && vecLines.back().back() == '\n') vecLines.back().pop_back();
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

// VT_I4 n, or with pszKind "date" a date the runtime cannot convert.
VARIANT ComArgument(int n, const wchar_t* pszKind)
{
    VARIANT var;
    var.vt = VT_I4;
    var.lVal = n;
    if (pszKind != nullptr && std::wstring(pszKind) == L"date") {
        var.vt = VT_DATE;
        var.date = 1.0;
    }
    return var;
}

// The Print calls split into one entry per line (each keeps its line end):
// consecutive prints of one stream may arrive joined in one call.
std::vector<CReplClientObject::Call> SplitPrints(const std::vector<CReplClientObject::Call>& vecCalls)
{
    std::vector<CReplClientObject::Call> vecLines;
    for (const auto& call : vecCalls) {
        if (call.dispid != CReplClientObject::DISPID_PRINT) continue;
        CReplClientObject::Call line = call;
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

// True when the "t<thread> <line>" prints keep each thread's order from line
// 0; *pnTotal receives how many there were.
bool ThreadOrderKept(const std::vector<CReplClientObject::Call>& vecPrints, int nThreads, size_t* pnTotal)
{
    std::vector<int> vecNext(static_cast<size_t>(nThreads), 0);
    *pnTotal = 0;
    for (const auto& call : vecPrints) {
        int nThread = -1, nLine = -1;
        if (std::swscanf(call.strText.c_str(), L"t%d %d", &nThread, &nLine) != 2) continue;
        if (nThread < 0 || nThread >= nThreads || nLine != vecNext[static_cast<size_t>(nThread)]++) return false;
        ++*pnTotal;
    }
    return true;
}

// One host, started under the debugger, ended through Quit.
class Host : public ::testing::Test
{
protected:
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override
    {
        m_spServer.Release();
        ::CoUninitialize();
    }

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
    }

    std::vector<CReplClientObject::Call> Prints() { return SplitPrints(m_session.Client().Calls()); }

    CReplSession m_session;
    CComPtr<IDispatch> m_spServer;
};

// ---- sessions: one host, many steps ------------------------------------------------------

enum class Op
{
    kExec,       // Exec(command, argument)
    kByName,     // the same after GetIDsOfNames
    kCom,        // ExecCom(command, ComArgument(n, argument)); a success returns VT_I4 n
    kInterrupt,  // Exec, with byte n written into the pipe 300 ms into it
    kNested,     // Exec print <argument>; the client's Print runs Exec echo inner
    kDispId,     // GetIDsOfNames(command) gives n
    kAnswer,     // the next GetUserInput answers the argument (null: no input)
    kFailPrint,  // Print calls from number n on return hr
    kPipe,       // writes byte n into the pipe (200 ms after the step before)
    kOrder,      // argument "<threads> <total>": that many "t<i> <j>" prints, each thread in order; result: the last print
    kDetached,   // the server detached the client
};

const std::vector<std::wstring> kAnyPrints = {L"*"};

struct Step
{
    Op op;
    const wchar_t* pszCommand;
    const wchar_t* pszArg;
    HRESULT hr = S_OK;
    HRESULT hrScode = S_OK;                // EXCEPINFO.scode after DISP_E_EXCEPTION, else hr
    const wchar_t* pszResult = nullptr;    // null: not checked; "abc*": starts with "abc"
    const wchar_t* pszDescription = nullptr;
    std::vector<std::wstring> vecPrints;   // what reached the client in the step, in any order
    int n = 0;                             // "E:" marks error text, "?" a prompt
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
        {Op::kExec, L"stats", L"", S_OK, S_OK, L"live=0 gil=0 violations=0"},
        {Op::kExec, L"print", L"out\n", S_OK, S_OK, nullptr, nullptr, {L"out\n"}},
        {Op::kExec, L"eprint", L"to stderr", S_OK, S_OK, nullptr, nullptr, {L"E:to stderr"}},
        {Op::kAnswer, nullptr, L"forty-two"},
        {Op::kExec, L"input", L"Your answer? ", S_OK, S_OK, L"forty-two", nullptr, {L"?Your answer? "}},
        {Op::kAnswer, nullptr, nullptr},
        {Op::kExec, L"input", L"more? ", kDispExc, kDispExc, nullptr, L"EOFError", {L"?more? "}},
        {Op::kNested, L"print", L"outer", S_OK, S_OK, L"inner", nullptr, {L"outer"}},
        {Op::kExec, L"nonsense", L"", kDispExc, kDispExc, nullptr, L"unknown command: nonsense"},
        // A quit request left over from another run does not end this one.
        {Op::kExec, L"stale-quit", L"50"},
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'a'},  // idles 200 ms
        {Op::kExec, L"echo", L"still here", S_OK, S_OK, L"still here"},
    }, {}},
    {"OutputAndInterrupts", true, {
        {Op::kExec, L"print-threads", L"4 50", S_OK, S_OK, nullptr, nullptr, kAnyPrints},
        {Op::kOrder, nullptr, L"4 200"},
        {Op::kInterrupt, L"spin", L"15000", kDispExc, E_ABORT, nullptr, nullptr, {}, 'a'},
        {Op::kExec, L"echo", L"after", S_OK, S_OK, L"after"},
        {Op::kExec, L"spin-threads", L"3"},
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr,
         {L"thread 0 interrupted\n", L"thread 1 interrupted\n", L"thread 2 interrupted\n"}, 'k'},
    }, {}},
    // An interrupt waiting for the lock that another thread holds in long C
    // code finishes when the run ends; it is not killed inside the interpreter.
    {"InterruptWaitingForTheLock", false, {
        {Op::kExec, L"hold-lock", L"3000"},
        {Op::kPipe, nullptr, nullptr, S_OK, S_OK, nullptr, nullptr, {}, 'k'},
    }, {}},
    {"QuitFromPython", true, {
        {Op::kExec, L"quit", L"", S_OK, S_OK, L"quit"},
        {Op::kDetached, nullptr, nullptr},
    }, {}},
    {"QuitMessageFromPython", true, {
        {Op::kExec, L"postquit", L""},
        {Op::kDetached, nullptr, nullptr},
    }, {}},
    // A Print that fails or finds the client gone in the middle of a burst:
    // output_test.cpp (PrintFailsMidBurst).
};

class Sessions : public Host, public ::testing::WithParamInterface<SessionRow>
{
protected:
    // What reached the client from call number nFrom on: prints ("E:" for
    // error text) and prompts ("?").
    std::vector<std::wstring> Arrived(size_t nFrom)
    {
        std::vector<std::wstring> vec;
        auto vecCalls = m_session.Client().Calls();
        for (size_t i = nFrom; i < vecCalls.size(); ++i) {
            const auto& call = vecCalls[i];
            for (const auto& line : SplitPrints({call})) vec.push_back((line.bIsError ? L"E:" : L"") + line.strText);
            if (call.dispid == CReplClientObject::DISPID_GETUSERINPUT) vec.push_back(L"?" + call.strText);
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

    void CheckOrder(const Step& step)
    {
        int nThreads = 0;
        size_t nTotal = 0, nSeen = 0;
        ASSERT_EQ(std::swscanf(step.pszArg, L"%d %zu", &nThreads, &nTotal), 2);
        size_t nPrints = nTotal + (step.pszResult ? 1 : 0);
        ASSERT_TRUE(PumpUntil([&] { return Prints().size() >= nPrints; }, kTimeoutMs)) << Prints().size();
        auto vecPrints = Prints();
        EXPECT_EQ(vecPrints.size(), nPrints);
        EXPECT_TRUE(ThreadOrderKept(vecPrints, nThreads, &nSeen));
        EXPECT_EQ(nSeen, nTotal);
        if (step.pszResult) {
            EXPECT_EQ(vecPrints.back().strText, step.pszResult);
        }
        for (const auto& call : vecPrints) EXPECT_FALSE(call.bIsError);
    }

    void Run(const Step& step)
    {
        CReplClientObject& client = m_session.Client();
        const size_t nFrom = client.Calls().size();
        CallResult r;
        switch (step.op) {
        case Op::kExec: r = CallExec(m_spServer, step.pszCommand, step.pszArg); break;
        case Op::kByName: r = CallExec(m_spServer, step.pszCommand, step.pszArg, true); break;
        case Op::kCom: r = CallExecCom(m_spServer, step.pszCommand, ComArgument(step.n, step.pszArg)); break;
        case Op::kInterrupt: {
            std::thread sender([&] {
                ::Sleep(300);
                m_session.Pipe().Send(static_cast<char>(step.n));
            });
            r = CallExec(m_spServer, step.pszCommand, step.pszArg);
            sender.join();
            break;
        }
        case Op::kNested: {
            std::wstring strNested;
            client.SetCallHook([&](const CReplClientObject::Call& call) -> std::optional<HRESULT> {
                if (call.dispid == CReplClientObject::DISPID_PRINT) strNested = CallExec(m_spServer, L"echo", L"inner").Text();
                return std::nullopt;
            });
            r = CallExec(m_spServer, step.pszCommand, step.pszArg);
            client.SetCallHook(nullptr);
            r.varResult.Clear();
            r.varResult.vt = VT_BSTR;
            r.varResult.bstrVal = ::SysAllocString(strNested.c_str());
            break;
        }
        case Op::kDispId: {
            DISPID dispid = 0;
            EXPECT_EQ(GetDispId(m_spServer, step.pszCommand, &dispid), S_OK);
            EXPECT_EQ(dispid, step.n) << WideToUtf8(step.pszCommand);
            return;
        }
        case Op::kAnswer:
            client.QueueInput(step.pszArg ? CInputAnswer::Text(step.pszArg) : CInputAnswer::NoInput());
            return;
        case Op::kFailPrint: client.SetResult(CReplClientObject::DISPID_PRINT, step.hr, static_cast<size_t>(step.n)); return;
        case Op::kPipe:
            PumpFor(200);  // the threads of the step before have started waiting
            EXPECT_TRUE(m_session.Pipe().Send(static_cast<char>(step.n)));
            r.hr = S_OK;
            break;
        case Op::kOrder: CheckOrder(step); return;
        case Op::kDetached: EXPECT_TRUE(PumpWait(client.DetachedEvent(), kTimeoutMs)) << "the client was not detached"; return;
        }
        CheckOutcome(step, r);
        if (step.vecPrints == kAnyPrints) return;
        PumpUntil([&] { return Arrived(nFrom).size() >= step.vecPrints.size(); }, step.vecPrints.empty() ? 0 : kTimeoutMs);
        auto vecExpected = step.vecPrints;
        std::sort(vecExpected.begin(), vecExpected.end());
        EXPECT_EQ(Arrived(nFrom), vecExpected);
    }
};

}  // namespace

TEST_P(Sessions, RunEveryStepAndEndWithZero)
{
    const SessionRow& row = GetParam();
    if (SkipRow(row.bSmoke)) GTEST_SKIP() << "not a row of the smoke run";
    Start();
    for (size_t i = 0; i < row.vecSteps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        Run(row.vecSteps[i]);
        if (HasFatalFailure()) return;
    }
    ExpectRunsEndWithZero();
    ExpectLog(m_session.Host(), row.vecLog);
}

INSTANTIATE_TEST_SUITE_P(E2E, Sessions, ::testing::ValuesIn(kSessions),
                         [](const ::testing::TestParamInfo<SessionRow>& info) { return info.param.pszName; });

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
    if (row.edit == Edit::kLiteral) return row.pszText ? row.pszText : MarshalToBase64(pClient);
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
protected:
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override { ::CoUninitialize(); }
};

}  // namespace

TEST_P(StartFailures, EndWithTheirResultAndLogLines)
{
    const StartRow& row = GetParam();
    if (SkipRow(row.bSmoke)) GTEST_SKIP() << "not a row of the smoke run";
    if (!CanReadHostLog()) GTEST_SKIP() << "the host's log cannot be read here";
    for (int nText = 0; nText < std::max(1, row.edit == Edit::kRandom ? row.n : 1); ++nText) {
        auto spClient = CReplClientObject::Create();
        std::string strText = row.edit == Edit::kLiteral && !row.pszText ? "" : EditedText(row, spClient, nText);
        CReplSession session;
        SessionOptions options;
        options.strHostCommand = HostCommand();
        options.strExtraArgs = row.pszArgs;
        options.host.bDebug = true;
        options.host.bCaptureOutput = true;
        if (row.edit != Edit::kLiteral || row.pszText) options.strClientTextOverride = strText;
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
    int nLines = 0;
    session.Client().SetPrintHandler([&](const std::wstring& strText, bool) {
        // Lines may arrive joined: the first ten are reported one by one.
        for (size_t nAt = 0; nAt < strText.size() && nLines < 10; nAt = strText.find(L'\n', nAt) + 1) {
            Report("got " + WideToUtf8(strText.substr(nAt, strText.find(L'\n', nAt) - nAt)));
            if (strMode == "flush" && ++nLines == 10) {
                Report("ready");
                ::Sleep(kDyingClientWaitMs);  // in the middle of the flush, until killed
            }
            if (strText.find(L'\n', nAt) == std::wstring::npos) break;
        }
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
    if (strMode == "flush") CallExec(spServer, L"print-then-flush", L"2 100");
    PumpFor(kDyingClientWaitMs);
    return 0;
}

struct DeathRow
{
    const char* pszMode;
    bool bSmoke;
    std::vector<LogRule> vecLog;
    const char* pszArrived;  // the client reported this before it died
    size_t nThreadLines;     // the client reported that many "t<i> <j>" lines of 2 threads, in order
};

// The "got t<thread> <line>" reports keep each thread's order from line 0.
size_t ReportedInOrder(const std::string& strOut)
{
    int rgnNext[2] = {0, 0};
    size_t nLines = 0;
    for (size_t nAt = strOut.find("got t"); nAt != std::string::npos; nAt = strOut.find("got t", nAt + 1), ++nLines) {
        int nThread = -1, nLine = -1;
        if (std::sscanf(strOut.c_str() + nAt, "got t%d %d", &nThread, &nLine) != 2 || nThread < 0 || nThread > 1 ||
            nLine != rgnNext[nThread]++) {
            return static_cast<size_t>(-1);
        }
    }
    return nLines;
}

// Only the watchdog can notice a client that is idle or waits for a command.
const std::string kWatchdogLine = "Client process unavailable, stopping all threads";
const std::vector<LogRule> kAfterDeath = {
    {kWatchdogLine, 0, 1},
    {"Client call of Print failed", 0, 1000},
    {"Client call of GetUserInput failed", 0, 1},
    {"Client is unavailable, quitting", 0, 1},
    {"Client call of Detach failed", 0, 1},
};

std::vector<LogRule> With(std::vector<LogRule> vecRules, const std::string& strLine)
{
    vecRules.erase(std::remove_if(vecRules.begin(), vecRules.end(), [&](const LogRule& r) { return r.strLine == strLine; }),
                   vecRules.end());
    vecRules.push_back({strLine, 1, 1});
    return vecRules;
}

const DeathRow kDeaths[] = {
    {"idle", true, With(kAfterDeath, kWatchdogLine), nullptr, 0},
    {"command", true, With(kAfterDeath, kWatchdogLine), "got before", 0},
    {"input", false, kAfterDeath, nullptr, 0},
    // The sender's failed calls or the watchdog, whichever comes first.
    {"flush", false, kAfterDeath, nullptr, 10},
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
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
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
        EXPECT_EQ(ReportedInOrder(strOut), spDying->pRow->nThreadLines) << strOut;
        ExpectLog(spDying->host, spDying->pRow->vecLog);
    }
    ::CoUninitialize();
}

// ---- the interrupt pipe, flooded -----------------------------------------------------------

namespace {

// Writes each chunk in one WriteFile on a helper thread, so that a write the
// host never reads cannot hang the test; gives how many were written whole
// within the time (the rest is cancelled).
struct WriteJob
{
    HANDLE hPipe;
    std::vector<std::string> vecChunks;
    size_t nWritten = 0;
};

unsigned __stdcall WriteJobProc(void* pvJob)
{
    WriteJob* pJob = static_cast<WriteJob*>(pvJob);
    for (const auto& strChunk : pJob->vecChunks) {
        DWORD cb = 0;
        if (!::WriteFile(pJob->hPipe, strChunk.data(), static_cast<DWORD>(strChunk.size()), &cb, nullptr) || cb != strChunk.size()) break;
        ++pJob->nWritten;
    }
    return 0;
}

size_t WriteChunks(HANDLE hPipe, std::vector<std::string> vecChunks, DWORD dwMs)
{
    auto spJob = std::make_unique<WriteJob>(WriteJob{hPipe, std::move(vecChunks)});
    CHandle hThread(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, WriteJobProc, spJob.get(), 0, nullptr)));
    if (!hThread) return 0;
    // A write that nobody reads blocks: cancel it, repeatedly, since the
    // thread may be between two writes.
    if (!PumpWait(hThread.Get(), dwMs)) {
        for (int i = 0; i < 100 && !PumpWait(hThread.Get(), 50); ++i) ::CancelSynchronousIo(hThread.Get());
    }
    if (::WaitForSingleObject(hThread.Get(), 0) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "a write to the pipe could not be cancelled";
        spJob.release();  // the thread may still use it
        return 0;
    }
    return spJob->nWritten;
}

struct FloodRow
{
    const char* pszName;
    char ch;
    size_t nChunks, cbChunk;
    bool bDuringCommand;
    std::vector<LogRule> vecLog;
};

const std::string kPipeError = "Error reading from interrupt pipe";
const FloodRow kFloods[] = {
    {"SingleInterruptsWhileIdle", 'a', 3000, 1, false, {{kPipeError, 0, 1}}},
    {"SingleInterruptsDuringACommand", 'a', 3000, 1, true, {{kPipeError, 0, 1}}},
    // Bytes that arrive together are one read and one line.
    {"UnknownBytes", 'x', 2000, 1, false, {{"Interrupt: unknown command", 1, 2000}, {kPipeError, 0, 1}}},
    // A read that returns a full buffer ends the channel only; nothing reads
    // the rest, so later writes need not complete.
    {"LargeWrites", 'a', 4, 4096, false, {{kPipeError, 1, 1}}},
};

class Floods : public Host, public ::testing::WithParamInterface<FloodRow>
{
};

}  // namespace

TEST_P(Floods, LeaveTheServerServing)
{
    const FloodRow& row = GetParam();
    if (SkipRow(false) || !CanReadHostLog()) GTEST_SKIP() << "not a row of the smoke run";
    Start();
    HANDLE hPipe = m_session.Pipe().WriteHandle();
    std::vector<std::string> vecChunks(row.nChunks, std::string(row.cbChunk, row.ch));
    if (row.bDuringCommand) {
        size_t nWritten = 0;
        std::thread writer([&] {
            ::Sleep(200);
            nWritten = WriteChunks(hPipe, vecChunks, kTimeoutMs);
        });
        EXPECT_EQ(CallExec(m_spServer, L"spin", L"20000").Effective(), E_ABORT);
        writer.join();
        EXPECT_EQ(nWritten, row.nChunks);
    } else if (row.cbChunk == 1) {
        EXPECT_EQ(WriteChunks(hPipe, vecChunks, kTimeoutMs), row.nChunks);
    } else {
        WriteChunks(hPipe, {std::string(1024, row.ch)}, 2000);
        ASSERT_TRUE(m_session.Host().WaitForLine(kPipeError, kTimeoutMs));
        WriteChunks(hPipe, vecChunks, 300);
    }
    CallResult echo = CallExec(m_spServer, L"echo", L"still here");
    EXPECT_EQ(echo.hr, S_OK);
    EXPECT_EQ(echo.Text(), L"still here");
    // An interrupt written after the flood works exactly when the channel is
    // still there (then the pipe is read, and the write cannot block); the
    // reads before it have all been made by then.
    auto fnChannelEnded = [&] {
        auto vecLines = LogLines(m_session.Host());
        return std::find(vecLines.begin(), vecLines.end(), kPipeError) != vecLines.end();
    };
    std::thread sender([&, bEnded = fnChannelEnded()] {
        ::Sleep(300);
        if (!bEnded) m_session.Pipe().Send('a');
    });
    CallResult spin = CallExec(m_spServer, L"spin", L"2000");
    sender.join();
    bool bChannelEnded = fnChannelEnded();
    EXPECT_EQ(spin.Effective(), bChannelEnded ? S_OK : E_ABORT) << DescribeHResult(spin.Effective()).c_str();
    ExpectRunsEndWithZero();
    ExpectLog(m_session.Host(), row.vecLog);
}

INSTANTIATE_TEST_SUITE_P(E2E, Floods, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodRow>& info) { return info.param.pszName; });

// ---- runs one after the other in one host ---------------------------------------------------

namespace {

// The "storm <i>" prints a client received: a run of consecutive numbers?
bool Consecutive(const std::vector<CReplClientObject::Call>& vecPrints, long* pnFirst, long* pnCount)
{
    *pnFirst = -1;
    *pnCount = 0;
    for (const auto& call : vecPrints) {
        long nLine = -1;
        if (std::swscanf(call.strText.c_str(), L"storm %ld", &nLine) != 1) continue;
        if (*pnFirst < 0) *pnFirst = nLine;
        if (nLine != *pnFirst + (*pnCount)++) return false;
    }
    return true;
}

}  // namespace

// A Python thread prints from the first run into the second and on after
// it: each line reaches at most one client, in order, and the lines after the
// end are dropped. The second run needs a marshalling packet of its own.
TEST_F(Host, ThreadPrintingAcrossTwoRunsReachesEachClientInOrder)
{
    auto spSecond = CReplClientObject::Create();
    Start(L"--runs 2 --next-text " + Utf8ToWide(MarshalToBase64(spSecond)));
    ASSERT_EQ(CallExec(m_spServer, L"print-storm", L"1000").hr, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !Prints().empty(); }, kTimeoutMs));
    EXPECT_EQ(CallQuit(m_spServer).hr, S_OK);
    ASSERT_TRUE(PumpWait(spSecond->ConnectedEvent(), kTimeoutMs)) << "the second run never connected";
    CComPtr<IDispatch> spServer2 = spSecond->Server();
    ASSERT_TRUE(PumpUntil([&] { return spSecond->CountOf(CReplClientObject::DISPID_PRINT) > 0; }, kTimeoutMs));
    EXPECT_EQ(CallExec(spServer2, L"echo", L"second").Text(), L"second");
    EXPECT_EQ(CallQuit(spServer2).hr, S_OK);
    spServer2.Release();
    // The storm thread's own line may come between the two runs' lines.
    ExpectRunsEndWithZero();
    std::string strOutput = m_session.Host().Output();
    EXPECT_NE(strOutput.find("KxReplRun returned 0", strOutput.find("KxReplRun returned 0") + 1), std::string::npos)
        << strOutput;
    long nFirst1 = -1, nCount1 = 0, nFirst2 = -1, nCount2 = 0, nTotal = -1;
    EXPECT_TRUE(Consecutive(Prints(), &nFirst1, &nCount1));
    EXPECT_TRUE(Consecutive(SplitPrints(spSecond->Calls()), &nFirst2, &nCount2));
    EXPECT_EQ(nFirst1, 0);
    EXPECT_GE(nFirst2, nFirst1 + nCount1) << "a line reached both clients";
    size_t nAt = strOutput.find("storm printed ");
    if (nAt != std::string::npos) std::sscanf(strOutput.c_str() + nAt, "storm printed %ld", &nTotal);
    EXPECT_GE(nTotal, nFirst2 + nCount2) << strOutput;  // the storm may end before the run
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
