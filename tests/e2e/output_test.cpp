// The output path across processes: prints of the main thread and of other
// threads reach the client's Print in order, joined into few calls, before
// the command's result; a background thread's output streams while a
// command sleeps; a command the client runs from inside Print returns; a
// failing Print, a stalled client and a flood of output, and a Quit (from
// the client, from Python, from the watchdog) with output in flight. This
// program is the client; the test host runs under our debugger so that its
// log is read exactly.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "client/ReplClient.h"

namespace {

constexpr DWORD kTimeoutMs = 30000;
constexpr HRESULT kClientUnavailable = static_cast<HRESULT>(0x800706BA);
const std::string kLogPrefix = "ERROR [DeDazaRuvida]: ";

std::wstring HostCommand()
{
    return QuoteArg(ProgramDirectory() + L"\\repl_testhost.exe");
}

std::vector<std::string> LogLines(CHostProcess& host)
{
    std::vector<std::string> vecLines;
    for (const auto& strLine : host.Lines()) {
        if (strLine.rfind(kLogPrefix, 0) != 0) continue;
        vecLines.push_back(strLine.substr(kLogPrefix.size(), strLine.size() - kLogPrefix.size() - 1));
    }
    return vecLines;
}

// One printed line as the client received it, and the Print call (its
// sequence number among all client calls) that carried it.
struct PrintedLine
{
    std::wstring strText;
    bool bIsError;
    size_t nCall;
};

// The lines of all Print calls, in arrival order: joined prints are split
// again at their line ends.
std::vector<PrintedLine> LinesOf(const std::vector<CReplClientObject::Call>& vecCalls)
{
    std::vector<PrintedLine> vecLines;
    for (const auto& call : vecCalls) {
        if (call.dispid != CReplClientObject::DISPID_PRINT) continue;
        for (size_t nAt = 0; nAt < call.strText.size();) {
            size_t nEnd = call.strText.find(L'\n', nAt);
            if (nEnd == std::wstring::npos) nEnd = call.strText.size();
            vecLines.push_back({call.strText.substr(nAt, nEnd - nAt), call.bIsError, call.nSequence});
            nAt = nEnd + 1;
        }
    }
    return vecLines;
}

// Counts "<prefix><source> <n>" lines (or "<prefix><n>" when bSources is
// false) per source; false at the first line out of order or of another form.
bool CountInOrder(const std::vector<PrintedLine>& vecLines, const wchar_t* pszPrefix, bool bSources,
                  std::vector<int>* pvecCounts, std::wstring* pstrBad)
{
    std::wstring strFormat = std::wstring(pszPrefix) + (bSources ? L"%d %d" : L"%d");
    for (const auto& line : vecLines) {
        int nSource = 0, nLine = -1;
        int nRead = bSources ? std::swscanf(line.strText.c_str(), strFormat.c_str(), &nSource, &nLine)
                             : std::swscanf(line.strText.c_str(), strFormat.c_str(), &nLine);
        if (nRead != (bSources ? 2 : 1)) continue;
        if (nSource < 0 || static_cast<size_t>(nSource) >= pvecCounts->size() || nLine != (*pvecCounts)[nSource]++) {
            *pstrBad = line.strText;
            return false;
        }
    }
    return true;
}

long ParsePrivate(const std::wstring& strResources)
{
    long nPrivate = -1;
    size_t nAt = strResources.find(L"private=");
    if (nAt != std::wstring::npos) nPrivate = std::wcstol(strResources.c_str() + nAt + 8, nullptr, 10);
    return nPrivate;
}

class Output : public ::testing::Test
{
protected:
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override
    {
        m_spServer.Release();
        ::CoUninitialize();
    }

    void Start()
    {
        SessionOptions options;
        options.strHostCommand = HostCommand();
        options.host.bDebug = true;
        options.host.bCaptureOutput = true;
        ASSERT_EQ(m_session.Start(options), S_OK);
        ASSERT_TRUE(m_session.WaitConnected(kTimeoutMs)) << "the server never connected";
        m_spServer = m_session.Server();
    }

    CReplClientObject& Client() { return m_session.Client(); }
    std::vector<PrintedLine> Lines() { return LinesOf(Client().Calls()); }

    // Ends the session (through Quit when still connected): exit code 0.
    void ExpectRunEndsWithZero()
    {
        m_spServer.Release();
        auto exitCode = m_session.Finish(kTimeoutMs);
        ASSERT_TRUE(exitCode.has_value()) << "the host did not exit";
        EXPECT_EQ(*exitCode, 0u);
    }

    CReplSession m_session;
    CComPtr<IDispatch> m_spServer;
};

// ---- order: the main thread, joined threads, both streams ------------------------------

struct OrderCase
{
    const char* pszName;
    const wchar_t* pszCommand;
    const wchar_t* pszArgument;
    const wchar_t* pszPrefix;  // "line " for the main thread, "t" for threads
    int nSources;              // printing threads (1: the main thread)
    int nLines;                // lines each
    bool bMixed;               // odd lines go to the error stream
    size_t nMaxPrints;         // at most this many Print calls
};

class OutputOrder : public Output, public ::testing::WithParamInterface<OrderCase>
{
};

}  // namespace

TEST_P(OutputOrder, ArrivesWholeInOrderAndBeforeTheResult)
{
    const OrderCase& order = GetParam();
    Start();
    CallResult result = CallExec(m_spServer, order.pszCommand, order.pszArgument);
    ASSERT_EQ(result.hr, S_OK);
    // Read before any further pumping: all of it came before the result.
    auto vecLines = Lines();
    size_t nPrints = Client().CountOf(CReplClientObject::DISPID_PRINT);
    std::vector<int> vecCounts(static_cast<size_t>(order.nSources), 0);
    std::wstring strBad;
    EXPECT_TRUE(CountInOrder(vecLines, order.pszPrefix, order.nSources > 1, &vecCounts, &strBad)) << strBad.c_str();
    EXPECT_EQ(vecCounts, std::vector<int>(static_cast<size_t>(order.nSources), order.nLines));
    EXPECT_EQ(vecLines.size(), static_cast<size_t>(order.nSources * order.nLines));
    EXPECT_LE(nPrints, order.nMaxPrints);
    for (const auto& line : vecLines) {
        int nSource = 0, nLine = 0;
        std::swscanf(line.strText.c_str(), L"t%d %d", &nSource, &nLine);
        ASSERT_EQ(line.bIsError, order.bMixed && nLine % 2 == 1) << line.strText.c_str();
    }
    ExpectRunEndsWithZero();
    EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputOrder,
    ::testing::Values(OrderCase{"MainThreadLoop", L"print-lines", L"10000", L"line ", 1, 10000, false, 100},
                      OrderCase{"JoinedThreads", L"print-threads", L"4 2500", L"t", 4, 2500, false, 10000},
                      OrderCase{"ThreadsOnBothStreams", L"print-mixed", L"3 400", L"t", 3, 400, true, 1200}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.pszName; });

TEST_F(Output, BackgroundLineArrivesWhileTheCommandSleeps)
{
    Start();
    bool bSleeping = false, bArrivedWhileSleeping = false;
    Client().SetPrintHandler([&](const std::wstring& strText, bool) {
        if (strText == L"background\n") bArrivedWhileSleeping = bSleeping;
    });
    ASSERT_EQ(CallExec(m_spServer, L"print-later", L"300 background\n").hr, S_OK);
    bSleeping = true;
    EXPECT_EQ(CallExec(m_spServer, L"sleep", L"3000").hr, S_OK);
    bSleeping = false;
    EXPECT_TRUE(bArrivedWhileSleeping);
    ExpectRunEndsWithZero();
}

// ---- a command the client runs from inside its Print ---------------------------------

namespace {

struct NestedCase
{
    const char* pszName;
    const wchar_t* pszCommand;  // prints "trigger"
    const wchar_t* pszArgument;
};

class NestedCommand : public Output, public ::testing::WithParamInterface<NestedCase>
{
};

}  // namespace

TEST_P(NestedCommand, ReturnsWithItsJoinedThreadsOutputFirst)
{
    Start();
    HRESULT hrNested = E_UNEXPECTED;
    std::vector<int> vecCounts(2, 0);
    bool bOrdered = false;
    std::wstring strBad;
    Client().SetCallHook([&](const CReplClientObject::Call& call) -> std::optional<HRESULT> {
        if (call.dispid == CReplClientObject::DISPID_PRINT && call.strText == L"trigger\n") {
            hrNested = CallExec(m_spServer, L"print-threads", L"2 100").hr;
            bOrdered = CountInOrder(Lines(), L"t", true, &vecCounts, &strBad);
        }
        return std::nullopt;
    });
    EXPECT_EQ(CallExec(m_spServer, GetParam().pszCommand, GetParam().pszArgument).hr, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return hrNested != E_UNEXPECTED; }, kTimeoutMs)) << "the nested command never ended";
    EXPECT_EQ(hrNested, S_OK);
    EXPECT_TRUE(bOrdered) << strBad.c_str();
    EXPECT_EQ(vecCounts, (std::vector<int>{100, 100})) << "output missing when the nested result came";
    ExpectRunEndsWithZero();
    EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Output, NestedCommand,
    ::testing::Values(NestedCase{"PrintOfTheRunningCommand", L"print", L"trigger\n"},
                      NestedCase{"PrintOfABackgroundThread", L"print-later", L"50 trigger\n"}),
    [](const ::testing::TestParamInfo<NestedCase>& info) { return info.param.pszName; });

// ---- Print fails in the middle of a burst ----------------------------------------------

namespace {

struct PrintFailure
{
    const char* pszName;
    HRESULT hr;
};

class PrintFailsMidBurst : public Output, public ::testing::WithParamInterface<PrintFailure>
{
};

}  // namespace

TEST_P(PrintFailsMidBurst, KeepsTheContract)
{
    const HRESULT hrFailure = GetParam().hr;
    Start();
    // The first call stalls so that the rest of the burst piles up behind
    // it; every later call fails.
    Client().SetResult(CReplClientObject::DISPID_PRINT, hrFailure, 2);
    size_t nSeen = 0;
    Client().SetCallHook([&](const CReplClientObject::Call& call) -> std::optional<HRESULT> {
        if (call.dispid == CReplClientObject::DISPID_PRINT && ++nSeen == 1) ::Sleep(300);
        return std::nullopt;
    });
    CallResult result = CallExec(m_spServer, L"print-threads", L"4 500");
    size_t nPrints = Client().CountOf(CReplClientObject::DISPID_PRINT);
    std::vector<int> vecCounts(4, 0);
    std::wstring strBad;
    EXPECT_TRUE(CountInOrder(Lines(), L"t", true, &vecCounts, &strBad)) << strBad.c_str();
    if (hrFailure == kClientUnavailable) {
        // The run ends: nothing after the failed call, the client detached,
        // and the command still returns.
        EXPECT_EQ(result.hr, S_OK);
        EXPECT_EQ(nPrints, 2u);
        ASSERT_TRUE(PumpWait(Client().DetachedEvent(), kTimeoutMs)) << "the client was not detached";
        EXPECT_EQ(Client().Calls().back().dispid, CReplClientObject::DISPID_DETACH);
        ExpectRunEndsWithZero();
        EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>{"Client is unavailable, quitting"});
        return;
    }
    // Any other failure: every line is still offered once, in order; the
    // command returns the failure; the next one starts clean.
    EXPECT_EQ(result.Effective(), hrFailure) << DescribeHResult(result.Effective()).c_str();
    EXPECT_EQ(vecCounts, std::vector<int>(4, 500));
    Client().SetResult(CReplClientObject::DISPID_PRINT, S_OK);
    EXPECT_EQ(CallExec(m_spServer, L"print", L"after\n").hr, S_OK);
    ExpectRunEndsWithZero();
    EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>(nPrints - 1, "Client call of Print failed"));
}

INSTANTIATE_TEST_SUITE_P(Output, PrintFailsMidBurst,
                         ::testing::Values(PrintFailure{"AccessDenied", E_ACCESSDENIED},
                                           PrintFailure{"ClientUnavailable", kClientUnavailable}),
                         [](const ::testing::TestParamInfo<PrintFailure>& info) { return info.param.pszName; });

// ---- a stalled client and a flood of output ---------------------------------------------

namespace {

constexpr int kFloodLines = 16384;  // 1 KiB lines: 32 MiB of text

class FloodWhileStalled : public Output, public ::testing::WithParamInterface<const wchar_t*>
{
};

}  // namespace

TEST_P(FloodWhileStalled, StaysWithinTheBoundAndLosesNothing)
{
    const std::wstring strWhere = GetParam();
    Start();
    long nBefore = ParsePrivate(CallExec(m_spServer, L"resources", L"").Text());
    long nDuring = -1;
    // The first Print stalls long enough for an unbounded queue to take in
    // the whole flood, then reads the host's memory from inside the call
    // (the host serves it while its printer waits for room).
    Client().SetCallHook([&](const CReplClientObject::Call& call) -> std::optional<HRESULT> {
        if (call.dispid == CReplClientObject::DISPID_PRINT && nDuring < 0) {
            ::Sleep(1500);
            nDuring = ParsePrivate(CallExec(m_spServer, L"resources", L"").Text());
        }
        return std::nullopt;
    });
    CallResult result = CallExec(m_spServer, L"print-flood", std::to_wstring(kFloodLines) + L" " + strWhere);
    EXPECT_EQ(result.hr, S_OK);
    std::vector<int> vecCounts(1, 0);
    std::wstring strBad;
    ASSERT_TRUE(PumpUntil([&] {
        vecCounts[0] = 0;
        return CountInOrder(Lines(), L"f", false, &vecCounts, &strBad) && vecCounts[0] == kFloodLines;
    }, kTimeoutMs)) << vecCounts[0] << " lines " << strBad.c_str();
    ASSERT_GT(nBefore, 0);
    ASSERT_GT(nDuring, 0);
    EXPECT_LT(nDuring - nBefore, 20L << 20) << "the queue grew past its bound";
    ExpectRunEndsWithZero();
    EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Output, FloodWhileStalled, ::testing::Values(L"main", L"thread"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             return std::wstring(info.param) == L"main" ? "FromTheMainThread" : "FromAThread";
                         });

// ---- Quit with output in flight ----------------------------------------------------------

// Quit by the client during a storm of a thread, and by Python after its
// own lines: everything that arrives comes before Detach, without a gap.
TEST_F(Output, QuitFromTheClientSendsWhatWasQueuedBeforeDetach)
{
    Start();
    ASSERT_EQ(CallExec(m_spServer, L"print-storm", L"1500").hr, S_OK);
    ASSERT_TRUE(PumpUntil([&] { return Client().CountOf(CReplClientObject::DISPID_PRINT) > 0; }, kTimeoutMs));
    EXPECT_EQ(CallQuit(m_spServer).hr, S_OK);
    ASSERT_TRUE(Client().WasDetached());
    ExpectRunEndsWithZero();
    auto vecCalls = Client().Calls();
    EXPECT_EQ(vecCalls.back().dispid, CReplClientObject::DISPID_DETACH);
    std::vector<int> vecCounts(1, 0);
    std::wstring strBad;
    EXPECT_TRUE(CountInOrder(LinesOf(vecCalls), L"storm ", false, &vecCounts, &strBad)) << strBad.c_str();
    EXPECT_GT(vecCounts[0], 0);
    EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>{});
}

TEST_F(Output, QuitFromPythonSendsItsOutputBeforeDetachAndDropsLaterOutput)
{
    Start();
    EXPECT_EQ(CallExec(m_spServer, L"print-quit", L"3000").hr, S_OK);
    ASSERT_TRUE(PumpWait(Client().DetachedEvent(), kTimeoutMs));
    ExpectRunEndsWithZero();
    auto vecCalls = Client().Calls();
    EXPECT_EQ(vecCalls.back().dispid, CReplClientObject::DISPID_DETACH);
    std::vector<int> vecCounts(1, 0);
    std::wstring strBad;
    auto vecLines = LinesOf(vecCalls);
    EXPECT_TRUE(CountInOrder(vecLines, L"line ", false, &vecCounts, &strBad)) << strBad.c_str();
    EXPECT_EQ(vecCounts[0], 3000);
    EXPECT_EQ(vecLines.size(), 3000u) << "output after Quit was sent";
    EXPECT_EQ(LogLines(m_session.Host()), std::vector<std::string>{});
}

// A client dies while the sender is inside its Print with more output
// queued: the sender's failed calls or the watchdog, whichever comes first,
// end the run with 0. The dying client is this program started again.
namespace {

int RunStalledClient()
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CReplSession session;
    SessionOptions options;
    options.strHostCommand = HostCommand();
    if (FAILED(session.Start(options)) || !session.WaitConnected(kTimeoutMs)) return 3;
    session.Client().SetPrintHandler([&](const std::wstring&, bool) {
        std::printf("host %lu stalled\n", session.Host().ProcessId());
        std::fflush(stdout);
        ::Sleep(60000);  // until killed
    });
    CallExec(session.Server(), L"print-storm", L"2000");
    PumpFor(60000);
    return 0;
}

}  // namespace

TEST(OutputClientDeath, InsidePrintEndsTheRunWithZero)
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HostOptions clientOptions;
    clientOptions.strCommandLine = QuoteArg(ProgramDirectory() + L"\\output_test.exe") + L" --stalled-client";
    clientOptions.bCaptureOutput = true;
    CHostProcess client;
    ASSERT_EQ(client.Start(clientOptions), S_OK);
    DWORD dwHostPid = 0;
    ASSERT_TRUE(PumpUntil([&] { return std::sscanf(client.Output().c_str(), "host %lu", &dwHostPid) == 1; },
                          kTimeoutMs))
        << client.Output();
    CHostProcess host;
    ASSERT_EQ(host.Attach(dwHostPid), S_OK);
    client.Kill(9);
    auto exitCode = host.WaitForExit(kTimeoutMs);
    ASSERT_TRUE(exitCode.has_value()) << "the host outlived its client";
    EXPECT_EQ(*exitCode, 0u);
    const std::vector<std::string> vecAllowed = {"Client process unavailable, stopping all threads",
                                                 "Client call of Print failed", "Client is unavailable, quitting",
                                                 "Client call of Detach failed"};
    auto vecLines = LogLines(host);
    EXPECT_TRUE(std::find(vecLines.begin(), vecLines.end(), vecAllowed[0]) != vecLines.end() ||
                std::find(vecLines.begin(), vecLines.end(), vecAllowed[2]) != vecLines.end());
    for (const auto& strLine : vecLines) {
        EXPECT_NE(std::find(vecAllowed.begin(), vecAllowed.end(), strLine), vecAllowed.end()) << strLine;
    }
    ::CoUninitialize();
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--stalled-client") return RunStalledClient();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
