// In-process checks a client across processes cannot see: the server object's
// COM identity and lifetime, the type information and its name cache, the
// module object, the Base64 decoder, the error log and the Python binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "diag/LogError.h"
#include "host/Base64.h"
#include "py_double_api.h"
#include "python/PythonFunctions.h"
#include "server/ReplServerImpl.h"
#include "support/TestSupport.h"

namespace {
bool g_bFailNothrowNew = false;  // refuses the module's termination records
}  // namespace

void* operator new(std::size_t cb, const std::nothrow_t&) noexcept
{
    if (g_bFailNothrowNew) return nullptr;
    try {
        return ::operator new(cb);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using Bytes = std::vector<unsigned char>;
CComTypeInfoHolder& Holder() { return KxCIReplServerImpl::_tih; }
void ResetTypeInfo() { CComTypeInfoHolder::ReleaseTypeInfoCache(reinterpret_cast<DWORD_PTR>(&Holder())); }
LONG ModuleLocks() { return ATL::_pAtlModule->GetModuleLockCount(); }
ULONG RefCount(IUnknown* p) { return p->AddRef(), p->Release(); }

void OnThreads(int nThreads, const std::function<void()>& fn)
{
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < nThreads; ++i) vecThreads.emplace_back(fn);
    for (auto& thread : vecThreads) thread.join();
}

HRESULT IdOfName(IDispatch* pDispatch, const wchar_t* pszName, DISPID* pDispId)
{
    LPOLESTR rgsz[] = {const_cast<LPOLESTR>(pszName)};
    return pDispatch->GetIDsOfNames(IID_NULL, rgsz, 1, LOCALE_USER_DEFAULT, pDispId);
}

// A server object holding one reference of the test's.
struct CServerRef
{
    CServerRef()
    {
        if (FAILED(CreateServerObject(&p))) std::abort();
        p->AddRef();
    }
    ~CServerRef() { p->Release(); }
    IDispatch* Dispatch() const { return static_cast<IReplServer*>(p); }
    CReplServerObject* p = nullptr;
};

// A client whose last Release calls back into the server being destroyed.
struct CReenteringClient final : IDispatch
{
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override { return *ppv = nullptr, E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_nRef; }
    STDMETHOD_(ULONG, Release)() override
    {
        if (--m_nRef == 0) m_nReentered = {m_pServer->AddRef(), m_pServer->Release()};
        return m_nRef;
    }
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_FAIL; }
    ULONG m_nRef = 1;
    IUnknown* m_pServer = nullptr;
    std::pair<ULONG, ULONG> m_nReentered{0, 0};
};

int __cdecl NoExec(BSTR, BSTR, BSTR*) { return 0; }
bool RefuseAll(size_t) noexcept { return false; }
HRESULT WINAPI FailLoad(LPCOLESTR, ITypeLib** pp) { return *pp = nullptr, TYPE_E_CANTLOADLIBRARY; }
DWORD WINAPI FailPath(HMODULE, LPWSTR, DWORD) { return ::SetLastError(ERROR_INVALID_HANDLE), 0; }
DWORD WINAPI FullPath(HMODULE, LPWSTR psz, DWORD cch) { return std::fill_n(psz, cch, L'a'), psz[cch - 1] = 0, cch; }

}  // namespace

TEST(ServerObject, InterfacesShareOneIdentityAndLifetimeHoldsTheModule)
{
    const LONG nLocks = ModuleLocks();
    {
        CServerRef server;
        EXPECT_EQ(nLocks + 1, ModuleLocks());
        EXPECT_EQ(1u, RefCount(server.Dispatch()));
        const struct { const IID* piid; HRESULT hr; } rgCases[] = {
            {&IID_IUnknown, S_OK}, {&IID_IDispatch, S_OK}, {&IID_IReplServer, S_OK}, {&IID_ISupportErrorInfo, S_OK},
            {&IID_IReplClient, E_NOINTERFACE}, {&IID_IClassFactory, E_NOINTERFACE}, {&IID_IMarshal, E_NOINTERFACE}};
        for (const auto& test : rgCases) {
            SCOPED_TRACE(&test - rgCases);
            IUnknown* pUnk = reinterpret_cast<IUnknown*>(server.Dispatch());
            ASSERT_EQ(test.hr, server.p->QueryInterface(*test.piid, reinterpret_cast<void**>(&pUnk)));
            if (FAILED(test.hr)) { EXPECT_EQ(nullptr, pUnk); continue; }
            CComPtr<IUnknown> spIdentity;
            ASSERT_EQ(S_OK, pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&spIdentity)));
            EXPECT_EQ(static_cast<IUnknown*>(server.Dispatch()), spIdentity.Get());
            EXPECT_EQ(3u, RefCount(server.Dispatch()));
            spIdentity.Release();
            EXPECT_EQ(1u, pUnk->Release());
        }
    }
    EXPECT_EQ(nLocks, ModuleLocks());
    // A refused Connect keeps the client until destruction, whose Release re-enters.
    CReenteringClient client;
    CReplServerObject* pObject = nullptr;
    ASSERT_EQ(S_OK, CreateServerObject(&pObject));
    client.m_pServer = static_cast<IReplServer*>(pObject);
    pObject->AddRef();
    EXPECT_EQ(E_FAIL, pObject->Init(&client, nullptr, nullptr, NoExec, nullptr));
    client.Release();
    EXPECT_EQ(0u, pObject->Release());
    EXPECT_EQ(std::make_pair(ULONG(0xC0000002), ULONG(0xC0000001)), client.m_nReentered);
    EXPECT_EQ(nLocks, ModuleLocks());
}

TEST(TypeInformation, LoadFailuresAreReturnedAndRetried)
{
    const struct { PFN_GetModuleFileNameW pfnPath; PFN_LoadTypeLib pfnLoad; HRESULT hr; } rgCases[] = {
        {FullPath, ::LoadTypeLib, E_FAIL}, {FailPath, ::LoadTypeLib, E_FAIL},
        {::GetModuleFileNameW, FailLoad, TYPE_E_CANTLOADLIBRARY}};
    CServerRef server;
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        ResetTypeInfo();
        g_pfnGetModuleFileNameW = test.pfnPath, g_pfnLoadTypeLib = test.pfnLoad;
        ITypeInfo* pInfo = reinterpret_cast<ITypeInfo*>(&server);
        DISPID dispid = 0;
        EXPECT_EQ(test.hr, server.p->GetTypeInfo(0, LOCALE_USER_DEFAULT, &pInfo));
        EXPECT_EQ(nullptr, pInfo);
        EXPECT_EQ(test.hr, IdOfName(server.Dispatch(), L"Exec", &dispid));
        EXPECT_EQ(test.hr, CInvoke(server.Dispatch(), 3).hr);
        g_pfnGetModuleFileNameW = ::GetModuleFileNameW, g_pfnLoadTypeLib = ::LoadTypeLib;
        EXPECT_EQ(S_OK, IdOfName(server.Dispatch(), L"Exec", &dispid));
        EXPECT_EQ(1, dispid);
    }
}

TEST(TypeInformation, NameCacheLookupsEvenWithoutNamesOrMemory)
{
    CServerRef server;
    const struct { const wchar_t* pszName; HRESULT hr; DISPID dispid; } rgCases[] = {
        {L"Exec", S_OK, 1}, {L"EXECCOM", S_OK, 2}, {L"quit", S_OK, 3}, {L"Exe", DISP_E_UNKNOWNNAME, 0},
        {L"Execute", DISP_E_UNKNOWNNAME, 0}, {L"", DISP_E_UNKNOWNNAME, 0}};
    // The built cache; entries without a name (failed lookups); no cache (no memory).
    for (int nMode = 0; nMode < 3; ++nMode) {
        ResetTypeInfo();
        g_pfnAllocationGate = nMode == 2 ? RefuseAll : nullptr;
        CComPtr<ITypeInfo> spInfo;
        EXPECT_EQ(S_OK, server.p->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spInfo));
        EXPECT_EQ(nMode == 2, Holder().m_pMap.load() == nullptr);
        if (nMode == 1) delete[] Holder().m_pMap.exchange(new NameCacheEntry[Holder().m_nCount]);
        for (const auto& test : rgCases) {
            SCOPED_TRACE(testing::Message() << nMode << " " << test.pszName);
            DISPID dispid = 0;
            EXPECT_EQ(test.hr, IdOfName(server.Dispatch(), test.pszName, &dispid));
            if (SUCCEEDED(test.hr)) { EXPECT_EQ(test.dispid, dispid); }
        }
        g_pfnAllocationGate = nullptr;
    }
}

namespace {
// A second module object for one scope, as the loader makes and destroys the DLL's.
struct CScopedModule
{
    ~CScopedModule() { spModule.reset(), ATL::_pAtlModule = pPrevious; }
    ATL::CAtlModule* pPrevious = ATL::_pAtlModule;
    std::unique_ptr<CReplServerModule> spModule{new CReplServerModule};
};
std::mutex g_mutexCalls;
std::vector<int> g_vecCalls;
void __stdcall RecordCall(DWORD_PTR dw)
{
    std::lock_guard<std::mutex> lock(g_mutexCalls);
    g_vecCalls.push_back(static_cast<int>(dw));
}
}  // namespace

TEST(Module, TerminationCallbacksRunNewestFirstOnceAndSurviveAFailedRegistration)
{
    g_vecCalls.clear();
    {
        CScopedModule module;
        for (int n : {1, 2, 3}) EXPECT_EQ(S_OK, module.spModule->AddTermCallback(RecordCall, n));
        ATL::_ATL_TERMFUNC_ELEM* pHead = module.spModule->m_pTermFuncs;
        g_bFailNothrowNew = true;
        EXPECT_EQ(E_OUTOFMEMORY, module.spModule->AddTermCallback(RecordCall, 4));
        g_bFailNothrowNew = false;
        EXPECT_EQ(pHead, module.spModule->m_pTermFuncs);
        module.spModule->RunTermCallbacks();
        EXPECT_EQ(nullptr, module.spModule->m_pTermFuncs);
        module.spModule->RunTermCallbacks();
    }
    EXPECT_EQ((std::vector<int>{3, 2, 1}), g_vecCalls);
    g_vecCalls.clear();
    {
        CScopedModule module;
        std::atomic<int> nNext{0};
        OnThreads(8, [&] {
            for (int i = 0; i < 200; ++i) EXPECT_EQ(S_OK, module.spModule->AddTermCallback(RecordCall, nNext++));
        });
    }
    std::sort(g_vecCalls.begin(), g_vecCalls.end());
    std::vector<int> vecExpected(1600);
    for (int i = 0; i < 1600; ++i) vecExpected[i] = i;
    EXPECT_TRUE(vecExpected == g_vecCalls) << g_vecCalls.size() << " callbacks ran";
}

TEST(Module, LockCountAndModuleLockAcrossThreads)
{
    const LONG nStart = _AtlModule.GetModuleLockCount();
    for (bool bLock : {true, false}) {
        std::vector<LONG> vecSeen;
        OnThreads(8, [&] {
            std::vector<LONG> vecMine;
            for (int i = 0; i < 20000; ++i) vecMine.push_back(bLock ? _AtlModule.LockModule() : _AtlModule.UnlockModule());
            std::lock_guard<std::mutex> lock(g_mutexCalls);
            vecSeen.insert(vecSeen.end(), vecMine.begin(), vecMine.end());
        });
        std::sort(vecSeen.begin(), vecSeen.end());
        // Every step saw its own count: start+1 .. start+N up, start .. start+N-1 down.
        bool bEach = vecSeen.size() == 160000u;
        for (size_t i = 0; bEach && i < vecSeen.size(); ++i) bEach = vecSeen[i] == nStart + LONG(i) + (bLock ? 1 : 0);
        EXPECT_TRUE(bEach) << (bLock ? "lock" : "unlock");
    }
    EXPECT_EQ(nStart, _AtlModule.GetModuleLockCount());
    auto fnOtherGets = [] {
        bool bGot = false;
        OnThreads(1, [&] { if ((bGot = ::TryEnterCriticalSection(_AtlModule.ModuleLock()))) ::LeaveCriticalSection(_AtlModule.ModuleLock()); });
        return bGot;
    };
    {
        CCritSecLock outer(_AtlModule.ModuleLock());
        CCritSecLock inner(_AtlModule.ModuleLock());
        EXPECT_FALSE(fnOtherGets());
    }
    EXPECT_TRUE(fnOtherGets());
}

namespace {
struct CRecordingRegistrar final : ATL::IRegistrarBase
{
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override { return *ppv = nullptr, E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(AddReplacement)(LPCOLESTR pszKey, LPCOLESTR pszItem) override { return m_vec.emplace_back(pszKey, pszItem), S_OK; }
    STDMETHOD(ClearReplacements)() override { return m_vec.clear(), S_OK; }
    std::vector<std::pair<std::wstring, std::wstring>> m_vec;
};
}  // namespace

TEST(Module, GlobalInterfaceTableAndRegistrarReplacements)
{
    CComPtr<IGlobalInterfaceTable> spFirst, spSecond;
    ASSERT_EQ(S_OK, _AtlModule.GetGlobalInterfaceTable(&spFirst));
    ASSERT_EQ(S_OK, _AtlModule.GetGlobalInterfaceTable(&spSecond));
    EXPECT_TRUE(spFirst.Get() != nullptr && spFirst.Get() == spSecond.Get());
    EXPECT_EQ(E_POINTER, _AtlModule.GetGlobalInterfaceTable(nullptr));
    CRecordingRegistrar registrar;
    EXPECT_EQ(S_OK, _AtlModule.AddRegistrarReplacements(&registrar));
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{{L"APPID", L""}}), registrar.m_vec);
    EXPECT_EQ(E_POINTER, _AtlModule.AddRegistrarReplacements(nullptr));
}

TEST(Base64Decode, GroupsForeignBytesNulsAndOverflow)
{
    const struct { std::string strIn; int cbCapacity; bool bOk; int cbReported; Bytes bytes; } rgCases[] = {
        {"QUJD", 3, true, 3, {0x41, 0x42, 0x43}}, {"QUI", 2, true, 2, {0x41, 0x42}}, {"QQ==", 1, true, 1, {0x41}},
        {"Q", 0, true, 0, {}}, {"", 0, true, 0, {}}, {"+/+/", 3, true, 3, {0xFB, 0xFF, 0xBF}},
        {" Q=U J\tD= \r\n", 3, true, 3, {0x41, 0x42, 0x43}}, {"Q\x80U\xffJD", 3, true, 3, {0x41, 0x42, 0x43}},
        {std::string("QU\0JD", 5), 3, true, 3, {0x41, 0x42, 0x43}},  // inside a group a NUL is foreign
        {std::string("QUJD\0QUJD", 9), 6, true, 3, {0x41, 0x42, 0x43, 0xCC, 0xCC, 0xCC}},  // at its start it ends
        {"QUJDREVG", 4, false, 6, {0x41, 0x42, 0x43, 0xCC}},  // the group that did not fit stores nothing
        {"QUJDREVG", 0, false, 6, {}}};
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        Bytes bytes(static_cast<size_t>(test.cbCapacity) + 1, 0xCC);
        int cb = test.cbCapacity;
        EXPECT_EQ(test.bOk, Base64Decode(test.strIn.data(), static_cast<int>(test.strIn.size()), bytes.data(), &cb));
        EXPECT_EQ(test.cbReported, cb);
        bytes.pop_back();
        EXPECT_EQ(test.bytes, bytes);
    }
    int cb = 77;
    unsigned char rgb[4];
    EXPECT_FALSE(Base64Decode(nullptr, 4, rgb, &cb));
    EXPECT_EQ(77, cb);
    EXPECT_FALSE(Base64Decode("QUJD", 4, rgb, nullptr));
    EXPECT_FALSE(Base64Decode("QUJDRA", 6, nullptr, &cb));  // null output only measures
    EXPECT_EQ(4, cb);
}

TEST(LogError, ExactLinesWholeFromManyThreads)
{
    const std::string strLong(8000, 'q');
    const struct { const char* pszMessage; std::vector<std::string> vecLines; } rgCases[] = {
        {nullptr, {}}, {"", {LogLine("")}}, {"100% %s %d %n %%", {LogLine("100% %s %d %n %%")}},
        {strLong.c_str(), {LogLine(strLong)}}};
    for (const auto& test : rgCases) {
        CDebugCapture capture;
        LogError(test.pszMessage);
        EXPECT_EQ(test.vecLines, capture.Lines()) << &test - rgCases;
    }
    CDebugCapture capture;
    std::atomic<int> nNext{0};
    OnThreads(8, [&] {
        const std::string strMine = std::to_string(nNext++) + std::string(100, 'x');
        for (int i = 0; i < 200; ++i) LogError(strMine.c_str());
    });
    std::vector<std::string> vecExpected, vecLines = capture.Lines();
    for (int t = 0; t < 8; ++t) vecExpected.insert(vecExpected.end(), 200, LogLine(std::to_string(t) + std::string(100, 'x')));
    std::sort(vecLines.begin(), vecLines.end());
    std::sort(vecExpected.begin(), vecExpected.end());
    EXPECT_TRUE(vecExpected == vecLines) << "lines lost, cut or mixed";
}

TEST(BindPythonFunctions, AllSixOrNone)
{
    const HMODULE hRuntime = ::GetModuleHandleW(L"PyRuntimeDouble.dll"), hCom = ::GetModuleHandleW(L"PyComDouble.dll");
    const HMODULE hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll");
    ASSERT_TRUE(hRuntime && hCom && hNoInterrupt);
    const struct { HMODULE hPython, hCom; bool bBound; } rgCases[] = {
        {hRuntime, hCom, true}, {hRuntime, nullptr, false}, {nullptr, hCom, false}, {hNoInterrupt, hCom, false},
        {::GetModuleHandleW(L"kernel32.dll"), hCom, false}};
    CDebugCapture capture;
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        PythonFunctions python;
        BindPythonFunctions(python, test.hPython, test.hCom);
        const void* rgpvBound[] = {reinterpret_cast<void*>(python.Py_DecRef), reinterpret_cast<void*>(python.PyGILState_Ensure),
            reinterpret_cast<void*>(python.PyGILState_Release), reinterpret_cast<void*>(python.PyErr_SetInterrupt),
            reinterpret_cast<void*>(python.PyCom_PyObjectFromVariant), reinterpret_cast<void*>(python.PyCom_VariantFromPyObject),
            reinterpret_cast<void*>(python.PyErr_Clear)};
        const void* rgpvExports[] = {reinterpret_cast<void*>(::Py_DecRef), reinterpret_cast<void*>(::PyGILState_Ensure),
            reinterpret_cast<void*>(::PyGILState_Release), reinterpret_cast<void*>(::PyErr_SetInterrupt),
            reinterpret_cast<void*>(::PyCom_PyObjectFromVariant), reinterpret_cast<void*>(::PyCom_VariantFromPyObject),
            reinterpret_cast<void*>(::PyErr_Clear)};
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(test.bBound ? rgpvExports[i] : nullptr, rgpvBound[i]) << i;
        EXPECT_EQ(test.bBound, python.IsBound());
    }
    EXPECT_TRUE(capture.Lines().empty());
    ::FreeLibrary(hNoInterrupt);
}
