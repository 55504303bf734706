// The server object as a client drives it: connecting and quitting, Exec and
// ExecCom with their result codes, nested commands and interrupts. Commands
// go through IDispatch::Invoke as a late-bound client sends them, except
// where only a direct call can show a null pointer or an out-parameter.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>

#include "ReplServer_h.h"
#include "common/Raii.h"
#include "py_double_api.h"
#include "server/ExecState.h"
#include "server/Module.h"
#include "server/ReplServerImpl.h"
#include "support/DebugCapture.h"
#include "support/DispatchCall.h"
#include "support/TestClient.h"

namespace {

// Dispatch identifiers of Exec, ExecCom and Quit as the type information's name lookup gives them;
// InvokeMethod sends these, so they must match it.
const DISPID kExec = 1;
const DISPID kExecCom = 2;
const DISPID kQuit = 3;
// A failure code other than E_FAIL, used both as the client's answer to Connect and as a print
// failure, so a test can see that exact code passed through unchanged.
const HRESULT kRpcServerUnavailable = static_cast<HRESULT>(0x800706BE);
// Bounds every wait here: on the interrupting thread, on the double seeing the interrupt, and on
// the thread that keeps marking interrupts.
const DWORD kWaitMs = 10000;

// GetModuleHandleW neither loads the doubles nor adds a reference to them, so these handles are
// null unless the doubles are already in the process.
HMODULE Runtime() { return ::GetModuleHandleW(L"PyRuntimeDouble.dll"); }
HMODULE ComSupport() { return ::GetModuleHandleW(L"PyComDouble.dll"); }

// The per-test behaviour that TestExecProc and TestExecComProc hand over to after recording; an
// empty function makes the callback return 0 and leave the result alone.
typedef std::function<int(BSTR, BSTR, BSTR*)> ExecBehaviour;
typedef std::function<int(BSTR, PyObject*, PyObject**)> ExecComBehaviour;

// What the callbacks saw, for the assertions after the call.
struct CallbackRecord
{
    // Counts every call, nested ones included; the other fields hold only the latest call, because
    // a nested command writes over them.
    int nCalls = 0;
    std::wstring strCommand, strArgument;
    // TextOf maps a null BSTR to an empty string, so only this flag tells a null argument from an
    // empty one.
    bool bArgumentNull = false;
    // True when the server passed a slot that held nothing, which the tests expect on every call.
    bool bResultSlotEmpty = false;
    // Zero means no thread held it; the tests expect zero, since the server runs the callbacks
    // without the lock.
    DWORD dwGilOwner = 0;  // the interpreter lock's owner while the callback ran
    int nDepth = 0;
    // These keep their defaults until TestExecComProc reads the argument, so a callback that never
    // ran leaves them invalid, zero and -1.
    int nArgKind = PYDOUBLE_KIND_INVALID;
    long long nArgInt = 0;
    long nArgRefCount = -1;
};

// Shared by the callbacks and the tests; SetUp and TearDown clear the behaviours, and SetUp resets
// the records.
ExecBehaviour g_fnExec;
ExecComBehaviour g_fnExecCom;
CallbackRecord g_execRecord;
CallbackRecord g_execComRecord;

// Uses SysStringLen, so a string with embedded NULs keeps its full length.
std::wstring TextOf(BSTR bstr)
{
    return bstr == nullptr ? std::wstring() : std::wstring(bstr, ::SysStringLen(bstr));
}

// Stands in for the interpreter's Exec entry point that the fixture gives Init. It records before
// it delegates, so the record shows what the server passed even when the behaviour throws.
int __cdecl TestExecProc(BSTR Command, BSTR Argument, BSTR* pResult)
{
    CallbackRecord& rec = g_execRecord;
    ++rec.nCalls;
    rec.strCommand = TextOf(Command);
    rec.strArgument = TextOf(Argument);
    rec.bArgumentNull = Argument == nullptr;
    rec.bResultSlotEmpty = *pResult == nullptr;
    rec.dwGilOwner = TestPy_GilOwner();
    // The server's nesting depth while it runs this command: 1 for a top-level command, 2 for one
    // issued from inside another.
    rec.nDepth = g_nExecDepth;
    return g_fnExec ? g_fnExec(Command, Argument, pResult) : 0;
}

// Stands in for the ExecCom entry point; unlike the Exec one, it also inspects the converted
// argument object.
int __cdecl TestExecComProc(BSTR Command, PyObject* pArg, PyObject** ppResult)
{
    CallbackRecord& rec = g_execComRecord;
    ++rec.nCalls;
    rec.strCommand = TextOf(Command);
    rec.bResultSlotEmpty = *ppResult == nullptr;
    rec.dwGilOwner = TestPy_GilOwner();
    rec.nDepth = g_nExecDepth;
    int nState = PyGILState_Ensure();  // reading the object needs the lock, as in Python code
    rec.nArgKind = TestPy_Kind(pArg);
    rec.nArgInt = TestPy_Int(pArg);
    // The tests expect 1, meaning the server alone holds the argument while the callback runs.
    rec.nArgRefCount = TestPy_RefCount(pArg);
    PyGILState_Release(nState);
    return g_fnExecCom ? g_fnExecCom(Command, pArg, ppResult) : 0;
}

// Stores a result text the way KxReplSetResult does.
void SetResultText(BSTR* pResult, const wchar_t* psz)
{
    ::SysFreeString(*pResult);
    *pResult = psz != nullptr ? ::SysAllocString(psz) : nullptr;
}

// A new result object made with the lock held, as Python code would.
PyObject* NewObjectLocked(const std::function<PyObject*()>& fnMake)
{
    // Object creation in the double counts as Python work, so it is wrapped in Ensure and Release;
    // TearDown then checks that those calls balance.
    int nState = PyGILState_Ensure();
    PyObject* pObj = fnMake();
    PyGILState_Release(nState);
    return pObj;
}

// An ExecCom callback returning nRc and a fresh object from fnMake (none when empty).
ExecComBehaviour ComReturning(int nRc, std::function<PyObject*()> fnMake)
{
    // Captures by value, so the behaviour outlives the call that built it. With an empty fnMake,
    // *ppResult stays as the server passed it, which gives the "no result" case.
    return [nRc, fnMake](BSTR, PyObject*, PyObject** ppResult) {
        if (fnMake) *ppResult = NewObjectLocked(fnMake);
        return nRc;
    };
}

// The interrupt routine's work from another thread: under the lock, mark the
// interrupt. The mark's depth is -1 when the thread did not finish in time.
struct InterruptRequest
{
    // Resolved from the runtime given to InterruptFrom, so a test can interrupt through a double
    // other than the default.
    PFN_PyGILState_Ensure pfnEnsure;
    PFN_PyGILState_Release pfnRelease;
    PFN_PyErr_SetInterrupt pfnSetInterrupt;
    // Starts as {-1, false} and keeps that value unless MarkInterrupt runs.
    InterruptMark mark;
};

// CGilLock holds the interpreter lock for the whole scope, so MarkInterrupt runs with the lock
// held, as the server's interrupt routine does.
DWORD WINAPI InterruptThread(LPVOID pv)
{
    InterruptRequest* pRequest = static_cast<InterruptRequest*>(pv);
    CGilLock gil(pRequest->pfnEnsure, pRequest->pfnRelease);
    pRequest->mark = MarkInterrupt(pRequest->pfnSetInterrupt);
    return 0;
}

// Runs the interrupt from a second thread while the calling thread waits for it. The callbacks
// that call this run without the lock, so the worker can take it. If the thread cannot be created
// or does not finish within kWaitMs, the result is {-1, false}.
InterruptMark InterruptFrom(HMODULE hRuntime = Runtime())
{
    InterruptRequest request = {GetPythonProc<PFN_PyGILState_Ensure>(hRuntime, "PyGILState_Ensure"),
                                GetPythonProc<PFN_PyGILState_Release>(hRuntime, "PyGILState_Release"),
                                GetPythonProc<PFN_PyErr_SetInterrupt>(hRuntime, "PyErr_SetInterrupt"),
                                {-1, false}};
    CHandle hThread(::CreateThread(nullptr, 0, InterruptThread, &request, 0, nullptr));
    if (!hThread || ::WaitForSingleObject(hThread.Get(), kWaitMs) != WAIT_OBJECT_0) return {-1, false};
    return request.mark;
}

// Drains every WM_QUIT from this thread's queue and returns how many there were; Quit is expected
// to post exactly one per run.
int TakeQuitMessages()
{
    int nCount = 0;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) ++nCount;
    return nCount;
}

// Release returns the count left after it, which here equals the count before the AddRef.
ULONG RefCountOf(IUnknown* pUnk)
{
    pUnk->AddRef();
    return pUnk->Release();
}

class ServerObjectTest : public ::testing::Test
{
protected:
    // Resets both doubles and drops leftover WM_QUIT messages and any error object on this thread,
    // so later GetErrorInfo and message checks see only this test. It also takes the baselines
    // that TearDown compares against.
    void SetUp() override
    {
        TestPy_Reset();
        TestPyCom_Reset();
        TakeQuitMessages();
        ::SetErrorInfo(0, nullptr);
        g_fnExec = nullptr;
        g_fnExecCom = nullptr;
        // Resets both records.
        g_execRecord = g_execComRecord = CallbackRecord();
        m_nLiveObjects = TestPy_LiveObjects();
        m_nModuleLocks = ATL::_pAtlModule->GetModuleLockCount();
        // The fixture holds one reference to the client; TearDown's final Release must bring it to
        // zero.
        m_pClient = CTestClient::Create();
        ASSERT_NE(nullptr, m_pClient);
    }

    // Ends any run still connected, then checks that the server gave back every reference, lock,
    // flag and Python object it took.
    void TearDown() override
    {
        // Only an object that is still current is quit here; a run whose Connect failed, or that
        // already quit, is not current.
        if (m_pServer != nullptr && g_pCurrentServer == m_pServer) m_pServer->Quit();
        ReleaseServer();
        TakeQuitMessages();
        // A count above zero means the server object, or something it started, still holds the
        // client.
        EXPECT_EQ(0u, m_pClient->Release()) << "the server kept a client reference";
        EXPECT_EQ(nullptr, g_pCurrentServer);
        EXPECT_EQ(m_nModuleLocks, ATL::_pAtlModule->GetModuleLockCount());
        // The execution state is back at rest and the interpreter untouched.
        EXPECT_EQ(0, g_nExecDepth.load());
        EXPECT_FALSE(g_bInterrupted.load());
        EXPECT_FALSE(g_bInterruptPending.load());
        EXPECT_EQ(m_nLiveObjects, TestPy_LiveObjects());
        EXPECT_EQ(0, TestPy_RefErrors());
        EXPECT_EQ(0, TestPy_LockViolations());
        EXPECT_EQ(0, TestPy_GilErrors());
        EXPECT_EQ(0u, TestPy_GilOwner());
        // Every PyGILState_Ensure made through the runtime double was matched by a Release.
        EXPECT_EQ(TestPy_EnsureCalls(), TestPy_ReleaseCalls());
        g_fnExec = nullptr;
        g_fnExecCom = nullptr;
    }

    // What the main loop does: create, AddRef, Init, Release. The test keeps
    // the reference a connected client would hold.
    HRESULT StartRun(HMODULE hPython = Runtime(), HMODULE hPythonCom = ComSupport(),
                     ExecComProc pExecComProc = TestExecComProc, IDispatch* pClient = nullptr)
    {
        // m_pServer is set even when Init fails, so TearDown still releases the object and Init's
        // result reaches the test unchanged.
        CReplServerObject* pObject = nullptr;
        HRESULT hr = CreateServerObject(&pObject);
        if (FAILED(hr)) return hr;
        // Plays the main loop's own reference during Init; it is given back below. Afterwards the
        // object holds the test's reference plus the run's, if Connect was accepted: 2 on success,
        // 1 on failure, as InitConnectsTheClient checks.
        pObject->AddRef();
        hr = pObject->Init(pClient != nullptr ? pClient : m_pClient, hPython, hPythonCom, TestExecProc,
                           pExecComProc);
        // Taken before the main loop's reference is released, so the object survives that Release.
        pObject->AddRef();  // the client's
        m_pServer = pObject;
        pObject->Release();
        return hr;
    }

    void ReleaseServer()
    {
        // Nulls the member before Release runs, so a second call does nothing.
        if (m_pServer != nullptr) std::exchange(m_pServer, nullptr)->Release();
    }

    // Casts through IReplServer to reach the object's IDispatch; tests compare this pointer with
    // the one Connect received.
    IDispatch* Dispatch() const { return static_cast<IReplServer*>(m_pServer); }
    // Ends a run inside a table's loop, as TearDown would.
    void EndRun()
    {
        // Same cleanup as TearDown, so each table row starts with a fresh run.
        if (g_pCurrentServer == m_pServer) m_pServer->Quit();
        ReleaseServer();
        TakeQuitMessages();
    }

    // Exec and ExecCom through Invoke.
    void Exec(const wchar_t* pszCommand, DispatchOutcome& outcome, const wchar_t* pszArgument = nullptr)
    {
        DispatchArg command = DispatchArg::Bstr(pszCommand);
        DispatchArg argument = DispatchArg::Bstr(pszArgument);
        InvokeMethod(Dispatch(), kExec, {&command, &argument}, outcome);
    }
    void ExecCom(const DispatchArg& argument, DispatchOutcome& outcome, const wchar_t* pszCommand = L"cmd")
    {
        DispatchArg command = DispatchArg::Bstr(pszCommand);
        InvokeMethod(Dispatch(), kExecCom, {&command, &argument}, outcome);
    }
    // ExecCom called directly, to see the result VARIANT of a failure.
    HRESULT ExecComDirect(VARIANT* pResult)
    {
        // VT_I4 is a kind the COM double converts, so a failure seen here comes from the command,
        // not from the argument.
        CComBSTR bstrCommand(L"cmd");
        VARIANT varArg;
        V_VT(&varArg) = VT_I4;
        V_I4(&varArg) = 1;
        return m_pServer->ExecCom(bstrCommand, varArg, pResult);
    }

    CTestClient* m_pClient = nullptr;
    CReplServerObject* m_pServer = nullptr;
    long m_nLiveObjects = 0;
    LONG m_nModuleLocks = 0;
};

}  // namespace

// ---- connecting and quitting ----------------------------------------------------------

TEST_F(ServerObjectTest, InitRefusesANullClientOrCallbackAndStoresNothing)
{
    CDebugCapture capture;
    CReplServerObject* pObject = nullptr;
    ASSERT_EQ(S_OK, CreateServerObject(&pObject));
    // Holding a single reference lets the Release below show, by returning 0, that the refused
    // Init calls kept no reference to the object.
    pObject->AddRef();
    EXPECT_EQ(E_INVALIDARG, pObject->Init(nullptr, Runtime(), ComSupport(), TestExecProc, TestExecComProc));
    EXPECT_EQ(E_INVALIDARG, pObject->Init(m_pClient, Runtime(), ComSupport(), nullptr, TestExecComProc));
    EXPECT_EQ(nullptr, pObject->m_spClient.Get());
    // 1 is the fixture's reference alone, so neither refused call stored the client.
    EXPECT_EQ(1u, m_pClient->RefCount());
    EXPECT_EQ(0u, m_pClient->Calls().size());
    EXPECT_EQ(nullptr, g_pCurrentServer);
    EXPECT_EQ(0u, pObject->Release());
    // Refusing bad arguments writes no log line.
    EXPECT_TRUE(capture.Lines().empty());
}

// Init passes the object to Connect on this thread; only an accepted Connect
// makes it current and keeps the run's reference and the client's.
TEST_F(ServerObjectTest, InitConnectsTheClient)
{
    // nServerRefs counts the test's reference plus the run's one, which only an accepted Connect
    // keeps.
    const struct
    {
        HRESULT hrConnect;
        ULONG nServerRefs;
        std::vector<std::string> lines;
    } rgCases[] = {
        {S_OK, 2, {}},
        {kRpcServerUnavailable, 1, {LogLine("Client call of Connect failed")}},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.hrConnect);
        // Sets what the client returns from Connect.
        m_pClient->SetResult(CTestClient::DISPID_CONNECT, test.hrConnect);
        CDebugCapture capture;
        EXPECT_EQ(test.hrConnect, StartRun());
        EXPECT_EQ(SUCCEEDED(test.hrConnect) ? m_pServer : nullptr, g_pCurrentServer);
        auto calls = m_pClient->Calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(CTestClient::DISPID_CONNECT, calls[0].dispid);
        EXPECT_EQ(DISPATCH_METHOD, calls[0].wFlags);
        EXPECT_EQ(::GetCurrentThreadId(), calls[0].dwThreadId);
        ASSERT_EQ(1u, calls[0].args.size());
        EXPECT_EQ(VT_DISPATCH, calls[0].args[0].vt);
        EXPECT_EQ(Dispatch(), calls[0].args[0].pDispatch);
        // Connect's VT_DISPATCH argument carried its own reference; a count of 2 or 1 here shows
        // that reference was released after the call.
        EXPECT_EQ(test.nServerRefs, RefCountOf(Dispatch()));  // the argument's was given back
        EXPECT_EQ(test.lines, capture.Lines());
        // The test's reference plus the object's; a refused Connect still leaves the client stored
        // until the object is destroyed, which brings the count back to 1.
        EXPECT_EQ(2u, m_pClient->RefCount());  // even refused, until the object goes
        if (g_pCurrentServer == m_pServer) m_pServer->Quit();
        ReleaseServer();
        EXPECT_EQ(1u, m_pClient->RefCount());
        // Drops the row's WM_QUIT and recorded calls before the next row.
        TakeQuitMessages();
        m_pClient->ClearCalls();
    }
}

// Quit, however often and from wherever it comes, detaches once, gives the
// client and the run's reference back and posts one WM_QUIT.
TEST_F(ServerObjectTest, QuitDetachesAndEndsTheRunOnce)
{
    // nQuits repeats Quit from outside. bQuitInsideDetach calls Quit again from within the
    // client's Detach, and that nested call must succeed without a second Detach.
    struct Case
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
    for (const Case& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        ASSERT_EQ(S_OK, StartRun());
        HRESULT hrInner = S_OK;
        m_pClient->SetResult(CTestClient::DISPID_DETACH, test.hrDetach);
        if (test.bQuitInsideDetach) {
            // The hook captures by reference, so it is removed at the end of the row, before test
            // and hrInner go out of scope.
            m_pClient->SetHook(CTestClient::DISPID_DETACH, [&](const CTestClient::Call&) {
                DispatchOutcome inner;
                InvokeMethod(Dispatch(), kQuit, {}, inner);
                hrInner = inner.hr;
                return test.hrDetach;
            });
        }
        CDebugCapture capture;
        for (int i = 0; i < test.nQuits; ++i) {
            DispatchOutcome outcome;
            InvokeMethod(Dispatch(), kQuit, {}, outcome);
            EXPECT_EQ(S_OK, outcome.hr);
        }
        EXPECT_EQ(S_OK, hrInner);
        EXPECT_EQ(test.lines, capture.Lines());
        // Detach reaches the client exactly once, whether Quit came once, three times, or again
        // from inside Detach.
        EXPECT_EQ(1u, m_pClient->CallCount(CTestClient::DISPID_DETACH));
        EXPECT_EQ(1u, m_pClient->RefCount());
        EXPECT_EQ(nullptr, g_pCurrentServer);
        // Quit has given back the run's reference, so only the test's remains.
        EXPECT_EQ(1u, RefCountOf(Dispatch()));  // only the test's is left
        EXPECT_EQ(1, TakeQuitMessages());
        // Late commands are refused without reaching Python.
        DispatchOutcome text, com;
        // After Quit, Exec fails with E_FAIL and ExecCom with E_NOTIMPL, and neither callback is
        // reached.
        Exec(L"cmd", text);
        ExecCom(DispatchArg::I4(1), com);
        EXPECT_EQ(E_FAIL, text.excepInfo.scode);
        EXPECT_EQ(E_NOTIMPL, com.excepInfo.scode);
        EXPECT_EQ(0, g_execRecord.nCalls + g_execComRecord.nCalls);
        // The client's last release destroys the object.
        EXPECT_EQ(m_nModuleLocks + 1, ATL::_pAtlModule->GetModuleLockCount());
        ReleaseServer();
        EXPECT_EQ(m_nModuleLocks, ATL::_pAtlModule->GetModuleLockCount());
        m_pClient->SetHook(CTestClient::DISPID_DETACH, nullptr);
        m_pClient->ClearCalls();
    }
}

TEST_F(ServerObjectTest, QuitOfAnOldObjectLeavesALaterRunAlone)
{
    ASSERT_EQ(S_OK, StartRun());
    CReplServerObject* pOld = m_pServer;
    // Keeps the first object alive after the fixture releases it, to stand for its client still
    // holding it.
    pOld->AddRef();
    ASSERT_EQ(S_OK, pOld->Quit());
    TakeQuitMessages();
    ReleaseServer();

    CTestClient* pSecondClient = CTestClient::Create();
    ASSERT_NE(nullptr, pSecondClient);
    // A second run with its own client replaces m_pServer, so the old object is no longer current.
    ASSERT_EQ(S_OK, StartRun(Runtime(), ComSupport(), TestExecComProc, pSecondClient));
    // Quitting the stale object again must neither detach the new run nor post WM_QUIT, as the
    // next checks show.
    EXPECT_EQ(S_OK, pOld->Quit());  // the old object's client quits it again
    // Destroying the old object also releases m_pClient, so TearDown's final Release still reaches
    // 0.
    pOld->Release();                // destroyed now
    EXPECT_EQ(m_pServer, g_pCurrentServer);
    EXPECT_EQ(0, TakeQuitMessages());
    // The new run still quits normally: one WM_QUIT, and one Detach on the second client.
    EXPECT_EQ(S_OK, m_pServer->Quit());
    EXPECT_EQ(1, TakeQuitMessages());
    EXPECT_EQ(1u, pSecondClient->CallCount(CTestClient::DISPID_DETACH));
    EXPECT_EQ(1u, m_pClient->CallCount(CTestClient::DISPID_DETACH));
    pSecondClient->Release();
}

// ---- Exec ------------------------------------------------------------------------------

TEST_F(ServerObjectTest, ExecPassesCommandAndArgumentWithoutTheLock)
{
    ASSERT_EQ(S_OK, StartRun());
    // The result the callback stores becomes the VT_BSTR result that Invoke returns.
    g_fnExec = [](BSTR, BSTR, BSTR* pResult) {
        SetResultText(pResult, L"result");
        return 0;
    };
    DispatchOutcome outcome;
    Exec(L"print(1)", outcome, L"the argument");
    EXPECT_EQ(S_OK, outcome.hr);
    EXPECT_EQ(VT_BSTR, V_VT(&outcome.varResult));
    EXPECT_EQ(L"result", outcome.ResultText());
    EXPECT_EQ(L"print(1)", g_execRecord.strCommand);
    EXPECT_EQ(L"the argument", g_execRecord.strArgument);
    EXPECT_TRUE(g_execRecord.bResultSlotEmpty);
    // Depth 1 shows the command runs inside the server's execution bracket rather than before it.
    EXPECT_EQ(1, g_execRecord.nDepth);
    EXPECT_EQ(0u, g_execRecord.dwGilOwner);

    // A null argument stays null, and no text stays a null result.
    g_fnExec = nullptr;
    // A direct call, because only a direct call can pass a null argument and show a null result.
    CComBSTR bstrCommand(L"cmd");
    CComBSTR bstrResult;
    EXPECT_EQ(S_OK, m_pServer->Exec(bstrCommand, nullptr, &bstrResult));
    EXPECT_TRUE(g_execRecord.bArgumentNull);
    EXPECT_EQ(nullptr, bstrResult.Get());

    // A null out pointer is refused before the callback.
    EXPECT_EQ(E_POINTER, m_pServer->Exec(bstrCommand, nullptr, nullptr));
    // A non-null value that is not a real string. The server sets it to null when it refuses a
    // null command, which shows the out parameter is written without being freed.
    BSTR bstrJunk = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(E_INVALIDARG, m_pServer->Exec(nullptr, nullptr, &bstrJunk));
    EXPECT_EQ(nullptr, bstrJunk);
    // Only the Invoke call and the first direct call reached the callback; the two refused calls
    // did not.
    EXPECT_EQ(2, g_execRecord.nCalls);
}

// How the callback's return code, its text and a failed print of the command
// combine into the result, directly and through Invoke.
TEST_F(ServerObjectTest, ExecResultCodes)
{
    // nRc is the callback's return code, pszText its result text and hrPrint the print failure the
    // bridge recorded. Any nonzero nRc gives DISP_E_EXCEPTION and outranks a print failure. A
    // failing hrPrint alone becomes the result, and a positive one such as S_FALSE counts as
    // success.
    struct Case
    {
        const char* pszName;
        int nRc;
        const wchar_t* pszText;
        HRESULT hrPrint;
        HRESULT hrDirect;
        HRESULT hrScode;  // EXCEPINFO's through Invoke, S_OK when Invoke succeeds
    } rgCases[] = {
        {"failure with text", 1, L"NameError: x", S_OK, DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {"negative failure", -1, L"failure text", S_OK, DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {"failed print", 0, L"output", kRpcServerUnavailable, kRpcServerUnavailable, kRpcServerUnavailable},
        {"failure outranks print", 1, L"boom", E_FAIL, DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {"positive print result", 0, L"ok", S_FALSE, S_OK, S_OK},
    };
    ASSERT_EQ(S_OK, StartRun());
    for (const Case& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        g_fnExec = [&](BSTR, BSTR, BSTR* pResult) {
            // Sets the print failure on the current object, as the print bridge would while the
            // command runs.
            g_pCurrentServer->m_hrLastPrintError = test.hrPrint;  // as the bridge records it
            SetResultText(pResult, test.pszText);
            return test.nRc;
        };
        CComBSTR bstrCommand(L"cmd");
        CComBSTR bstrResult;
        EXPECT_EQ(test.hrDirect, m_pServer->Exec(bstrCommand, nullptr, &bstrResult));
        // The text reaches the caller even when the command failed.
        EXPECT_STREQ(test.pszText, bstrResult.Get());
        CComPtr<IErrorInfo> spInfo;
        // An error object exists only for DISP_E_EXCEPTION. GetErrorInfo also takes it off the
        // thread, so the Invoke call below starts without it.
        EXPECT_EQ(test.hrDirect == DISP_E_EXCEPTION ? S_OK : S_FALSE, ::GetErrorInfo(0, &spInfo));
        if (spInfo) {
            CComBSTR bstrDescription;
            GUID guid = GUID_NULL;
            spInfo->GetDescription(&bstrDescription);
            spInfo->GetGUID(&guid);
            EXPECT_STREQ(test.pszText, bstrDescription.Get());
            EXPECT_TRUE(::IsEqualGUID(guid, IID_IReplServer));
        }
        DispatchOutcome outcome;
        Exec(L"cmd", outcome);
        // Through Invoke, any failure becomes DISP_E_EXCEPTION carrying the code in EXCEPINFO's
        // scode; the print failure rows show this too.
        EXPECT_EQ(test.hrScode == S_OK ? S_OK : DISP_E_EXCEPTION, outcome.hr);
        EXPECT_EQ(test.hrScode, outcome.excepInfo.scode);
        if (test.hrScode == DISP_E_EXCEPTION) { EXPECT_EQ(test.pszText, outcome.Description()); }
    }
    // The next command starts clean.
    g_fnExec = nullptr;
    // The last row recorded S_FALSE, and each earlier row a failure; this command succeeds, so
    // none of it carries over.
    DispatchOutcome next;
    Exec(L"cmd", next);
    EXPECT_EQ(S_OK, next.hr);
}

TEST_F(ServerObjectTest, FailingCommandWithoutTextLeavesNoErrorObject)
{
    ASSERT_EQ(S_OK, StartRun());
    // Return code 1 with no text sets DISP_E_EXCEPTION, but the server has no description to
    // report.
    g_fnExec = [](BSTR, BSTR, BSTR*) { return 1; };
    // A stale error object of some earlier call must not be reported with it.
    ReportErrorInfo(CLSID_ReplServer, L"stale", IID_IReplServer, DISP_E_EXCEPTION);
    CComBSTR bstrCommand(L"cmd");
    CComBSTR bstrResult;
    // The stale object planted above must be cleared, not left for GetErrorInfo to find.
    EXPECT_EQ(DISP_E_EXCEPTION, m_pServer->Exec(bstrCommand, nullptr, &bstrResult));
    CComPtr<IErrorInfo> spInfo;
    EXPECT_EQ(S_FALSE, ::GetErrorInfo(0, &spInfo));

    ReportErrorInfo(CLSID_ReplServer, L"stale", IID_IReplServer, DISP_E_EXCEPTION);
    DispatchOutcome outcome;
    Exec(L"cmd", outcome);
    EXPECT_EQ(DISP_E_EXCEPTION, outcome.hr);
    EXPECT_EQ(DISP_E_EXCEPTION, outcome.excepInfo.scode);
    // The same through Invoke: EXCEPINFO carries the code but no description.
    EXPECT_FALSE(outcome.HasDescription());
}

// A print failure before a nested command is that command's business only; a
// nested command's print failure counts for the outer one too.
TEST_F(ServerObjectTest, PrintFailuresAcrossNestedCommands)
{
    // bFailInOuter chooses which level records E_FAIL. Row 1: outer records it, then runs inner;
    // inner ends S_OK and so does outer. Row 2: inner records it; inner ends E_FAIL and outer ends
    // E_FAIL too.
    struct Case
    {
        const char* pszName;
        bool bFailInOuter;
        HRESULT hrInner;
        HRESULT hrOuter;
    } rgCases[] = {
        {"outer fails before", true, S_OK, S_OK},
        {"inner fails", false, E_FAIL, E_FAIL},
    };
    ASSERT_EQ(S_OK, StartRun());
    for (const Case& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        HRESULT hrInner = E_UNEXPECTED;
        g_fnExec = [&](BSTR Command, BSTR, BSTR*) {
            bool bOuter = TextOf(Command) == L"outer";
            // Matches when this level is the one the row fails.
            if (bOuter == test.bFailInOuter) g_pCurrentServer->m_hrLastPrintError = E_FAIL;
            if (!bOuter) return 0;
            DispatchOutcome inner;
            // A nested command issued from inside the running callback, as Python code calling
            // back into the server would.
            Exec(L"inner", inner);
            hrInner = inner.excepInfo.scode;
            return 0;
        };
        DispatchOutcome outer;
        Exec(L"outer", outer);
        EXPECT_EQ(test.hrInner, hrInner);
        EXPECT_EQ(test.hrOuter, outer.excepInfo.scode);
    }
}

TEST_F(ServerObjectTest, ExceptionFromACallbackBecomesItsResult)
{
    ASSERT_EQ(S_OK, StartRun());
    CComBSTR bstrCommand(L"cmd");
    CComBSTR bstrResult;
    // A C++ exception from the callback does not escape; bad_alloc becomes E_OUTOFMEMORY.
    g_fnExec = [](BSTR, BSTR, BSTR*) -> int { throw std::bad_alloc(); };
    EXPECT_EQ(E_OUTOFMEMORY, m_pServer->Exec(bstrCommand, nullptr, &bstrResult));
    // An HRESULT thrown this way is returned as it stands.
    g_fnExec = [](BSTR, BSTR, BSTR*) -> int { ThrowHResult(E_ACCESSDENIED); };
    EXPECT_EQ(E_ACCESSDENIED, m_pServer->Exec(bstrCommand, nullptr, &bstrResult));
    // The callback stores a result before throwing; the live-object check below shows that result
    // and the converted argument were both released.
    g_fnExecCom = [](BSTR, PyObject*, PyObject** ppResult) -> int {
        *ppResult = NewObjectLocked([] { return TestPy_NewInt(1); });
        throw std::bad_alloc();
    };
    CComVariant varResult;
    EXPECT_EQ(E_OUTOFMEMORY, ExecComDirect(&varResult));
    EXPECT_EQ(m_nLiveObjects, TestPy_LiveObjects());  // argument and result dropped
}

// ---- ExecCom ---------------------------------------------------------------------------

TEST_F(ServerObjectTest, ExecComConvertsArgumentAndResultWithoutTheLock)
{
    ASSERT_EQ(S_OK, StartRun());
    // Each row names an argument VARIANT, the Python kind and value the callback should see, and a
    // result object with the VARTYPE it should convert back to.
    struct Case
    {
        DispatchArg arg;
        int nArgKind;
        long long nArgInt;
        std::function<PyObject*()> fnResult;
        VARTYPE vtResult;
    } rgCases[] = {
        {DispatchArg::I4(42), PYDOUBLE_KIND_INT, 42, [] { return TestPy_NewStr(L"forty-two"); }, VT_BSTR},
        {DispatchArg::Bstr(L"text"), PYDOUBLE_KIND_STR, 0, [] { return TestPy_NewInt(-7); }, VT_I4},
        {DispatchArg::Empty(), PYDOUBLE_KIND_NONE, 0, [] { return TestPy_NewNone(); }, VT_EMPTY},
    };
    for (Case& test : rgCases) {
        SCOPED_TRACE(test.vtResult);
        g_fnExecCom = ComReturning(0, test.fnResult);
        g_execComRecord = CallbackRecord();
        DispatchOutcome outcome;
        ExecCom(test.arg, outcome, L"convert");
        EXPECT_EQ(S_OK, outcome.hr);
        EXPECT_EQ(test.nArgKind, g_execComRecord.nArgKind);
        EXPECT_EQ(test.nArgInt, g_execComRecord.nArgInt);
        // Only the server holds the converted argument while the callback runs.
        EXPECT_EQ(1, g_execComRecord.nArgRefCount);  // the server's own reference
        EXPECT_TRUE(g_execComRecord.bResultSlotEmpty);
        EXPECT_EQ(L"convert", g_execComRecord.strCommand);
        // The callback is entered without the lock; TestExecComProc takes it only to read the
        // argument.
        EXPECT_EQ(0u, g_execComRecord.dwGilOwner);
        EXPECT_EQ(test.vtResult, V_VT(&outcome.varResult));
        if (test.vtResult == VT_BSTR) { EXPECT_EQ(L"forty-two", outcome.ResultText()); }
        if (test.vtResult == VT_I4) { EXPECT_EQ(-7, V_I4(&outcome.varResult)); }
        // The server released both the argument object and the result object after converting.
        EXPECT_EQ(m_nLiveObjects, TestPy_LiveObjects());
    }
    // One conversion each way per row, three rows in all.
    EXPECT_EQ(3, TestPyCom_FromVariantCalls());
    EXPECT_EQ(3, TestPyCom_ToVariantCalls());
}

// Each failure (and a success for contrast) called directly, for the code and
// what is left in the result VARIANT, then through Invoke, for EXCEPINFO.
TEST_F(ServerObjectTest, ExecComResultCodes)
{
    // In each row, hr is the code of the direct call, pszText the result the VARIANT keeps, and
    // nCalls how many of the two calls reached the callback: 0 when ExecCom is refused before
    // Python, 2 otherwise.
    VARIANT varInt, varDouble;
    V_VT(&varInt) = VT_I4;
    V_I4(&varInt) = 1;
    V_VT(&varDouble) = VT_R8;
    V_R8(&varDouble) = 1.5;
    // Records a print failure but still returns a convertible result; the row shows the text is
    // kept alongside the failure code.
    auto fnFailedPrint = [](BSTR, PyObject*, PyObject** ppResult) {
        g_pCurrentServer->m_hrLastPrintError = kRpcServerUnavailable;
        *ppResult = NewObjectLocked([] { return TestPy_NewStr(L"printed"); });
        return 0;
    };
    struct Case
    {
        const char* pszName;
        HMODULE hPythonCom;
        ExecComProc pProc;
        ExecComBehaviour fnExecCom;
        VARIANT varArg;
        HRESULT hr;              // direct; through Invoke it is EXCEPINFO's scode
        const wchar_t* pszText;  // the result left, as text; null when VT_EMPTY
        const wchar_t* pszDescription;
        int nCalls;
    } rgCases[] = {
        {"no COM callback", ComSupport(), nullptr, nullptr, varInt, E_NOTIMPL, nullptr, L"", 0},
        {"no COM module", nullptr, TestExecComProc, nullptr, varInt, E_NOTIMPL, nullptr, L"", 0},
        {"unconvertible argument", ComSupport(), TestExecComProc, nullptr, varDouble, E_FAIL, nullptr, L"", 0},
        {"no result", ComSupport(), TestExecComProc, ComReturning(0, nullptr), varInt, E_FAIL, nullptr, L"", 2},
        {"unconvertible result", ComSupport(), TestExecComProc,
         ComReturning(0, [] { return TestPy_NewUnconvertible(); }), varInt, E_FAIL, nullptr, L"", 2},
        {"failure text", ComSupport(), TestExecComProc,
         ComReturning(1, [] { return TestPy_NewStr(L"ValueError: bad"); }), varInt, DISP_E_EXCEPTION,
         L"ValueError: bad", L"ValueError: bad", 2},
        {"failed print", ComSupport(), TestExecComProc, fnFailedPrint, varInt, kRpcServerUnavailable, L"printed",
         L"", 2},
        {"success", ComSupport(), TestExecComProc, ComReturning(0, [] { return TestPy_NewStr(L"9"); }), varInt,
         S_OK, L"9", L"", 2},
    };
    for (Case& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        // Each row starts its own run, because the COM module and the ExecCom callback are fixed
        // at Init.
        ASSERT_EQ(S_OK, StartRun(Runtime(), test.hPythonCom, test.pProc));
        g_fnExecCom = test.fnExecCom;
        g_execComRecord = CallbackRecord();
        CComBSTR bstrCommand(L"cmd");
        CComVariant varResult;
        V_VT(&varResult) = VT_BSTR;
        // Pre-filled so the check below proves every call clears or replaces the caller's VARIANT,
        // failures included.
        V_BSTR(&varResult) = ::SysAllocString(L"old");  // always replaced
        EXPECT_EQ(test.hr, m_pServer->ExecCom(bstrCommand, test.varArg, &varResult));
        ASSERT_EQ(test.pszText != nullptr ? VT_BSTR : VT_EMPTY, V_VT(&varResult));
        if (test.pszText != nullptr) { EXPECT_STREQ(test.pszText, V_BSTR(&varResult)); }

        DispatchOutcome outcome;
        ExecCom(DispatchArg::Of(test.varArg), outcome);
        // Through Invoke, every failure comes back as DISP_E_EXCEPTION, with the direct call's
        // code in scode and a description only for failure text.
        EXPECT_EQ(test.hr == S_OK ? S_OK : DISP_E_EXCEPTION, outcome.hr);
        EXPECT_EQ(test.hr == S_OK ? S_OK : test.hr, outcome.excepInfo.scode);
        EXPECT_EQ(test.pszDescription, outcome.Description());
        EXPECT_EQ(test.nCalls, g_execComRecord.nCalls);
        EXPECT_EQ(m_nLiveObjects, TestPy_LiveObjects());
        // Exec keeps working whatever ExecCom lacks.
        DispatchOutcome text;
        Exec(L"cmd", text);
        EXPECT_EQ(S_OK, text.hr);
        EndRun();
    }
}

TEST_F(ServerObjectTest, ExecComFailureWithAnotherObjectKeepsItWithoutErrorObject)
{
    ASSERT_EQ(S_OK, StartRun());
    // Return code 2 with a non-text result.
    g_fnExecCom = ComReturning(2, [] { return TestPy_NewInt(5); });
    ReportErrorInfo(CLSID_ReplServer, L"stale", IID_IReplServer, DISP_E_EXCEPTION);
    CComVariant varResult;
    EXPECT_EQ(DISP_E_EXCEPTION, ExecComDirect(&varResult));
    // The converted result stays in the VARIANT even though the command failed.
    ASSERT_EQ(VT_I4, V_VT(&varResult));
    EXPECT_EQ(5, V_I4(&varResult));
    CComPtr<IErrorInfo> spInfo;
    // With no text to describe it, no error object is set, and the stale one planted above is
    // gone.
    EXPECT_EQ(S_FALSE, ::GetErrorInfo(0, &spInfo));
}

TEST_F(ServerObjectTest, ExecComRefusesBadPointersBeforeTheCallback)
{
    ASSERT_EQ(S_OK, StartRun());
    CComBSTR bstrCommand(L"cmd");
    VARIANT varArg;
    ::VariantInit(&varArg);
    // A null result pointer is refused first, with E_POINTER.
    EXPECT_EQ(E_POINTER, m_pServer->ExecCom(bstrCommand, varArg, nullptr));
    CComVariant varResult;
    EXPECT_EQ(E_INVALIDARG, m_pServer->ExecCom(nullptr, varArg, &varResult));
    // A result VARIANT that cannot be cleared passes VariantClear's failure on.
    VARIANT varBad;
    // A VARTYPE that VariantClear rejects; the assertion confirms that first.
    V_VT(&varBad) = 0x0FFF;
    HRESULT hrClear = ::VariantClear(&varBad);
    ASSERT_TRUE(FAILED(hrClear));
    // Set again, so the server sees the same type whatever the failed VariantClear left in it.
    V_VT(&varBad) = 0x0FFF;
    EXPECT_EQ(hrClear, m_pServer->ExecCom(bstrCommand, varArg, &varBad));
    EXPECT_EQ(0, g_execComRecord.nCalls);
    // The argument was never converted, so each refusal came before any Python work.
    EXPECT_EQ(0, TestPyCom_FromVariantCalls());
}

// ---- interrupts ------------------------------------------------------------------------

// At depth one the interrupt is raised at once and the command ends E_ABORT
// with its partial result; the next command runs normally.
TEST_F(ServerObjectTest, InterruptAtDepthOneAbortsTheCommand)
{
    ASSERT_EQ(S_OK, StartRun());
    InterruptMark mark = {-1, false};
    int nReceived = 0;
    // The interrupt comes from another thread while this command is in Python; the callback then
    // waits until the double has delivered it.
    g_fnExec = [&](BSTR, BSTR, BSTR* pResult) {
        mark = InterruptFrom();
        nReceived = TestPy_WaitInterrupt(kWaitMs);  // the running code sees KeyboardInterrupt
        SetResultText(pResult, L"partial");
        return 0;
    };
    CComBSTR bstrCommand(L"loop");
    CComBSTR bstrResult;
    // An interrupted command fails with E_ABORT even though the callback returned 0, and its
    // partial text is still returned.
    EXPECT_EQ(E_ABORT, m_pServer->Exec(bstrCommand, nullptr, &bstrResult));
    EXPECT_EQ(1, mark.nDepth);
    EXPECT_TRUE(mark.bRaised);
    EXPECT_EQ(1, nReceived);
    EXPECT_STREQ(L"partial", bstrResult.Get());
    DispatchOutcome outcome;
    Exec(L"loop", outcome);
    EXPECT_EQ(E_ABORT, outcome.excepInfo.scode);
    g_fnExec = nullptr;
    DispatchOutcome next;
    Exec(L"next", next);
    EXPECT_EQ(S_OK, next.hr);
    // Two commands were interrupted; "next" raised nothing more.
    EXPECT_EQ(2, TestPy_InterruptCalls());  // one per interrupted command

    // An interrupted ExecCom drops its result unconverted.
    g_fnExecCom = [](BSTR, PyObject*, PyObject** ppResult) {
        InterruptFrom();
        TestPy_WaitInterrupt(kWaitMs);
        *ppResult = NewObjectLocked([] { return TestPy_NewStr(L"late"); });
        return 0;
    };
    CComVariant varResult;
    EXPECT_EQ(E_ABORT, ExecComDirect(&varResult));
    EXPECT_EQ(VT_EMPTY, V_VT(&varResult));
    EXPECT_EQ(0, TestPyCom_ToVariantCalls());
}

// Nested, the interrupt waits until the outer command is back in Python:
// raised once, and every command until then is refused.
TEST_F(ServerObjectTest, InterruptAtDepthTwoUnwindsBothCommandsAndRaisesOnce)
{
    ASSERT_EQ(S_OK, StartRun());
    InterruptMark mark = {-1, false};
    // Readings taken inside the callback; -1 and E_UNEXPECTED mean a step never ran.
    long nInInner = -1, nAfterInner = -1;
    int nPending = -1, nReceived = 0;
    HRESULT rghr[3] = {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED};
    g_fnExec = [&](BSTR Command, BSTR, BSTR*) {
        if (TextOf(Command) == L"inner") {
            mark = InterruptFrom();
            // Inside the nested command the interrupt is only marked (depth 2, not raised), so the
            // double has seen no call yet.
            nInInner = TestPy_InterruptCalls();  // not raised while nested
            return 0;
        }
        DispatchOutcome inner, refused, refusedCom;
        Exec(L"inner", inner);
        // Once control is back in the outer command, the deferred interrupt has been raised: one
        // call, pending in the double.
        nAfterInner = TestPy_InterruptCalls();
        nPending = TestPy_InterruptPending();
        // While the interrupt is pending, both commands are refused with E_ABORT without reaching
        // their callbacks.
        Exec(L"inner", refused);
        ExecCom(DispatchArg::I4(1), refusedCom);
        rghr[0] = inner.excepInfo.scode;
        rghr[1] = refused.excepInfo.scode;
        rghr[2] = refusedCom.excepInfo.scode;
        nReceived = TestPy_WaitInterrupt(kWaitMs);
        return 0;
    };
    DispatchOutcome outer;
    Exec(L"outer", outer);
    EXPECT_EQ(E_ABORT, outer.excepInfo.scode);
    EXPECT_EQ(2, mark.nDepth);
    EXPECT_FALSE(mark.bRaised);
    EXPECT_EQ(0, nInInner);
    EXPECT_EQ(1, nAfterInner);
    EXPECT_EQ(1, nPending);
    for (HRESULT hr : rghr) EXPECT_EQ(E_ABORT, hr);
    EXPECT_EQ(1, nReceived);
    // The refused Exec and ExecCom never ran, so only two Exec calls are counted.
    EXPECT_EQ(2, g_execRecord.nCalls);  // outer and the first inner only
    EXPECT_EQ(0, g_execComRecord.nCalls);
    EXPECT_EQ(1, TestPy_InterruptCalls());  // raised exactly once
    g_fnExec = nullptr;
    DispatchOutcome next;
    Exec(L"next", next);
    EXPECT_EQ(S_OK, next.hr);
}

// Raising a deferred interrupt without the interpreter's function table:
// the runtime's own PyErr_SetInterrupt, else a log line.
TEST_F(ServerObjectTest, DeferredInterruptWithoutTheFunctionTable)
{
    // A runtime double that lacks PyErr_SetInterrupt, used by the second row.
    HMODULE hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll");
    ASSERT_NE(nullptr, hNoInterrupt);
    struct Case
    {
        const char* pszName;
        HMODULE hPython;
        std::vector<std::string> lines;
        long nRaised;
    } rgCases[] = {
        {"runtime's own", Runtime(), {}, 1},
        {"no PyErr_SetInterrupt", hNoInterrupt, {LogLine("No Python functions found to interrupt main thread")}, 0},
        {"no runtime", nullptr, {LogLine("No Python module given")}, 0},
    };
    for (const Case& test : rgCases) {
        SCOPED_TRACE(test.pszName);
        // Each row counts interrupts from zero.
        TestPy_Reset();
        // A run with no COM module; only Exec is used here.
        ASSERT_EQ(S_OK, StartRun(test.hPython, nullptr));
        // With no runtime given to Init, the interrupting thread still needs some runtime's lock
        // functions, so it uses the default one.
        HMODULE hInterrupter = test.hPython != nullptr ? test.hPython : Runtime();
        g_fnExec = [&](BSTR Command, BSTR, BSTR*) {
            if (TextOf(Command) == L"inner") {
                InterruptFrom(hInterrupter);
                return 0;
            }
            DispatchOutcome inner;
            Exec(L"inner", inner);
            return 0;
        };
        CDebugCapture capture;
        DispatchOutcome outer;
        Exec(L"outer", outer);
        EXPECT_EQ(E_ABORT, outer.excepInfo.scode);
        EXPECT_EQ(test.lines, capture.Lines());
        EXPECT_EQ(test.nRaised, TestPy_InterruptCalls());
        // Reads the lock diagnostics of the module the interrupting thread used, which may be a
        // different double from the fixture's.
        auto pfnGilErrors = PYDOUBLE_PROC(hInterrupter, TestPy_GilErrors);
        auto pfnGilOwner = PYDOUBLE_PROC(hInterrupter, TestPy_GilOwner);
        ASSERT_NE(nullptr, pfnGilErrors);
        EXPECT_EQ(0, pfnGilErrors());
        EXPECT_EQ(0u, pfnGilOwner());
        EndRun();
    }
    ::FreeLibrary(hNoInterrupt);
}

namespace {
struct HammerState
{
    // Atomic, because the hammer thread and the test read and write them at the same time.
    std::atomic<bool> bStop{false};
    std::atomic<long> nMarks{0};
};

// Keeps taking the lock and marking an interrupt until told to stop. It counts only marks made
// while a command was running, that is, at depth above 0.
DWORD WINAPI HammerInterrupts(LPVOID pv)
{
    HammerState* pState = static_cast<HammerState*>(pv);
    while (!pState->bStop) {
        int nState = PyGILState_Ensure();
        // The marking itself runs under the lock taken just above, as in InterruptThread.
        if (MarkInterrupt(&PyErr_SetInterrupt).nDepth > 0) ++pState->nMarks;
        PyGILState_Release(nState);
    }
    return 0;
}
}  // namespace

TEST_F(ServerObjectTest, FlagsAreClearAtRestEvenWhenInterruptsRaceTheEnd)
{
    ASSERT_EQ(S_OK, StartRun());
    HammerState state;
    CHandle hThread(::CreateThread(nullptr, 0, HammerInterrupts, &state, 0, nullptr));
    ASSERT_TRUE(hThread.IsValid());
    // Enough commands for the interrupts to land in every phase of the bracket.
    const DWORD dwDeadline = ::GetTickCount() + 5000;
    int nCommands = 0, nFlagsSetAtRest = 0, nRefused = 0;
    CComBSTR bstrCommand(L"cmd");
    // Runs at least 3000 commands, then continues while fewer than 50 marks have landed, up to the
    // 5-second deadline.
    while (nCommands < 3000 || (state.nMarks < 50 && ::GetTickCount() < dwDeadline)) {
        int nCallsBefore = g_execRecord.nCalls;
        CComBSTR bstrResult;
        // The result is ignored: a command that an interrupt reaches ends E_ABORT, which is
        // allowed here.
        m_pServer->Exec(bstrCommand, nullptr, &bstrResult);
        ++nCommands;
        // An unchanged call count means the command was refused. An interrupt left over from an
        // earlier command must never refuse a later one.
        if (g_execRecord.nCalls == nCallsBefore) ++nRefused;
        // Checked between commands, when both flags must be clear whatever moment the interrupt
        // landed.
        if (g_bInterrupted || g_bInterruptPending) ++nFlagsSetAtRest;
    }
    state.bStop = true;
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread.Get(), kWaitMs));
    EXPECT_EQ(0, nFlagsSetAtRest);
    EXPECT_EQ(0, nRefused);
    // Shows enough interrupts landed during commands for the flag checks to mean something.
    EXPECT_GE(state.nMarks.load(), 50);  // the interrupts did land during commands
}
