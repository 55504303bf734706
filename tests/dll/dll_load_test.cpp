// Loading and unloading the built DLL as a host process does, on a fresh
// thread: that thread's COM apartment before, during and after, and the
// refused load of module frames (built from the DLL's own sources) whose
// module locks cannot be initialized.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/Raii.h"

namespace {

// The calling thread's apartment as a word, so that failures read well.
std::string Apartment()
{
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    const HRESULT hr = ::CoGetApartmentType(&type, &qualifier);
    if (FAILED(hr)) return hr == CO_E_NOTINITIALIZED ? "none" : "error";
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "STA" : type == APTTYPE_MTA ? "MTA" : "other";  // an implicit MTA too
}

DWORD WINAPI RunFunction(LPVOID pv) { return (*static_cast<std::function<void()>*>(pv))(), 0; }

// Before the load, loaded, after FreeLibrary, after the thread's own
// CoUninitialize; "refused <error>" when the load fails; "mapped" when the
// module outlives FreeLibrary. Runs on a new thread, which starts without
// COM; one that hangs ends the program, since it uses this frame.
std::string LoadAndUnload(const wchar_t* pszDll, DWORD dwOwnInit)
{
    std::string strSeen;
    std::function<void()> fn = [&] {
        const bool bOwn = dwOwnInit != ~0u && SUCCEEDED(::CoInitializeEx(nullptr, dwOwnInit));
        strSeen = Apartment();
        HMODULE hModule = ::LoadLibraryW(pszDll);  // the program's own folder comes first
        strSeen += hModule ? " " + Apartment() : " refused " + std::to_string(::GetLastError());
        if (hModule && !::FreeLibrary(hModule)) strSeen += " FreeLibrary failed";
        strSeen += " " + Apartment() + (::GetModuleHandleW(pszDll) ? " mapped" : "");
        if (bOwn) ::CoUninitialize(), strSeen += " " + Apartment();
    };
    CHandle hThread(::CreateThread(nullptr, 0, RunFunction, &fn, 0, nullptr));
    if (!hThread || ::WaitForSingleObject(hThread.Get(), 30000) != WAIT_OBJECT_0) ::ExitProcess(3);
    return strSeen;
}

TEST(DllLoad, TakesAnApartmentOnlyWhereThereIsNoneAndGivesBackJustThatOne)
{
    const std::string strRefused = "none refused " + std::to_string(ERROR_DLL_INIT_FAILED) + " none";
    const struct { const wchar_t* pszDll; DWORD dwOwnInit; std::string strSeen; } kRows[] = {  // ~0u: no CoInitializeEx of its own
        {L"ReplServer.dll", ~0u, "none STA none"},
        {L"ReplServer.dll", COINIT_APARTMENTTHREADED, "STA STA STA none"},
        {L"ReplServer.dll", COINIT_MULTITHREADED, "MTA MTA MTA none"},  // its CoInitialize fails there; the load must not leave
        {L"ReplModuleFrame.dll", ~0u, "none STA none"},
        {L"ReplModuleNoComLock.dll", ~0u, strRefused},
        {L"ReplModuleNoBaseLock.dll", ~0u, strRefused},
        {L"ReplModuleNoModuleLock.dll", ~0u, strRefused},
    };
    for (const auto& row : kRows) EXPECT_EQ(LoadAndUnload(row.pszDll, row.dwOwnInit), row.strSeen) << row.pszDll;
}

}  // namespace
