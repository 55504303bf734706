// The functions through which Python code prints, asks for input, sets a
// command's result and quits, and the main thread's barriers that keep the
// client's view in order: a command's output before its result, output
// before an input prompt.
#include <windows.h>
#include <oleauto.h>

#include <cwchar>
#include <new>
#include <stdexcept>

#include "diag/LogError.h"
#include "host/Bridge.h"
#include "host/BridgeQueue.h"
#include "host/KxRepl.h"
#include "host/RunState.h"
#include "server/ReplServerImpl.h"

HRESULT FinishCommandOutput(uint64_t nMark) noexcept
{
    HRESULT hr = WaitForOutput(nMark);
    QuitIfClientGone();
    return hr;
}

bool QuitIfClientGone() noexcept
{
    if (!IsClientGone()) {
        return false;
    }
    if (g_pCurrentServer != nullptr) {
        g_pCurrentServer->Quit();
    }
    return true;
}

extern "C" {

void __cdecl KxReplPrint(const wchar_t* pszText, BOOL bIsError)
{
    if (pszText == nullptr || pszText[0] == L'\0') {
        return;
    }
    // A client found gone ends the run here, as it would have at a Print
    // of this thread's own.
    if (IsMainThread() && QuitIfClientGone()) {
        return;
    }
    try {
        QueueOutput(pszText, std::wcslen(pszText), bIsError != FALSE);
    } catch (const std::bad_alloc&) {
        LogErrorNoThrow("Cannot copy output text, dropped");
    } catch (const std::length_error&) {
        LogErrorNoThrow("Cannot copy output text, dropped");
    }
}

BSTR __cdecl KxReplGetUserInput(const wchar_t* pszPrompt)
{
    BSTR bstrAnswer = nullptr;
    if (!IsMainThread()) {
        LogErrorNoThrow("Can get user input from main thread only");
        return nullptr;
    }
    WaitForOutput(UINT64_MAX);  // the prompt comes after the output
    if (QuitIfClientGone()) {
        return nullptr;
    }
    if (g_pCurrentServer != nullptr) {
        g_pCurrentServer->GetInputFromClient(pszPrompt, &bstrAnswer);
    }
    return bstrAnswer;
}

void __cdecl KxReplQuit(void)
{
    if (!IsMainThread()) {
        LogErrorNoThrow("Call Quit from main thread only");
        return;
    }
    if (g_pCurrentServer != nullptr && FAILED(g_pCurrentServer->Quit())) {
        LogErrorNoThrow("Server call of Quit failed");
    }
}

void __cdecl KxReplSetResult(BSTR* pResult, const wchar_t* pszText)
{
    if (pResult == nullptr) {
        return;
    }
    ::SysFreeString(*pResult);
    *pResult = nullptr;
    if (pszText != nullptr) {
        *pResult = ::SysAllocString(pszText);
        if (*pResult == nullptr) {
            LogErrorNoThrow("Cannot copy command result, dropped");
        }
    }
}

wchar_t* __cdecl KxReplGetString(BSTR bstr)
{
    return bstr;
}

void __cdecl KxReplFreeString(BSTR bstr)
{
    ::SysFreeString(bstr);
}

}  // extern "C"
