// The automation contract and the resources as a client sees them, read
// back from each built DLL's file: "x64=<path>" and "x86=<path>" on the
// command line, so that the 64-bit program checks the 32-bit DLL as well
// (oleaut32 shows its 4-byte vtable slots rescaled to this process's size).
// Each check renders what it reads as lines and compares them with a table.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/Raii.h"

namespace {

struct DllUnderTest { std::string strArch; std::wstring strPath; SYSKIND sysKind; };
std::vector<DllUnderTest> g_vecDlls;
using Lines = std::vector<std::wstring>;

// A type description that oleaut32 hands out, given back to it when the last
// copy goes; empty when the call fails.
template <class T, class Owner, class Get, class... Args>
std::shared_ptr<const T> Desc(Owner* pOwner, Get pfnGet, void (STDMETHODCALLTYPE Owner::*pfnRelease)(T*), Args... args)
{
    T* p = nullptr;
    if (!pOwner || FAILED((pOwner->*pfnGet)(args..., &p))) return nullptr;
    return std::shared_ptr<const T>(p, [=](const T* pDesc) { (pOwner->*pfnRelease)(const_cast<T*>(pDesc)); });
}

std::wstring Str(BSTR bstr) { return bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : L"<null>"; }
std::wstring Num(unsigned long n, const wchar_t* pszFormat = L"%lu") { wchar_t sz[32]; swprintf(sz, 32, pszFormat, n); return sz; }
std::wstring Guid(const GUID& guid) { wchar_t sz[40]; return ::StringFromGUID2(guid, sz, 40) ? sz : L"bad guid"; }

// Name, help string, help context and help file, "<null>" where there is none.
template <class T>
std::wstring Doc(T* p, MEMBERID memid)
{
    CComBSTR bstrName, bstrHelp, bstrFile;
    DWORD dwContext = 0xFFFFFFFF;
    if (FAILED(p->GetDocumentation(memid, &bstrName, &bstrHelp, &dwContext, &bstrFile))) return L"no documentation";
    return Str(bstrName) + L"|" + Str(bstrHelp) + L"|" + Num(dwContext) + L"|" + Str(bstrFile);
}

std::wstring TypeLine(ITypeInfo* pInfo)
{
    auto attr = Desc(pInfo, &ITypeInfo::GetTypeAttr, &ITypeInfo::ReleaseTypeAttr);
    if (!attr) return L"no type attributes";
    const wchar_t* rgpszKinds[] = {L"enum", L"record", L"module", L"interface", L"dispatch", L"coclass", L"alias", L"union"};
    return std::wstring(attr->typekind < TKIND_MAX ? rgpszKinds[attr->typekind] : L"?") + L" " + Guid(attr->guid) + L" flags " +
           Num(attr->wTypeFlags, L"%lx") + L" funcs " + Num(attr->cFuncs) + L" impls " + Num(attr->cImplTypes) + L" v" +
           Num(attr->wMajorVerNum) + L"." + Num(attr->wMinorVerNum);
}

// "vt<VARTYPE>", with a "*" for each pointer to it.
std::wstring TypeName(const TYPEDESC& tdesc) { return tdesc.vt == VT_PTR ? TypeName(*tdesc.lptdesc) + L"*" : L"vt" + Num(tdesc.vt); }

// "<dispid> @<vtable slot> <documentation> (<type> <name> <flags>, ...)";
// the types are VT_BSTR 8, VT_DISPATCH 9, VT_BOOL 11 and VT_VARIANT 12.
std::wstring MethodLine(ITypeInfo* pDispatch, ITypeInfo* pHalf, UINT nIndex)
{
    auto desc = Desc(pHalf, &ITypeInfo::GetFuncDesc, &ITypeInfo::ReleaseFuncDesc, nIndex);
    if (!desc) return L"no function " + Num(nIndex);
    BSTR rgbstr[8] = {};
    UINT cNames = 0;
    pHalf->GetNames(desc->memid, rgbstr, 8, &cNames);
    MEMBERID memid = MEMBERID_NIL;  // what a late-bound client resolves the name to
    pDispatch->GetIDsOfNames(rgbstr, 1, &memid);
    Lines names;  // the method's, then its parameters'
    CComBSTR bstr;  // owns each name in turn
    for (UINT i = 0; i < cNames; ++i) bstr.Attach(rgbstr[i]), names.push_back(Str(bstr));
    names.resize(desc->cParams + 1, L"?");
    std::wstring strLine = Num(memid, L"%ld") + L" @" + Num(desc->oVft / sizeof(void*)) + L" " + Doc(pHalf, desc->memid) + L" (";
    for (SHORT i = 0; i < desc->cParams; ++i) {
        const USHORT wFlags = desc->lprgelemdescParam[i].paramdesc.wParamFlags;
        strLine += (i ? L", " : L"") + TypeName(desc->lprgelemdescParam[i].tdesc) + L" " + names[i + 1] +
                   (wFlags == PARAMFLAG_FIN ? L" in" : wFlags == (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL) ? L" out retval" : L" flags " + Num(wFlags));
    }
    return strLine + L")";
}

// The library, then each type: a dual interface's dispatch view and its
// interface half with the methods (the seven slots before them are
// IDispatch's), a coclass and its one interface.
Lines DescribeLibrary(ITypeLib* pLib)
{
    auto attr = Desc(pLib, &ITypeLib::GetLibAttr, &ITypeLib::ReleaseTLibAttr);
    // oleaut32 adds LIBFLAG_FHASDISKIMAGE to every file it loads.
    Lines lines{Doc(pLib, MEMBERID_NIL) + L" " + Guid(attr->guid) + L" lcid " + Num(attr->lcid) + L" v" + Num(attr->wMajorVerNum) +
                L"." + Num(attr->wMinorVerNum) + L" flags " + Num(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE)};
    for (UINT i = 0; i < pLib->GetTypeInfoCount(); ++i) {
        CComPtr<ITypeInfo> spInfo;
        if (FAILED(pLib->GetTypeInfo(i, &spInfo))) return lines.push_back(L"no type " + Num(i)), lines;
        auto attrType = Desc(spInfo.Get(), &ITypeInfo::GetTypeAttr, &ITypeInfo::ReleaseTypeAttr);
        lines.push_back(Doc(pLib, i) + L" " + TypeLine(spInfo));
        const bool bDual = attrType->typekind == TKIND_DISPATCH;
        CComPtr<ITypeInfo> spRef;  // a dual interface's other half, a coclass's interface
        HREFTYPE hRef = 0;
        if (SUCCEEDED(spInfo->GetRefTypeOfImplType(bDual ? UINT(-1) : 0, &hRef))) spInfo->GetRefTypeInfo(hRef, &spRef);
        INT nImplFlags = 0;
        spInfo->GetImplTypeFlags(0, &nImplFlags);
        lines.push_back((bDual ? L"  " : L"  implements flags " + Num(nImplFlags) + L" ") + (spRef ? TypeLine(spRef) : L"nothing"));
        auto attrRef = Desc(spRef.Get(), &ITypeInfo::GetTypeAttr, &ITypeInfo::ReleaseTypeAttr);
        for (UINT j = 0; bDual && attrRef && j < attrRef->cFuncs; ++j) lines.push_back(L"    " + MethodLine(spInfo, spRef, j));
    }
    return lines;
}

// Dual interfaces show TYPEFLAG_FOLEAUTOMATION on the interface half only;
// no coclass of the contract is creatable.
const Lines kContract = {
    L"ReplServerLib|<null>|0|<null> {0CB9E5FD-9B0B-4B91-94A8-5C795CE0AA4F} lcid 0 v1.0 flags 0",
    L"IReplClient|IReplClient Interface|0|<null> dispatch {E2A5B22E-5CC6-47D9-A1E3-8796603A0A27} flags 10c0 funcs 11 impls 1 v0.0",
    L"  interface {E2A5B22E-5CC6-47D9-A1E3-8796603A0A27} flags 11c0 funcs 4 impls 1 v0.0",
    L"    1 @7 Connect|Connect to REPL server|0|<null> (vt9 pServer in)",
    L"    2 @8 Print|Print standard output or error text|0|<null> (vt8 Text in, vt11 bIsError in)",
    L"    3 @9 GetUserInput|Get input from user|0|<null> (vt8 Prompt in, vt8* pRes out retval)",
    L"    4 @10 Detach|Detach from REPL server|0|<null> ()",
    L"IReplServer|IReplServer Interface|0|<null> dispatch {4208EC1C-DC31-4575-A243-975C64CAAC4E} flags 10c0 funcs 10 impls 1 v0.0",
    L"  interface {4208EC1C-DC31-4575-A243-975C64CAAC4E} flags 11c0 funcs 3 impls 1 v0.0",
    L"    1 @7 Exec|Execute REPL command|0|<null> (vt8 Command in, vt8 Argument in, vt8* pResult out retval)",
    L"    2 @8 ExecCom|Execute REPL command|0|<null> (vt8 Command in, vt12 Argument in, vt12* pResult out retval)",
    L"    3 @9 Quit|Quit REPL server|0|<null> ()",
    L"ReplClient|ReplClient Class|0|<null> coclass {30CD17AD-B9A0-422D-B0AA-F5DE11D32829} flags 0 funcs 0 impls 1 v0.0",
    L"  implements flags 1 dispatch {E2A5B22E-5CC6-47D9-A1E3-8796603A0A27} flags 10c0 funcs 11 impls 1 v0.0",
    L"ReplServer|ReplServer Class|0|<null> coclass {02AE35D8-1B9F-412F-8837-349BB1008510} flags 0 funcs 0 impls 1 v0.0",
    L"  implements flags 1 dispatch {4208EC1C-DC31-4575-A243-975C64CAAC4E} flags 10c0 funcs 10 impls 1 v0.0",
};

using BuiltDll = ::testing::TestWithParam<DllUnderTest>;

TEST_P(BuiltDll, TypeLibraryIsTheContract)
{
    CComPtr<ITypeLib> spLib;
    ASSERT_EQ(::LoadTypeLibEx(GetParam().strPath.c_str(), REGKIND_NONE, &spLib), S_OK);
    auto attr = Desc(spLib.Get(), &ITypeLib::GetLibAttr, &ITypeLib::ReleaseTLibAttr);
    EXPECT_EQ(attr->syskind, GetParam().sysKind);
    EXPECT_EQ(DescribeLibrary(spLib), kContract);
}

// ---- resources ----------------------------------------------------------------------

// The fixed file and product versions and the file type, then the US English strings.
std::wstring VersionValues(const std::wstring& strPath)
{
    std::vector<BYTE> vecData(::GetFileVersionInfoSizeW(strPath.c_str(), nullptr) + 1);
    ::GetFileVersionInfoW(strPath.c_str(), 0, DWORD(vecData.size()), vecData.data());
    void* p = nullptr;
    UINT cb = 0;
    if (!::VerQueryValueW(vecData.data(), L"\\", &p, &cb)) return L"no version";
    auto pFixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    std::wstring strValues = Num(pFixed->dwFileVersionMS, L"%08lx") + L"." + Num(pFixed->dwFileVersionLS, L"%08lx") + L" " +
                             Num(pFixed->dwProductVersionMS, L"%08lx") + L"." + Num(pFixed->dwProductVersionLS, L"%08lx") +
                             L" type " + Num(pFixed->dwFileType);
    for (const wchar_t* pszName : {L"FileDescription", L"FileVersion", L"ProductVersion"}) {
        const bool bFound = ::VerQueryValueW(vecData.data(), (L"\\StringFileInfo\\040904b0\\" + std::wstring(pszName)).c_str(), &p, &cb);
        strValues += L"|" + std::wstring(bFound ? static_cast<const wchar_t*>(p) : L"<missing>");
    }
    return strValues;
}

// The name string and the version in US English, read from the file loaded
// as plain data: no code runs.
TEST_P(BuiltDll, ResourcesAreTheShippedOnes)
{
    std::unique_ptr<HINSTANCE__, decltype(&::FreeLibrary)> spModule(
        ::LoadLibraryExW(GetParam().strPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), &::FreeLibrary);
    ASSERT_NE(spModule, nullptr);
    wchar_t szName[64] = {};
    ::LoadStringW(spModule.get(), 100, szName, 64);
    EXPECT_STREQ(szName, L"ReplServer");
    EXPECT_EQ(VersionValues(GetParam().strPath), L"00010000.00000005 00000000.00000000 type 2|Python REPL server|1.0.0.5|0.0.0.0");
}

INSTANTIATE_TEST_SUITE_P(Arch, BuiltDll, ::testing::ValuesIn(g_vecDlls), [](const auto& info) { return info.param.strArch; });

void PrintTo(const DllUnderTest& dll, std::ostream* pStream) { *pStream << dll.strArch; }

}  // namespace

// The DLLs must be known before InitGoogleTest instantiates the tests; an
// argument of another form, or none, fails the run.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i], strArch = strArg.substr(0, 4);
        if (strArg.rfind("--gtest", 0) == 0) continue;
        if (strArch != "x86=" && strArch != "x64=") return std::fprintf(stderr, "unknown argument %s\n", argv[i]), 2;
        g_vecDlls.push_back({strArch.substr(0, 3), std::wstring(strArg.begin() + 4, strArg.end()), strArch == "x86=" ? SYS_WIN32 : SYS_WIN64});
    }
    if (g_vecDlls.empty()) return std::fprintf(stderr, "usage: dll_contract_test x86=<path> [x64=<path>]\n"), 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
