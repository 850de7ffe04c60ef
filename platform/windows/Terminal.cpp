#include "Terminal.h"

#include <io.h>
#include <windows.h>

namespace {

HANDLE HandleOf(std::FILE* Stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(Stream)));
}

} // namespace

// ENABLE_VIRTUAL_TERMINAL_PROCESSING, which older headers lack.
constexpr DWORD VirtualTerminalProcessing = 0x0004;

// A console that takes the terminal's cursor controls (TProgramServices asks for them;
// consoles before Windows 10 refuse): only there can a progress bar redraw itself, so
// an older console gets the lines that a file gets.
bool IsTerminal(std::FILE* Stream) {
    DWORD mode = 0;
    return GetConsoleMode(HandleOf(Stream), &mode) != 0 && (mode & VirtualTerminalProcessing) != 0;
}

int TerminalColumns(std::FILE* Stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(HandleOf(Stream), &info) == 0)
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// UTF-8 holds every character; WriteText turns it into UTF-16 for a console, and a
// file or pipe gets it as it is.
std::string LocaleText(const AnsiString& Text) {
    return Utf8FromAnsi(Text);
}

void WriteText(std::FILE* Stream, const std::string& Text) {
    std::fflush(Stream); // what the C library still holds goes first
    const HANDLE handle = HandleOf(Stream);
    DWORD mode = 0;
    if (Text.empty() || GetConsoleMode(handle, &mode) == 0) {
        std::fwrite(Text.data(), 1, Text.size(), Stream);
        std::fflush(Stream);
        return;
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), wide.data(), n);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}
