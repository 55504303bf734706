// The server object as a client drives it, through IDispatch::Invoke, except
// where only a direct call shows a null BSTR or the VARIANT a failure left.
// After every test the interpreter lock is free and was never held across a
// callback, no Python object leaked and every reference came back.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>

#include "client/ClientObject.h"
#include "py_double_api.h"
#include "server/ExecState.h"
#include "server/Module.h"
#include "server/ReplServerImpl.h"
#include "support/TestSupport.h"

namespace {

const DISPID kExec = 1, kExecCom = 2, kQuit = 3;
const HRESULT kRpcGone = static_cast<HRESULT>(0x800706BE);
typedef CReplClientObject Client;
typedef std::function<int(BSTR, PyObject**)> ComBehaviour;

HMODULE Runtime() { return ::GetModuleHandleW(L"PyRuntimeDouble.dll"); }
HMODULE ComSupport()
{
    static HMODULE s_h = ::LoadLibraryW(L"PyComDouble.dll");
    return s_h;
}

// What the callbacks saw, and what they do.
struct Seen
{
    int nCalls = 0, nDepth = 0, nArgKind = 0;
    std::wstring strCommand, strArgument;
    bool bArgumentNull = false, bResultSlotEmpty = false;
    DWORD dwGilOwner = 1;
    long nArgRefs = 0;
} g_seen;
std::function<int(BSTR, BSTR*)> g_fnExec;
ComBehaviour g_fnExecCom;

void See(BSTR Command, bool bResultSlotEmpty)
{
    g_seen.nCalls++;
    g_seen.strCommand = TextOf(Command);
    g_seen.bResultSlotEmpty = bResultSlotEmpty;
    g_seen.dwGilOwner = TestPy_GilOwner();
    g_seen.nDepth = g_nExecDepth;
}

int __cdecl ExecCallback(BSTR Command, BSTR Argument, BSTR* pResult)
{
    See(Command, *pResult == nullptr);
    g_seen.strArgument = TextOf(Argument);
    g_seen.bArgumentNull = Argument == nullptr;
    return g_fnExec ? g_fnExec(Command, pResult) : 0;
}

int __cdecl ExecComCallback(BSTR Command, PyObject* pArg, PyObject** ppResult)
{
    See(Command, *ppResult == nullptr);
    int nState = PyGILState_Ensure();  // Python code reads its argument under the lock
    g_seen.nArgKind = TestPy_Kind(pArg, nullptr, nullptr, nullptr);
    g_seen.nArgRefs = TestPy_RefCount(pArg);
    PyGILState_Release(nState);
    return g_fnExecCom ? g_fnExecCom(Command, ppResult) : 0;
}

void SetText(BSTR* pResult, const wchar_t* psz)
{
    ::SysFreeString(*pResult);
    *pResult = psz != nullptr ? ::SysAllocString(psz) : nullptr;
}

// An ExecCom behaviour: nRc, with a new object from fnMake (none when empty).
ComBehaviour Returning(int nRc, std::function<PyObject*()> fnMake)
{
    return [nRc, fnMake](BSTR, PyObject** ppResult) {
        int nState = PyGILState_Ensure();
        if (fnMake) *ppResult = fnMake();
        PyGILState_Release(nState);
        return nRc;
    };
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
    for (MSG msg; ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);) ++nCount;
    return nCount;
}

ULONG RefsOf(IUnknown* pUnk) { return pUnk->AddRef(), pUnk->Release(); }

// Takes the thread's error object: its description, or null when there is none.
CComBSTR TakeErrorText()
{
    CComPtr<IErrorInfo> spInfo;
    CComBSTR bstrText;
    GUID guid = GUID_NULL;
    if (::GetErrorInfo(0, &spInfo) == S_OK && SUCCEEDED(spInfo->GetGUID(&guid)) && guid == IID_IReplServer) {
        spInfo->GetDescription(&bstrText);
    }
    return bstrText;
}

void PlantStaleError() { ReportErrorInfo(CLSID_ReplServer, L"stale", IID_IReplServer, DISP_E_EXCEPTION); }

std::wstring Shown(const VARIANT& var)
{
    if (V_VT(&var) == VT_I4) return std::to_wstring(V_I4(&var));
    return V_VT(&var) == VT_BSTR ? TextOf(V_BSTR(&var)) : V_VT(&var) == VT_EMPTY ? L"empty" : L"?";
}

class Server : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestPy_Reset();
        TakeQuitMessages();
        g_fnExec = nullptr;
        g_fnExecCom = nullptr;
        g_seen = Seen();
        m_nLive = TestPy_LiveObjects();
        m_nModuleLocks = ATL::_pAtlModule->GetModuleLockCount();
        ASSERT_NE(nullptr, m_spClient.Get());
    }

    void TearDown() override
    {
        EndRun();
        EXPECT_EQ(1u, m_spClient->RefCount()) << "the server kept a client reference";
        EXPECT_EQ(m_nModuleLocks, ATL::_pAtlModule->GetModuleLockCount());
        EXPECT_EQ(0, g_nExecDepth.load());
        EXPECT_FALSE(g_bInterrupted || g_bInterruptPending);
        EXPECT_EQ(m_nLive, TestPy_LiveObjects());
        EXPECT_EQ(0, TestPy_RefErrors() + TestPy_LockViolations() + TestPy_GilErrors());
        EXPECT_EQ(0u, TestPy_GilOwner());
        EXPECT_EQ(TestPy_EnsureCalls(), TestPy_ReleaseCalls());
    }

    // What the main loop does: create, AddRef, Init, Release; the test keeps
    // the reference a connected client holds.
    HRESULT StartRun(HMODULE hPython = Runtime(), HMODULE hCom = ComSupport(), ExecComProc pCom = ExecComCallback,
                     IDispatch* pClient = nullptr)
    {
        CReplServerObject* pObject = nullptr;
        HRESULT hr = CreateServerObject(&pObject);
        if (FAILED(hr)) return hr;
        pObject->AddRef();
        hr = pObject->Init(pClient ? pClient : m_spClient.Get(), hPython, hCom, ExecCallback, pCom);
        pObject->AddRef();
        m_pServer = pObject;
        pObject->Release();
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
    HRESULT InvokeExec(const wchar_t* pszCommand) { return CInvoke(Dispatch(), kExec, {VarBstr(pszCommand), VarBstr(nullptr)}).Scode(); }
    HRESULT InvokeExecCom() { return CInvoke(Dispatch(), kExecCom, {VarBstr(L"cmd"), VarI4(1)}).Scode(); }
    HRESULT Exec(const wchar_t* pszCommand, BSTR* pResult)
    {
        CComBSTR bstrCommand(pszCommand);
        return m_pServer->Exec(bstrCommand, nullptr, pResult);
    }
    HRESULT ExecCom(VARIANT varArg, VARIANT* pResult)
    {
        CComBSTR bstrCommand(L"cmd");
        return m_pServer->ExecCom(bstrCommand, varArg, pResult);
    }

    CComPtr<Client> m_spClient = Client::Create();
    CReplServerObject* m_pServer = nullptr;
    long m_nLive = 0;
    LONG m_nModuleLocks = 0;
};

}  // namespace

// ---- connecting and quitting ----------------------------------------------------------

TEST_F(Server, InitRefusesANullClientOrCallbackAndKeepsNothing)
{
    CDebugCapture capture;
    CReplServerObject* pObject = nullptr;
    ASSERT_EQ(S_OK, CreateServerObject(&pObject));
    pObject->AddRef();
    EXPECT_EQ(E_INVALIDARG, pObject->Init(nullptr, Runtime(), ComSupport(), ExecCallback, ExecComCallback));
    EXPECT_EQ(E_INVALIDARG, pObject->Init(m_spClient, Runtime(), ComSupport(), nullptr, ExecComCallback));
    EXPECT_EQ(nullptr, pObject->m_spClient.Get());
    EXPECT_EQ(0u, m_spClient->CallCount());
    EXPECT_EQ(0u, pObject->Release());
    EXPECT_TRUE(capture.Lines().empty());
}

// Only an accepted Connect makes the object current; either way the object
// holds the client until it goes.
TEST_F(Server, InitConnectsTheClientOnThisThread)
{
    for (HRESULT hrConnect : {S_OK, kRpcGone}) {
        SCOPED_TRACE(hrConnect);
        m_spClient->SetResult(Client::DISPID_CONNECT, hrConnect);
        CDebugCapture capture;
        EXPECT_EQ(hrConnect, StartRun());
        EXPECT_EQ(hrConnect == S_OK ? m_pServer : nullptr, g_pCurrentServer);
        auto vecCalls = m_spClient->Calls();
        ASSERT_EQ(1u, vecCalls.size());
        EXPECT_EQ(Client::DISPID_CONNECT, vecCalls[0].dispid);
        EXPECT_EQ(::GetCurrentThreadId(), vecCalls[0].dwThreadId);
        EXPECT_EQ(hrConnect == S_OK ? Dispatch() : nullptr, m_spClient->Server().Get());
        // The test's, the run's and the client's; a refused one keeps only the test's.
        EXPECT_EQ(hrConnect == S_OK ? 3u : 1u, RefsOf(Dispatch()));
        std::vector<std::string> vecRefused = {LogLine("Client call of Connect failed")};
        EXPECT_EQ(hrConnect == S_OK ? std::vector<std::string>() : vecRefused, capture.Lines());
        EXPECT_EQ(2u, m_spClient->RefCount());
        EndRun();
        EXPECT_EQ(1u, m_spClient->RefCount());
        m_spClient->SetResult(Client::DISPID_CONNECT, S_OK);
    }
}

// Quit, however often and from wherever, detaches once, gives back the client
// and the run's reference, and posts one WM_QUIT; later commands are refused.
TEST_F(Server, QuitDetachesAndEndsTheRunOnce)
{
    const struct
    {
        HRESULT hrDetach;
        bool bQuitInsideDetach;
        int nQuits;
        std::vector<std::string> lines;
    } rgCases[] = {
        {S_OK, false, 1, {}},
        {S_OK, false, 3, {}},
        {E_FAIL, false, 1, {LogLine("Client call of Detach failed")}},
        {S_FALSE, true, 1, {}},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(testing::Message() << test.hrDetach << " x" << test.nQuits);
        ASSERT_EQ(S_OK, StartRun());
        HRESULT hrInner = S_OK;
        m_spClient->SetResult(Client::DISPID_DETACH, test.hrDetach);
        m_spClient->SetCallHook([&](const Client::Call& call) -> std::optional<HRESULT> {
            if (test.bQuitInsideDetach && call.dispid == Client::DISPID_DETACH) hrInner = CInvoke(Dispatch(), kQuit).hr;
            return std::nullopt;
        });
        CDebugCapture capture;
        for (int i = 0; i < test.nQuits; ++i) EXPECT_EQ(S_OK, CInvoke(Dispatch(), kQuit).hr);
        EXPECT_EQ(S_OK, hrInner);
        EXPECT_EQ(test.lines, capture.Lines());
        EXPECT_EQ(1u, m_spClient->CountOf(Client::DISPID_DETACH));
        EXPECT_EQ(1u, m_spClient->RefCount());
        EXPECT_EQ(nullptr, g_pCurrentServer);
        EXPECT_EQ(1u, RefsOf(Dispatch()));
        EXPECT_EQ(1, TakeQuitMessages());
        EXPECT_EQ(E_FAIL, InvokeExec(L"late"));
        EXPECT_EQ(E_NOTIMPL, InvokeExecCom());
        EXPECT_EQ(0, g_seen.nCalls);
        m_spClient->SetCallHook(nullptr);
        m_spClient->SetResult(Client::DISPID_DETACH, S_OK);
        EndRun();
    }
}

TEST_F(Server, QuitOfAnOldObjectLeavesALaterRunAlone)
{
    ASSERT_EQ(S_OK, StartRun());
    CComPtr<CReplServerObject> spOld = m_pServer;
    EndRun();
    CComPtr<Client> spSecond = Client::Create();
    ASSERT_EQ(S_OK, StartRun(Runtime(), ComSupport(), ExecComCallback, spSecond));
    EXPECT_EQ(S_OK, spOld->Quit());
    spOld.Release();
    EXPECT_EQ(m_pServer, g_pCurrentServer);
    EXPECT_EQ(0, TakeQuitMessages());
    EXPECT_EQ(0u, spSecond->CountOf(Client::DISPID_DETACH));
}

// ---- Exec and ExecCom --------------------------------------------------------------------

// The command runs at depth one without the lock; null stays null both ways;
// bad pointers are refused before the callback.
TEST_F(Server, ArgumentsReachTheCallbackAsSentAndBadPointersAreRefused)
{
    ASSERT_EQ(S_OK, StartRun());
    g_fnExec = [](BSTR, BSTR* pResult) { return SetText(pResult, L"result"), 0; };
    CInvoke call(Dispatch(), kExec, {VarBstr(L"print(1)"), VarBstr(L"the argument")});
    EXPECT_EQ(L"result", call.Text());
    EXPECT_EQ(L"print(1)", g_seen.strCommand);
    EXPECT_EQ(L"the argument", g_seen.strArgument);
    EXPECT_TRUE(g_seen.bResultSlotEmpty);
    EXPECT_EQ(1, g_seen.nDepth);
    EXPECT_EQ(0u, g_seen.dwGilOwner);
    g_fnExec = nullptr;
    CComBSTR bstrResult;
    EXPECT_EQ(S_OK, Exec(L"cmd", &bstrResult));
    EXPECT_TRUE(g_seen.bArgumentNull);
    EXPECT_EQ(nullptr, bstrResult.Get());

    EXPECT_EQ(E_POINTER, Exec(L"cmd", nullptr));
    BSTR bstrJunk = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(E_INVALIDARG, m_pServer->Exec(nullptr, nullptr, &bstrJunk));
    EXPECT_EQ(nullptr, bstrJunk);
    EXPECT_EQ(E_POINTER, ExecCom(VarI4(1), nullptr));
    CComVariant varResult;
    EXPECT_EQ(E_INVALIDARG, m_pServer->ExecCom(nullptr, VarI4(1), &varResult));
    VARIANT varBad;  // a result that cannot be cleared passes VariantClear's failure on
    V_VT(&varBad) = 0x0FFF;
    HRESULT hrClear = ::VariantClear(&varBad);
    ASSERT_TRUE(FAILED(hrClear));
    EXPECT_EQ(hrClear, ExecCom(VarI4(1), &varBad));
    EXPECT_EQ(2, g_seen.nCalls);
}

// The callback's code, its text and a failed print make the result. An error
// object carries the text of a failure; a stale one never survives a failure.
TEST_F(Server, ExecResultCodesAndErrorObjects)
{
    const struct
    {
        int nRc;
        const wchar_t* pszText;
        HRESULT hrPrint, hr;
    } rgCases[] = {
        {1, L"NameError: x", S_OK, DISP_E_EXCEPTION}, {-1, L"failure text", S_OK, DISP_E_EXCEPTION},
        {1, nullptr, S_OK, DISP_E_EXCEPTION},         {0, L"output", kRpcGone, kRpcGone},
        {1, L"boom", E_FAIL, DISP_E_EXCEPTION},       {0, L"ok", S_FALSE, S_OK},
        {0, nullptr, S_OK, S_OK},
    };
    ASSERT_EQ(S_OK, StartRun());
    for (const auto& test : rgCases) {
        SCOPED_TRACE(testing::Message() << test.nRc << " " << (test.pszText ? "text" : "null") << " " << test.hrPrint);
        g_fnExec = [&](BSTR, BSTR* pResult) {
            g_pCurrentServer->m_hrLastPrintError = test.hrPrint;  // as the bridge records it
            SetText(pResult, test.pszText);
            return test.nRc;
        };
        const wchar_t* pszDescription = test.hr == DISP_E_EXCEPTION ? test.pszText : nullptr;
        CComBSTR bstrResult;
        PlantStaleError();
        EXPECT_EQ(test.hr, Exec(L"cmd", &bstrResult));
        EXPECT_STREQ(test.pszText, bstrResult.Get());
        CComBSTR bstrError = TakeErrorText();
        if (FAILED(test.hr)) { EXPECT_STREQ(pszDescription, bstrError.Get()); }
        PlantStaleError();
        CInvoke call(Dispatch(), kExec, {VarBstr(L"cmd"), VarBstr(nullptr)});
        EXPECT_EQ(test.hr, call.Scode());
        EXPECT_EQ(test.hr == S_OK ? S_OK : DISP_E_EXCEPTION, call.hr);
        EXPECT_STREQ(pszDescription, call.ei.bstrDescription);
    }
}

// A print failure before a nested command is that command's business only; a
// nested command's print failure counts for the outer one too.
TEST_F(Server, PrintFailuresAcrossNestedCommands)
{
    ASSERT_EQ(S_OK, StartRun());
    for (bool bFailInOuter : {true, false}) {
        SCOPED_TRACE(bFailInOuter);
        HRESULT hrInner = E_UNEXPECTED;
        g_fnExec = [&](BSTR Command, BSTR*) {
            bool bOuter = TextOf(Command) == L"outer";
            if (bOuter == bFailInOuter) g_pCurrentServer->m_hrLastPrintError = E_FAIL;
            if (bOuter) hrInner = InvokeExec(L"inner");
            return 0;
        };
        EXPECT_EQ(bFailInOuter ? S_OK : E_FAIL, InvokeExec(L"outer"));
        EXPECT_EQ(bFailInOuter ? S_OK : E_FAIL, hrInner);
    }
}

TEST_F(Server, ExceptionFromACallbackBecomesItsResult)
{
    ASSERT_EQ(S_OK, StartRun());
    CComBSTR bstrResult;
    g_fnExec = [](BSTR, BSTR*) -> int { throw std::bad_alloc(); };
    EXPECT_EQ(E_OUTOFMEMORY, Exec(L"cmd", &bstrResult));
    g_fnExec = [](BSTR, BSTR*) -> int { ThrowHResult(E_ACCESSDENIED); };
    EXPECT_EQ(E_ACCESSDENIED, Exec(L"cmd", &bstrResult));
    g_fnExecCom = [](BSTR Command, PyObject** ppResult) -> int {
        Returning(0, [] { return TestPy_NewInt(1); })(Command, ppResult);
        throw std::bad_alloc();
    };
    CComVariant varResult;
    EXPECT_EQ(E_OUTOFMEMORY, ExecCom(VarI4(1), &varResult));  // argument and result dropped (TearDown)
}

// Each case called directly, for the code and the VARIANT left in place of
// the old one, then through Invoke. The callback gets its own reference to
// the converted argument and runs without the lock.
TEST_F(Server, ExecComConversionsResultCodesAndErrorObjects)
{
    VARIANT varDouble, varEmpty;
    V_VT(&varDouble) = VT_R8;
    V_R8(&varDouble) = 1.5;
    ::VariantInit(&varEmpty);
    ComBehaviour fnFailedPrint = [](BSTR Command, PyObject** ppResult) {
        g_pCurrentServer->m_hrLastPrintError = kRpcGone;
        return Returning(0, [] { return TestPy_NewStr(L"printed"); })(Command, ppResult);
    };
    const int kInt = PYDOUBLE_KIND_INT;
    const struct
    {
        const char* pszName;
        HMODULE hCom;
        ExecComProc pProc;
        ComBehaviour fnExecCom;
        VARIANT varArg;
        int nArgKind;  // 0: the callback is not called
        HRESULT hr;
        const wchar_t* pszResult;
    } rgCases[] = {
        {"no COM callback", ComSupport(), nullptr, nullptr, VarI4(1), 0, E_NOTIMPL, L"empty"},
        {"no COM module", nullptr, ExecComCallback, nullptr, VarI4(1), 0, E_NOTIMPL, L"empty"},
        {"unconvertible argument", ComSupport(), ExecComCallback, nullptr, varDouble, 0, E_FAIL, L"empty"},
        {"no result", ComSupport(), ExecComCallback, Returning(0, nullptr), VarI4(1), kInt, E_FAIL, L"empty"},
        {"unconvertible result", ComSupport(), ExecComCallback, Returning(0, TestPy_NewUnconvertible), VarI4(1), kInt,
         E_FAIL, L"empty"},
        {"failure text", ComSupport(), ExecComCallback, Returning(1, [] { return TestPy_NewStr(L"ValueError: bad"); }),
         VarI4(1), kInt, DISP_E_EXCEPTION, L"ValueError: bad"},
        {"failure with another object", ComSupport(), ExecComCallback, Returning(2, [] { return TestPy_NewInt(5); }),
         VarI4(1), kInt, DISP_E_EXCEPTION, L"5"},
        {"failed print", ComSupport(), ExecComCallback, fnFailedPrint, VarI4(1), kInt, kRpcGone, L"printed"},
        {"int to str", ComSupport(), ExecComCallback, Returning(0, [] { return TestPy_NewStr(L"forty-two"); }),
         VarI4(42), kInt, S_OK, L"forty-two"},
        {"str to int", ComSupport(), ExecComCallback, Returning(0, [] { return TestPy_NewInt(-7); }), VarBstr(L"text"),
         PYDOUBLE_KIND_STR, S_OK, L"-7"},
        {"empty to None", ComSupport(), ExecComCallback, Returning(0, TestPy_NewNone), varEmpty, PYDOUBLE_KIND_NONE,
         S_OK, L"empty"},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        ASSERT_EQ(S_OK, StartRun(Runtime(), test.hCom, test.pProc));
        g_fnExecCom = test.fnExecCom;
        g_seen = Seen();
        CComVariant varResult;
        V_VT(&varResult) = VT_BSTR;
        V_BSTR(&varResult) = ::SysAllocString(L"old");
        PlantStaleError();
        EXPECT_EQ(test.hr, ExecCom(test.varArg, &varResult));
        EXPECT_EQ(test.pszResult, Shown(varResult));
        const bool bDescribed = test.hr == DISP_E_EXCEPTION && V_VT(&varResult) == VT_BSTR;  // a failure text
        CComBSTR bstrError = TakeErrorText();
        if (FAILED(test.hr)) { EXPECT_STREQ(bDescribed ? test.pszResult : nullptr, bstrError.Get()); }
        EXPECT_EQ(test.nArgKind, g_seen.nArgKind);
        EXPECT_EQ(test.nArgKind ? 1 : 0, g_seen.nArgRefs);
        EXPECT_EQ(test.nArgKind ? 0u : 1u, g_seen.dwGilOwner);
        EXPECT_TRUE(!test.nArgKind || g_seen.bResultSlotEmpty);
        PlantStaleError();
        CInvoke call(Dispatch(), kExecCom, {VarBstr(L"cmd"), test.varArg});
        EXPECT_EQ(test.hr, call.Scode());
        EXPECT_STREQ(bDescribed ? test.pszResult : nullptr, call.ei.bstrDescription);
        if (test.hr == S_OK) { EXPECT_EQ(test.pszResult, Shown(call.varResult)); }
        EXPECT_EQ(m_nLive, TestPy_LiveObjects());
        EXPECT_EQ(S_OK, InvokeExec(L"cmd"));  // Exec works whatever ExecCom lacks
        EndRun();
    }
}

// ---- interrupts -----------------------------------------------------------------------

// At depth one the interrupt is raised at once and the command ends E_ABORT
// with its partial result (an ExecCom's is dropped); the next one runs.
TEST_F(Server, InterruptAtDepthOneAbortsTheCommand)
{
    ASSERT_EQ(S_OK, StartRun());
    InterruptMark mark = {-1, false};
    g_fnExec = [&](BSTR, BSTR* pResult) {
        mark = InterruptFrom(Runtime());
        SetText(pResult, L"partial");
        return TestPy_WaitInterrupt(0) == 1 ? 0 : -1;  // the running code sees KeyboardInterrupt
    };
    CComBSTR bstrResult;
    EXPECT_EQ(E_ABORT, Exec(L"loop", &bstrResult));
    EXPECT_EQ(1, mark.nDepth);
    EXPECT_TRUE(mark.bRaised);
    EXPECT_STREQ(L"partial", bstrResult.Get());
    g_fnExec = nullptr;
    EXPECT_EQ(S_OK, InvokeExec(L"next"));
    g_fnExecCom = [](BSTR Command, PyObject** ppResult) {
        InterruptFrom(Runtime());
        return Returning(0, [] { return TestPy_NewStr(L"late"); })(Command, ppResult);
    };
    CComVariant varResult;
    EXPECT_EQ(E_ABORT, ExecCom(VarI4(1), &varResult));
    EXPECT_EQ(VT_EMPTY, V_VT(&varResult));
    EXPECT_EQ(2, TestPy_InterruptCalls());
    TestPy_WaitInterrupt(0);
}

// Nested, the interrupt waits until the outer command is back in Python: it
// is raised once, and every command until then is refused.
TEST_F(Server, InterruptAtDepthTwoUnwindsBothCommandsAndRaisesOnce)
{
    ASSERT_EQ(S_OK, StartRun());
    InterruptMark mark = {-1, false};
    long nInInner = -1, nAfterInner = -1;
    HRESULT rghr[3] = {};
    g_fnExec = [&](BSTR Command, BSTR*) {
        if (TextOf(Command) == L"inner") {
            mark = InterruptFrom(Runtime());
            nInInner = TestPy_InterruptCalls();
            return 0;
        }
        rghr[0] = InvokeExec(L"inner");
        nAfterInner = TestPy_InterruptCalls() + TestPy_InterruptPending();
        rghr[1] = InvokeExec(L"inner");
        rghr[2] = InvokeExecCom();
        return TestPy_WaitInterrupt(0) == 1 ? 0 : -1;
    };
    EXPECT_EQ(E_ABORT, InvokeExec(L"outer"));
    EXPECT_EQ(2, mark.nDepth);
    EXPECT_FALSE(mark.bRaised);
    EXPECT_EQ(0, nInInner);
    EXPECT_EQ(2, nAfterInner);  // raised and pending once the inner one was back
    for (HRESULT hr : rghr) EXPECT_EQ(E_ABORT, hr);
    EXPECT_EQ(2, g_seen.nCalls);  // the outer and the first inner only
    EXPECT_EQ(1, TestPy_InterruptCalls());
}

// A deferred interrupt without the interpreter's function table: the
// runtime's own PyErr_SetInterrupt, else a log line.
TEST_F(Server, DeferredInterruptWithoutTheFunctionTable)
{
    HMODULE hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll");
    ASSERT_NE(nullptr, hNoInterrupt);
    const struct
    {
        HMODULE hPython;
        std::vector<std::string> lines;
        long nRaised;
    } rgCases[] = {
        {Runtime(), {}, 1},
        {hNoInterrupt, {LogLine("No Python functions found to interrupt main thread")}, 0},
        {nullptr, {LogLine("No Python module given")}, 0},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.lines.size());
        TestPy_Reset();
        ASSERT_EQ(S_OK, StartRun(test.hPython, nullptr));
        HMODULE hInterrupter = test.hPython != nullptr ? test.hPython : Runtime();
        g_fnExec = [&](BSTR Command, BSTR*) {
            if (TextOf(Command) == L"inner") return InterruptFrom(hInterrupter), 0;
            return InvokeExec(L"inner"), 0;
        };
        CDebugCapture capture;
        EXPECT_EQ(E_ABORT, InvokeExec(L"outer"));
        EXPECT_EQ(test.lines, capture.Lines());
        EXPECT_EQ(test.nRaised, TestPy_InterruptCalls());
        EXPECT_EQ(0, PYDOUBLE_PROC(hInterrupter, TestPy_GilErrors)());
        EXPECT_EQ(0u, PYDOUBLE_PROC(hInterrupter, TestPy_GilOwner)());
        TestPy_WaitInterrupt(0);
        EndRun();
    }
    ::FreeLibrary(hNoInterrupt);
}

namespace {
// Marks interrupts under the lock as fast as it can until stopped.
struct Hammer
{
    std::atomic<bool> bStop{false};
    std::atomic<long> nMarks{0};
    static DWORD WINAPI Proc(LPVOID pv)
    {
        for (Hammer* p = static_cast<Hammer*>(pv); !p->bStop;) {
            CGilLock gil(&PyGILState_Ensure, &PyGILState_Release);
            if (MarkInterrupt(&PyErr_SetInterrupt).nDepth > 0) ++p->nMarks;
        }
        return 0;
    }
};
}  // namespace

// Interrupts that land in every phase of the command bracket leave no flag
// set at rest and refuse no command.
TEST_F(Server, FlagsAreClearAtRestEvenWhenInterruptsRaceTheEnd)
{
    ASSERT_EQ(S_OK, StartRun());
    Hammer hammer;
    CHandle hThread(::CreateThread(nullptr, 0, Hammer::Proc, &hammer, 0, nullptr));
    const ULONGLONG qwEnd = ::GetTickCount64() + 5000;
    int nCommands = 0, nFlagsAtRest = 0;
    for (; nCommands < 3000 || (hammer.nMarks < 50 && ::GetTickCount64() < qwEnd); ++nCommands) {
        CComBSTR bstrResult;
        Exec(L"cmd", &bstrResult);
        if (g_bInterrupted || g_bInterruptPending) ++nFlagsAtRest;
    }
    hammer.bStop = true;
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread.Get(), 10000));
    EXPECT_EQ(0, nFlagsAtRest);
    EXPECT_EQ(nCommands, g_seen.nCalls);
    EXPECT_GE(hammer.nMarks.load(), 50);
    TestPy_WaitInterrupt(0);
}
