#pragma once
// Text from outside the program (what a USB device calls itself, a registry entry's
// name, a field another program wrote into the journal) as a console may show it.
#include <string>
#include <string_view>

// Text with every character that could move the cursor, start a line or drive the
// terminal made visible as an escape: tab, line feed and carriage return as \t, \n, \r,
// the other C0 controls and DEL as \xHH (ESC is \x1b), the C1 controls and the line and
// paragraph separators as \uHHHH, and each byte that does not begin well-formed UTF-8 as
// \xHH. Every other character, UTF-8 or ASCII, stays as it is, the backslash too: a
// Windows path or a serial number to be typed back reads as it is, and what an escape
// cannot do is forge a line. Showing an already visible text again changes nothing.
std::string VisibleText(std::string_view Text);

// A window's log line: its line breaks (line feed, carriage return, vertical tab, form
// feed) made visible as in VisibleText (\n, \r, \x0b, \x0c) and every other byte left as
// it is, in UTF-8 or a one-byte code page alike, so that a text never starts a line of
// its own.
std::string OneLineText(std::string_view Text);
