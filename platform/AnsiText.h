#pragma once
// The program's user texts are Windows-1251 bytes, one byte a character, as the
// module's tools have always used; they become Unicode only where a window shows them.
#include <string>
#include <string_view>

// A Windows-1251 text.
using AnsiString = std::string;

// Converts UTF-8 source text to Windows-1251. Characters that code page lacks
// become '?'.
AnsiString AnsiFromUtf8(std::string_view utf8);

// Converts text in the given character set (an iconv name, such as a locale's
// nl_langinfo(CODESET)) to Windows-1251, with '?' as in AnsiFromUtf8.
AnsiString AnsiFromCodeset(std::string_view text, const char* codeset);

// Converts Windows-1251 text to UTF-8 for display.
std::string Utf8FromAnsi(std::string_view ansi);
