// The COM identity of the server object (interface table, reference count,
// creation and destruction), its IDispatch served from the DLL's own type
// library with the name cache, ISupportErrorInfo and the error objects.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <string>
#include <thread>

#include "ReplServer_h.h"
#include "common/Raii.h"
#include "server/Module.h"
#include "server/ReplServerImpl.h"
#include "support/DispatchCall.h"
#include "support/TestClient.h"

namespace {

// An exec callback that returns 0 and leaves its output untouched, used where Init needs one.
int __cdecl SucceedingExec(BSTR, BSTR, BSTR*) { return 0; }

// The type-information holder that the tests inspect, reset and swap out, shared by every server
// object.
CComTypeInfoHolder& Holder() { return KxCIReplServerImpl::_tih; }

// Drops the process-wide type information, as the unload would.
void ResetTypeInfoCache() { CComTypeInfoHolder::ReleaseTypeInfoCache(reinterpret_cast<DWORD_PTR>(&Holder())); }

LONG ModuleLockCount() { return ATL::_pAtlModule->GetModuleLockCount(); }

// AddRef then Release returns the count as it stood before the call.
ULONG RefCountOf(IUnknown* pUnk)
{
    pUnk->AddRef();
    return pUnk->Release();
}

// A server object owned by the test (one reference), not connected.
class CServerRef
{
public:
    CServerRef()
    {
        // A new object starts at a count of 0 (see CreationCountsFromZeroAndHoldsTheModule), so
        // the AddRef gives the test its one reference.
        HRESULT hr = CreateServerObject(&m_pObject);
        if (FAILED(hr)) ThrowHResult(hr);
        m_pObject->AddRef();
    }
    CServerRef(const CServerRef&) = delete;
    CServerRef& operator=(const CServerRef&) = delete;
    ~CServerRef() { Reset(); }
    CReplServerObject* operator->() const noexcept { return m_pObject; }
    CReplServerObject* Get() const noexcept { return m_pObject; }
    // The IReplServer pointer is the primary IDispatch face that the identity test compares
    // against.
    IDispatch* Dispatch() const noexcept { return static_cast<IReplServer*>(m_pObject); }
    void Reset() noexcept
    {
        // The member is nulled before Release, so a later Reset or the destructor releases nothing
        // a second time.
        if (m_pObject != nullptr) std::exchange(m_pObject, nullptr)->Release();
    }

private:
    CReplServerObject* m_pObject = nullptr;
};

// An ITypeInfo that forwards every call to a real one and counts them, so a
// test can see whether the holder went into the type information at all.
#define REPL_FORWARD(name, params, args) \
    STDMETHOD(name) params override { return Count(), m_spInner->name args; }
#define REPL_FORWARD_VOID(name, type) \
    STDMETHOD_(void, name)(type p) override { Count(), m_spInner->name(p); }
// The count starts at 1 for its creator. The destructor is private, so only the last Release can
// delete the object.
class CCountingTypeInfo final : public ITypeInfo
{
public:
    explicit CCountingTypeInfo(ITypeInfo* pInner) : m_spInner(pInner) {}

    std::atomic<LONG> m_nCalls{0};
    std::atomic<LONG> m_nGetIDsOfNames{0};
    // When set, GetDocumentation fails without being forwarded, so the holder sees no names for
    // its entries.
    bool m_bFailDocumentation = false;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override
    {
        // The output is cleared before the IID check, so a refusal also leaves *ppv null.
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, IID_ITypeInfo)) return E_NOINTERFACE;
        *ppv = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_nRef); }
    STDMETHOD_(ULONG, Release)() override
    {
        LONG nRef = --m_nRef;
        if (nRef == 0) delete this;
        return static_cast<ULONG>(nRef);
    }
    REPL_FORWARD(GetTypeAttr, (TYPEATTR** pp), (pp))
    REPL_FORWARD(GetTypeComp, (ITypeComp** pp), (pp))
    REPL_FORWARD(GetFuncDesc, (UINT n, FUNCDESC** pp), (n, pp))
    REPL_FORWARD(GetVarDesc, (UINT n, VARDESC** pp), (n, pp))
    REPL_FORWARD(GetNames, (MEMBERID id, BSTR* rg, UINT c, UINT* pc), (id, rg, c, pc))
    REPL_FORWARD(GetRefTypeOfImplType, (UINT n, HREFTYPE* p), (n, p))
    REPL_FORWARD(GetImplTypeFlags, (UINT n, INT* p), (n, p))
    REPL_FORWARD(Invoke, (PVOID pv, MEMBERID id, WORD w, DISPPARAMS* pp, VARIANT* pr, EXCEPINFO* pe, UINT* pu),
                 (pv, id, w, pp, pr, pe, pu))
    REPL_FORWARD(GetDllEntry, (MEMBERID id, INVOKEKIND k, BSTR* p1, BSTR* p2, WORD* p3), (id, k, p1, p2, p3))
    REPL_FORWARD(GetRefTypeInfo, (HREFTYPE h, ITypeInfo** pp), (h, pp))
    REPL_FORWARD(AddressOfMember, (MEMBERID id, INVOKEKIND k, PVOID* pp), (id, k, pp))
    REPL_FORWARD(CreateInstance, (IUnknown* pOuter, REFIID riid, PVOID* pp), (pOuter, riid, pp))
    REPL_FORWARD(GetMops, (MEMBERID id, BSTR* p), (id, p))
    REPL_FORWARD(GetContainingTypeLib, (ITypeLib** pp, UINT* pn), (pp, pn))
    REPL_FORWARD_VOID(ReleaseTypeAttr, TYPEATTR*)
    REPL_FORWARD_VOID(ReleaseFuncDesc, FUNCDESC*)
    REPL_FORWARD_VOID(ReleaseVarDesc, VARDESC*)
    STDMETHOD(GetIDsOfNames)(LPOLESTR* rg, UINT c, MEMBERID* pid) override
    {
        ++m_nGetIDsOfNames;
        // A name lookup counts in both counters; every other forwarded call counts only in
        // m_nCalls.
        return Count(), m_spInner->GetIDsOfNames(rg, c, pid);
    }
    STDMETHOD(GetDocumentation)(MEMBERID id, BSTR* pName, BSTR* pDoc, DWORD* pCtx, BSTR* pFile) override
    {
        Count();
        if (m_bFailDocumentation) return TYPE_E_ELEMENTNOTFOUND;
        return m_spInner->GetDocumentation(id, pName, pDoc, pCtx, pFile);
    }

private:
    ~CCountingTypeInfo() = default;
    void Count() noexcept { ++m_nCalls; }
    CComPtr<ITypeInfo> m_spInner;
    std::atomic<LONG> m_nRef{1};
};
#undef REPL_FORWARD
#undef REPL_FORWARD_VOID

// The real type information of IReplServer, loaded through a server object.
CComPtr<ITypeInfo> RealTypeInfo()
{
    // The temporary server is released on return, but the CComPtr keeps the type information
    // alive.
    CServerRef server;
    CComPtr<ITypeInfo> spInfo;
    HRESULT hr = server->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spInfo);
    if (FAILED(hr)) ThrowHResult(hr);
    return spInfo;
}

// Puts a counting wrapper in place of the cached type information; the name
// cache is built anew through it at the next lookup. Undone on destruction.
class CCountingTypeInfoScope
{
public:
    CCountingTypeInfoScope()
    {
        // The real info is fetched first, because fetching it may fill the cache that the reset
        // below then empties.
        CComPtr<ITypeInfo> spReal = RealTypeInfo();
        ResetTypeInfoCache();
        m_pCounting = new CCountingTypeInfo(spReal);
        // The holder takes this reference and gives it up when the cache is reset. The initial
        // reference belongs to the scope and is dropped in the destructor.
        m_pCounting->AddRef();  // the holder's reference
        Holder().m_pInfo.store(m_pCounting);
    }
    CCountingTypeInfoScope(const CCountingTypeInfoScope&) = delete;
    CCountingTypeInfoScope& operator=(const CCountingTypeInfoScope&) = delete;
    ~CCountingTypeInfoScope()
    {
        // Resetting also throws away the name cache that was built through the wrapper, so the
        // next test builds it again from the real info.
        ResetTypeInfoCache();
        m_pCounting->Release();
    }
    CCountingTypeInfo* operator->() const noexcept { return m_pCounting; }

private:
    CCountingTypeInfo* m_pCounting = nullptr;
};

// Replaces the type library loaders for one scope.
class CLoaderScope
{
public:
    // The current loaders are saved so that nested scopes restore them in reverse order.
    CLoaderScope(PFN_GetModuleFileNameW pfnPath, PFN_LoadTypeLib pfnLoad) noexcept
        : m_pfnPath(g_pfnGetModuleFileNameW), m_pfnLoad(g_pfnLoadTypeLib)
    {
        g_pfnGetModuleFileNameW = pfnPath;
        g_pfnLoadTypeLib = pfnLoad;
    }
    CLoaderScope(const CLoaderScope&) = delete;
    CLoaderScope& operator=(const CLoaderScope&) = delete;
    ~CLoaderScope()
    {
        g_pfnGetModuleFileNameW = m_pfnPath;
        g_pfnLoadTypeLib = m_pfnLoad;
    }

private:
    PFN_GetModuleFileNameW m_pfnPath;
    PFN_LoadTypeLib m_pfnLoad;
};

// Both replacement loaders count here; tests zero it before they measure.
std::atomic<LONG> g_nLoadTypeLibCalls{0};

HRESULT WINAPI CountingLoadTypeLib(LPCOLESTR pszFile, ITypeLib** ppLib)
{
    ++g_nLoadTypeLibCalls;
    return ::LoadTypeLib(pszFile, ppLib);
}

HRESULT WINAPI FailingLoadTypeLib(LPCOLESTR, ITypeLib** ppLib)
{
    ++g_nLoadTypeLibCalls;
    *ppLib = nullptr;
    return TYPE_E_CANTLOADLIBRARY;
}

// A path of exactly the buffer's size: it did not fit.
DWORD WINAPI TruncatedModuleFileName(HMODULE, LPWSTR pszPath, DWORD cch)
{
    // GetModuleFileNameW signals truncation by returning the full buffer size. For cch 4 this
    // writes "aaa" plus NUL and returns 4.
    for (DWORD i = 0; i + 1 < cch; ++i) pszPath[i] = L'a';
    pszPath[cch - 1] = L'\0';
    return cch;
}

DWORD WINAPI FailingModuleFileName(HMODULE, LPWSTR, DWORD)
{
    ::SetLastError(ERROR_INVALID_HANDLE);
    // A result of 0 reports failure, and the last error gives the reason.
    return 0;
}

// Fails every allocation while it is installed.
class CNoMemoryScope
{
public:
    // The gate is asked before each allocation; Refuse answers no every time.
    CNoMemoryScope() noexcept : m_pfnOld(g_pfnAllocationGate) { g_pfnAllocationGate = &Refuse; }
    CNoMemoryScope(const CNoMemoryScope&) = delete;
    CNoMemoryScope& operator=(const CNoMemoryScope&) = delete;
    ~CNoMemoryScope() { g_pfnAllocationGate = m_pfnOld; }

private:
    static bool Refuse(size_t) noexcept { return false; }
    PFN_AllocationGate m_pfnOld;
};

HRESULT GetIdOfName(IDispatch* pDispatch, const wchar_t* pszName, DISPID* pDispId)
{
    LPOLESTR rgszNames[] = {const_cast<LPOLESTR>(pszName)};
    return pDispatch->GetIDsOfNames(IID_NULL, rgszNames, 1, LOCALE_USER_DEFAULT, pDispId);
}

HRESULT InvokeQuit(IDispatch* pDispatch)
{
    DispatchOutcome outcome;
    // DISPID 3 is Quit, as the name-cache test expects.
    InvokeMethod(pDispatch, 3, {}, outcome);
    return outcome.hr;
}

}  // namespace

// ---- identity and reference counting ----------------------------------------------

TEST(ServerIdentity, QueryInterfaceAnswersItsFacesAndRefusesTheRest)
{
    CServerRef server;
    ULONG nBefore = RefCountOf(server.Dispatch());
    const struct
    {
        const IID* piid;
        HRESULT hr;
        bool bPrimary;  // answered with the IUnknown/IDispatch/IReplServer pointer
    } rgCases[] = {
        {&IID_IUnknown, S_OK, true},           {&IID_IDispatch, S_OK, true},
        {&IID_IReplServer, S_OK, true},        {&IID_ISupportErrorInfo, S_OK, false},
        {&IID_IReplClient, E_NOINTERFACE, false}, {&IID_IClassFactory, E_NOINTERFACE, false},
        {&IID_IPersist, E_NOINTERFACE, false}, {&IID_IMarshal, E_NOINTERFACE, false},
        {&IID_IErrorInfo, E_NOINTERFACE, false},
    };
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        // A non-null sentinel shows that a refused query writes null to the output.
        IUnknown* pUnk = reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(0x1234));
        ASSERT_EQ(test.hr, server->QueryInterface(*test.piid, reinterpret_cast<void**>(&pUnk)));
        if (FAILED(test.hr)) {
            EXPECT_EQ(nullptr, pUnk);
            continue;
        }
        EXPECT_EQ(test.bPrimary, static_cast<void*>(pUnk) == static_cast<void*>(server.Dispatch()));
        // Every face shares the one count, and leads back to the primary one.
        EXPECT_EQ(nBefore + 1, RefCountOf(server.Dispatch()));
        CComPtr<IReplServer> spServer;
        ASSERT_EQ(S_OK, pUnk->QueryInterface(IID_IReplServer, reinterpret_cast<void**>(&spServer)));
        EXPECT_EQ(static_cast<void*>(spServer.Get()), static_cast<void*>(server.Dispatch()));
        // spServer still holds one reference, so Release returns nBefore + 1 and not nBefore.
        EXPECT_EQ(nBefore + 1, pUnk->Release());
    }
    // A null output pointer is refused with no reference taken, as the final count shows.
    EXPECT_EQ(E_POINTER, server->QueryInterface(IID_IDispatch, nullptr));
    EXPECT_EQ(nBefore, RefCountOf(server.Dispatch()));
}

TEST(ServerLifetime, CreationCountsFromZeroAndHoldsTheModule)
{
    LONG nLocks = ModuleLockCount();
    CReplServerObject* pObject = nullptr;
    // Creation takes a module lock even though the count starts at 0.
    ASSERT_EQ(S_OK, CreateServerObject(&pObject));
    EXPECT_EQ(nLocks + 1, ModuleLockCount());
    EXPECT_EQ(1u, pObject->AddRef());
    EXPECT_EQ(2u, pObject->AddRef());
    EXPECT_EQ(1u, pObject->Release());
    EXPECT_EQ(0u, pObject->Release());  // destroyed
    EXPECT_EQ(nLocks, ModuleLockCount());

    EXPECT_EQ(E_POINTER, CreateServerObject(nullptr));
    // The sentinel shows that a failed allocation writes null to the output and takes no module
    // lock.
    pObject = reinterpret_cast<CReplServerObject*>(static_cast<uintptr_t>(0x1234));
    {
        CNoMemoryScope noMemory;
        EXPECT_EQ(E_OUTOFMEMORY, CreateServerObject(&pObject));
    }
    EXPECT_EQ(nullptr, pObject);
    EXPECT_EQ(nLocks, ModuleLockCount());
}

TEST(ServerLifetime, DestructionClearsOnlyItsOwnCurrentServer)
{
    CServerRef current;
    CServerRef old;
    g_pCurrentServer = current.Get();
    // Destroying an object that is not the current server leaves g_pCurrentServer alone.
    old.Reset();
    EXPECT_EQ(current.Get(), g_pCurrentServer);
    current.Reset();
    EXPECT_EQ(nullptr, g_pCurrentServer);
}

namespace {
// A client whose last Release calls back into the server, as a client's
// object graph may do while the server is being destroyed.
class CCallbackOnReleaseClient final : public IDispatch
{
public:
    // The client lives on the test's stack, so its Release never deletes it; it only records what
    // the server returned when called back.
    IUnknown* m_pServer = nullptr;
    ULONG m_nAddRefDuringRelease = 0;
    ULONG m_nReleaseDuringRelease = 0;
    bool m_bCalledBack = false;

    // Every query is refused, with the output set to null first.
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override { return *ppv = nullptr, E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_nRef; }
    STDMETHOD_(ULONG, Release)() override
    {
        if (--m_nRef == 0 && m_pServer != nullptr) {
            m_bCalledBack = true;
            m_nAddRefDuringRelease = m_pServer->AddRef();
            m_nReleaseDuringRelease = m_pServer->Release();
        }
        return m_nRef;
    }
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Refuses Connect.
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_FAIL; }

private:
    ULONG m_nRef = 1;
};
}  // namespace

TEST(ServerLifetime, AReleaseDuringDestructionDoesNotDestroyTwice)
{
    LONG nLocks = ModuleLockCount();
    CCallbackOnReleaseClient client;
    CReplServerObject* pObject = nullptr;
    ASSERT_EQ(S_OK, CreateServerObject(&pObject));
    // This is the test's one reference, since creation starts at 0.
    pObject->AddRef();
    client.m_pServer = static_cast<IReplServer*>(pObject);
    // A refused Connect leaves the client stored until destruction.
    EXPECT_EQ(E_FAIL, pObject->Init(&client, nullptr, nullptr, SucceedingExec, nullptr));
    // The client started at 1 and the object holds one more, so after this Release the object
    // holds the client's last reference.
    client.Release();  // the object now holds the client's last reference
    // Destroying the object releases the client, and that Release calls AddRef and Release on the
    // object while it is being destroyed.
    EXPECT_EQ(0u, pObject->Release());
    ASSERT_TRUE(client.m_bCalledBack);
    // The values returned inside destruction are these, not 1 and then 0, and the object is not
    // destroyed a second time.
    EXPECT_EQ(0xC0000002u, client.m_nAddRefDuringRelease);
    EXPECT_EQ(0xC0000001u, client.m_nReleaseDuringRelease);
    // The module lock is given back exactly once.
    EXPECT_EQ(nLocks, ModuleLockCount());
}

// ---- type information and the name cache ---------------------------------------------

TEST(TypeInformation, OneTypeInfoDescribingIReplServer)
{
    CServerRef server;
    UINT nCount = 0;
    EXPECT_EQ(S_OK, server->GetTypeInfoCount(&nCount));
    EXPECT_EQ(1u, nCount);
    EXPECT_EQ(E_POINTER, server->GetTypeInfoCount(nullptr));
    // Index 1 is refused before any load, and whatever the cache holds.
    ResetTypeInfoCache();
    // The sentinel shows whether a refused call touches the output.
    ITypeInfo* pBad = reinterpret_cast<ITypeInfo*>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(DISP_E_BADINDEX, server->GetTypeInfo(1, LOCALE_USER_DEFAULT, &pBad));
    EXPECT_EQ(nullptr, Holder().m_pInfo.load());
    CComPtr<ITypeInfo> spInfo;
    ASSERT_EQ(S_OK, server->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spInfo));
    TYPEATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, spInfo->GetTypeAttr(&pAttr));
    EXPECT_TRUE(::IsEqualGUID(pAttr->guid, IID_IReplServer));
    spInfo->ReleaseTypeAttr(pAttr);
    EXPECT_EQ(E_POINTER, server->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr));
    EXPECT_EQ(DISP_E_BADINDEX, server->GetTypeInfo(1, LOCALE_USER_DEFAULT, &pBad));
    // The index is checked before the output pointer, so index 1 still gives DISP_E_BADINDEX when
    // the pointer is null.
    EXPECT_EQ(DISP_E_BADINDEX, server->GetTypeInfo(1, LOCALE_USER_DEFAULT, nullptr));
}

// The exact method names come from the cache; anything else (other case,
// unknown names) is decided by the type information.
TEST(NameCache, LookupsAndWhoAnswersThem)
{
    CServerRef server;
    CComPtr<ITypeInfo> spReal = RealTypeInfo();
    LPOLESTR rgszUpper[] = {const_cast<LPOLESTR>(L"EXEC")};
    DISPID dispidUpper = 0;
    // The real type information is asked directly, so the expected result for "EXEC" follows its
    // rules, not an assumed case rule.
    HRESULT hrUpper = spReal->GetIDsOfNames(rgszUpper, 1, &dispidUpper);
    const struct
    {
        const wchar_t* pszName;
        HRESULT hr;
        DISPID dispid;
        LONG nTypeInfoLookups;
    } rgCases[] = {
        {L"Exec", S_OK, 1, 0},           {L"ExecCom", S_OK, 2, 0},
        {L"Quit", S_OK, 3, 0},           {L"EXEC", hrUpper, dispidUpper, 1},
        {L"Execute", DISP_E_UNKNOWNNAME, -1, 1}, {L"Exe", DISP_E_UNKNOWNNAME, -1, 1},
    };
    CCountingTypeInfoScope counting;
    DISPID dispid = 0;
    // Building the cache goes through the wrapper, so the counters are zeroed after this and count
    // only each case's own lookup.
    ASSERT_EQ(S_OK, GetIdOfName(server.Dispatch(), L"Quit", &dispid));  // builds the cache
    for (const auto& test : rgCases) {
        SCOPED_TRACE(testing::Message() << test.pszName);
        counting->m_nCalls = 0;
        counting->m_nGetIDsOfNames = 0;
        // -7 shows whether a failed lookup writes a DISPID.
        DISPID dispidFound = -7;
        EXPECT_EQ(test.hr, GetIdOfName(server.Dispatch(), test.pszName, &dispidFound));
        if (SUCCEEDED(test.hr)) { EXPECT_EQ(test.dispid, dispidFound); }
        EXPECT_EQ(test.nTypeInfoLookups, counting->m_nGetIDsOfNames.load());
        // A cache hit makes no call into the type information at all, not even to a method other
        // than GetIDsOfNames.
        if (test.nTypeInfoLookups == 0) { EXPECT_EQ(0, counting->m_nCalls.load()); }
    }
    // A method with a parameter name resolves both.
    LPOLESTR rgszNames[] = {const_cast<LPOLESTR>(L"Exec"), const_cast<LPOLESTR>(L"Argument")};
    DISPID rgDispId[2] = {0, 0};
    counting->m_nGetIDsOfNames = 0;
    EXPECT_EQ(S_OK, server->GetIDsOfNames(IID_NULL, rgszNames, 2, LOCALE_USER_DEFAULT, rgDispId));
    EXPECT_EQ(1, rgDispId[0]);
    EXPECT_EQ(1, rgDispId[1]);  // the second declared parameter
    // Looking up a name together with a parameter name is passed to the type information once.
    EXPECT_EQ(1, counting->m_nGetIDsOfNames.load());
}

TEST(NameCache, AnEntryWithoutANameNeverMatchesTheEmptyName)
{
    CServerRef server;
    CCountingTypeInfoScope counting;
    counting->m_bFailDocumentation = true;  // every entry stays {null, 0, -1}
    DISPID dispid = 0;
    // The cached entries have null names, and these must not match "", so the lookup reaches the
    // type information once and fails there.
    EXPECT_EQ(DISP_E_UNKNOWNNAME, GetIdOfName(server.Dispatch(), L"", &dispid));
    // The map is built even though every entry in it is blank.
    ASSERT_NE(nullptr, Holder().m_pMap.load());
    EXPECT_EQ(1, counting->m_nGetIDsOfNames.load());
    // The names still resolve, through the type information.
    EXPECT_EQ(S_OK, GetIdOfName(server.Dispatch(), L"ExecCom", &dispid));
    EXPECT_EQ(2, dispid);
}

TEST(NameCache, FilledCachesTakeNoLock)
{
    CServerRef server;
    DISPID dispid = 0;
    // This first lookup fills the type information and the name cache before the lock is taken.
    ASSERT_EQ(S_OK, GetIdOfName(server.Dispatch(), L"Exec", &dispid));
    CHandle hDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(hDone.IsValid());
    HRESULT hrLookup = E_UNEXPECTED;
    HRESULT hrInvoke = E_UNEXPECTED;
    DWORD dwWait = WAIT_FAILED;
    std::thread worker;
    {
        // Held by this thread while another one uses the filled caches.
        CCritSecLock lock(ATL::_pAtlModule->ModuleLock());
        worker = std::thread([&] {
            DISPID dispidWorker = 0;
            hrLookup = GetIdOfName(server.Dispatch(), L"ExecCom", &dispidWorker);
            hrInvoke = InvokeQuit(server.Dispatch());  // Quit of an unconnected object
            ::SetEvent(hDone.Get());
        });
        dwWait = ::WaitForSingleObject(hDone.Get(), 10000);
    }
    // The lock is released before the join, so a blocked worker can still finish and the join
    // cannot hang.
    worker.join();
    EXPECT_EQ(WAIT_OBJECT_0, dwWait);
    EXPECT_EQ(S_OK, hrLookup);
    // Quit on an object that is not connected returns S_OK.
    EXPECT_EQ(S_OK, hrInvoke);
}

TEST(TypeLibraryLoading, TwoObjectsLoadTheLibraryOnceAndReleaseDropsBothCaches)
{
    // The reset makes the first loop pass load the library, so the count covers the whole loop.
    ResetTypeInfoCache();
    g_nLoadTypeLibCalls = 0;
    CLoaderScope loader(::GetModuleFileNameW, CountingLoadTypeLib);
    for (const wchar_t* pszName : {L"Exec", L"ExecCom"}) {
        CServerRef server;
        CComPtr<ITypeInfo> spInfo;
        EXPECT_EQ(S_OK, server->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spInfo));
        DISPID dispid = 0;
        EXPECT_EQ(S_OK, GetIdOfName(server.Dispatch(), pszName, &dispid));
        EXPECT_EQ(S_OK, InvokeQuit(server.Dispatch()));
    }
    // Each loop pass creates its own object, so a count of 1 shows both objects share one load.
    EXPECT_EQ(1, g_nLoadTypeLibCalls.load());
    ASSERT_NE(nullptr, Holder().m_pMap.load());
    ResetTypeInfoCache();
    EXPECT_EQ(nullptr, Holder().m_pInfo.load());
    EXPECT_EQ(nullptr, Holder().m_pMap.load());
    // Resetting a cache that is already empty does nothing.
    ResetTypeInfoCache();  // a second release finds nothing to drop
}

// A failed load is returned by every entry point, caches nothing and is
// retried next time; a path that did not fit is never loaded.
TEST(TypeLibraryLoading, LoadFailuresAreReturnedAndRetried)
{
    const struct
    {
        PFN_GetModuleFileNameW pfnPath;
        PFN_LoadTypeLib pfnLoad;
        HRESULT hr;
        LONG nLoads;
    } rgCases[] = {
        {&TruncatedModuleFileName, &CountingLoadTypeLib, E_FAIL, 0},
        {&FailingModuleFileName, &CountingLoadTypeLib, E_FAIL, 0},
        {&::GetModuleFileNameW, &FailingLoadTypeLib, TYPE_E_CANTLOADLIBRARY, 3},
    };
    CServerRef server;
    for (const auto& test : rgCases) {
        SCOPED_TRACE(&test - rgCases);
        // Each case starts from an empty cache.
        ResetTypeInfoCache();
        {
            CLoaderScope loader(test.pfnPath, test.pfnLoad);
            g_nLoadTypeLibCalls = 0;
            CComPtr<ITypeInfo> spInfo;
            EXPECT_EQ(test.hr, server->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spInfo));
            EXPECT_EQ(nullptr, spInfo.Get());
            DISPID dispid = 0;
            EXPECT_EQ(test.hr, GetIdOfName(server.Dispatch(), L"Exec", &dispid));
            EXPECT_EQ(test.hr, InvokeQuit(server.Dispatch()));
            EXPECT_EQ(test.nLoads, g_nLoadTypeLibCalls.load());
            EXPECT_EQ(nullptr, Holder().m_pInfo.load());
        }
        // With the loaders restored, the next lookup loads again and succeeds, so the failure was
        // not cached.
        DISPID dispid = 0;
        EXPECT_EQ(S_OK, GetIdOfName(server.Dispatch(), L"Exec", &dispid));
        EXPECT_EQ(1, dispid);
    }
}

TEST(TypeLibraryLoading, NameCacheWithoutMemoryLeavesTheTypeInformationServing)
{
    CServerRef server;
    ResetTypeInfoCache();
    {
        CNoMemoryScope noMemory;
        CComPtr<ITypeInfo> spInfo;
        // The type information loads while allocations fail; only the name cache is left out.
        EXPECT_EQ(S_OK, server->GetTypeInfo(0, LOCALE_USER_DEFAULT, &spInfo));
        EXPECT_NE(nullptr, spInfo.Get());
        EXPECT_EQ(nullptr, Holder().m_pMap.load());
        DISPID dispid = 0;
        // With no map, names are resolved by the type information.
        EXPECT_EQ(S_OK, GetIdOfName(server.Dispatch(), L"ExecCom", &dispid));
        EXPECT_EQ(2, dispid);
        // Asking the holder directly reports the failed map allocation.
        EXPECT_EQ(E_OUTOFMEMORY, Holder().LoadTypeInfo(LOCALE_USER_DEFAULT));
    }
    DISPID dispid = 0;
    EXPECT_EQ(S_OK, GetIdOfName(server.Dispatch(), L"Quit", &dispid));
    EXPECT_NE(nullptr, Holder().m_pMap.load());  // built at the next call
}

// ---- error information -------------------------------------------------------------------

TEST(ErrorInfo, OnlyIReplServerSupportsIt)
{
    // Only IReplServer answers S_OK; the other three interfaces give S_FALSE.
    CServerRef server;
    CComPtr<ISupportErrorInfo> spSupport;
    ASSERT_EQ(S_OK, server->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&spSupport)));
    const struct
    {
        const IID* piid;
        HRESULT hr;
    } rgCases[] = {{&IID_IReplServer, S_OK}, {&IID_IDispatch, S_FALSE}, {&IID_IUnknown, S_FALSE},
                   {&IID_IReplClient, S_FALSE}};
    for (const auto& test : rgCases) {
        EXPECT_EQ(test.hr, spSupport->InterfaceSupportsErrorInfo(*test.piid)) << &test - rgCases;
    }
}

TEST(ErrorInfo, ReportInstallsTheErrorObjectAndReturnsAFailure)
{
    const struct
    {
        HRESULT hrGiven;
        HRESULT hrReturned;
    } rgCases[] = {{DISP_E_EXCEPTION, DISP_E_EXCEPTION}, {E_ABORT, E_ABORT}, {S_OK, DISP_E_EXCEPTION},
                   {S_FALSE, S_FALSE}};
    for (const auto& test : rgCases) {
        SCOPED_TRACE(test.hrGiven);
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(test.hrReturned, ReportErrorInfo(CLSID_ReplServer, L"it broke", IID_IReplServer, test.hrGiven));
        CComPtr<IErrorInfo> spInfo;
        ASSERT_EQ(S_OK, ::GetErrorInfo(0, &spInfo));
        CComBSTR bstrDescription, bstrSource, bstrHelpFile;
        GUID guid = GUID_NULL;
        // The 99 sentinel shows that the help context is really written as 0.
        DWORD dwHelpContext = 99;
        EXPECT_EQ(S_OK, spInfo->GetDescription(&bstrDescription));
        EXPECT_STREQ(L"it broke", bstrDescription.Get());
        EXPECT_EQ(S_OK, spInfo->GetGUID(&guid));
        EXPECT_TRUE(::IsEqualGUID(guid, IID_IReplServer));
        spInfo->GetSource(&bstrSource);
        EXPECT_EQ(0u, bstrSource.Length());  // nothing registers a ProgID
        spInfo->GetHelpFile(&bstrHelpFile);
        EXPECT_EQ(0u, bstrHelpFile.Length());
        spInfo->GetHelpContext(&dwHelpContext);
        EXPECT_EQ(0u, dwHelpContext);
    }
}
