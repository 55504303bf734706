// The automation contract and the resources as a client sees them, read
// back from each built DLL's file: "x64=<path>" and "x86=<path>" on the
// command line, so that the 64-bit program checks the 32-bit DLL as well
// (oleaut32 shows its 4-byte vtable slots rescaled to this process's size).
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/Raii.h"

namespace {

struct DllUnderTest
{
    std::string strArch;
    std::wstring strPath;
    SYSKIND sysKind;
};
std::vector<DllUnderTest> g_vecDlls;

// Type descriptions that oleaut32 hands out and takes back.
template <class T, class Owner, void (STDMETHODCALLTYPE Owner::*pfnRelease)(T*)>
class CDesc
{
public:
    CDesc(Owner* pOwner, T* p) : m_pOwner(pOwner), m_p(p) {}
    ~CDesc() { if (m_p) (m_pOwner->*pfnRelease)(m_p); }
    CDesc(const CDesc&) = delete;
    CDesc& operator=(const CDesc&) = delete;
    const T* operator->() const { return m_p; }

private:
    Owner* m_pOwner;
    T* m_p;
};
using CLibAttr = CDesc<TLIBATTR, ITypeLib, &ITypeLib::ReleaseTLibAttr>;
using CTypeAttr = CDesc<TYPEATTR, ITypeInfo, &ITypeInfo::ReleaseTypeAttr>;
using CFuncDesc = CDesc<FUNCDESC, ITypeInfo, &ITypeInfo::ReleaseFuncDesc>;

TLIBATTR* LibAttr(ITypeLib* pLib) { TLIBATTR* p = nullptr; return SUCCEEDED(pLib->GetLibAttr(&p)) ? p : nullptr; }
TYPEATTR* TypeAttr(ITypeInfo* pInfo) { TYPEATTR* p = nullptr; return SUCCEEDED(pInfo->GetTypeAttr(&p)) ? p : nullptr; }

std::wstring Str(BSTR bstr) { return bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : L"<null>"; }

// Name, help string and help context, "<null>" where there is none.
template <class T>
std::wstring Doc(T* p, MEMBERID memid)
{
    CComBSTR bstrName, bstrHelp, bstrFile;
    DWORD dwContext = 0xFFFFFFFF;
    HRESULT hr = p->GetDocumentation(memid, &bstrName, &bstrHelp, &dwContext, &bstrFile);
    return FAILED(hr) ? L"failed" : Str(bstrName) + L"|" + Str(bstrHelp) + L"|" + std::to_wstring(dwContext) + L"|" + Str(bstrFile);
}

CComPtr<ITypeInfo> RefOfImpl(ITypeInfo* pInfo, UINT nIndex)
{
    CComPtr<ITypeInfo> spRef;
    HREFTYPE hRef = 0;
    if (pInfo && SUCCEEDED(pInfo->GetRefTypeOfImplType(nIndex, &hRef))) pInfo->GetRefTypeInfo(hRef, &spRef);
    return spRef;
}

constexpr GUID kLibid = {0x0CB9E5FD, 0x9B0B, 0x4B91, {0x94, 0xA8, 0x5C, 0x79, 0x5C, 0xE0, 0xAA, 0x4F}};
constexpr GUID kIidClient = {0xE2A5B22E, 0x5CC6, 0x47D9, {0xA1, 0xE3, 0x87, 0x96, 0x60, 0x3A, 0x0A, 0x27}};
constexpr GUID kIidServer = {0x4208EC1C, 0xDC31, 0x4575, {0xA2, 0x43, 0x97, 0x5C, 0x64, 0xCA, 0xAC, 0x4E}};
constexpr GUID kClsidClient = {0x30CD17AD, 0xB9A0, 0x422D, {0xB0, 0xAA, 0xF5, 0xDE, 0x11, 0xD3, 0x28, 0x29}};
constexpr GUID kClsidServer = {0x02AE35D8, 0x1B9F, 0x412F, {0x88, 0x37, 0x34, 0x9B, 0xB1, 0x00, 0x85, 0x10}};
constexpr GUID kLibidStdOle = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr WORD kDualFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
constexpr UINT kDispatchSlots = 7;  // IUnknown and IDispatch come first in the vtable
constexpr USHORT kIn = PARAMFLAG_FIN, kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

struct Param
{
    const wchar_t* pszName;
    int vt;  // VT_BYREF | t stands for a pointer to t
    USHORT wFlags;
};
struct Method
{
    MEMBERID memid;
    const wchar_t* pszName;
    const wchar_t* pszHelp;
    std::vector<Param> vecParams;
};
struct TypeRow
{
    const wchar_t* pszDoc;  // name|help|context|help file
    GUID guid;
    TYPEKIND kind;
    GUID guidDefault;  // a coclass's default interface
    std::vector<Method> vecMethods;
};

// The four types in their order.
const TypeRow kTypes[] = {
    {L"IReplClient|IReplClient Interface|0|<null>", kIidClient, TKIND_DISPATCH, {},
     {{1, L"Connect", L"Connect to REPL server", {{L"pServer", VT_DISPATCH, kIn}}},
      {2, L"Print", L"Print standard output or error text", {{L"Text", VT_BSTR, kIn}, {L"bIsError", VT_BOOL, kIn}}},
      {3, L"GetUserInput", L"Get input from user", {{L"Prompt", VT_BSTR, kIn}, {L"pRes", VT_BYREF | VT_BSTR, kRetval}}},
      {4, L"Detach", L"Detach from REPL server", {}}}},
    {L"IReplServer|IReplServer Interface|0|<null>", kIidServer, TKIND_DISPATCH, {},
     {{1, L"Exec", L"Execute REPL command",
       {{L"Command", VT_BSTR, kIn}, {L"Argument", VT_BSTR, kIn}, {L"pResult", VT_BYREF | VT_BSTR, kRetval}}},
      {2, L"ExecCom", L"Execute REPL command",
       {{L"Command", VT_BSTR, kIn}, {L"Argument", VT_VARIANT, kIn}, {L"pResult", VT_BYREF | VT_VARIANT, kRetval}}},
      {3, L"Quit", L"Quit REPL server", {}}}},
    {L"ReplClient|ReplClient Class|0|<null>", kClsidClient, TKIND_COCLASS, kIidClient, {}},
    {L"ReplServer|ReplServer Class|0|<null>", kClsidServer, TKIND_COCLASS, kIidServer, {}},
};

class TypeLibrary : public ::testing::TestWithParam<DllUnderTest>
{
protected:
    void SetUp() override { ASSERT_EQ(::LoadTypeLibEx(GetParam().strPath.c_str(), REGKIND_NONE, &m_spLib), S_OK); }
    void ExpectDual(ITypeInfo* pDispatch, const TypeRow& row);
    void ExpectMethod(ITypeInfo* pHalf, UINT nIndex, const Method& method);
    void ExpectCoclass(ITypeInfo* pInfo, const TypeRow& row);
    CComPtr<ITypeLib> m_spLib;
};

TEST_P(TypeLibrary, IsTheContractsLibrary)
{
    CLibAttr attr(m_spLib.Get(), LibAttr(m_spLib.Get()));
    ASSERT_NE(attr.operator->(), nullptr);
    EXPECT_TRUE(::IsEqualGUID(attr->guid, kLibid));
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, GetParam().sysKind);
    EXPECT_EQ(attr->wMajorVerNum * 100 + attr->wMinorVerNum, 100);
    EXPECT_EQ(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0);  // oleaut32 adds that flag to every file it loads
    EXPECT_EQ(Doc(m_spLib.Get(), MEMBERID_NIL), L"ReplServerLib|<null>|0|<null>");
    ASSERT_EQ(m_spLib->GetTypeInfoCount(), std::size(kTypes));
}

TEST_P(TypeLibrary, HoldsTheContractsTypesInOrder)
{
    for (UINT i = 0; i < std::size(kTypes); ++i) {
        const TypeRow& row = kTypes[i];
        SCOPED_TRACE(row.pszDoc);
        EXPECT_EQ(Doc(m_spLib.Get(), i), row.pszDoc);
        TYPEKIND kind = TKIND_MAX;
        EXPECT_EQ(m_spLib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, row.kind);
        CComPtr<ITypeInfo> spInfo, spByGuid;
        ASSERT_EQ(m_spLib->GetTypeInfo(i, &spInfo), S_OK);
        EXPECT_EQ(m_spLib->GetTypeInfoOfGuid(row.guid, &spByGuid), S_OK);
        CTypeAttr attr(spInfo.Get(), TypeAttr(spInfo.Get()));
        ASSERT_NE(attr.operator->(), nullptr);
        EXPECT_TRUE(::IsEqualGUID(attr->guid, row.guid));
        if (row.kind == TKIND_DISPATCH) {
            // oleaut32 shows TYPEFLAG_FOLEAUTOMATION on the interface half only.
            EXPECT_EQ(attr->wTypeFlags, kDualFlags & ~TYPEFLAG_FOLEAUTOMATION);
            EXPECT_EQ(attr->cFuncs, kDispatchSlots + row.vecMethods.size());
            ExpectDual(spInfo.Get(), row);
        } else {
            EXPECT_EQ(attr->wTypeFlags, 0) << "a coclass of the contract is never creatable";
            EXPECT_EQ(attr->cImplTypes, 1);
            ExpectCoclass(spInfo.Get(), row);
        }
    }
}

void TypeLibrary::ExpectDual(ITypeInfo* pDispatch, const TypeRow& row)
{
    for (const Method& method : row.vecMethods) {  // late-bound clients resolve names on the dispatch view
        LPOLESTR pszName = const_cast<LPOLESTR>(method.pszName);
        MEMBERID memid = MEMBERID_NIL;
        EXPECT_EQ(pDispatch->GetIDsOfNames(&pszName, 1, &memid), S_OK);
        EXPECT_EQ(memid, method.memid) << method.pszName;
    }
    CComPtr<ITypeInfo> spHalf = RefOfImpl(pDispatch, static_cast<UINT>(-1));
    ASSERT_NE(spHalf.Get(), nullptr);
    CTypeAttr attr(spHalf.Get(), TypeAttr(spHalf.Get()));
    ASSERT_NE(attr.operator->(), nullptr);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_TRUE(::IsEqualGUID(attr->guid, row.guid));
    EXPECT_EQ(attr->wTypeFlags, kDualFlags);
    EXPECT_EQ(attr->wMajorVerNum + attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->cImplTypes, 1);
    ASSERT_EQ(attr->cFuncs, row.vecMethods.size());
    for (UINT i = 0; i < row.vecMethods.size(); ++i) ExpectMethod(spHalf.Get(), i, row.vecMethods[i]);

    // The base is IDispatch of stdole2 2.0.
    CComPtr<ITypeInfo> spBase = RefOfImpl(spHalf.Get(), 0);
    ASSERT_NE(spBase.Get(), nullptr);
    CTypeAttr attrBase(spBase.Get(), TypeAttr(spBase.Get()));
    EXPECT_TRUE(::IsEqualGUID(attrBase->guid, IID_IDispatch));
    CComPtr<ITypeLib> spBaseLib;
    UINT nBaseIndex = 0;
    ASSERT_EQ(spBase->GetContainingTypeLib(&spBaseLib, &nBaseIndex), S_OK);
    CLibAttr attrBaseLib(spBaseLib.Get(), LibAttr(spBaseLib.Get()));
    EXPECT_TRUE(::IsEqualGUID(attrBaseLib->guid, kLibidStdOle));
    EXPECT_EQ(attrBaseLib->wMajorVerNum * 100 + attrBaseLib->wMinorVerNum, 200);
}

void TypeLibrary::ExpectMethod(ITypeInfo* pHalf, UINT nIndex, const Method& method)
{
    SCOPED_TRACE(method.pszName);
    FUNCDESC* pRaw = nullptr;
    ASSERT_EQ(pHalf->GetFuncDesc(nIndex, &pRaw), S_OK);
    CFuncDesc desc(pHalf, pRaw);
    EXPECT_EQ(desc->memid, method.memid);
    EXPECT_EQ(desc->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(desc->invkind, INVOKE_FUNC);
    EXPECT_EQ(desc->callconv, CC_STDCALL);
    EXPECT_EQ(desc->elemdescFunc.tdesc.vt, VT_HRESULT);
    EXPECT_EQ(desc->cParamsOpt + desc->wFuncFlags, 0);
    EXPECT_EQ(static_cast<size_t>(desc->oVft), (kDispatchSlots + nIndex) * sizeof(void*));
    ASSERT_EQ(static_cast<size_t>(desc->cParams), method.vecParams.size());
    std::vector<std::wstring> vecExpectedNames{method.pszName};
    for (size_t i = 0; i < method.vecParams.size(); ++i) {
        const Param& param = method.vecParams[i];
        const TYPEDESC& tdesc = desc->lprgelemdescParam[i].tdesc;
        EXPECT_EQ(tdesc.vt == VT_PTR ? VT_BYREF | tdesc.lptdesc->vt : tdesc.vt, param.vt) << param.pszName;
        EXPECT_EQ(desc->lprgelemdescParam[i].paramdesc.wParamFlags, param.wFlags) << param.pszName;
        vecExpectedNames.push_back(param.pszName);
    }
    BSTR rgbstr[8] = {};
    UINT cNames = 0;
    EXPECT_EQ(pHalf->GetNames(method.memid, rgbstr, 8, &cNames), S_OK);
    std::vector<std::wstring> vecNames;
    for (UINT i = 0; i < cNames; ++i) vecNames.push_back(Str(rgbstr[i])), ::SysFreeString(rgbstr[i]);
    EXPECT_EQ(vecNames, vecExpectedNames);
    EXPECT_EQ(Doc(pHalf, method.memid), std::wstring(method.pszName) + L"|" + method.pszHelp + L"|0|<null>");
}

void TypeLibrary::ExpectCoclass(ITypeInfo* pInfo, const TypeRow& row)
{
    INT nImplFlags = 0;
    EXPECT_EQ(pInfo->GetImplTypeFlags(0, &nImplFlags), S_OK);
    EXPECT_EQ(nImplFlags, IMPLTYPEFLAG_FDEFAULT);
    CComPtr<ITypeInfo> spDefault = RefOfImpl(pInfo, 0);
    ASSERT_NE(spDefault.Get(), nullptr);
    CTypeAttr attr(spDefault.Get(), TypeAttr(spDefault.Get()));
    EXPECT_TRUE(::IsEqualGUID(attr->guid, row.guidDefault));
}

// ---- resources ----------------------------------------------------------------------

constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

BOOL CALLBACK CollectId(HMODULE, LPCWSTR, LPWSTR pszName, LONG_PTR lParam)
{
    // Only numeric ids are expected; a named resource shows up as 0.
    reinterpret_cast<std::vector<ULONG_PTR>*>(lParam)->push_back(IS_INTRESOURCE(pszName) ? reinterpret_cast<ULONG_PTR>(pszName) : 0);
    return TRUE;
}
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD wLanguage, LONG_PTR lParam)
{
    reinterpret_cast<std::vector<ULONG_PTR>*>(lParam)->push_back(wLanguage);
    return TRUE;
}

// A module loaded as plain data (resources only, no code runs), for either bitness.
class CDataModule
{
public:
    explicit CDataModule(const std::wstring& strPath) : m_h(::LoadLibraryExW(strPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~CDataModule() { if (m_h) ::FreeLibrary(m_h); }
    CDataModule(const CDataModule&) = delete;
    CDataModule& operator=(const CDataModule&) = delete;
    HMODULE Get() const { return m_h; }

private:
    HMODULE m_h;
};

std::string Bytes(HMODULE hModule, LPCWSTR pszType, WORD wId)
{
    HRSRC hRes = ::FindResourceExW(hModule, pszType, MAKEINTRESOURCEW(wId), kEnglishUs);
    const char* p = hRes ? static_cast<const char*>(::LockResource(::LoadResource(hModule, hRes))) : nullptr;
    return p ? std::string(p, ::SizeofResource(hModule, hRes)) : std::string();
}

// String 100 is entry 100 % 16 of block 100 / 16 + 1; each entry is a
// length and that many UTF-16 units.
std::wstring String100(const std::string& strBlock)
{
    std::wstring strEntry;
    for (size_t nPos = 0, i = 0; i <= 100 % 16 && nPos + 2 <= strBlock.size(); ++i) {
        const size_t cch = static_cast<BYTE>(strBlock[nPos]) | static_cast<size_t>(static_cast<BYTE>(strBlock[nPos + 1])) << 8;
        if (nPos + 2 + 2 * cch > strBlock.size()) return L"<truncated>";
        strEntry.assign(reinterpret_cast<const wchar_t*>(strBlock.data() + nPos + 2), cch);
        nPos += 2 + 2 * cch;
    }
    return strEntry;
}

std::wstring VersionValues(const std::wstring& strPath)
{
    DWORD dwHandle = 0;
    std::vector<BYTE> vecData(::GetFileVersionInfoSizeW(strPath.c_str(), &dwHandle));
    if (vecData.empty() || !::GetFileVersionInfoW(strPath.c_str(), 0, static_cast<DWORD>(vecData.size()), vecData.data())) {
        return L"no version block";
    }
    auto Value = [&](const wchar_t* pszPath) {
        void* p = nullptr;
        UINT cb = 0;
        return ::VerQueryValueW(vecData.data(), pszPath, &p, &cb) ? p : nullptr;
    };
    auto pFixed = static_cast<const VS_FIXEDFILEINFO*>(Value(L"\\"));
    if (!pFixed || pFixed->dwSignature != 0xFEEF04BD) return L"no fixed file info";
    wchar_t szFixed[80];
    swprintf(szFixed, 80, L"%08lx.%08lx %08lx.%08lx type %lu", pFixed->dwFileVersionMS, pFixed->dwFileVersionLS,
             pFixed->dwProductVersionMS, pFixed->dwProductVersionLS, pFixed->dwFileType);
    std::wstring strValues = szFixed;
    for (const wchar_t* pszName : {L"FileDescription", L"FileVersion", L"ProductVersion"}) {
        auto psz = static_cast<const wchar_t*>(Value((std::wstring(L"\\StringFileInfo\\040904b0\\") + pszName).c_str()));
        strValues += std::wstring(L"|") + (psz ? psz : L"<missing>");
    }
    return strValues;
}

class Resources : public TypeLibrary
{
};

TEST_P(Resources, AreTheOnesInUsEnglish)
{
    CDataModule module(GetParam().strPath);
    ASSERT_NE(module.Get(), nullptr);
    const std::regex reManifest(R"(\s*(<\?xml[^>]*\?>)?\s*<assembly xmlns="urn:schemas-microsoft-com:asm\.v1" )"
                                R"(manifestVersion="1\.0">\s*</assembly>\s*)");
    struct Row
    {
        LPCWSTR pszType;
        std::vector<ULONG_PTR> vecIds;  // all of that type
        bool (*pfnCheck)(const std::string&, const std::regex&);
    };
    const Row kRows[] = {
        {L"TYPELIB", {1}, [](const std::string& str, const std::regex&) { return str.rfind("MSFT", 0) == 0; }},
        {RT_STRING, {7}, [](const std::string& str, const std::regex&) { return String100(str) == L"ReplServer"; }},
        {RT_VERSION, {1}, [](const std::string& str, const std::regex&) { return !str.empty(); }},
        {RT_MANIFEST, {2}, [](const std::string& str, const std::regex& re) { return std::regex_match(str, re); }},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(IS_INTRESOURCE(row.pszType) ? std::to_string(reinterpret_cast<ULONG_PTR>(row.pszType)) : "TYPELIB");
        std::vector<ULONG_PTR> vecIds, vecLanguages;
        ::EnumResourceNamesW(module.Get(), row.pszType, CollectId, reinterpret_cast<LONG_PTR>(&vecIds));
        EXPECT_EQ(vecIds, row.vecIds);
        ::EnumResourceLanguagesW(module.Get(), row.pszType, MAKEINTRESOURCEW(row.vecIds[0]), CollectLanguage,
                                 reinterpret_cast<LONG_PTR>(&vecLanguages));
        EXPECT_EQ(vecLanguages, std::vector<ULONG_PTR>{kEnglishUs});
        std::string strBytes = Bytes(module.Get(), row.pszType, static_cast<WORD>(row.vecIds[0]));
        EXPECT_TRUE(row.pfnCheck(strBytes, reManifest)) << strBytes;
    }
    EXPECT_EQ(VersionValues(GetParam().strPath), L"00010000.00000005 00000000.00000000 type 2|Python REPL server|1.0.0.5|0.0.0.0");
}

auto ArchName = [](const ::testing::TestParamInfo<DllUnderTest>& info) { return info.param.strArch; };
INSTANTIATE_TEST_SUITE_P(BuiltDll, TypeLibrary, ::testing::ValuesIn(g_vecDlls), ArchName);
INSTANTIATE_TEST_SUITE_P(BuiltDll, Resources, ::testing::ValuesIn(g_vecDlls), ArchName);

void PrintTo(const DllUnderTest& dll, std::ostream* pStream)
{
    *pStream << dll.strArch;
}

}  // namespace

// The DLLs must be known before InitGoogleTest instantiates the tests; an
// argument of another form, or none, fails the run.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i], strArch = strArg.substr(0, 4);
        if (strArg.rfind("--gtest", 0) == 0) continue;
        if (strArch != "x86=" && strArch != "x64=") return std::fprintf(stderr, "unknown argument %s\n", argv[i]), 2;
        g_vecDlls.push_back({strArch.substr(0, 3), std::wstring(strArg.begin() + 4, strArg.end()),
                             strArch == "x86=" ? SYS_WIN32 : SYS_WIN64});
    }
    if (g_vecDlls.empty()) return std::fprintf(stderr, "usage: dll_contract_test x86=<path> [x64=<path>]\n"), 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
