// A child process for the console's and the log viewer's tests:
//
//   debug <threads> <lines> <exit>  debug lines "t<i> <j>\n" from several
//                                   threads, one wide line, then exit
//   drive <steps> <command line>
//       runs the command with a console of its own and its stdin and output
//       piped, following the steps file, separated by "|": "expect <text>"
//       waits for the text after the last one expected, "send <line>" writes
//       a line to its stdin, "sleep <ms>", "ctrl-c"; then prints its output.
//       Exit: the command's, 98 when a text never came
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/HostProcess.h"
#include "common/Raii.h"

namespace {

int DebugLines(int nThreads, int nLines, int nExit)
{
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) {
        vecThreads.emplace_back([t, nLines] {
            for (int j = 0; j < nLines; ++j) ::OutputDebugStringA(("t" + std::to_string(t) + " " + std::to_string(j) + "\n").c_str());
        });
    }
    for (auto& thread : vecThreads) thread.join();
    ::OutputDebugStringW(L"wide line\n");
    return nExit;
}

BOOL WINAPI IgnoreCtrl(DWORD) { return TRUE; }

// Waits for strText in the output after what was expected last.
bool Expect(const CHostProcess& program, const std::string& strText, size_t& nSeen)
{
    for (ULONGLONG ullEnd = ::GetTickCount64() + 20000; ::GetTickCount64() < ullEnd; ::Sleep(10)) {
        size_t nFound = program.Output().find(strText, nSeen);
        if (nFound != std::string::npos) return nSeen = nFound + strText.size(), true;
    }
    return false;
}

// The command shares our stdin, a pipe; if it is killed, the session's host
// ends itself when it sees its client gone.
int Drive(const char* pszSteps, const std::wstring& strCommand)
{
    // A console of our own, so that Ctrl+C reaches the command and us only;
    // "ignore Ctrl+C" inherited from a new process group is dropped first.
    ::FreeConsole();
    ::AllocConsole();
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(IgnoreCtrl, TRUE);
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!::CreatePipe(&hRead, &hWrite, nullptr, 0)) return 97;
    CHandle hInRead(hRead), hIn(hWrite);
    ::SetStdHandle(STD_INPUT_HANDLE, hRead);
    CHostProcess program;
    HostOptions options;
    options.strCommandLine = strCommand;
    options.bCaptureOutput = options.bShareStdin = true;
    options.bNewProcessGroup = false;
    if (FAILED(program.Start(options))) return 97;
    hInRead.Reset();
    int nResult = -1;
    size_t nSeen = 0;
    std::ifstream steps(pszSteps, std::ios::binary);
    for (std::string strStep; nResult < 0 && std::getline(steps, strStep, '|');) {
        const std::string strArg = strStep.substr(strStep.find(' ') + 1), strLine = strArg + "\n";
        DWORD cbWritten = 0;
        if (strStep.rfind("expect ", 0) == 0 && !Expect(program, strArg, nSeen)) nResult = 98, std::printf("drive: no \"%s\" in time\n", strArg.c_str());
        if (strStep.rfind("send ", 0) == 0) ::WriteFile(hIn.Get(), strLine.data(), static_cast<DWORD>(strLine.size()), &cbWritten, nullptr);
        if (strStep.rfind("sleep ", 0) == 0) ::Sleep(static_cast<DWORD>(std::atoi(strArg.c_str())));
        if (strStep == "ctrl-c") ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
    hIn.Reset();  // the end of its input
    std::optional<DWORD> dwExitCode = nResult < 0 ? program.WaitForExit(30000, false) : std::nullopt;
    if (!dwExitCode) program.Kill(97);
    _setmode(_fileno(stdout), _O_BINARY);
    const std::string strOutput = program.Output();
    std::fwrite(strOutput.data(), 1, strOutput.size(), stdout);
    return nResult >= 0 ? nResult : static_cast<int>(dwExitCode.value_or(97));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strMode = argc > 1 ? argv[1] : "";
    if (strMode == "debug" && argc >= 5) return DebugLines(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (strMode == "drive" && argc >= 4) return Drive(argv[2], Utf8ToWide(argv[3]));
    std::fprintf(stderr, "usage: replclient_test_child <mode> ...\n");
    return 99;
}
