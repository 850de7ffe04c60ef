#pragma once
// Text for a terminal, or for whatever stands in its place (a pipe, a file).
#include "AnsiText.h"

#include <cstdio>
#include <string>

// Whether Stream is an interactive terminal (on Windows: a console).
bool IsTerminal(std::FILE* Stream);

// The terminal's width in columns; 0 when it is not known.
int TerminalColumns(std::FILE* Stream);

// The program's Windows-1251 text in the form WriteText expects: the character set of
// the user's locale on Linux, UTF-8 on Windows.
std::string LocaleText(const AnsiString& Text);

// Writes Text (from LocaleText, or plain ASCII) to Stream and flushes it. On a Windows
// console it goes as UTF-16 (WriteConsoleW), which every console code page shows;
// everywhere else the bytes go as they are.
void WriteText(std::FILE* Stream, const std::string& Text);
