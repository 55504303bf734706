#include "ConsoleIo.h"

#include <process.h>

#include <algorithm>

#include "client/HostProcess.h"
#include "client/MessagePump.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

constexpr wchar_t kAnsiRed[] = L"\x1b[31m";
constexpr wchar_t kAnsiReset[] = L"\x1b[0m";
constexpr WORD kRedAttributes = FOREGROUND_RED | FOREGROUND_INTENSITY;

bool IsConsoleHandle(HANDLE h)
{
    DWORD dwMode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &dwMode);
}

unsigned __stdcall LineReaderProc(void* pvParam)
{
    static_cast<CLineReader*>(pvParam)->ReadLoop();
    return 0;
}

}  // namespace

// ---- CConsoleOut -------------------------------------------------------------------

CConsoleOut::CConsoleOut(ColorMode mode)
{
    Prepare(m_out, STD_OUTPUT_HANDLE, mode);
    Prepare(m_err, STD_ERROR_HANDLE, mode);
}

CConsoleOut::~CConsoleOut()
{
    for (Stream* pStream : {&m_out, &m_err}) {
        if (pStream->bModeChanged) ::SetConsoleMode(pStream->h, pStream->dwOldMode);
    }
}

// A console gets escape sequences when it can be switched to understand
// them, colour attributes otherwise; pipes and files get escape sequences
// (a terminal usually reads them) unless colour is off.
void CConsoleOut::Prepare(Stream& stream, DWORD dwStdHandle, ColorMode mode)
{
    stream.h = ::GetStdHandle(dwStdHandle);
    stream.bConsole = IsConsoleHandle(stream.h);
    if (mode == ColorMode::Never) return;
    if (!stream.bConsole) {
        stream.style = Style::Ansi;
        return;
    }
    ::GetConsoleMode(stream.h, &stream.dwOldMode);
    if (::SetConsoleMode(stream.h, stream.dwOldMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        stream.bModeChanged = (stream.dwOldMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0;
        stream.style = Style::Ansi;
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (::GetConsoleScreenBufferInfo(stream.h, &info)) {
        stream.wOldAttributes = info.wAttributes;
        stream.style = Style::Attribute;
    }
}

void CConsoleOut::Write(const Stream& stream, const std::wstring& strText)
{
    if (strText.empty()) return;
    DWORD dwWritten = 0;
    if (stream.bConsole) {
        ::WriteConsoleW(stream.h, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr);
        return;
    }
    std::string strBytes = WideToUtf8(strText);
    ::WriteFile(stream.h, strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwWritten, nullptr);
}

void CConsoleOut::Track(const std::wstring& strText)
{
    if (!strText.empty()) m_chLast = strText.back();
}

void CConsoleOut::WriteOut(const std::wstring& strText)
{
    Write(m_out, strText);
    Track(strText);
}

void CConsoleOut::WriteError(const std::wstring& strText)
{
    if (m_err.style == Style::Ansi) {
        // The colour ends before a final line end, so that a terminal
        // never carries it into the next line.
        size_t cchBody = !strText.empty() && strText.back() == L'\n' ? strText.size() - 1 : strText.size();
        Write(m_err, kAnsiRed + strText.substr(0, cchBody) + kAnsiReset + strText.substr(cchBody));
    } else if (m_err.style == Style::Attribute) {
        ::SetConsoleTextAttribute(m_err.h, kRedAttributes);
        Write(m_err, strText);
        ::SetConsoleTextAttribute(m_err.h, m_err.wOldAttributes);
    } else {
        Write(m_err, strText);
    }
    Track(strText);
}

void CConsoleOut::Out(const std::wstring& strText)
{
    if (strText.empty()) return;
    HidePrompt();
    WriteOut(strText);
}

void CConsoleOut::Error(const std::wstring& strText)
{
    if (strText.empty()) return;
    HidePrompt();
    WriteError(strText);
}

void CConsoleOut::EnsureLineStart()
{
    if (m_chLast != L'\n') WriteOut(L"\n");
}

// ---- the prompt line ---------------------------------------------------------------

namespace {

SHORT Width(HANDLE h, COORD* pCursor)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(h, &info) || info.dwSize.X <= 0) return 0;
    if (pCursor) *pCursor = info.dwCursorPosition;
    return info.dwSize.X;
}

COORD Cell(LONG nLinear, SHORT nWidth)
{
    return COORD{static_cast<SHORT>(nLinear % nWidth), static_cast<SHORT>(nLinear / nWidth)};
}

}  // namespace

void CConsoleOut::BeginPrompt(const std::wstring& strPrompt)
{
    EnsureLineStart();
    m_prompt = Prompt();
    m_prompt.bActive = true;
    m_prompt.bHidden = true;
    m_prompt.strPrompt = strPrompt;
    RestorePrompt();
}

void CConsoleOut::SetTyped(const std::wstring& strTyped, size_t nCursor)
{
    m_prompt.strTyped = strTyped;
    m_prompt.nCursor = nCursor;
    if (m_prompt.bActive && !m_prompt.bHidden) DrawPrompt();
}

// The prompt and what was typed, from the prompt's first cell; the cells
// of a longer line drawn before are blanked. The start is taken back from
// where the cursor ends, since writing at the bottom scrolls the buffer.
void CConsoleOut::DrawPrompt()
{
    const std::wstring strLine = m_prompt.strPrompt + m_prompt.strTyped;
    SHORT nWidth = m_out.bConsole ? Width(m_out.h, nullptr) : 0;
    if (nWidth == 0) {
        WriteOut(strLine);
        return;
    }
    ::SetConsoleCursorPosition(m_out.h, Cell(m_prompt.nStart, nWidth));
    std::wstring strPadded = strLine;
    if (m_prompt.cchDrawn > strLine.size()) strPadded.append(m_prompt.cchDrawn - strLine.size(), L' ');
    Write(m_out, strPadded);
    COORD end{};
    Width(m_out.h, &end);
    LONG nEnd = static_cast<LONG>(end.Y) * nWidth + end.X;
    m_prompt.nStart = nEnd > static_cast<LONG>(strPadded.size()) ? nEnd - static_cast<LONG>(strPadded.size()) : 0;
    m_prompt.cchDrawn = strLine.size();
    LONG nCursor = m_prompt.nStart + static_cast<LONG>(m_prompt.strPrompt.size() + m_prompt.nCursor);
    ::SetConsoleCursorPosition(m_out.h, Cell(nCursor, nWidth));
    m_chLast = L' ';
}

// Output is about to arrive: a console loses the prompt line (blanked, the
// cursor at its start); a pipe or file gets the rest of the line ended.
void CConsoleOut::HidePrompt()
{
    if (!m_prompt.bActive || m_prompt.bHidden) return;
    m_prompt.bHidden = true;
    SHORT nWidth = m_out.bConsole ? Width(m_out.h, nullptr) : 0;
    if (nWidth == 0) {
        EnsureLineStart();
        return;
    }
    DWORD dwWritten = 0;
    COORD start = Cell(m_prompt.nStart, nWidth);
    ::FillConsoleOutputCharacterW(m_out.h, L' ', static_cast<DWORD>(m_prompt.cchDrawn), start, &dwWritten);
    ::SetConsoleCursorPosition(m_out.h, start);
    m_prompt.cchDrawn = 0;
    m_chLast = L'\n';
}

void CConsoleOut::RestorePrompt()
{
    if (!m_prompt.bActive || !m_prompt.bHidden) return;
    EnsureLineStart();
    m_prompt.bHidden = false;
    COORD cursor{};
    SHORT nWidth = m_out.bConsole ? Width(m_out.h, &cursor) : 0;
    if (nWidth == 0) {
        WriteOut(m_prompt.strPrompt);
        return;
    }
    m_prompt.nStart = static_cast<LONG>(cursor.Y) * nWidth + cursor.X;
    m_prompt.cchDrawn = 0;
    DrawPrompt();
}

void CConsoleOut::EndPrompt(const std::wstring& strEcho)
{
    RestorePrompt();
    SHORT nWidth = m_out.bConsole ? Width(m_out.h, nullptr) : 0;
    if (nWidth != 0) {
        ::SetConsoleCursorPosition(m_out.h, Cell(m_prompt.nStart + static_cast<LONG>(m_prompt.cchDrawn), nWidth));
    }
    m_prompt = Prompt();
    WriteOut(strEcho + L"\n");
}

// ---- CLineReader -------------------------------------------------------------------

CLineReader::CLineReader(CConsoleOut& out)
    : m_out(out),
      m_hStdin(::GetStdHandle(STD_INPUT_HANDLE)),
      m_bConsole(IsConsoleHandle(m_hStdin)),
      m_hAvailable(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    // Keys one by one, without the console's own echo and line editing;
    // Ctrl+C still goes to the control handler.
    if (m_bConsole && ::GetConsoleMode(m_hStdin, &m_dwOldMode)) {
        DWORD dwMode = (m_dwOldMode | ENABLE_PROCESSED_INPUT) &
                       ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
        ::SetConsoleMode(m_hStdin, dwMode);
    }
}

CLineReader::~CLineReader()
{
    if (m_bConsole) ::SetConsoleMode(m_hStdin, m_dwOldMode);
    // A reader blocked on a pipe dies with the process; it only touches
    // this object, which lives as long as the program.
    if (m_hThread) ::CancelSynchronousIo(m_hThread.Get());
}

void CLineReader::Push(std::optional<std::wstring> line)
{
    CCritSecLock lock(m_cs);
    m_queLines.push_back(std::move(line));
    ::SetEvent(m_hAvailable.Get());
}

void CLineReader::ReadLoop()
{
    std::string strPending;
    char szBuffer[4096];
    DWORD cbRead = 0;
    while (::ReadFile(m_hStdin, szBuffer, sizeof(szBuffer), &cbRead, nullptr) && cbRead > 0) {
        strPending.append(szBuffer, cbRead);
        for (size_t nEnd; (nEnd = strPending.find('\n')) != std::string::npos; strPending.erase(0, nEnd + 1)) {
            std::string strLine = strPending.substr(0, nEnd);
            if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
            Push(Utf8ToWide(strLine));
        }
    }
    if (!strPending.empty()) Push(Utf8ToWide(strPending));
    Push(std::nullopt);
}

std::optional<CLineReader::Result> CLineReader::TakeQueued(std::wstring& strLine)
{
    if (!m_hThread) m_hThread.Reset(reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, LineReaderProc, this, 0, nullptr)));
    if (!m_hThread) return Result::EndOfInput;
    CCritSecLock lock(m_cs);
    if (m_queLines.empty()) return std::nullopt;
    std::optional<std::wstring> line = m_queLines.front();
    // The end of input stays queued for every later reader.
    if (line) m_queLines.pop_front();
    if (m_queLines.empty()) ::ResetEvent(m_hAvailable.Get());
    if (!line) return Result::EndOfInput;
    strLine = *line;
    return Result::Line;
}

// Takes the keys that have arrived, one event at a time so that what
// follows an Enter (a pasted block) stays for the next line.
std::optional<CLineReader::Result> CLineReader::TakeTyped(std::wstring& strLine)
{
    DWORD cEvents = 0;
    while (::GetNumberOfConsoleInputEvents(m_hStdin, &cEvents) && cEvents > 0) {
        INPUT_RECORD record;
        DWORD cRead = 0;
        if (!::ReadConsoleInputW(m_hStdin, &record, 1, &cRead)) return Result::EndOfInput;
        if (cRead == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
        std::optional<Result> result;
        for (WORD n = 0; n < std::max<WORD>(record.Event.KeyEvent.wRepeatCount, 1) && !result; ++n) {
            Press(record.Event.KeyEvent, result, strLine);
        }
        ShowTyped();
        if (result) return result;
    }
    return std::nullopt;
}

void CLineReader::ShowTyped()
{
    m_out.SetTyped(m_strTyped, m_nCursor);
}

// One key of the line editor: characters, Backspace and Delete, the
// cursor keys, Up and Down through the history, Escape to clear, Tab to
// the next multiple of four, Ctrl+Z (or Ctrl+D) on an empty line for the
// end of input, and Enter.
bool CLineReader::Press(const KEY_EVENT_RECORD& key, std::optional<Result>& result, std::wstring& strLine)
{
    const wchar_t ch = key.uChar.UnicodeChar;
    switch (key.wVirtualKeyCode) {
    case VK_RETURN:
        strLine = m_strTyped;
        if (!strLine.empty() && (m_vecHistory.empty() || m_vecHistory.back() != strLine)) m_vecHistory.push_back(strLine);
        result = Result::Line;
        return true;
    case VK_BACK:
        if (m_nCursor > 0) m_strTyped.erase(--m_nCursor, 1);
        return true;
    case VK_DELETE:
        if (m_nCursor < m_strTyped.size()) m_strTyped.erase(m_nCursor, 1);
        return true;
    case VK_LEFT: m_nCursor -= m_nCursor > 0 ? 1 : 0; return true;
    case VK_RIGHT: m_nCursor += m_nCursor < m_strTyped.size() ? 1 : 0; return true;
    case VK_HOME: m_nCursor = 0; return true;
    case VK_END: m_nCursor = m_strTyped.size(); return true;
    case VK_ESCAPE:
        m_strTyped.clear();
        m_nCursor = 0;
        return true;
    case VK_UP:
    case VK_DOWN:
        if (key.wVirtualKeyCode == VK_UP ? m_nHistory == 0 : m_nHistory >= m_vecHistory.size()) return true;
        m_nHistory += key.wVirtualKeyCode == VK_UP ? static_cast<size_t>(-1) : 1;
        m_strTyped = m_nHistory < m_vecHistory.size() ? m_vecHistory[m_nHistory] : std::wstring();
        m_nCursor = m_strTyped.size();
        return true;
    case VK_TAB:
        m_strTyped.insert(m_nCursor, 4 - m_nCursor % 4, L' ');
        m_nCursor += 4 - m_nCursor % 4;
        return true;
    default:
        break;
    }
    if ((ch == 0x1A || ch == 0x04) && m_strTyped.empty()) {
        result = Result::EndOfInput;
        return true;
    }
    if (ch < 0x20) return false;
    m_strTyped.insert(m_nCursor++, 1, ch);
    return true;
}

CLineReader::Result CLineReader::Next(const std::wstring& strPrompt, std::wstring& strLine, HANDLE hAbort, HANDLE hCancel)
{
    if (hCancel) ::ResetEvent(hCancel);  // a Ctrl+C from before this prompt is not for it
    m_out.BeginPrompt(strPrompt);
    m_strTyped.clear();
    m_nCursor = 0;
    m_nHistory = m_vecHistory.size();
    HANDLE hWaits[3] = {m_bConsole ? m_hStdin : m_hAvailable.Get()};
    DWORD nWaits = 1;
    const DWORD dwCancel = hCancel ? WAIT_OBJECT_0 + nWaits : WAIT_FAILED;
    if (hCancel) hWaits[nWaits++] = hCancel;
    const DWORD dwAbort = hAbort ? WAIT_OBJECT_0 + nWaits : WAIT_FAILED;
    if (hAbort) hWaits[nWaits++] = hAbort;
    std::optional<Result> result;
    while (!result) {
        result = m_bConsole ? TakeTyped(strLine) : TakeQueued(strLine);
        if (result) break;
        DWORD dwWait = PumpWaitAny(hWaits, nWaits, INFINITE, [this] { m_out.RestorePrompt(); });
        if (dwWait == dwCancel) result = Result::Cancelled;
        else if (dwWait == dwAbort) result = Result::Aborted;
        else if (dwWait == WAIT_FAILED) result = Result::EndOfInput;
    }
    // A console showed the line as it was typed; a pipe's line is shown here.
    m_out.EndPrompt(*result == Result::Line && !m_bConsole ? strLine : std::wstring());
    return *result;
}
