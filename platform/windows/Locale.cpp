/*
 * Reads the user's time format, decimal separator and local time of day from Windows. Texts arrive
 * as UTF-16 and pass through UTF-8 on their way to Windows-1251.
 */
#include "Locale.h"

#include <string>
#include <windows.h>

namespace {

// The user's settings come as UTF-16; the program's texts are Windows-1251.
AnsiString AnsiFromWide(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes n count the terminator: 1 is an empty text, 0 a failure.
    if (n <= 1)
        return {};
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    // Drops the terminator: "," gives n = 2 and keeps 1 byte.
    utf8.resize(static_cast<size_t>(n - 1));
    return AnsiFromUtf8(utf8);
}

} // namespace

AnsiString LongTimeText() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t text[128];
    // No flags and no format: the user's long time format.
    if (GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &now, nullptr, text, 128) == 0) {
        char plain[16];
        wsprintfA(plain, "%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
        return plain;
    }
    return AnsiFromWide(text);
}

AnsiString DecimalSeparator() {
    wchar_t text[8];
    if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, text, 8) == 0 || text[0] == 0)
        return ".";
    return AnsiFromWide(text);
}

double TimeOfDayFraction() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const double dayMs = now.wHour * 3600000.0 + now.wMinute * 60000.0 + now.wSecond * 1000.0 +
                         static_cast<double>(now.wMilliseconds);
    // At 06:00 this is 21600000 / 86400000 = 0.25; midnight gives 0, and the result stays below 1.
    return dayMs / 86400000.0;
}
