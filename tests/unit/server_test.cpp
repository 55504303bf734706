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
const DWORD kWaitMs = 10000;
typedef CReplClientObject Client;

HMODULE Runtime() { return ::GetModuleHandleW(L"PyRuntimeDouble.dll"); }
HMODULE ComSupport()
{
    static HMODULE s_h = ::LoadLibraryW(L"PyComDouble.dll");
    return s_h;
}

// What the callbacks saw, and what they do.
struct Seen
{
    int nCalls = 0;
    std::wstring strCommand, strArgument;
    bool bArgumentNull = false, bResultSlotEmpty = false;
    DWORD dwGilOwner = 1;
    int nDepth = 0, nArgKind = 0;
    long long nArgInt = 0;
    long nArgRefs = 0;
} g_seen;
std::function<int(BSTR, BSTR*)> g_fnExec;             // command, result
std::function<int(BSTR, PyObject**)> g_fnExecCom;

int __cdecl ExecCallback(BSTR Command, BSTR Argument, BSTR* pResult)
{
    g_seen.nCalls++;
    g_seen.strCommand = TextOf(Command);
    g_seen.strArgument = TextOf(Argument);
    g_seen.bArgumentNull = Argument == nullptr;
    g_seen.bResultSlotEmpty = *pResult == nullptr;
    g_seen.dwGilOwner = TestPy_GilOwner();
    g_seen.nDepth = g_nExecDepth;
    return g_fnExec ? g_fnExec(Command, pResult) : 0;
}

int __cdecl ExecComCallback(BSTR Command, PyObject* pArg, PyObject** ppResult)
{
    g_seen.nCalls++;
    g_seen.strCommand = TextOf(Command);
    g_seen.bResultSlotEmpty = *ppResult == nullptr;
    g_seen.dwGilOwner = TestPy_GilOwner();
    int nState = PyGILState_Ensure();  // Python code reads its argument under the lock
    g_seen.nArgKind = TestPy_Kind(pArg, &g_seen.nArgInt, nullptr, nullptr);
    g_seen.nArgRefs = TestPy_RefCount(pArg);
    PyGILState_Release(nState);
    return g_fnExecCom ? g_fnExecCom(Command, ppResult) : 0;
}

void SetText(BSTR* pResult, const wchar_t* psz)
{
    ::SysFreeString(*pResult);
    *pResult = psz != nullptr ? ::SysAllocString(psz) : nullptr;
}

// An ExecCom behaviour: return nRc with a new object from fnMake (none when empty).
std::function<int(BSTR, PyObject**)> Returning(int nRc, std::function<PyObject*()> fnMake)
{
    return [nRc, fnMake](BSTR, PyObject** ppResult) {
        int nState = PyGILState_Ensure();
        if (fnMake) *ppResult = fnMake();
        PyGILState_Release(nState);
        return nRc;
    };
}

// The interrupt thread's work, from another thread: mark under the lock.
InterruptMark InterruptFrom(HMODULE hRuntime)
{
    struct Request
    {
        HMODULE h;
        InterruptMark mark;
    } request = {hRuntime, {-1, false}};
    auto pfnThread = [](LPVOID pv) -> DWORD {
        Request* p = static_cast<Request*>(pv);
        CGilLock gil(GetPythonProc<PFN_PyGILState_Ensure>(p->h, "PyGILState_Ensure"),
                     GetPythonProc<PFN_PyGILState_Release>(p->h, "PyGILState_Release"));
        p->mark = MarkInterrupt(GetPythonProc<PFN_PyErr_SetInterrupt>(p->h, "PyErr_SetInterrupt"));
        return 0;
    };
    CHandle hThread(::CreateThread(nullptr, 0, pfnThread, &request, 0, nullptr));
    ::WaitForSingleObject(hThread.Get(), kWaitMs);
    return request.mark;
}

int TakeQuitMessages()
{
    int nCount = 0;
    for (MSG msg; ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);) ++nCount;
    return nCount;
}

ULONG RefsOf(IUnknown* pUnk) { return pUnk->AddRef(), pUnk->Release(); }

bool HasErrorInfo()
{
    CComPtr<IErrorInfo> spInfo;
    return ::GetErrorInfo(0, &spInfo) == S_OK;
}

void PlantStaleError() { ReportErrorInfo(CLSID_ReplServer, L"stale", IID_IReplServer, DISP_E_EXCEPTION); }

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
    HRESULT Exec(const wchar_t* pszCommand, BSTR* pResult, BSTR Argument = nullptr)
    {
        CComBSTR bstrCommand(pszCommand);
        return m_pServer->Exec(bstrCommand, Argument, pResult);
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
        EXPECT_EQ(hrConnect == S_OK ? std::vector<std::string>{} : std::vector<std::string>{LogLine("Client call of Connect failed")},
                  capture.Lines());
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
        const char* pszName;
        HRESULT hrDetach;
        bool bQuitInsideDetach;
        int nQuits;
        std::vector<std::string> lines;
    } rgCases[] = {
        {"once", S_OK, false, 1, {}},
        {"three times", S_OK, false, 3, {}},
        {"failed Detach", E_FAIL, false, 1, {LogLine("Client call of Detach failed")}},
        {"again inside Detach", S_FALSE, true, 1, {}},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.pszName);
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
        EXPECT_EQ(E_FAIL, CInvoke(Dispatch(), kExec, {VarBstr(L"cmd"), VarBstr(nullptr)}).Scode());
        EXPECT_EQ(E_NOTIMPL, CInvoke(Dispatch(), kExecCom, {VarBstr(L"cmd"), VarI4(1)}).Scode());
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

// ---- Exec --------------------------------------------------------------------------------

// The command runs at depth one without the lock; null stays null both ways.
TEST_F(Server, ExecPassesCommandAndArgumentAndNullStaysNull)
{
    ASSERT_EQ(S_OK, StartRun());
    g_fnExec = [](BSTR, BSTR* pResult) { return SetText(pResult, L"result"), 0; };
    CInvoke call(Dispatch(), kExec, {VarBstr(L"print(1)"), VarBstr(L"the argument")});
    EXPECT_EQ(S_OK, call.hr);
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
    EXPECT_EQ(2, g_seen.nCalls);
}

// The callback's code, its text and a failed print make the result. An error
// object carries the text of a failure; a stale one never survives a call.
TEST_F(Server, ExecResultCodesAndErrorObjects)
{
    const struct
    {
        int nRc;
        const wchar_t* pszText;
        HRESULT hrPrint, hr;
    } rgCases[] = {
        {1, L"NameError: x", S_OK, DISP_E_EXCEPTION},
        {-1, L"failure text", S_OK, DISP_E_EXCEPTION},
        {1, nullptr, S_OK, DISP_E_EXCEPTION},
        {0, L"output", kRpcGone, kRpcGone},
        {1, L"boom", E_FAIL, DISP_E_EXCEPTION},
        {0, L"ok", S_FALSE, S_OK},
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
        bool bDescribed = test.hr == DISP_E_EXCEPTION && test.pszText != nullptr;
        CComBSTR bstrResult;
        PlantStaleError();
        EXPECT_EQ(test.hr, Exec(L"cmd", &bstrResult));
        EXPECT_STREQ(test.pszText, bstrResult.Get());
        CComPtr<IErrorInfo> spInfo;
        HRESULT hrInfo = ::GetErrorInfo(0, &spInfo);
        if (FAILED(test.hr)) { EXPECT_EQ(bDescribed ? S_OK : S_FALSE, hrInfo); }
        if (bDescribed && spInfo) {
            CComBSTR bstrDescription;
            GUID guid = GUID_NULL;
            spInfo->GetDescription(&bstrDescription);
            spInfo->GetGUID(&guid);
            EXPECT_STREQ(test.pszText, bstrDescription.Get());
            EXPECT_TRUE(::IsEqualGUID(guid, IID_IReplServer));
        }
        PlantStaleError();
        CInvoke call(Dispatch(), kExec, {VarBstr(L"cmd"), VarBstr(nullptr)});
        EXPECT_EQ(test.hr == S_OK ? S_OK : DISP_E_EXCEPTION, call.hr);
        EXPECT_EQ(test.hr, call.Scode());
        EXPECT_EQ(bDescribed, call.ei.bstrDescription != nullptr);
        if (bDescribed) { EXPECT_EQ(test.pszText, call.Description()); }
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
            if (bOuter) hrInner = CInvoke(Dispatch(), kExec, {VarBstr(L"inner"), VarBstr(nullptr)}).Scode();
            return 0;
        };
        CInvoke outer(Dispatch(), kExec, {VarBstr(L"outer"), VarBstr(nullptr)});
        EXPECT_EQ(bFailInOuter ? S_OK : E_FAIL, hrInner);
        EXPECT_EQ(bFailInOuter ? S_OK : E_FAIL, outer.Scode());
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
    auto fnMake = Returning(0, [] { return TestPy_NewInt(1); });
    g_fnExecCom = [fnMake](BSTR Command, PyObject** ppResult) -> int { fnMake(Command, ppResult); throw std::bad_alloc(); };
    CComVariant varResult;
    EXPECT_EQ(E_OUTOFMEMORY, ExecCom(VarI4(1), &varResult));  // argument and result dropped (TearDown)
}

// ---- ExecCom ----------------------------------------------------------------------------

TEST_F(Server, ExecComConvertsArgumentAndResultWithoutTheLock)
{
    ASSERT_EQ(S_OK, StartRun());
    VARIANT varEmpty;
    ::VariantInit(&varEmpty);
    const struct
    {
        VARIANT varArg;
        int nArgKind;
        long long nArgInt;
        std::function<PyObject*()> fnResult;
        VARTYPE vt;
        const wchar_t* pszText;
    } rgCases[] = {
        {VarI4(42), PYDOUBLE_KIND_INT, 42, [] { return TestPy_NewStr(L"forty-two"); }, VT_BSTR, L"forty-two"},
        {VarBstr(L"text"), PYDOUBLE_KIND_STR, 0, [] { return TestPy_NewInt(-7); }, VT_I4, nullptr},
        {varEmpty, PYDOUBLE_KIND_NONE, 0, [] { return TestPy_NewNone(); }, VT_EMPTY, nullptr},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.vt);
        g_fnExecCom = Returning(0, test.fnResult);
        g_seen = Seen();
        CInvoke call(Dispatch(), kExecCom, {VarBstr(L"convert"), test.varArg});
        EXPECT_EQ(S_OK, call.hr);
        EXPECT_EQ(test.nArgKind, g_seen.nArgKind);
        EXPECT_EQ(test.nArgInt, g_seen.nArgInt);
        EXPECT_EQ(1, g_seen.nArgRefs);  // the server's own reference
        EXPECT_TRUE(g_seen.bResultSlotEmpty);
        EXPECT_EQ(L"convert", g_seen.strCommand);
        EXPECT_EQ(0u, g_seen.dwGilOwner);
        EXPECT_EQ(test.vt, V_VT(&call.varResult));
        if (test.pszText) { EXPECT_EQ(test.pszText, call.Text()); }
        if (test.vt == VT_I4) { EXPECT_EQ(-7, V_I4(&call.varResult)); }
        EXPECT_EQ(m_nLive, TestPy_LiveObjects());
    }
}

// Each failure called directly, for the code and the VARIANT left (always
// replacing the old one), then through Invoke for EXCEPINFO. A stale error
// object never survives; only a failure text makes a new one.
TEST_F(Server, ExecComResultCodesAndErrorObjects)
{
    VARIANT varDouble;
    V_VT(&varDouble) = VT_R8;
    V_R8(&varDouble) = 1.5;
    auto fnFailedPrint = [](BSTR Command, PyObject** ppResult) {
        g_pCurrentServer->m_hrLastPrintError = kRpcGone;
        return Returning(0, [] { return TestPy_NewStr(L"printed"); })(Command, ppResult);
    };
    const struct
    {
        const char* pszName;
        HMODULE hCom;
        ExecComProc pProc;
        std::function<int(BSTR, PyObject**)> fnExecCom;
        VARIANT varArg;
        HRESULT hr;
        VARTYPE vt;
        const wchar_t* pszDescription;
        int nCalls;
    } rgCases[] = {
        {"no COM callback", ComSupport(), nullptr, nullptr, VarI4(1), E_NOTIMPL, VT_EMPTY, nullptr, 0},
        {"no COM module", nullptr, ExecComCallback, nullptr, VarI4(1), E_NOTIMPL, VT_EMPTY, nullptr, 0},
        {"unconvertible argument", ComSupport(), ExecComCallback, nullptr, varDouble, E_FAIL, VT_EMPTY, nullptr, 0},
        {"no result", ComSupport(), ExecComCallback, Returning(0, nullptr), VarI4(1), E_FAIL, VT_EMPTY, nullptr, 2},
        {"unconvertible result", ComSupport(), ExecComCallback, Returning(0, TestPy_NewUnconvertible), VarI4(1),
         E_FAIL, VT_EMPTY, nullptr, 2},
        {"failure text", ComSupport(), ExecComCallback, Returning(1, [] { return TestPy_NewStr(L"ValueError: bad"); }),
         VarI4(1), DISP_E_EXCEPTION, VT_BSTR, L"ValueError: bad", 2},
        {"failure with another object", ComSupport(), ExecComCallback, Returning(2, [] { return TestPy_NewInt(5); }),
         VarI4(1), DISP_E_EXCEPTION, VT_I4, nullptr, 2},
        {"failed print", ComSupport(), ExecComCallback, fnFailedPrint, VarI4(1), kRpcGone, VT_BSTR, nullptr, 2},
        {"success", ComSupport(), ExecComCallback, Returning(0, [] { return TestPy_NewStr(L"9"); }), VarI4(1), S_OK,
         VT_BSTR, nullptr, 2},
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
        EXPECT_EQ(test.vt, V_VT(&varResult));
        bool bInfo = HasErrorInfo();  // taken either way; a success leaves what was there
        if (FAILED(test.hr)) { EXPECT_EQ(test.pszDescription != nullptr, bInfo); }
        PlantStaleError();
        CInvoke call(Dispatch(), kExecCom, {VarBstr(L"cmd"), test.varArg});
        EXPECT_EQ(test.hr, call.Scode());
        EXPECT_EQ(test.pszDescription != nullptr, call.ei.bstrDescription != nullptr);
        if (test.pszDescription) { EXPECT_EQ(test.pszDescription, call.Description()); }
        EXPECT_EQ(test.nCalls, g_seen.nCalls);
        EXPECT_EQ(m_nLive, TestPy_LiveObjects());
        EXPECT_EQ(S_OK, CInvoke(Dispatch(), kExec, {VarBstr(L"cmd"), VarBstr(nullptr)}).hr);  // Exec still works
        EndRun();
    }
}

TEST_F(Server, ExecComRefusesBadPointersBeforeTheCallback)
{
    ASSERT_EQ(S_OK, StartRun());
    CComBSTR bstrCommand(L"cmd");
    EXPECT_EQ(E_POINTER, ExecCom(VarI4(1), nullptr));
    CComVariant varResult;
    EXPECT_EQ(E_INVALIDARG, m_pServer->ExecCom(nullptr, VarI4(1), &varResult));
    VARIANT varBad;  // a result that cannot be cleared passes VariantClear's failure on
    V_VT(&varBad) = 0x0FFF;
    HRESULT hrClear = ::VariantClear(&varBad);
    ASSERT_TRUE(FAILED(hrClear));
    EXPECT_EQ(hrClear, ExecCom(VarI4(1), &varBad));
    EXPECT_EQ(0, g_seen.nCalls);
    EXPECT_EQ(m_nLive, TestPy_LiveObjects());
}

// ---- interrupts -----------------------------------------------------------------------

// At depth one the interrupt is raised at once and the command ends E_ABORT
// with its partial result (an ExecCom's is dropped); the next one runs.
TEST_F(Server, InterruptAtDepthOneAbortsTheCommand)
{
    ASSERT_EQ(S_OK, StartRun());
    InterruptMark mark = {-1, false};
    int nReceived = 0;
    g_fnExec = [&](BSTR, BSTR* pResult) {
        mark = InterruptFrom(Runtime());
        nReceived = TestPy_WaitInterrupt(kWaitMs);
        return SetText(pResult, L"partial"), 0;
    };
    CComBSTR bstrResult;
    EXPECT_EQ(E_ABORT, Exec(L"loop", &bstrResult));
    EXPECT_EQ(1, mark.nDepth);
    EXPECT_TRUE(mark.bRaised);
    EXPECT_EQ(1, nReceived);
    EXPECT_STREQ(L"partial", bstrResult.Get());
    g_fnExec = nullptr;
    EXPECT_EQ(S_OK, CInvoke(Dispatch(), kExec, {VarBstr(L"next"), VarBstr(nullptr)}).hr);
    g_fnExecCom = [](BSTR Command, PyObject** ppResult) {
        InterruptFrom(Runtime());
        TestPy_WaitInterrupt(kWaitMs);
        return Returning(0, [] { return TestPy_NewStr(L"late"); })(Command, ppResult);
    };
    CComVariant varResult;
    EXPECT_EQ(E_ABORT, ExecCom(VarI4(1), &varResult));
    EXPECT_EQ(VT_EMPTY, V_VT(&varResult));
    EXPECT_EQ(2, TestPy_InterruptCalls());
}

// Nested, the interrupt waits until the outer command is back in Python: it
// is raised once, and every command until then is refused.
TEST_F(Server, InterruptAtDepthTwoUnwindsBothCommandsAndRaisesOnce)
{
    ASSERT_EQ(S_OK, StartRun());
    InterruptMark mark = {-1, false};
    long nInInner = -1, nAfterInner = -1;
    int nPending = -1, nReceived = 0;
    HRESULT rghr[3] = {};
    g_fnExec = [&](BSTR Command, BSTR*) {
        if (TextOf(Command) == L"inner") {
            mark = InterruptFrom(Runtime());
            nInInner = TestPy_InterruptCalls();
            return 0;
        }
        rghr[0] = CInvoke(Dispatch(), kExec, {VarBstr(L"inner"), VarBstr(nullptr)}).Scode();
        nAfterInner = TestPy_InterruptCalls();
        nPending = TestPy_InterruptPending();
        rghr[1] = CInvoke(Dispatch(), kExec, {VarBstr(L"inner"), VarBstr(nullptr)}).Scode();
        rghr[2] = CInvoke(Dispatch(), kExecCom, {VarBstr(L"cmd"), VarI4(1)}).Scode();
        nReceived = TestPy_WaitInterrupt(kWaitMs);
        return 0;
    };
    EXPECT_EQ(E_ABORT, CInvoke(Dispatch(), kExec, {VarBstr(L"outer"), VarBstr(nullptr)}).Scode());
    EXPECT_EQ(2, mark.nDepth);
    EXPECT_FALSE(mark.bRaised);
    EXPECT_EQ(0, nInInner);
    EXPECT_EQ(1, nAfterInner);
    EXPECT_EQ(1, nPending);
    for (HRESULT hr : rghr) EXPECT_EQ(E_ABORT, hr);
    EXPECT_EQ(1, nReceived);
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
            return CInvoke(Dispatch(), kExec, {VarBstr(L"inner"), VarBstr(nullptr)}), 0;
        };
        CDebugCapture capture;
        EXPECT_EQ(E_ABORT, CInvoke(Dispatch(), kExec, {VarBstr(L"outer"), VarBstr(nullptr)}).Scode());
        EXPECT_EQ(test.lines, capture.Lines());
        EXPECT_EQ(test.nRaised, TestPy_InterruptCalls());
        EXPECT_EQ(0, PYDOUBLE_PROC(hInterrupter, TestPy_GilErrors)());
        EXPECT_EQ(0u, PYDOUBLE_PROC(hInterrupter, TestPy_GilOwner)());
        EndRun();
    }
    ::FreeLibrary(hNoInterrupt);
}

// Interrupts that land in every phase of the command bracket leave no flag
// set at rest and refuse no command.
TEST_F(Server, FlagsAreClearAtRestEvenWhenInterruptsRaceTheEnd)
{
    ASSERT_EQ(S_OK, StartRun());
    struct Hammer
    {
        std::atomic<bool> bStop{false};
        std::atomic<long> nMarks{0};
    } hammer;
    auto pfnHammer = [](LPVOID pv) -> DWORD {
        Hammer* p = static_cast<Hammer*>(pv);
        while (!p->bStop) {
            int nState = PyGILState_Ensure();
            if (MarkInterrupt(&PyErr_SetInterrupt).nDepth > 0) ++p->nMarks;
            PyGILState_Release(nState);
        }
        return 0;
    };
    CHandle hThread(::CreateThread(nullptr, 0, pfnHammer, &hammer, 0, nullptr));
    ASSERT_TRUE(hThread.IsValid());
    const ULONGLONG qwEnd = ::GetTickCount64() + 5000;
    int nCommands = 0, nFlagsAtRest = 0;
    for (; nCommands < 3000 || (hammer.nMarks < 50 && ::GetTickCount64() < qwEnd); ++nCommands) {
        CComBSTR bstrResult;
        Exec(L"cmd", &bstrResult);
        if (g_bInterrupted || g_bInterruptPending) ++nFlagsAtRest;
    }
    hammer.bStop = true;
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread.Get(), kWaitMs));
    EXPECT_EQ(0, nFlagsAtRest);
    EXPECT_EQ(nCommands, g_seen.nCalls);
    EXPECT_GE(hammer.nMarks.load(), 50);
}
