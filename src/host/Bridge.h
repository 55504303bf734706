#pragma once
// The output and input bridge inside the DLL (the exported side is in
// KxRepl.h; the queue and its sender in BridgeQueue.h).
#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <string>

// Main thread, when a command's callback has returned: waits until the
// command's output has reached the client, quits the run when the client
// turned out to be gone, and gives the failure of the last failed Print
// that carried output queued after nMark (OutputMark at its start), or S_OK.
HRESULT FinishCommandOutput(uint64_t nMark) noexcept;

// Main thread: when the sender found the client gone, quits the current
// server (if any) and returns true.
bool QuitIfClientGone() noexcept;

// The client's Print (dispatch id 2) with strText and the stream flag, on
// any thread's proxy of the client. S_FALSE when the text could not be
// copied (logged; nothing was sent).
HRESULT CallClientPrint(IDispatch* pClient, const std::wstring& strText, bool bIsError) noexcept;
