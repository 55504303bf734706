// Tests of the two programs built on the client library: the console client
// (how it shows results, and whole sessions against the test host, read back
// as transcripts, which also cover its line syntax) and the log viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/ClientObject.h"
#include "client/HostProcess.h"
#include "client/VariantFormat.h"
#include "common/Raii.h"

namespace {

// 32-bit programs under user-mode emulation give no debug events: there the
// host's log is left out of the comparison and the log viewer is not run.
const bool g_bDebugEvents = ::GetEnvironmentVariableW(L"REPL_E2E_NO_DEBUG", nullptr, 0) == 0;

std::string WithoutHostLog(std::string str) { return g_bDebugEvents ? str : str.substr(0, str.find("--- host log ---")); }

// A program next to the test, quoted, with arguments.
std::wstring Sibling(const wchar_t* pszProgram, const std::wstring& strArgs)
{
    return QuoteArg(ProgramDirectory() + L"\\" + pszProgram) + L" " + strArgs;
}

std::wstring Child(const std::wstring& strArgs) { return Sibling(L"replclient_test_child.exe", strArgs); }
// The console with its default host, the test host next to it.
std::wstring Console(const std::wstring& strArgs) { return Sibling(L"replconsole.exe", L"--no-color " + strArgs); }

// A file that is deleted again.
class CTempFile
{
public:
    explicit CTempFile(const std::string& strText)
    {
        char szDir[MAX_PATH], szPath[MAX_PATH];
        ::GetTempPathA(MAX_PATH, szDir), ::GetTempFileNameA(szDir, "rcs", 0, szPath);
        std::ofstream(m_strPath = szPath, std::ios::binary) << strText;
    }
    ~CTempFile() { ::DeleteFileA(m_strPath.c_str()); }
    std::wstring Arg() const { return QuoteArg(Utf8ToWide(m_strPath)); }

private:
    std::string m_strPath;
};

struct ProgramRun
{
    std::optional<DWORD> dwExitCode;
    std::string strOutput;
};

// Wine's desktop process, started with the first window of a session, keeps
// the standard error of the process that started it: started here with none,
// it cannot hold a captured program's output open.
bool StartDesktop()
{
    HANDLE hStderr = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
    const bool bStarted = ::GetDesktopWindow() != nullptr;
    return ::SetStdHandle(STD_ERROR_HANDLE, hStderr), bStarted;
}

ProgramRun RunProgram(const std::wstring& strCommandLine, const char* pszStdin = nullptr)
{
    static const bool s_bDesktop = StartDesktop();
    CHostProcess program;
    HostOptions options;
    options.strCommandLine = strCommandLine;
    options.bCaptureOutput = true;
    if (pszStdin) options.strStdin = pszStdin;
    if (!s_bDesktop || FAILED(program.Start(options))) return {};
    std::optional<DWORD> dwExitCode = program.WaitForExit(40000, false);
    if (!dwExitCode) program.Kill();
    return {dwExitCode, program.Output()};
}

// ---- results as the console shows them ------------------------------------------------

// A value of type vt: text from psz, numbers converted from d; a type that
// takes no conversion (Null, error values, null arrays, records) is set as it
// is, with d as its error code.
VARIANT Make(VARTYPE vt, double d = 0, const wchar_t* psz = nullptr)
{
    VARIANT var;
    V_VT(&var) = VT_R8, V_R8(&var) = d;
    if (psz) V_VT(&var) = VT_BSTR, V_BSTR(&var) = ::SysAllocString(psz);
    else if (FAILED(::VariantChangeType(&var, &var, 0, vt))) V_VT(&var) = vt, V_BYREF(&var) = nullptr, V_ERROR(&var) = static_cast<SCODE>(d);
    return var;
}

// An object (with a reference of its own), an array or a reference to a value.
VARIANT Pointer(VARTYPE vt, void* pv)
{
    VARIANT var;
    V_VT(&var) = vt, V_BYREF(&var) = pv;
    if (pv && (vt == VT_DISPATCH || vt == VT_UNKNOWN)) static_cast<IUnknown*>(pv)->AddRef();
    return var;
}

// An array of vt with these bounds (one dimension of all the values when
// none are given), holding the values (taken over) in row order, converted
// to vt.
VARIANT Array(VARTYPE vt, std::initializer_list<VARIANT> vars, std::vector<SAFEARRAYBOUND> vecBounds = {})
{
    if (vecBounds.empty()) vecBounds.push_back({static_cast<ULONG>(vars.size()), 0});
    VARIANT varArray = Pointer(VT_ARRAY | vt, ::SafeArrayCreate(vt, static_cast<UINT>(vecBounds.size()), vecBounds.data()));
    LONG nIndex = 0;
    for (VARIANT var : vars) {
        if (vt != VT_VARIANT) ::VariantChangeType(&var, &var, 0, vt);
        void* pvElement = vt == VT_VARIANT ? &var : vt == VT_BSTR ? static_cast<void*>(V_BSTR(&var)) : &V_R8(&var);
        std::vector<LONG> vecIndices(vecBounds.size());
        for (size_t i = vecBounds.size(), nRest = size_t(nIndex); i-- > 0; nRest /= vecBounds[i].cElements)
            vecIndices[i] = LONG(nRest % vecBounds[i].cElements) + vecBounds[i].lLbound;
        ::SafeArrayPutElement(V_ARRAY(&varArray), vecIndices.data(), pvElement);
        ::VariantClear(&var), ++nIndex;
    }
    return varArray;
}

TEST(ConsoleResult, EveryVariantTypeIsShownReadably)
{
    CComPtr<CReplClientObject> spUntyped = CReplClientObject::Create();
    CComPtr<IStream> spPlain;  // IUnknown only
    ASSERT_HRESULT_SUCCEEDED(::CreateStreamOnHGlobal(nullptr, TRUE, &spPlain));
    LONG nByRef = 41;
    CComVariant varByRef;
    static_cast<VARIANT&>(varByRef) = Make(VT_BSTR, 0, L"hi");
    const std::pair<const wchar_t*, VARIANT> kRows[] = {
        {L"", Make(VT_EMPTY)},
        {L"Null", Make(VT_NULL)},
        {L"-7", Make(VT_I4, -7)},
        {L"18446744073709549568", Make(VT_UI8, 18446744073709549568.0)},
        {L"0.3333333333333333", Make(VT_R8, 1.0 / 3)},
        {L"2.5", Make(VT_R4, 2.5)},
        {L"True", Make(VT_BOOL, 1)},
        {L"say \"hi\"\n", Make(VT_BSTR, 0, L"say \"hi\"\n")},
        {L"2024-01-31 18:00:00", Make(VT_DATE, 45322.75)},
        {L"2024-01-31", Make(VT_DATE, 45322)},
        {L"12.34", Make(VT_CY, 12.34)},
        {L"-0.0005", Make(VT_CY, -0.0005)},
        {L"-1.25", Make(VT_DECIMAL, -1.25)},
        {L"error 0x80020004 (DISP_E_PARAMNOTFOUND)", Make(VT_ERROR, static_cast<double>(DISP_E_PARAMNOTFOUND))},
        {L"Nothing", Pointer(VT_DISPATCH, nullptr)},
        {L"<IDispatch object>", Pointer(VT_DISPATCH, static_cast<IUnknown*>(spUntyped.Get()))},
        {L"<IUnknown object>", Pointer(VT_UNKNOWN, static_cast<IUnknown*>(spPlain.Get()))},
        {L"[\"a\\\"\", \"b\\n\", \"\\u0001\"]", Array(VT_BSTR, {Make(VT_BSTR, 0, L"a\""), Make(VT_BSTR, 0, L"b\n"), Make(VT_BSTR, 0, L"\x01")})},
        {L"[Empty, Null, [1.5]]", Array(VT_VARIANT, {Make(VT_EMPTY), Make(VT_NULL), Array(VT_R8, {Make(VT_R8, 1.5)})})},
        {L"[[1, 2, 3], [4, 5, 6]]",  // 2 by 3, the second dimension counted from 1
         Array(VT_I4, {Make(VT_I4, 1), Make(VT_I4, 2), Make(VT_I4, 3), Make(VT_I4, 4), Make(VT_I4, 5), Make(VT_I4, 6)}, {{2, 0}, {3, 1}})},
        {L"[]", Array(VT_I4, {})},
        {L"Nothing", Make(VT_ARRAY | VT_I4)},
        {L"41", Pointer(VT_BYREF | VT_I4, &nByRef)},
        {L"hi", Pointer(VT_BYREF | VT_VARIANT, static_cast<VARIANT*>(&varByRef))},
        {L"<a value of type 36>", Make(VT_RECORD)},
    };
    for (const auto& row : kRows) {
        VARIANT var = row.second;
        EXPECT_EQ(FormatVariant(var), row.first) << "type " << V_VT(&var);
        if (!(V_VT(&var) & VT_BYREF) && V_VT(&var) != VT_RECORD) ::VariantClear(&var);  // the others own nothing
    }
    EXPECT_EQ(spUntyped->RefCount(), 1u);
}

// ---- whole console sessions -------------------------------------------------------------

const std::string kCleanEnd = "KxReplRun returned 0\r\n--- host exited with code 0\n";

struct SessionRow
{
    const char* pszName;
    bool bTyped;  // typed: the script holds the steps of a typed session
    const wchar_t* pszArgs;
    const char* pszScript;  // run with --script when set
    const char* pszStdin;   // the console's stdin when set
    const char* pszExpected;  // then the host's clean end
};

// The line syntax, --python mode, how output, results and colour are shown;
// typed sessions, steps separated by "|": the console has a console of its
// own (for Ctrl+C) and its stdin gets each line only once the output shows
// what came before. The pipe command shows what reached the interrupt pipe.
TEST(ConsoleSession, ScriptsPipedAndTypedInputGiveTheirTranscripts)
{
    const SessionRow kRows[] = {
        {"line syntax", false, L"--log", "# demo\necho  two  blanks \n   \nnoop\nprint out\neprint err\n!answer Ada Lovelace\ninput name? \nfail it broke\n!interrupt-after 200 spin 20000\n!interrupt-all-after 200 spin 20000\npipe\n!sleep 20\n!com com-echo 42\n!bogus\n!interrupt-after spin\n!interrupt-after 10\n!sleep soon\n!com\n!quit\necho never\n", nullptr, "# demo\n>>> echo  two  blanks \n two  blanks \n>>> noop\n>>> print out\nout\n>>> eprint err\nerr\n>>> input name? \nname? Ada Lovelace\nAda Lovelace\n>>> fail it broke\nerror: it broke\n>>> spin 20000\ninterrupted\n>>> spin 20000\ninterrupted\n>>> pipe\naak\n>>> !com com-echo 42\n42\nreplconsole: unknown directive !bogus: !bogus\nreplconsole: milliseconds expected: !interrupt-after spin\nreplconsole: a command is missing: !interrupt-after 10\nreplconsole: milliseconds expected: !sleep soon\nreplconsole: a command is missing: !com\n"},
        {"python blocks", false, L"--python", "# a block ended by a blank line, a call, an invalid line, an open string\ndef f():\n    return 42\n\nf()\nx = )\ns = \"\"\"a\n\nb\"\"\"\n!com com-echo 7\nif f:\n    pass\n", nullptr, "# a block ended by a blank line, a call, an invalid line, an open string\n>>> def f():\n...     return 42\n... \n[def f():|    return 42|]\n>>> f()\n[f()]\n>>> x = )\nerror: SyntaxError: invalid syntax\n>>> s = \"\"\"a\n... \n... b\"\"\"\n[s = \"\"\"a||b\"\"\"]\n>>> !com com-echo 7\n7\n>>> if f:\n...     pass\n[if f:|    pass]\n"},
        {"python without check", false, L"--python --host-args --no-check", "def f():\n    return 42\n", nullptr, ">>> def f():\nreplconsole: the host has no check command; each line is a command of its own\n[def f():]\n>>>     return 42\nerror: SyntaxError: invalid syntax\n"},
        {"python from stdin", false, L"--python", nullptr, "x = [1,\n2]\ninput('who? ')\nBob\n", ">>> x = [1,\n... 2]\n[x = [1,|2]]\n>>> input('who? ')\n[input('who? ')]\n>>> Bob\n[Bob]\n>>> \n"},
        {"lines from stdin, the last at a prompt", false, L"", nullptr, "echo hi\r\ninput who? \nBob\ninput who? ", ">>> echo hi\nhi\n>>> input who? \nwho? Bob\nBob\n>>> input who? \nwho? \nerror: EOFError\n>>> \n"},
        {"colour, and the server ends the session", false, L"--color", "eprint err\nprint out\nquit\necho never\n", nullptr, ">>> eprint err\n\x1b[31merr\x1b[0m\n>>> print out\nout\n>>> quit\nquit\n"},
        {"output while idle, Ctrl+C at the prompt, at an input prompt, in a command", true, L"", "expect >>> |send print-later 200 late|expect \nlate\n>>> |ctrl-c|expect KeyboardInterrupt\n>>> |sleep 1100|send spin 10000|expect spin 10000\n|sleep 200|ctrl-c|expect >>> |sleep 1100|send input who? |expect \nwho? |ctrl-c|expect >>> |sleep 1100|send pipe|expect >>> ", nullptr, ">>> print-later 200 late\n>>> \nlate\n>>> \nKeyboardInterrupt\n>>> spin 10000\ninterrupted\n>>> input who? \nwho? \ninterrupted\n>>> pipe\naa\n>>> \n"},
        {"Ctrl+C at an input prompt and again within a second", true, L"", "expect >>> |send input who? |expect \nwho? |ctrl-c|expect interrupted\n>>> |ctrl-c|expect KeyboardInterrupt\n>>> |sleep 1100|send pipe|expect >>> ", nullptr, ">>> input who? \nwho? \ninterrupted\n>>> \nKeyboardInterrupt\n>>> pipe\nak\n>>> \n"},
        {"a python block typed line by line, one dropped by Ctrl+C", true, L"--python", "expect >>> |send def f():|expect ... |send     return 42|expect ... |send |expect >>> |send f()|expect >>> |send def g():|expect ... |ctrl-c|expect >>> |send f = 1|expect >>> ", nullptr, ">>> def f():\n...     return 42\n... \n[def f():|    return 42|]\n>>> f()\n[f()]\n>>> def g():\n... \nKeyboardInterrupt\n>>> f = 1\n[f = 1]\n>>> \n"},
    };
    for (const SessionRow& row : kRows) {
        std::optional<CTempFile> script;
        if (row.pszScript) script.emplace(row.pszScript);
        const std::wstring strConsole = Console(row.pszArgs + (script && !row.bTyped ? L" --script " + script->Arg() : L""));
        ProgramRun run = RunProgram(row.bTyped ? Child(L"drive " + script->Arg() + L" " + QuoteArg(strConsole)) : strConsole, row.pszStdin);
        EXPECT_EQ(run.dwExitCode, std::optional<DWORD>(0)) << row.pszName;
        const char* pszLog = std::wstring(row.pszArgs) == L"--log" ? "--- host log ---\n" : "";
        EXPECT_EQ(WithoutHostLog(run.strOutput), WithoutHostLog(row.pszExpected + kCleanEnd + pszLog)) << row.pszName;
    }
}

// Start failures and bad options of the console; the log viewer shows every
// debug line, whole and in its thread's order, leaves the program's own
// output untouched and passes its exit code on. The
// texts must come in order; a line count of -1 is not checked. Rows of the
// log viewer are marked true.
TEST(ConsolePrograms, EndWithTheirCodesAndMessages)
{
    const std::tuple<bool, std::wstring, DWORD, std::vector<std::string>, int> kRows[] = {
        {false, L"--log --timeout 5000 --host " + QuoteArg(Child(L"debug 1 1 7")), 2,
         {"the host did not connect\n", "--- host exited with code 7\n", WithoutHostLog("--- host log ---\nt0 0\nwide line\n")}, -1},
        {false, L"--host no_such_host.exe", 2, {"cannot start the host"}, -1},
        {false, L"--frobnicate", 1, {"unknown or incomplete option --frobnicate"}, -1},
        {false, L"--script", 1, {"usage: replconsole [--python]"}, -1},
        {false, L"--script Z:\\no\\such\\script.txt", 1, {"cannot read"}, -1},
        {true, L"--prefix \"[log] \" " + Child(L"debug 2 3 4"), 4, {"[log] t0 0\n", "[log] t0 1\n", "[log] t0 2\n", "[log] wide line\n"}, 7},
        {true, Child(L""), 99, {"usage: replclient_test_child"}, 1},
        {true, L"", 255, {"usage"}, -1},
        {true, L"no_such_program.exe", 255, {}, -1},
    };
    for (const auto& [bLogView, strArgs, dwExitCode, vecTexts, cLines] : kRows) {
        if (bLogView && !g_bDebugEvents) continue;  // no debug events to show here
        ProgramRun run = RunProgram(bLogView ? Sibling(L"repl_logview.exe", strArgs) : Console(strArgs));
        EXPECT_EQ(run.dwExitCode, std::optional<DWORD>(dwExitCode)) << run.strOutput;
        size_t nAt = 0;
        for (const std::string& str : vecTexts) EXPECT_NE(nAt = run.strOutput.find(str, nAt), std::string::npos) << str << run.strOutput;
        EXPECT_EQ(cLines < 0 ? -1 : std::count(run.strOutput.begin(), run.strOutput.end(), '\n'), cLines) << run.strOutput;
    }
}

}  // namespace
