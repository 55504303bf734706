#pragma once
// The console's own input and output: text to stdout and error text to
// stderr (in red where that can be shown), a prompt line that output from
// the host never corrupts, and lines from stdin read while the apartment
// thread keeps pumping: typed at a console through a small line editor of
// our own (so that we always know what the prompt line holds), or read
// from a pipe or file by a thread of their own.
#include <windows.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/Raii.h"

enum class ColorMode
{
    Auto,    // red where supported (see CConsoleOut)
    Always,  // ANSI red even into files and pipes
    Never,
};

class CConsoleOut
{
public:
    explicit CConsoleOut(ColorMode mode);
    ~CConsoleOut();
    CConsoleOut(const CConsoleOut&) = delete;
    CConsoleOut& operator=(const CConsoleOut&) = delete;

    void Out(const std::wstring& strText);    // standard output
    void Error(const std::wstring& strText);  // error text, coloured
    // Ends a line that output left open, so that what follows starts on its own.
    void EnsureLineStart();

    // A prompt line that is being typed: output that arrives meanwhile
    // takes the prompt line's place, and the prompt (with what was typed)
    // comes back below it on RestorePrompt. On a console the line is
    // erased and redrawn; into a pipe or file the output starts on a line
    // of its own and the prompt is written again after it.
    void BeginPrompt(const std::wstring& strPrompt);
    // What the line editor holds and where its cursor is (console only).
    void SetTyped(const std::wstring& strTyped, size_t nCursor);
    void RestorePrompt();
    // The line was entered: shown as typed (strEcho, when the console did
    // not show it already), and the next output starts below it.
    void EndPrompt(const std::wstring& strEcho);
    bool IsConsole() const noexcept { return m_out.bConsole; }

private:
    enum class Style
    {
        Plain,
        Ansi,       // escape sequences
        Attribute,  // a console without escape sequence support
    };
    struct Stream
    {
        HANDLE h = nullptr;
        bool bConsole = false;
        Style style = Style::Plain;
        DWORD dwOldMode = 0;
        bool bModeChanged = false;
        WORD wOldAttributes = 0;
    };
    struct Prompt
    {
        bool bActive = false;
        bool bHidden = false;
        std::wstring strPrompt;
        std::wstring strTyped;
        size_t nCursor = 0;
        LONG nStart = 0;         // console: the cell where the prompt starts
        size_t cchDrawn = 0;     // console: cells the drawn line covers
    };

    static void Prepare(Stream& stream, DWORD dwStdHandle, ColorMode mode);
    static void Write(const Stream& stream, const std::wstring& strText);
    void Track(const std::wstring& strText);
    void HidePrompt();
    void DrawPrompt();
    void WriteOut(const std::wstring& strText);
    void WriteError(const std::wstring& strText);

    Stream m_out;
    Stream m_err;
    wchar_t m_chLast = L'\n';
    Prompt m_prompt;
};

// Lines from stdin: typed at the console through CLineEditor, or read
// ahead from a pipe or file by a thread started on first use.
class CLineReader
{
public:
    enum class Result
    {
        Line,
        EndOfInput,
        Aborted,    // hAbort was signaled first
        Cancelled,  // hCancel was signaled first
    };

    explicit CLineReader(CConsoleOut& out);
    ~CLineReader();
    CLineReader(const CLineReader&) = delete;
    CLineReader& operator=(const CLineReader&) = delete;

    // Shows the prompt and waits (pumping messages) for the next line,
    // without its line end; the line is then shown after the prompt.
    Result Next(const std::wstring& strPrompt, std::wstring& strLine, HANDLE hAbort, HANDLE hCancel);

    // Internal: the reader thread's loop.
    void ReadLoop();

private:
    void Push(std::optional<std::wstring> line);
    std::optional<Result> TakeQueued(std::wstring& strLine);
    std::optional<Result> TakeTyped(std::wstring& strLine);
    bool Press(const KEY_EVENT_RECORD& key, std::optional<Result>& result, std::wstring& strLine);
    void ShowTyped();

    CConsoleOut& m_out;
    HANDLE m_hStdin;
    bool m_bConsole;
    // A console: raw key input, the line being edited and the history.
    DWORD m_dwOldMode = 0;
    std::wstring m_strTyped;
    size_t m_nCursor = 0;
    std::vector<std::wstring> m_vecHistory;
    size_t m_nHistory = 0;  // the entry shown; m_vecHistory.size() for the new line
    // A pipe or file: lines read ahead.
    CCritSec m_cs;
    std::deque<std::optional<std::wstring>> m_queLines;  // nullopt: end of input
    CHandle m_hAvailable;                                // set while the queue is not empty
    CHandle m_hThread;
};
