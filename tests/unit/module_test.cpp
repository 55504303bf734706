// In-process checks a client across processes cannot see: the server object's
// COM identity, the type information and its name cache, the module object,
// the Base64 decoder, the error log and the Python binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "diag/LogError.h"
#include "host/Base64.h"
#include "py_double_api.h"
#include "python/PythonFunctions.h"
#include "server/ReplServerImpl.h"
#include "support/TestSupport.h"

static bool g_bFailNew = false;  // refuses the module's termination records
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept { return g_bFailNew ? nullptr : malloc(cb + 1); }

namespace {

CComTypeInfoHolder& Holder() { return KxCIReplServerImpl::_tih; }
LONG ModuleLocks() { return ATL::_pAtlModule->GetModuleLockCount(); }

CComPtr<IReplServer> NewServer()
{
    CReplServerObject* pObject = nullptr;
    return SUCCEEDED(CreateServerObject(&pObject)) ? pObject : nullptr;
}

bool RefuseAll(size_t) noexcept { return false; }
HRESULT WINAPI FailLoad(LPCOLESTR, ITypeLib** pp) { return *pp = nullptr, TYPE_E_CANTLOADLIBRARY; }
DWORD WINAPI FailPath(HMODULE, LPWSTR, DWORD) { return ::SetLastError(ERROR_INVALID_HANDLE), 0; }
DWORD WINAPI FullPath(HMODULE, LPWSTR psz, DWORD cch) { return std::fill_n(psz, cch, L'a'), psz[cch - 1] = 0, cch; }

std::vector<int> g_vecCalls;
void __stdcall RecordCall(DWORD_PTR dw) { g_vecCalls.push_back(static_cast<int>(dw)); }

}  // namespace

// Every interface is one identity, a refused one leaves the out pointer null;
// the object holds the module while it lives.
TEST(ServerObject, InterfacesShareOneIdentityAndLifetimeHoldsTheModule)
{
    const LONG nLocks = ModuleLocks();
    CComPtr<IReplServer> spServer = NewServer();
    EXPECT_EQ(std::make_pair(nLocks + 1, 1ul), std::make_pair(ModuleLocks(), RefsOf(spServer.Get())));
    const struct { const IID* piid; HRESULT hr; } rgCases[] = {
        {&IID_IUnknown, S_OK}, {&IID_IDispatch, S_OK}, {&IID_IReplServer, S_OK}, {&IID_ISupportErrorInfo, S_OK},
        {&IID_IReplClient, E_NOINTERFACE}, {&IID_IClassFactory, E_NOINTERFACE}, {&IID_IMarshal, E_NOINTERFACE}};
    for (const auto& test : rgCases) {
        IUnknown* pUnk = spServer.Get();
        CComPtr<IUnknown> spIdentity;
        EXPECT_EQ(test.hr, spServer->QueryInterface(*test.piid, reinterpret_cast<void**>(&pUnk))) << &test - rgCases;
        if (SUCCEEDED(test.hr)) pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&spIdentity)), pUnk->Release();
        EXPECT_EQ(SUCCEEDED(test.hr) ? static_cast<IUnknown*>(spServer.Get()) : nullptr, FAILED(test.hr) ? pUnk : spIdentity.Get());
    }
    EXPECT_EQ(1u, RefsOf(spServer.Get()));
    spServer.Release();
    EXPECT_EQ(nLocks, ModuleLocks());
}

// Each setup of the type information, then every lookup through it: a failed
// load is returned everywhere and retried once the loader works again.
TEST(TypeInformation, LoadFailuresAndNameCacheLookups)
{
    const struct { PFN_GetModuleFileNameW pfnPath; PFN_LoadTypeLib pfnLoad; PFN_AllocationGate pfnGate; HRESULT hr; } rgSetups[] = {
        {::GetModuleFileNameW, ::LoadTypeLib, nullptr, S_OK}, {::GetModuleFileNameW, ::LoadTypeLib, RefuseAll, S_OK},
        {::GetModuleFileNameW, ::LoadTypeLib, nullptr, S_FALSE},  // a cache whose entries have no names
        {FullPath, ::LoadTypeLib, nullptr, E_FAIL}, {FailPath, ::LoadTypeLib, nullptr, E_FAIL},
        {::GetModuleFileNameW, FailLoad, nullptr, TYPE_E_CANTLOADLIBRARY}};
    const struct { const wchar_t* pszName; HRESULT hr; DISPID dispid; } rgNames[] = {
        {L"Exec", S_OK, 1}, {L"EXECCOM", S_OK, 2}, {L"quit", S_OK, 3}, {L"Exe", DISP_E_UNKNOWNNAME, 0},
        {L"Execute", DISP_E_UNKNOWNNAME, 0}, {L"", DISP_E_UNKNOWNNAME, 0}};
    CComPtr<IReplServer> spServer = NewServer();
    auto fnIdOf = [&](const wchar_t* pszName, DISPID* pDispId) {
        LPOLESTR rgsz[] = {const_cast<LPOLESTR>(pszName)};
        return spServer->GetIDsOfNames(IID_NULL, rgsz, 1, LOCALE_USER_DEFAULT, pDispId);
    };
    for (const auto& setup : rgSetups) {
        CComTypeInfoHolder::ReleaseTypeInfoCache(reinterpret_cast<DWORD_PTR>(&Holder()));
        g_pfnGetModuleFileNameW = setup.pfnPath, g_pfnLoadTypeLib = setup.pfnLoad, g_pfnAllocationGate = setup.pfnGate;
        const HRESULT hrLoad = setup.hr == S_FALSE ? S_OK : setup.hr;
        ITypeInfo* pInfo = reinterpret_cast<ITypeInfo*>(&spServer);
        EXPECT_EQ(hrLoad, spServer->GetTypeInfo(0, LOCALE_USER_DEFAULT, &pInfo));
        EXPECT_EQ(SUCCEEDED(hrLoad), pInfo != nullptr && (pInfo->Release(), true));
        EXPECT_EQ(hrLoad != S_OK || setup.pfnGate != nullptr, Holder().m_pMap.load() == nullptr);
        if (setup.hr == S_FALSE) delete[] Holder().m_pMap.exchange(new NameCacheEntry[Holder().m_nCount]);
        for (const auto& test : rgNames) {
            DISPID dispid = 0;
            EXPECT_EQ(FAILED(hrLoad) ? hrLoad : test.hr, fnIdOf(test.pszName, &dispid)) << (&setup - rgSetups) << " " << test.pszName;
            EXPECT_TRUE(hrLoad != S_OK || test.hr != S_OK || test.dispid == dispid) << test.pszName;
        }
        EXPECT_EQ(hrLoad, CInvoke(spServer.Get(), 3).hr);  // Quit of an unconnected object
        g_pfnGetModuleFileNameW = ::GetModuleFileNameW, g_pfnLoadTypeLib = ::LoadTypeLib, g_pfnAllocationGate = nullptr;
        DISPID dispid = 0;
        EXPECT_EQ(std::make_pair(S_OK, 2L), std::make_pair(fnIdOf(L"ExecCom", &dispid), dispid));
    }
}

// Newest first, each once; a registration that fails keeps the ones before it.
TEST(Module, TerminationCallbacksRunNewestFirstOnceAndSurviveAFailedRegistration)
{
    ATL::CAtlModule* pPrevious = ATL::_pAtlModule;
    {
        CReplServerModule module;  // a second module object, as the loader makes and destroys the DLL's
        for (int n : {1, 2, 3}) EXPECT_EQ(S_OK, module.AddTermCallback(RecordCall, n));
        g_bFailNew = true;
        EXPECT_EQ(E_OUTOFMEMORY, module.AddTermCallback(RecordCall, 4));
        g_bFailNew = false;
        module.RunTermCallbacks();
        module.RunTermCallbacks();
    }
    ATL::_pAtlModule = pPrevious;
    EXPECT_EQ((std::vector<int>{3, 2, 1}), g_vecCalls);
}

// Every step of the count, up and down, is seen by exactly one caller.
TEST(Module, LockCountAcrossThreads)
{
    const LONG nStart = _AtlModule.GetModuleLockCount();
    for (bool bLock : {true, false}) {
        std::vector<LONG> vecSeen(8 * 20000);
        OnThreads(8, [&](int nThread) {
            std::generate_n(&vecSeen[nThread * 20000u], 20000, [&] { return bLock ? _AtlModule.LockModule() : _AtlModule.UnlockModule(); });
        });
        std::vector<LONG> vecSteps(vecSeen.size());  // start+1 .. start+N up, start .. start+N-1 down
        std::iota(vecSteps.begin(), vecSteps.end(), nStart + bLock), std::sort(vecSeen.begin(), vecSeen.end());
        EXPECT_TRUE(vecSeen == vecSteps) << bLock;
    }
    EXPECT_EQ(nStart, _AtlModule.GetModuleLockCount());
}

// Groups across whitespace and foreign bytes; a NUL ends the text only where
// a group would start; a group that does not fit stores nothing.
TEST(Base64Decode, GroupsForeignBytesNulsAndOverflow)
{
    typedef std::vector<unsigned char> Bytes;
    const struct { std::string strIn; int cbCapacity; bool bOk; int cbReported; Bytes bytes; } rgCases[] = {
        {"QUJD", 3, true, 3, {0x41, 0x42, 0x43}}, {"QUI", 2, true, 2, {0x41, 0x42}}, {"QQ==", 1, true, 1, {0x41}},
        {"Q", 0, true, 0, {}}, {"", 0, true, 0, {}}, {"+/+/", 3, true, 3, {0xFB, 0xFF, 0xBF}},
        {" Q=U J\tD= \r\n", 3, true, 3, {0x41, 0x42, 0x43}}, {"Q\x80U\xffJD", 3, true, 3, {0x41, 0x42, 0x43}},
        {std::string("QU\0JD", 5), 3, true, 3, {0x41, 0x42, 0x43}},
        {std::string("QUJD\0QUJD", 9), 6, true, 3, {0x41, 0x42, 0x43, 0xCC, 0xCC, 0xCC}},
        {"QUJDREVG", 4, false, 6, {0x41, 0x42, 0x43, 0xCC}}, {"QUJDREVG", 0, false, 6, {}}};
    for (const auto& test : rgCases) {
        Bytes bytes(static_cast<size_t>(test.cbCapacity) + 1, 0xCC);
        int cb = test.cbCapacity;
        EXPECT_EQ(test.bOk, Base64Decode(test.strIn.data(), static_cast<int>(test.strIn.size()), bytes.data(), &cb)) << &test - rgCases;
        bytes.pop_back();
        EXPECT_EQ(std::make_pair(test.cbReported, test.bytes), std::make_pair(cb, bytes)) << &test - rgCases;
    }
}

// Exact lines, however long and whatever they hold.
TEST(LogError, ExactLines)
{
    const std::string strLong(8000, 'q');
    const struct { const char* pszMessage; Lines lines; } rgCases[] = {
        {nullptr, {}}, {"", {LogLine("")}}, {"100% %s %d %n %%", {LogLine("100% %s %d %n %%")}}, {strLong.c_str(), {LogLine(strLong)}}};
    for (const auto& test : rgCases) {
        CDebugCapture capture;
        LogError(test.pszMessage);
        EXPECT_EQ(test.lines, capture.Lines()) << &test - rgCases;
    }
}

// All entry points from both modules, or none at all, quietly.
TEST(BindPythonFunctions, AllOrNone)
{
    const HMODULE hRt = ::LoadLibraryW(L"PyRuntimeDouble.dll"), hCom = ::LoadLibraryW(L"PyComDouble.dll");
    const HMODULE hNoInterrupt = ::LoadLibraryW(L"PyRuntimeNoInterrupt.dll");
    ASSERT_TRUE(hRt && hCom && hNoInterrupt);
    const struct { HMODULE hPython, hCom; bool bBound; } rgCases[] = {
        {hRt, hCom, true}, {hRt, nullptr, false}, {nullptr, hCom, false}, {hNoInterrupt, hCom, false},
        {::GetModuleHandleW(L"kernel32.dll"), hCom, false}};
    PythonFunctions none;
    CDebugCapture capture;
    for (const auto& test : rgCases) {
        PythonFunctions python;
        BindPythonFunctions(python, test.hPython, test.hCom);
        EXPECT_EQ(test.bBound, python.IsBound()) << &test - rgCases;
        EXPECT_TRUE(test.bBound || std::memcmp(&none, &python, sizeof python) == 0) << &test - rgCases;
    }
    EXPECT_TRUE(capture.Lines().empty());
    for (HMODULE h : {hRt, hCom, hNoInterrupt}) ::FreeLibrary(h);
}
