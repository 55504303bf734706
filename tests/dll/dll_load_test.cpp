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
    HRESULT hr = ::CoGetApartmentType(&type, &qualifier);
    if (hr == CO_E_NOTINITIALIZED) return "none";
    if (FAILED(hr)) return "error";
    if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return "STA";
    return type != APTTYPE_MTA ? "other" : qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA ? "implicit MTA" : "MTA";
}

std::wstring BinaryPath(const wchar_t* pszName)
{
    WCHAR szPath[MAX_PATH];
    std::wstring strPath(szPath, ::GetModuleFileNameW(nullptr, szPath, MAX_PATH));
    return strPath.substr(0, strPath.find_last_of(L"\\/") + 1) + pszName;
}

DWORD WINAPI RunFunction(LPVOID pv)
{
    (*static_cast<std::function<void()>*>(pv))();
    return 0;
}

// Runs fn on a new thread, which starts without COM. A thread that hangs
// ends the whole program: fn refers to the caller's frame.
void OnNewThread(std::function<void()> fn)
{
    CHandle hThread(::CreateThread(nullptr, 0, RunFunction, &fn, 0, nullptr));
    ASSERT_TRUE(hThread.IsValid());
    if (::WaitForSingleObject(hThread.Get(), 30000) != WAIT_OBJECT_0) ::ExitProcess(3);
}

// Before the load, loaded, after FreeLibrary, after the thread's own
// CoUninitialize; "refused <error>" when the load fails; "mapped" when the
// module outlives FreeLibrary.
std::string LoadAndUnload(const wchar_t* pszDll, DWORD dwOwnInit)
{
    std::string strSeen;
    OnNewThread([&] {
        const bool bOwn = dwOwnInit != ~0u && SUCCEEDED(::CoInitializeEx(nullptr, dwOwnInit));
        strSeen = Apartment();
        HMODULE hModule = ::LoadLibraryW(BinaryPath(pszDll).c_str());
        strSeen += hModule ? " " + Apartment() : " refused " + std::to_string(::GetLastError());
        if (hModule && !::FreeLibrary(hModule)) strSeen += " FreeLibrary failed";
        strSeen += " " + Apartment() + (::GetModuleHandleW(pszDll) ? " mapped" : "");
        if (bOwn) ::CoUninitialize(), strSeen += " " + Apartment();
    });
    return strSeen;
}

TEST(DllLoad, TakesAnApartmentOnlyWhereThereIsNoneAndGivesBackJustThatOne)
{
    const std::string strRefused = " refused " + std::to_string(ERROR_DLL_INIT_FAILED);
    struct Row
    {
        const wchar_t* pszDll;
        DWORD dwOwnInit;  // ~0u: the thread does not initialize COM itself
        std::string strSeen;
    };
    const Row kRows[] = {
        {L"ReplServer.dll", ~0u, "none STA none"},
        {L"ReplServer.dll", COINIT_APARTMENTTHREADED, "STA STA STA none"},
        // CoInitialize fails in the multithreaded apartment; the load must not leave it.
        {L"ReplServer.dll", COINIT_MULTITHREADED, "MTA MTA MTA none"},
        {L"ReplModuleFrame.dll", ~0u, "none STA none"},
        {L"ReplModuleNoComLock.dll", ~0u, "none" + strRefused + " none"},
        {L"ReplModuleNoBaseLock.dll", ~0u, "none" + strRefused + " none"},
        {L"ReplModuleNoModuleLock.dll", ~0u, "none" + strRefused + " none"},
    };
    for (const Row& row : kRows) {
        EXPECT_EQ(LoadAndUnload(row.pszDll, row.dwOwnInit), row.strSeen) << row.pszDll;
    }
}

}  // namespace
