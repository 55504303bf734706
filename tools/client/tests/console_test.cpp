// Tests of the two programs built on the client library: the console client
// (how it shows results, and whole sessions against the stand-in server,
// read back as transcripts, which also cover its line syntax) and the log
// viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ClientObject.h"
#include "client/HostProcess.h"
#include "client/VariantFormat.h"
#include "common/Raii.h"

namespace {

constexpr DWORD kWaitMs = 40000;  // bounds every program run

// 32-bit programs under user-mode emulation give no debug events: there the
// host's log is left out of the comparison and the log viewer is not run.
bool CanReadDebugOutput()
{
    return ::GetEnvironmentVariableW(L"REPL_E2E_NO_DEBUG", nullptr, 0) == 0;
}

std::string WithoutHostLog(std::string str)
{
    if (!CanReadDebugOutput()) str = str.substr(0, str.find("--- host log ---"));
    return str;
}

// A program next to the test, quoted, with arguments.
std::wstring SiblingCommand(const wchar_t* pszProgram, const std::wstring& strArgs)
{
    return QuoteArg(ProgramDirectory() + L"\\" + pszProgram) + (strArgs.empty() ? L"" : L" " + strArgs);
}

std::wstring ChildCommand(const std::wstring& strArgs)
{
    return SiblingCommand(L"replclient_test_child.exe", strArgs);
}

// A file that is deleted again.
class CTempFile
{
public:
    explicit CTempFile(const std::string& strText)
    {
        wchar_t szDir[MAX_PATH], szPath[MAX_PATH];
        ::GetTempPathW(MAX_PATH, szDir);
        ::GetTempFileNameW(szDir, L"rcs", 0, szPath);
        m_strPath = szPath;
        CHandle hFile(::CreateFileW(szPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD cbWritten = 0;
        ::WriteFile(hFile.Get(), strText.data(), static_cast<DWORD>(strText.size()), &cbWritten, nullptr);
    }
    ~CTempFile() { ::DeleteFileW(m_strPath.c_str()); }
    const std::wstring& Path() const { return m_strPath; }

private:
    std::wstring m_strPath;
};

struct ProgramRun
{
    std::optional<DWORD> dwExitCode;
    std::string strOutput;
};

ProgramRun RunProgram(const std::wstring& strCommandLine, const std::optional<std::string>& strStdin = std::nullopt)
{
    CHostProcess program;
    HostOptions options;
    options.strCommandLine = strCommandLine;
    options.bCaptureOutput = true;
    options.strStdin = strStdin;
    ProgramRun run;
    if (FAILED(program.Start(options))) return run;
    run.dwExitCode = program.WaitForExit(kWaitMs, false);
    if (!run.dwExitCode) program.Kill();
    run.strOutput = program.Output();
    return run;
}

std::wstring Console(const std::wstring& strArgs)
{
    return SiblingCommand(L"replconsole.exe", L"--no-color --host " + QuoteArg(ChildCommand(L"fakeserver")) + L" " + strArgs);
}

// ---- results as the console shows them ------------------------------------------------

// An object with IUnknown only.
class CPlainUnknown final : public IUnknown
{
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
};

SAFEARRAY* Vector(VARTYPE vt, std::initializer_list<std::function<void(void*)>> fnSetters)
{
    SAFEARRAY* psa = ::SafeArrayCreateVector(vt, 0, static_cast<ULONG>(fnSetters.size()));
    LONG nIndex = 0;
    for (const auto& fnSet : fnSetters) {
        void* pv = nullptr;
        ::SafeArrayPtrOfIndex(psa, &nIndex, &pv);
        fnSet(pv);
        ++nIndex;
    }
    return psa;
}

TEST(ConsoleResult, EveryVariantTypeIsShownReadably)
{
    static CPlainUnknown s_unknown;
    CComPtr<CReplClientObject> spUntyped = CReplClientObject::Create();
    // An object with type information: IReplServer from the DLL's type library.
    CComPtr<ITypeLib> spTypeLib;
    CComPtr<ITypeInfo> spTypeInfo;
    CComPtr<IUnknown> spTyped;
    ASSERT_HRESULT_SUCCEEDED(::LoadTypeLibEx((ProgramDirectory() + L"\\ReplServer.dll").c_str(), REGKIND_NONE, &spTypeLib));
    ASSERT_HRESULT_SUCCEEDED(spTypeLib->GetTypeInfoOfGuid(__uuidof(IReplServer), &spTypeInfo));
    ASSERT_HRESULT_SUCCEEDED(::CreateStdDispatch(nullptr, &s_unknown, spTypeInfo, &spTyped));

    struct Row
    {
        const wchar_t* pszExpected;
        std::function<void(VARIANT&)> fnMake;
    };
    const Row kRows[] = {
        {L"", [](VARIANT&) {}},
        {L"Null", [](VARIANT& v) { V_VT(&v) = VT_NULL; }},
        {L"-7", [](VARIANT& v) { V_VT(&v) = VT_I4, V_I4(&v) = -7; }},
        {L"18446744073709551615", [](VARIANT& v) { V_VT(&v) = VT_UI8, V_UI8(&v) = ~0ull; }},
        {L"0.1", [](VARIANT& v) { V_VT(&v) = VT_R8, V_R8(&v) = 0.1; }},
        {L"0.3333333333333333", [](VARIANT& v) { V_VT(&v) = VT_R8, V_R8(&v) = 1.0 / 3; }},
        {L"2.5", [](VARIANT& v) { V_VT(&v) = VT_R4, V_R4(&v) = 2.5f; }},
        {L"True", [](VARIANT& v) { V_VT(&v) = VT_BOOL, V_BOOL(&v) = VARIANT_TRUE; }},
        {L"say \"hi\"\n", [](VARIANT& v) { V_VT(&v) = VT_BSTR, V_BSTR(&v) = ::SysAllocString(L"say \"hi\"\n"); }},
        {L"2024-01-31 18:00:00", [](VARIANT& v) { V_VT(&v) = VT_DATE, V_DATE(&v) = 45322.75; }},
        {L"2024-01-31", [](VARIANT& v) { V_VT(&v) = VT_DATE, V_DATE(&v) = 45322; }},
        {L"12.34", [](VARIANT& v) { V_VT(&v) = VT_CY, V_CY(&v).int64 = 123400; }},
        {L"-0.0005", [](VARIANT& v) { V_VT(&v) = VT_CY, V_CY(&v).int64 = -5; }},
        {L"-1.25", [](VARIANT& v) { ::VarDecFromR8(-1.25, &V_DECIMAL(&v)), V_VT(&v) = VT_DECIMAL; }},
        {L"error 0x80020004 (DISP_E_PARAMNOTFOUND)", [](VARIANT& v) { V_VT(&v) = VT_ERROR, V_ERROR(&v) = DISP_E_PARAMNOTFOUND; }},
        {L"Nothing", [](VARIANT& v) { V_VT(&v) = VT_DISPATCH, V_DISPATCH(&v) = nullptr; }},
        {L"<IDispatch object>", [&](VARIANT& v) { V_VT(&v) = VT_DISPATCH, V_DISPATCH(&v) = spUntyped.Get(), spUntyped->AddRef(); }},
        {L"<IReplServer object>",
         [&](VARIANT& v) { V_VT(&v) = VT_UNKNOWN, V_UNKNOWN(&v) = spTyped.Get(), spTyped->AddRef(); }},
        {L"<IUnknown object>", [](VARIANT& v) { V_VT(&v) = VT_UNKNOWN, V_UNKNOWN(&v) = &s_unknown; }},
        {L"[\"a\\\"\", \"b\\n\", \"\\u0001\"]",
         [](VARIANT& v) {
             V_VT(&v) = VT_ARRAY | VT_BSTR;
             V_ARRAY(&v) = Vector(VT_BSTR, {[](void* pv) { *static_cast<BSTR*>(pv) = ::SysAllocString(L"a\""); },
                                            [](void* pv) { *static_cast<BSTR*>(pv) = ::SysAllocString(L"b\n"); },
                                            [](void* pv) { *static_cast<BSTR*>(pv) = ::SysAllocString(L"\x01"); }});
         }},
        {L"[Empty, Null, [1.5]]",
         [](VARIANT& v) {
             V_VT(&v) = VT_ARRAY | VT_VARIANT;
             V_ARRAY(&v) = Vector(VT_VARIANT, {[](void*) {}, [](void* pv) { V_VT(static_cast<VARIANT*>(pv)) = VT_NULL; },
                                               [](void* pv) {
                                                   V_VT(static_cast<VARIANT*>(pv)) = VT_ARRAY | VT_R8;
                                                   V_ARRAY(static_cast<VARIANT*>(pv)) = Vector(
                                                       VT_R8, {[](void* pvElement) { *static_cast<double*>(pvElement) = 1.5; }});
                                               }});
         }},
        {L"[[1, 2, 3], [4, 5, 6]]",
         [](VARIANT& v) {
             SAFEARRAYBOUND bounds[] = {{2, 0}, {3, 1}};  // the first dimension first
             V_VT(&v) = VT_ARRAY | VT_I4;
             V_ARRAY(&v) = ::SafeArrayCreate(VT_I4, 2, bounds);
             for (LONG i = 0; i < 2; ++i) {
                 for (LONG j = 1; j <= 3; ++j) {
                     LONG rgIndices[] = {i, j};
                     LONG nValue = 3 * i + j;
                     ::SafeArrayPutElement(V_ARRAY(&v), rgIndices, &nValue);
                 }
             }
         }},
        {L"[]", [](VARIANT& v) { V_VT(&v) = VT_ARRAY | VT_I4, V_ARRAY(&v) = ::SafeArrayCreateVector(VT_I4, 0, 0); }},
        {L"Nothing", [](VARIANT& v) { V_VT(&v) = VT_ARRAY | VT_I4, V_ARRAY(&v) = nullptr; }},
        {L"41", [](VARIANT& v) {
             static LONG s_nValue = 41;
             V_VT(&v) = VT_BYREF | VT_I4, V_I4REF(&v) = &s_nValue;
         }},
        {L"hi", [](VARIANT& v) {
             static VARIANT s_var = [] { VARIANT var; V_VT(&var) = VT_BSTR; V_BSTR(&var) = ::SysAllocString(L"hi"); return var; }();
             V_VT(&v) = VT_BYREF | VT_VARIANT, V_VARIANTREF(&v) = &s_var;
         }},
        {L"<a value of type 36>", [](VARIANT& v) { V_VT(&v) = VT_RECORD, V_RECORD(&v) = nullptr; }},
    };
    for (const Row& row : kRows) {
        CComVariant var;
        row.fnMake(var);
        EXPECT_EQ(FormatVariant(var), row.pszExpected) << "type " << V_VT(&var);
        if (V_VT(&var) & VT_BYREF || V_VT(&var) == VT_RECORD) V_VT(&var) = VT_EMPTY;  // nothing of its own to clear
    }
    EXPECT_EQ(spUntyped->RefCount(), 1u);
}

// ---- whole console sessions -------------------------------------------------------------

struct SessionRow
{
    const char* pszName;
    const wchar_t* pszArgs;  // after --no-color --host <fakeserver>
    const char* pszScript;   // run with --script when set
    const char* pszStdin;    // the console's stdin when set
    const char* pszExpected;
};

// The line syntax, --python mode and how output, results and colour are shown.
TEST(ConsoleSession, ScriptsAndPipedInputGiveTheirTranscripts)
{
    const SessionRow kRows[] = {
        {"line syntax", L"--log",
         "# demo\n"
         "echo  two  blanks \n   \nnoop\nprint out\neprint err\n!answer Ada Lovelace\ninput name? \nfail it broke\n"
         "!interrupt-after 200 spin 20000\n!interrupt-all-after 10 spin 20000\npipe\n!sleep 20\n"
         "!com com-echo 42\n!com array\n!bogus\n!interrupt-after spin\n!interrupt-after 10\n!sleep soon\n!com\n"
         "!quit\necho never\n",
         nullptr,
         "# demo\n"
         ">>> echo  two  blanks \n two  blanks \n"
         ">>> noop\nerror: unknown command: noop\n"
         ">>> print out\nout\n"
         ">>> eprint err\nerr\n"
         ">>> input name? \nname? Ada Lovelace\nAda Lovelace\n"
         ">>> fail it broke\nerror: it broke\n"
         ">>> spin 20000\ninterrupted: KeyboardInterrupt\n"
         ">>> spin 20000\ninterrupted: KeyboardInterrupt\n"
         ">>> pipe\nak\n"
         ">>> !com com-echo 42\n42\n"
         ">>> !com array\n[1, \"two\", 2.5, True, [3, 4]]\n"
         "replconsole: unknown directive !bogus: !bogus\n"
         "replconsole: milliseconds expected: !interrupt-after spin\n"
         "replconsole: a command is missing: !interrupt-after 10\n"
         "replconsole: milliseconds expected: !sleep soon\n"
         "replconsole: a command is missing: !com\n"
         "--- host exited with code 0\n"
         "--- host log ---\nfakeserver: attached\nfakeserver: done\n"},
        {"python blocks", L"--python",
         "# a block ended by a blank line, a call, an invalid line, an open string\n"
         "def f():\n    return 42\n\nf()\nx = )\ns = \"\"\"a\n\nb\"\"\"\n!com com-echo 7\nif f:\n    pass\n",
         nullptr,
         "# a block ended by a blank line, a call, an invalid line, an open string\n"
         ">>> def f():\n...     return 42\n... \n[def f():|    return 42|]\n"
         ">>> f()\n[f()]\n"
         ">>> x = )\nerror: SyntaxError: invalid syntax\n"
         ">>> s = \"\"\"a\n... \n... b\"\"\"\n[s = \"\"\"a||b\"\"\"]\n"
         ">>> !com com-echo 7\n7\n"
         ">>> if f:\n...     pass\n[if f:|    pass]\n"
         "--- host exited with code 0\n"},
        {"python without check", L"--python --host-args nocheck", "def f():\n    return 42\n", nullptr,
         ">>> def f():\n"
         "replconsole: the host has no check command; each line is a command of its own\n"
         "[def f():]\n>>>     return 42\nerror: SyntaxError: invalid syntax\n"
         "--- host exited with code 0\n"},
        {"python from stdin", L"--python", nullptr, "x = [1,\n2]\ninput('who? ')\nBob\n",
         ">>> x = [1,\n... 2]\n[x = [1,|2]]\n>>> input('who? ')\n[input('who? ')]\n>>> Bob\n[Bob]\n>>> \n"
         "--- host exited with code 0\n"},
        {"lines from stdin", L"", nullptr, "echo hi\r\ninput who? \nBob\nprint x",
         ">>> echo hi\nhi\n>>> input who? \nwho? Bob\nBob\n>>> print x\nx\n>>> \n--- host exited with code 0\n"},
        {"end of input at a prompt", L"", nullptr, "input who? \n",
         ">>> input who? \nwho? \nerror: EOFError\n>>> \n--- host exited with code 0\n"},
        {"the server ends the session", L"", "quit\necho never\n", nullptr,
         ">>> quit\nquit\n--- host exited with code 0\n"},
        {"colour", L"--color", "eprint err\nprint out\n", nullptr,
         ">>> eprint err\n\x1b[31merr\x1b[0m\n>>> print out\nout\n--- host exited with code 0\n"},
    };
    for (const SessionRow& row : kRows) {
        std::optional<CTempFile> script;
        std::wstring strArgs = row.pszArgs;
        if (row.pszScript) {
            script.emplace(row.pszScript);
            strArgs += L" --script " + QuoteArg(script->Path());
        }
        ProgramRun run = RunProgram(Console(strArgs),
                                    row.pszStdin ? std::optional<std::string>(row.pszStdin) : std::nullopt);
        EXPECT_EQ(run.dwExitCode, std::optional<DWORD>(0)) << row.pszName;
        EXPECT_EQ(WithoutHostLog(run.strOutput), WithoutHostLog(row.pszExpected)) << row.pszName;
    }
}

// Typed sessions: the console has a console of its own (for Ctrl+C) and
// its stdin gets each line only once the output shows what came before.
TEST(ConsoleSession, TypedSessionsGiveTheirTranscripts)
{
    const SessionRow kRows[] = {
        {"output while idle goes above the prompt", L"",
         "expect >>> \nsend print-later 200 late\nexpect \\nlate\\n>>> \nsend echo next\nexpect next\\n>>> \n", nullptr,
         ">>> print-later 200 late\n>>> \nlate\n>>> echo next\nnext\n>>> \n--- host exited with code 0\n"},
        {"a python block typed line by line", L"--python",
         "expect >>> \nsend def f():\nexpect ... \nsend     return 42\nexpect ... \nsend \nexpect >>> \n"
         "send f()\nexpect >>> \n",
         nullptr,
         ">>> def f():\n...     return 42\n... \n[def f():|    return 42|]\n>>> f()\n[f()]\n>>> \n"
         "--- host exited with code 0\n"},
        {"Ctrl+C at an input prompt", L"",
         "expect >>> \nsend input who? \nexpect \\nwho? \nctrl-c\nexpect >>> \nsleep 1100\nsend pipe\nexpect >>> \n", nullptr,
         ">>> input who? \nwho? \ninterrupted: KeyboardInterrupt\n>>> pipe\na\n>>> \n--- host exited with code 0\n"},
        {"Ctrl+C at an input prompt and again within a second", L"",
         "expect >>> \nsend input who? \nexpect \\nwho? \nctrl-c\nexpect interrupted: KeyboardInterrupt\\n>>> \nctrl-c\n"
         "expect KeyboardInterrupt\\n>>> \nsleep 1100\nsend pipe\nexpect >>> \n",
         nullptr,
         ">>> input who? \nwho? \ninterrupted: KeyboardInterrupt\n>>> \nKeyboardInterrupt\n>>> pipe\nak\n>>> \n"
         "--- host exited with code 0\n"},
        {"Ctrl+C at the prompt sends nothing, in a command it interrupts", L"",
         "expect >>> \nctrl-c\nexpect >>> \nsend pipe\nexpect >>> \nsend spin 10000\nexpect spin 10000\\n\n"
         "sleep 200\nctrl-c\nexpect >>> \n",
         nullptr,
         ">>> \nKeyboardInterrupt\n>>> pipe\n>>> spin 10000\ninterrupted: KeyboardInterrupt\n>>> \n"
         "--- host exited with code 0\n"},
        {"Ctrl+C at a continuation prompt drops the block", L"--python",
         "expect >>> \nsend def f():\nexpect ... \nctrl-c\nexpect >>> \nsend f = 1\nexpect >>> \n", nullptr,
         ">>> def f():\n... \nKeyboardInterrupt\n>>> f = 1\n[f = 1]\n>>> \n--- host exited with code 0\n"},
    };
    for (const SessionRow& row : kRows) {
        CTempFile steps(row.pszScript);
        ProgramRun run = RunProgram(ChildCommand(L"drive " + QuoteArg(steps.Path()) + L" " + QuoteArg(Console(row.pszArgs))));
        EXPECT_EQ(run.dwExitCode, std::optional<DWORD>(0)) << row.pszName;
        EXPECT_EQ(run.strOutput, row.pszExpected) << row.pszName;
    }
}

TEST(ConsoleSession, StartFailuresAndBadOptionsEndWithTheirCodes)
{
    struct Row
    {
        std::wstring strCommand;
        DWORD dwExitCode;
        std::vector<const char*> vecTexts;
    };
    const Row kRows[] = {
        {SiblingCommand(L"replconsole.exe", L"--no-color --timeout 5000 --host " + QuoteArg(ChildCommand(L"debug 0 0 7"))), 2,
         {"replconsole: the host did not connect\n", "--- host exited with code 7\n"}},
        {SiblingCommand(L"replconsole.exe", L"--no-color --host no_such_host.exe"), 2, {"cannot start the host"}},
        {SiblingCommand(L"replconsole.exe", L"--frobnicate"), 1, {"unknown or incomplete option --frobnicate"}},
        {SiblingCommand(L"replconsole.exe", L"--script"), 1, {"usage: replconsole [--python]"}},
        {SiblingCommand(L"replconsole.exe", L"--script Z:\\no\\such\\script.txt"), 1, {"cannot read"}},
    };
    for (const Row& row : kRows) {
        ProgramRun run = RunProgram(row.strCommand);
        EXPECT_EQ(run.dwExitCode, std::optional<DWORD>(row.dwExitCode));
        for (const char* pszText : row.vecTexts) EXPECT_NE(run.strOutput.find(pszText), std::string::npos) << run.strOutput;
    }
}

// ---- the log viewer --------------------------------------------------------------------

// Every debug line, whole and in each thread's order; the program's own
// output and exception handlers untouched; its exit code passed on.
TEST(LogView, ShowsTheDebugOutputAndEndsWithTheProgramsCode)
{
    struct Row
    {
        std::wstring strArgs;
        DWORD dwExitCode;
        std::vector<const char*> vecTexts;  // in this order
        int cLines;
    };
    const Row kRows[] = {
        {L"--prefix \"[log] \" " + ChildCommand(L"debug 2 3 4"), 4, {"[log] t0 0\n", "[log] t0 1\n", "[log] t0 2\n"}, 7},
        {L"--prefix \"[log] \" " + ChildCommand(L"debug 2 3 4"), 4, {"[log] t1 0\n", "[log] t1 2\n", "[log] wide line\n"}, 7},
        {ChildCommand(L"output"), 0, {"out-text"}, 1},
        {ChildCommand(L"veh"), 0, {}, 0},
        {L"", 255, {"usage"}, -1},
        {L"no_such_program.exe", 255, {}, -1},
    };
    if (!CanReadDebugOutput()) GTEST_SKIP() << "no debug events here";
    for (const Row& row : kRows) {
        ProgramRun run = RunProgram(SiblingCommand(L"repl_logview.exe", row.strArgs));
        EXPECT_EQ(run.dwExitCode, std::optional<DWORD>(row.dwExitCode)) << run.strOutput;
        size_t nAt = 0;
        for (const char* pszText : row.vecTexts) {
            nAt = run.strOutput.find(pszText, nAt);
            EXPECT_NE(nAt, std::string::npos) << pszText << run.strOutput;
        }
        if (row.cLines >= 0) {
            EXPECT_EQ(std::count(run.strOutput.begin(), run.strOutput.end(), '\n'), row.cLines) << run.strOutput;
        }
    }
}

}  // namespace
