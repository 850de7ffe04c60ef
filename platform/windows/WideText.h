#pragma once
// Windows only: the program's Windows-1251 texts as the UTF-16 that the system's
// wide (W) functions take, so that a window shows them whatever the user's code page.
#include "AnsiText.h"

#include <string>
#include <string_view>

std::wstring WideFromAnsi(std::string_view ansi);
