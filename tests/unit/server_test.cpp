// The server object as a client drives it, through IDispatch::Invoke, except
// where only a direct call shows a null BSTR or the VARIANT a failure left,
// and the bridge's prompt and main-thread rules as the Python side meets them.
// After every test the interpreter lock is free and was never held across a
// callback, no Python object leaked and every reference came back.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <new>
#include <string>
#include <tuple>

#include "client/ClientObject.h"
#include "common/AtlException.h"
#include "host/KxRepl.h"
#include "host/RunState.h"
#include "py_double_api.h"
#include "server/ExecState.h"
#include "server/Module.h"
#include "server/ReplServerImpl.h"
#include "support/TestSupport.h"

namespace {

const DISPID kExec = 1, kExecCom = 2, kQuit = 3;
const HRESULT kGone = static_cast<HRESULT>(0x800706BE);
typedef CReplClientObject Client;

HMODULE ComSupport() { static HMODULE s_h = ::LoadLibraryW(L"PyComDouble.dll"); return s_h; }

// What the callbacks saw, and what they do.
struct Seen { int nCalls = 0, nDepth = 0, nArgKind = 0; long nArgRefs = 0;
              bool bArgumentNull = false, bResultSlotEmpty = false; DWORD dwGilOwner = 1; } g_seen;
std::function<int(BSTR, BSTR*)> g_fnExec;
std::function<int(BSTR, PyObject**)> g_fnExecCom;

void See(bool bEmpty) { g_seen.nCalls++, g_seen.bResultSlotEmpty = bEmpty, g_seen.dwGilOwner = TestPy_GilOwner(), g_seen.nDepth = g_nExecDepth; }

int __cdecl ExecCallback(BSTR Command, BSTR Argument, BSTR* pResult)
{
    See(*pResult == nullptr);
    g_seen.bArgumentNull = Argument == nullptr;
    return g_fnExec ? g_fnExec(Command, pResult) : 0;
}

int __cdecl ExecComCallback(BSTR Command, PyObject* pArg, PyObject** ppResult)
{
    See(*ppResult == nullptr);
    int nState = PyGILState_Ensure();  // Python code reads its argument under the lock
    g_seen.nArgKind = TestPy_Kind(pArg, nullptr, nullptr, nullptr), g_seen.nArgRefs = TestPy_RefCount(pArg);
    PyGILState_Release(nState);
    return g_fnExecCom ? g_fnExecCom(Command, ppResult) : 0;
}

// A new object from its description: "#5" an int, "None", "?" one that cannot
// be converted, anything else a str.
PyObject* Make(const wchar_t* psz)
{
    if (psz[0] == L'#') return TestPy_NewInt(std::wcstol(psz + 1, nullptr, 10));
    return !std::wcscmp(psz, L"None") ? TestPy_NewNone() : !std::wcscmp(psz, L"?") ? TestPy_NewUnconvertible() : TestPy_NewStr(psz);
}

// What a callback does besides returning its code: records a failed print (as
// the bridge does), leaves its text or object, then throws (E_OUTOFMEMORY: bad_alloc).
void Act(HRESULT hrPrint, HRESULT hrThrow, const wchar_t* pszText, BSTR* pResult, PyObject** ppResult = nullptr)
{
    g_pCurrentServer->m_hrLastPrintError = hrPrint;
    if (pResult != nullptr) ::SysFreeString(*pResult), *pResult = pszText ? ::SysAllocString(pszText) : nullptr;
    if (ppResult != nullptr && pszText != nullptr) { int nState = PyGILState_Ensure(); *ppResult = Make(pszText); PyGILState_Release(nState); }
    if (hrThrow == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hrThrow)) ThrowHResult(hrThrow);
}

// What the interrupt thread does, from the callback (which holds no lock).
InterruptMark InterruptFrom(HMODULE h)
{
    CGilLock gil(GetPythonProc<PFN_PyGILState_Ensure>(h, "PyGILState_Ensure"),
                 GetPythonProc<PFN_PyGILState_Release>(h, "PyGILState_Release"));
    return MarkInterrupt(GetPythonProc<PFN_PyErr_SetInterrupt>(h, "PyErr_SetInterrupt"));
}

int TakeQuitMessages()
{
    int nCount = 0;
    for (MSG msg; ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE); ++nCount) {}
    return nCount;
}

// Leaves an old error object on the thread; takes the thread's error object's text.
void PlantStaleError() { ReportErrorInfo(CLSID_ReplServer, L"stale", IID_IReplServer, DISP_E_EXCEPTION); }
std::wstring TakeErrorText()
{
    CComPtr<IErrorInfo> spInfo;
    CComBSTR bstrText;
    return ::GetErrorInfo(0, &spInfo) == S_OK && SUCCEEDED(spInfo->GetDescription(&bstrText)) ? TextOf(bstrText) : L"";
}

std::wstring Shown(const VARIANT& var)
{
    return V_VT(&var) == VT_I4 ? std::to_wstring(V_I4(&var)) : V_VT(&var) == VT_BSTR ? TextOf(V_BSTR(&var)) : L"empty";
}

class Server : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestPy_Reset(), TakeQuitMessages(), g_dwMainThreadId = ::GetCurrentThreadId();
        g_fnExec = nullptr, g_fnExecCom = nullptr;
        m_nLive = TestPy_LiveObjects(), m_nModuleLocks = ATL::_pAtlModule->GetModuleLockCount();
    }

    // Client references, module locks, depth, flags, live objects, lock misuse, lock owner, lock balance.
    void TearDown() override
    {
        EndRun();
        EXPECT_EQ(std::make_tuple(1u, m_nModuleLocks, 0, false, m_nLive, 0L, 0u, TestPy_EnsureCalls()),
                  std::make_tuple(m_spClient->RefCount(), ATL::_pAtlModule->GetModuleLockCount(), g_nExecDepth.load(),
                                  g_bInterrupted || g_bInterruptPending, TestPy_LiveObjects(),
                                  TestPy_RefErrors() + TestPy_LockViolations() + TestPy_GilErrors(), TestPy_GilOwner(),
                                  TestPy_ReleaseCalls()));
    }

    // What the main loop does: create, AddRef, Init, Release; the test keeps
    // the reference a connected client holds.
    HRESULT StartRun(HMODULE hPython = Runtime(), HMODULE hCom = ComSupport(), ExecComProc pCom = ExecComCallback)
    {
        g_seen = Seen();
        CReplServerObject* pObject = nullptr;
        if (FAILED(CreateServerObject(&pObject))) return E_FAIL;
        pObject->AddRef();
        HRESULT hr = pObject->Init(m_spClient, hPython, hCom, ExecCallback, pCom);
        (m_pServer = pObject)->AddRef(), pObject->Release();
        return hr;
    }

    void EndRun()
    {
        if (m_pServer != nullptr && g_pCurrentServer == m_pServer) m_pServer->Quit();
        if (m_pServer != nullptr) std::exchange(m_pServer, nullptr)->Release();
        TakeQuitMessages();
        EXPECT_EQ(nullptr, g_pCurrentServer);
        m_spClient->ClearCalls();
    }

    IDispatch* Dispatch() const { return static_cast<IReplServer*>(m_pServer); }
    HRESULT InvokeExec(const wchar_t* psz) { return CInvoke(Dispatch(), kExec, {VarBstr(psz), VarBstr(nullptr)}).Scode(); }
    HRESULT InvokeExecCom() { return CInvoke(Dispatch(), kExecCom, {VarBstr(L"cmd"), VarI4(1)}).Scode(); }
    HRESULT Exec(BSTR* pResult) { return m_pServer->Exec(CComBSTR(L"cmd"), nullptr, pResult); }

    CComPtr<Client> m_spClient = Client::Create();
    CReplServerObject* m_pServer = nullptr;
    long m_nLive = 0;
    LONG m_nModuleLocks = 0;
};

}  // namespace

// ---- connecting and quitting ----------------------------------------------------------

// Quit, however often and from wherever, detaches once, gives back the client
// and the run's reference, and posts one WM_QUIT; later commands are refused.
TEST_F(Server, QuitDetachesAndEndsTheRunOnce)
{
    const struct { HRESULT hrDetach; bool bQuitInsideDetach; int nQuits; Lines lines; } rgCases[] = {
        {S_OK, false, 1, {}}, {S_OK, false, 3, {}}, {E_FAIL, false, 1, {LogLine("Client call of Detach failed")}},
        {S_FALSE, true, 1, {}}};
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        ASSERT_EQ(S_OK, StartRun());
        HRESULT hrInner = S_OK;
        m_spClient->SetResult(Client::DISPID_DETACH, test.hrDetach);
        m_spClient->SetCallHook([&](const Client::Call& call) -> std::optional<HRESULT> {
            if (test.bQuitInsideDetach && call.dispid == Client::DISPID_DETACH) hrInner = CInvoke(Dispatch(), kQuit).hr;
            return std::nullopt;
        });
        CDebugCapture capture;
        for (int i = 0; i < test.nQuits; ++i) EXPECT_EQ(S_OK, CInvoke(Dispatch(), kQuit).hr);
        EXPECT_EQ(test.lines, capture.Lines());
        // Detaches, client references, the object's references, quit messages, then Exec and ExecCom.
        EXPECT_EQ(std::make_tuple(S_OK, 1u, 1u, nullptr, 1u, 1, E_FAIL, E_NOTIMPL),
                  std::make_tuple(hrInner, m_spClient->CountOf(Client::DISPID_DETACH), m_spClient->RefCount(), g_pCurrentServer,
                                  RefsOf(Dispatch()), TakeQuitMessages(), InvokeExec(L"late"), InvokeExecCom()));
        m_spClient->SetCallHook(nullptr), m_spClient->SetResult(Client::DISPID_DETACH, S_OK);
        EndRun();
    }
}

// A Quit through an object of an ended run leaves the current run alone.
TEST_F(Server, QuitOfAnOldObjectLeavesALaterRunAlone)
{
    ASSERT_EQ(S_OK, StartRun());
    CComPtr<IDispatch> spOld = Dispatch();
    EndRun();
    ASSERT_EQ(S_OK, StartRun());
    EXPECT_EQ(S_OK, CInvoke(spOld, kQuit).hr);
    spOld.Release();
    EXPECT_EQ(m_pServer, g_pCurrentServer);
    EXPECT_EQ(std::make_tuple(0, 0u), std::make_tuple(TakeQuitMessages(), m_spClient->CountOf(Client::DISPID_DETACH)));
}

// A prompt reaches the client as given, null or empty; input and Quit are
// refused off the main thread.
TEST_F(Server, BridgePromptsAsGivenAndMainThreadOnlyCalls)
{
    ASSERT_EQ(S_OK, StartRun());
    for (const wchar_t* pszPrompt : {static_cast<const wchar_t*>(nullptr), L""}) {
        KxReplFreeString(KxReplGetUserInput(pszPrompt));
        EXPECT_EQ(pszPrompt == nullptr, m_spClient->CallsOf(Client::DISPID_GETUSERINPUT).back().bNullText);
    }
    CDebugCapture capture;
    BSTR bstrAnswer = reinterpret_cast<BSTR>(1);
    CThread([&] { bstrAnswer = KxReplGetUserInput(L"?"), KxReplQuit(); }).Join();
    EXPECT_EQ(std::make_tuple(nullptr, m_pServer, 2u),
              std::make_tuple(bstrAnswer, g_pCurrentServer, m_spClient->CountOf(Client::DISPID_GETUSERINPUT)));
    EXPECT_EQ((Lines{LogLine("Can get user input from main thread only"), LogLine("Call Quit from main thread only")}), capture.Lines());
}

// ---- Exec and ExecCom --------------------------------------------------------------------

// A null command is refused before the callback and leaves a null result.
TEST_F(Server, BadArgumentsAreRefusedBeforeTheCallback)
{
    ASSERT_EQ(S_OK, StartRun());
    BSTR bstrJunk = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1234));
    CComVariant varResult;
    EXPECT_EQ(std::make_pair(E_INVALIDARG, E_INVALIDARG),
              std::make_pair(m_pServer->Exec(nullptr, nullptr, &bstrJunk), m_pServer->ExecCom(nullptr, VarI4(1), &varResult)));
    EXPECT_EQ(std::make_pair(static_cast<BSTR>(nullptr), 0), std::make_pair(bstrJunk, g_seen.nCalls));
}

// The callback's code, its result, a failed print and a C++ exception make
// the result, called directly (an ExecCom's result replaces the old VARIANT).
// The callback runs at depth one without the lock, with Exec's argument as
// sent (null included) or its own reference to ExecCom's converted one. A
// failure text is the error object's description; no other failure has one,
// and a stale one never survives.
TEST_F(Server, ExecAndExecComResultCodesConversionsAndErrorObjects)
{
    VARIANT v1 = VarI4(1), varDouble, varText = VarBstr(L"text");
    V_VT(&varDouble) = VT_R8, V_R8(&varDouble) = 1.5;
    const int kInt = PYDOUBLE_KIND_INT;
    const HRESULT kExc = DISP_E_EXCEPTION;
    const struct
    {
        bool bCom;
        int nMissing;  // 1: no COM callback, 2: no COM module
        VARIANT varArg;
        int nArgKind;  // ExecCom's; 0: the callback is not called
        int nRc;
        const wchar_t* pszMade;  // what the callback leaves: Exec's text, or ExecCom's object as Make reads it
        HRESULT hrPrint, hrThrow, hr;
        const wchar_t* pszResult;
    } rgCases[] = {
        {false, 0, v1, 0, 1, L"NameError: x", S_OK, S_OK, kExc, L"NameError: x"},
        {false, 0, v1, 0, 1, nullptr, S_OK, S_OK, kExc, L"null"},
        {false, 0, v1, 0, 0, L"output", kGone, S_OK, kGone, L"output"},
        {false, 0, v1, 0, 1, L"boom", E_FAIL, S_OK, kExc, L"boom"},
        {false, 0, v1, 0, 0, L"ok", S_FALSE, S_OK, S_OK, L"ok"},
        {false, 0, v1, 0, 0, nullptr, S_OK, S_OK, S_OK, L"null"},
        {false, 0, v1, 0, 0, nullptr, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, L"null"},
        {false, 0, v1, 0, 0, nullptr, S_OK, E_ACCESSDENIED, E_ACCESSDENIED, L"null"},
        {true, 1, v1, 0, 0, nullptr, S_OK, S_OK, E_NOTIMPL, L"empty"},
        {true, 2, v1, 0, 0, nullptr, S_OK, S_OK, E_NOTIMPL, L"empty"},
        {true, 0, varDouble, 0, 0, nullptr, S_OK, S_OK, E_FAIL, L"empty"},  // an argument that cannot be converted
        {true, 0, v1, kInt, 0, nullptr, S_OK, S_OK, E_FAIL, L"empty"},  // no result
        {true, 0, v1, kInt, 0, L"?", S_OK, S_OK, E_FAIL, L"empty"},
        {true, 0, v1, kInt, 1, L"ValueError: bad", S_OK, S_OK, kExc, L"ValueError: bad"},
        {true, 0, v1, kInt, 2, L"#5", S_OK, S_OK, kExc, L"5"},  // a failure with another object
        {true, 0, v1, kInt, 0, L"printed", kGone, S_OK, kGone, L"printed"},
        {true, 0, v1, kInt, 0, L"#1", S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY, L"empty"},
        {true, 0, VarI4(42), kInt, 0, L"forty-two", S_OK, S_OK, S_OK, L"forty-two"},
        {true, 0, varText, PYDOUBLE_KIND_STR, 0, L"None", S_OK, S_OK, S_OK, L"empty"},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        ASSERT_EQ(S_OK, StartRun(Runtime(), test.nMissing == 2 ? nullptr : ComSupport(), test.nMissing == 1 ? nullptr : ExecComCallback));
        g_fnExec = [&](BSTR, BSTR* pResult) { return Act(test.hrPrint, test.hrThrow, test.pszMade, pResult), test.nRc; };
        g_fnExecCom = [&](BSTR, PyObject** ppResult) { return Act(test.hrPrint, test.hrThrow, test.pszMade, nullptr, ppResult), test.nRc; };
        CComBSTR bstrResult;
        CComVariant varResult;
        V_VT(&varResult) = VT_BSTR, V_BSTR(&varResult) = ::SysAllocString(L"old");
        PlantStaleError();
        EXPECT_EQ(test.hr, test.bCom ? m_pServer->ExecCom(CComBSTR(L"cmd"), test.varArg, &varResult) : Exec(&bstrResult));
        EXPECT_EQ(test.pszResult, test.bCom ? Shown(varResult) : bstrResult.Get() ? TextOf(bstrResult) : L"null");
        const bool bText = test.bCom ? V_VT(&varResult) == VT_BSTR : bstrResult.Get() != nullptr;
        EXPECT_TRUE(SUCCEEDED(test.hr) || TakeErrorText() == (test.hr == kExc && bText ? test.pszResult : L""));
        const bool bCalled = !test.bCom || test.nArgKind != 0;
        EXPECT_EQ(std::make_tuple(test.nArgKind, test.nArgKind ? 1L : 0L, bCalled ? 0u : 1u, bCalled, bCalled ? 1 : 0, !test.bCom),
                  std::make_tuple(g_seen.nArgKind, g_seen.nArgRefs, g_seen.dwGilOwner, g_seen.bResultSlotEmpty, g_seen.nDepth,
                                  g_seen.bArgumentNull));
        g_fnExec = nullptr;
        EXPECT_EQ(S_OK, InvokeExec(L"cmd"));  // Exec works whatever ExecCom lacks
        EndRun();
    }
    ::VariantClear(&varText);
}

// ---- interrupts -----------------------------------------------------------------------

// At depth one the interrupt is raised at once; nested, it waits until the
// outer command is back in Python and is raised there once, through the
// interpreter's function table, else the runtime's own PyErr_SetInterrupt,
// else a line is logged. Every command until the outer one ends is refused.
TEST_F(Server, InterruptsAbortTheCommandAndAreRaisedOnceInPython)
{
    HMODULE hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll");
    const struct { int nDepth; HMODULE hPython, hCom; long nRaised; Lines lines; } rgCases[] = {
        {1, Runtime(), ComSupport(), 1, {}}, {2, Runtime(), ComSupport(), 1, {}}, {2, Runtime(), nullptr, 1, {}},
        {2, hNoInterrupt, nullptr, 0, {LogLine("No Python functions found to interrupt main thread")}},
        {2, nullptr, nullptr, 0, {LogLine("No Python module given")}}};
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        TestPy_Reset();
        ASSERT_EQ(S_OK, StartRun(test.hPython, test.hCom));
        const HMODULE hInterrupter = test.hPython != nullptr ? test.hPython : Runtime();
        InterruptMark mark = {-1, false};
        long nAtMark = -1, nAfterInner = -1;
        std::vector<HRESULT> vecLater;
        g_fnExec = [&](BSTR Command, BSTR*) {
            const bool bInner = TextOf(Command) == L"inner";
            if (bInner == (test.nDepth == 2)) mark = InterruptFrom(hInterrupter), nAtMark = TestPy_InterruptCalls();
            if (bInner) return 0;
            vecLater = {InvokeExec(L"inner")};
            nAfterInner = TestPy_InterruptCalls() + TestPy_InterruptPending();
            vecLater.push_back(InvokeExec(L"inner")), vecLater.push_back(InvokeExecCom());
            return TestPy_WaitInterrupt(0) == 1 ? 0 : -1;  // the running code sees KeyboardInterrupt
        };
        CDebugCapture capture;
        EXPECT_EQ(E_ABORT, InvokeExec(L"outer"));
        // Where it was marked, raised and pending once the inner command was back, commands run, raised in all.
        EXPECT_EQ(std::make_tuple(test.nDepth, test.nDepth == 1, test.nDepth == 1 ? 1L : 0L, 2 * test.nRaised, test.nDepth, test.nRaised),
                  std::make_tuple(mark.nDepth, mark.bRaised, nAtMark, nAfterInner, g_seen.nCalls, TestPy_InterruptCalls()));
        EXPECT_EQ(std::vector<HRESULT>(3, E_ABORT), vecLater);
        EXPECT_EQ(test.lines, capture.Lines());
        EXPECT_EQ(0u, PYDOUBLE_PROC(hInterrupter, TestPy_GilErrors)() + PYDOUBLE_PROC(hInterrupter, TestPy_GilOwner)());
        TestPy_WaitInterrupt(0);
        EndRun();
    }
    ::FreeLibrary(hNoInterrupt);
}

// Interrupts that land in every phase of the command bracket leave no flag
// set at rest and refuse no command.
TEST_F(Server, FlagsAreClearAtRestEvenWhenInterruptsRaceTheEnd)
{
    ASSERT_EQ(S_OK, StartRun());
    std::atomic<bool> bStop{false};
    std::atomic<long> nMarks{0};
    CThread hammer([&] {
        while (!bStop) {
            CGilLock gil(&PyGILState_Ensure, &PyGILState_Release);
            if (MarkInterrupt(&PyErr_SetInterrupt).nDepth > 0) ++nMarks;
        }
    });
    const ULONGLONG qwEnd = ::GetTickCount64() + 5000;
    int nCommands = 0, nFlagsAtRest = 0;
    for (CComBSTR bstrResult; nCommands < 3000 || (nMarks < 50 && ::GetTickCount64() < qwEnd); ++nCommands) {
        Exec(&bstrResult);
        if (g_bInterrupted || g_bInterruptPending) ++nFlagsAtRest;
    }
    bStop = true;
    ASSERT_TRUE(hammer.Join());
    EXPECT_EQ(std::make_tuple(0, nCommands, true), std::make_tuple(nFlagsAtRest, g_seen.nCalls, nMarks >= 50));
    TestPy_WaitInterrupt(0);
}
