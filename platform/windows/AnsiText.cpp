/*
 * Converts text between Windows-1251, UTF-8 and other code pages, always by way of UTF-16: Wide
 * decodes from one code page and Narrow encodes into another. The public functions only choose the
 * two code pages. Empty text returns early in both helpers, because the system calls reject a
 * length of zero.
 */
#include "AnsiText.h"
#include "WideText.h"

#include <string>
#include <windows.h>

namespace {

constexpr UINT Cp1251 = 1251;

std::wstring Wide(std::string_view text, UINT codePage) {
    if (text.empty())
        return {};
    // The first call only measures; the second fills a string of exactly that size. The length is
    // passed explicitly, so no terminator is counted or written.
    const int n =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view text, UINT codePage) {
    if (text.empty())
        return {};
    // No best fit: a character that the code page lacks becomes '?', never a look-alike.
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    // For CP_UTF8 the system call fails unless the flags are 0 and the default character is null.
    const char* fallback = codePage == CP_UTF8 ? nullptr : "?";
    const int n = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, fallback, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), n,
                        fallback, nullptr);
    return out;
}

} // namespace

AnsiString AnsiFromUtf8(std::string_view utf8) {
    return Narrow(Wide(utf8, CP_UTF8), Cp1251);
}

AnsiString AnsiFromCodeset(std::string_view text, const char* codeset) {
    // The names a Windows program meets: "UTF-8", or a code page as "CPnnnn".
    const std::string_view name = codeset;
    if (name == "UTF-8" || name == "utf8")
        return AnsiFromUtf8(text);
    UINT codePage = CP_ACP;
    // "CP866" gives 866, the digits after the two letters; a name without this prefix leaves the
    // system's ANSI code page.
    if (name.size() > 2 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p'))
        codePage = static_cast<UINT>(std::stoul(std::string(name.substr(2))));
    return Narrow(Wide(text, codePage), Cp1251);
}

std::string Utf8FromAnsi(std::string_view ansi) {
    return Narrow(Wide(ansi, Cp1251), CP_UTF8);
}

std::wstring WideFromAnsi(std::string_view ansi) {
    return Wide(ansi, Cp1251);
}
