/*
 * Supplies the dispatch side of a type-information holder and the reporting of COM error objects.
 * The holder loads its type library, either from the registry or from this module's own file, and
 * takes the type information for its GUID. It then caches each function's name and dispatch id, so
 * a single-name GetIDsOfNames can skip the type information. Loading is checked twice: first with
 * lock-free atomic reads, then again under the module lock. A termination callback registered at
 * the first load releases both at unload. ReportErrorInfo builds an error object whose source
 * ProgID is looked up once per class, and installs it on the calling thread.
 */
#include "server/AtlBase.h"

#include <string>

#include <cwchar>
#include <memory>

PFN_AllocationGate g_pfnAllocationGate = nullptr;
// The module path and the type-library load go through these pointers, which start out as the
// system functions.
PFN_GetModuleFileNameW g_pfnGetModuleFileNameW = ::GetModuleFileNameW;
PFN_LoadTypeLib g_pfnLoadTypeLib = ::LoadTypeLib;

namespace {

// The type attributes of a type information, given back on scope exit.
class CTypeAttr
{
public:
    // The HRESULT is kept so that the destructor gives back only attributes that were actually
    // obtained.
    explicit CTypeAttr(ITypeInfo* pInfo) noexcept : m_pInfo(pInfo) { m_hr = pInfo->GetTypeAttr(&m_pAttr); }
    CTypeAttr(const CTypeAttr&) = delete;
    CTypeAttr& operator=(const CTypeAttr&) = delete;
    ~CTypeAttr()
    {
        if (SUCCEEDED(m_hr) && m_pAttr != nullptr) m_pInfo->ReleaseTypeAttr(m_pAttr);
    }
    bool IsValid() const noexcept { return SUCCEEDED(m_hr) && m_pAttr != nullptr; }
    const TYPEATTR* operator->() const noexcept { return m_pAttr; }

private:
    ITypeInfo* m_pInfo;
    TYPEATTR* m_pAttr = nullptr;
    HRESULT m_hr;
};

// One function description, given back on scope exit.
class CFuncDesc
{
public:
    CFuncDesc(ITypeInfo* pInfo, UINT nIndex) noexcept : m_pInfo(pInfo) { m_hr = pInfo->GetFuncDesc(nIndex, &m_pDesc); }
    CFuncDesc(const CFuncDesc&) = delete;
    CFuncDesc& operator=(const CFuncDesc&) = delete;
    ~CFuncDesc()
    {
        if (SUCCEEDED(m_hr) && m_pDesc != nullptr) m_pInfo->ReleaseFuncDesc(m_pDesc);
    }
    bool IsValid() const noexcept { return SUCCEEDED(m_hr) && m_pDesc != nullptr; }
    const FUNCDESC* operator->() const noexcept { return m_pDesc; }

private:
    ITypeInfo* m_pInfo;
    FUNCDESC* m_pDesc = nullptr;
    HRESULT m_hr;
};

// A string allocated with CoTaskMemAlloc.
class CCoTaskString
{
public:
    CCoTaskString() noexcept = default;
    CCoTaskString(const CCoTaskString&) = delete;
    CCoTaskString& operator=(const CCoTaskString&) = delete;
    ~CCoTaskString() { ::CoTaskMemFree(m_psz); }
    // Taking the address yields the inner pointer's address, so the object can be passed directly
    // as an out parameter.
    LPOLESTR* operator&() noexcept { return &m_psz; }
    LPOLESTR Get() const noexcept { return m_psz; }
    // Hands the string out and leaves null behind, so the destructor's CoTaskMemFree has nothing
    // to free.
    LPOLESTR Release() noexcept { return std::exchange(m_psz, nullptr); }

private:
    LPOLESTR m_psz = nullptr;
};

// The name cache array, freed with its names unless it was published.
struct NameCacheDeleter
{
    // Must equal the array's length, since the deleter frees exactly this many names.
    int nCount;
    void operator()(NameCacheEntry* pMap) const noexcept
    {
        for (int i = 0; i < nCount; ++i) ::SysFreeString(pMap[i].bstrName);
        delete[] pMap;
    }
};
typedef std::unique_ptr<NameCacheEntry[], NameCacheDeleter> NameCachePtr;

NameCachePtr AllocateNameCache(int nCount) noexcept
{
    // For example, 12 functions ask the gate for 12 * sizeof(NameCacheEntry) bytes.
    size_t cb = sizeof(NameCacheEntry) * static_cast<size_t>(nCount);
    // A refused or failed allocation yields an empty pointer, which the caller turns into
    // E_OUTOFMEMORY.
    NameCacheEntry* pMap = AllocationAllowed(cb) ? new (std::nothrow) NameCacheEntry[nCount] : nullptr;
    return NameCachePtr(pMap, NameCacheDeleter{nCount});
}

// Prefers the ITypeInfo view of the ITypeInfo2 object when the type
// information hands out a separate object for it.
CComPtr<ITypeInfo> PreferTypeInfo2(ITypeInfo* pInfo) noexcept
{
    CComPtr<ITypeInfo2> spInfo2;
    if (FAILED(pInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&spInfo2)))) return pInfo;
    CComPtr<IUnknown> spUnk;
    CComPtr<IUnknown> spUnk2;
    pInfo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&spUnk));
    spInfo2->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&spUnk2));
    // Identity is compared through IUnknown: different identities mean the ITypeInfo2 is a
    // separate object.
    if (spUnk.Get() != spUnk2.Get()) return CComPtr<ITypeInfo>(spInfo2.Get());
    return pInfo;
}

}  // namespace

// ---- type information ----------------------------------------------------------

HRESULT CComTypeInfoHolder::LoadTypeInfo(LCID lcid) noexcept
{
    // The lock is skipped only when both the type information and the cache are published; a
    // missing cache still takes the slow path.
    if (m_pInfo.load(std::memory_order_acquire) != nullptr && m_pMap.load(std::memory_order_acquire) != nullptr) {
        return S_OK;
    }
    CCritSecLock lock(ATL::_pAtlModule->ModuleLock());
    // This repeats the check under the lock, because another thread may have loaded the type
    // information since the first check.
    HRESULT hr = m_pInfo.load() != nullptr ? S_OK : LoadTypeInfoLocked(lcid);
    ITypeInfo* pInfo = m_pInfo.load();
    // The cache is retried here even when the type information came from an earlier call.
    if (pInfo != nullptr && m_pMap.load() == nullptr) hr = BuildNameCache(pInfo);
    return hr;
}

HRESULT CComTypeInfoHolder::LoadTypeLibrary(LCID lcid, ITypeLib** ppLib) noexcept
{
    // The server declares version 0xFFFF.0xFFFF for its own library id, which selects the module's
    // own file instead of the registry.
    bool bOwnFile = ::IsEqualGUID(*m_plibid, ATL::_pAtlModule->LibId()) && m_wMajor == 0xFFFF && m_wMinor == 0xFFFF;
    if (!bOwnFile) return ::LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, lcid, ppLib);

    // The library is resource TYPELIB 1 of this very file, so nothing needs
    // to be registered. A path that does not fit is refused, not truncated.
    WCHAR szPath[MAX_PATH];
    DWORD cch = g_pfnGetModuleFileNameW(ATL::_AtlBaseModule.GetModuleInstance(), szPath, MAX_PATH);
    if (cch == 0 || cch == MAX_PATH) return E_FAIL;
    return g_pfnLoadTypeLib(szPath, ppLib);
}

HRESULT CComTypeInfoHolder::LoadTypeInfoLocked(LCID lcid) noexcept
{
    CComPtr<ITypeLib> spLib;
    HRESULT hr = LoadTypeLibrary(lcid, &spLib);
    if (FAILED(hr)) return hr;
    CComPtr<ITypeInfo> spInfo;
    hr = spLib->GetTypeInfoOfGuid(*m_pguid, &spInfo);
    if (FAILED(hr)) return hr;
    // Detach moves the reference into the atomic; the release store pairs with the acquire loads
    // on the lock-free path.
    m_pInfo.store(PreferTypeInfo2(spInfo).Detach(), std::memory_order_release);
    // Without the callback the cache merely outlives the unload; no reason to fail.
    ATL::_pAtlModule->AddTermCallback(ReleaseTypeInfoCache, reinterpret_cast<DWORD_PTR>(this));
    return hr;
}

HRESULT CComTypeInfoHolder::BuildNameCache(ITypeInfo* pInfo) noexcept
{
    CTypeAttr attr(pInfo);
    if (!attr.IsValid()) return S_OK;  // the lookups go to the type information; retried later
    int nCount = attr->cFuncs;
    // The count is written before the map is published with a release store, so a reader that
    // acquires the map also sees its count.
    m_nCount = nCount;
    if (nCount == 0) return S_OK;

    NameCachePtr spMap = AllocateNameCache(nCount);
    if (!spMap) return E_OUTOFMEMORY;
    for (int i = 0; i < nCount; ++i) {
        CFuncDesc desc(pInfo, static_cast<UINT>(i));
        // An entry whose description or name cannot be read keeps no name and is never matched.
        if (!desc.IsValid()) continue;
        BSTR bstrName = nullptr;
        if (FAILED(pInfo->GetDocumentation(desc->memid, &bstrName, nullptr, nullptr, nullptr))) continue;
        spMap[i].bstrName = bstrName;
        spMap[i].nLen = static_cast<int>(::SysStringLen(bstrName));
        spMap[i].dispid = desc->memid;
    }
    // From here on the cache is freed only by ReleaseTypeInfoCache.
    m_pMap.store(spMap.release(), std::memory_order_release);
    return S_OK;
}

bool CComTypeInfoHolder::LookUpCachedName(LPCOLESTR pszName, DISPID* pDispId) const noexcept
{
    const NameCacheEntry* pMap = m_pMap.load(std::memory_order_acquire);
    if (pMap == nullptr) return false;
    size_t cch = std::wcslen(pszName);
    // The scan runs from the end, so when two functions share a name, the one with the higher
    // index wins.
    for (int i = m_nCount - 1; i >= 0; --i) {
        const NameCacheEntry& entry = pMap[i];
        // An entry whose lookups failed has no name and must not match "".
        if (entry.bstrName == nullptr || static_cast<size_t>(entry.nLen) != cch) continue;
        // The comparison is exact and case-sensitive; a miss, such as "exec" against "Exec", falls
        // through to the type information.
        if (std::wmemcmp(entry.bstrName, pszName, cch) == 0) {
            *pDispId = entry.dispid;
            return true;
        }
    }
    return false;
}

void __stdcall CComTypeInfoHolder::ReleaseTypeInfoCache(DWORD_PTR dw) noexcept
{
    CComTypeInfoHolder* pHolder = reinterpret_cast<CComTypeInfoHolder*>(dw);
    // exchange leaves null behind, so a second run of the callback releases nothing.
    ITypeInfo* pInfo = pHolder->m_pInfo.exchange(nullptr);
    if (pInfo != nullptr) pInfo->Release();
    // The unique_ptr frees the names and the array at scope end; a null map frees nothing.
    NameCachePtr spMap(pHolder->m_pMap.exchange(nullptr), NameCacheDeleter{pHolder->m_nCount});
}

HRESULT CComTypeInfoHolder::GetTypeInfo(UINT nIndex, LCID lcid, ITypeInfo** ppInfo) noexcept
{
    // Only index 0 exists, because the holder serves a single type.
    if (nIndex != 0) return DISP_E_BADINDEX;
    if (ppInfo == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    if (m_pInfo.load(std::memory_order_acquire) == nullptr) hr = LoadTypeInfo(lcid);
    ITypeInfo* pInfo = m_pInfo.load(std::memory_order_acquire);
    *ppInfo = pInfo;
    if (pInfo == nullptr) return hr;
    pInfo->AddRef();
    return S_OK;
}

HRESULT CComTypeInfoHolder::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) noexcept
{
    HRESULT hr = LoadTypeInfo(lcid);
    ITypeInfo* pInfo = m_pInfo.load(std::memory_order_acquire);
    if (pInfo == nullptr) return hr;
    // The cache serves only a lone method name; several names, such as a method with named
    // arguments, go to the type information.
    bool bSingleName = cNames == 1 && rgszNames != nullptr && rgszNames[0] != nullptr && rgDispId != nullptr;
    if (bSingleName && LookUpCachedName(rgszNames[0], rgDispId)) return S_OK;
    return pInfo->GetIDsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT CComTypeInfoHolder::Invoke(IDispatch* pThis, DISPID dispid, REFIID, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                   UINT* puArgErr) noexcept
{
    HRESULT hr = LoadTypeInfo(lcid);
    ITypeInfo* pInfo = m_pInfo.load(std::memory_order_acquire);
    if (pInfo == nullptr) return hr;
    return pInfo->Invoke(pThis, dispid, wFlags, pParams, pVarResult, pExcepInfo, puArgErr);
}

// ---- error objects -----------------------------------------------------------------

namespace {

// Names the error's source by the ProgID registered for a class, looked up
// once per class: under Wine every lookup of an unregistered class leaks a
// registry key handle, and a failing command reports an error each time.
// Allocates nothing of its own (SetSource copies), so it cannot throw.
void SetCachedProgIdSource(REFCLSID clsid, ICreateErrorInfo* pCreate) noexcept
{
    static SRWLOCK s_srwLock = SRWLOCK_INIT;
    static CLSID s_clsid = GUID_NULL;
    // One slot is shared by every class: switching classes replaces the cached ProgID.
    static bool s_bLooked = false;
    static LPOLESTR s_pszProgId = nullptr;  // CoTaskMem, kept for the process
    CSrwExclusiveLock lock(&s_srwLock);
    // A failed lookup is remembered too (looked-up flag set, ProgID null), so that class gets no
    // source and is not looked up again.
    if (!s_bLooked || !IsEqualGUID(s_clsid, clsid)) {
        CCoTaskString pszProgId;
        ::CoTaskMemFree(std::exchange(s_pszProgId, nullptr));
        if (SUCCEEDED(::ProgIDFromCLSID(clsid, &pszProgId))) s_pszProgId = pszProgId.Release();
        s_clsid = clsid;
        s_bLooked = true;
    }
    if (s_pszProgId != nullptr) pCreate->SetSource(s_pszProgId);
}

}  // namespace

HRESULT ReportErrorInfo(const CLSID& clsid, LPCOLESTR pszDescription, const IID& iid, HRESULT hr) noexcept
{
    CComPtr<ICreateErrorInfo> spCreate;
    // If no error object can be created, nothing is installed, but the result is still mapped
    // below.
    if (SUCCEEDED(::CreateErrorInfo(&spCreate))) {
        spCreate->SetGUID(iid);
        SetCachedProgIdSource(clsid, spCreate);
        spCreate->SetDescription(const_cast<LPOLESTR>(pszDescription));
        CComPtr<IErrorInfo> spInfo;
        if (SUCCEEDED(spCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&spInfo)))) {
            ::SetErrorInfo(0, spInfo);
        }
    }
    // S_OK becomes DISP_E_EXCEPTION so that a reported error is never a success; every other
    // value, S_FALSE included, is returned unchanged.
    return hr == S_OK ? DISP_E_EXCEPTION : hr;
}
