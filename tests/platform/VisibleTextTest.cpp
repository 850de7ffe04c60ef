// Outside text as a console shows it: nothing in it can move the cursor, start a line or
// drive the terminal, and everything else reads as it was.
#include <gtest/gtest.h>

#include "VisibleText.h"

#include <string>

TEST(VisibleText, ShowsControlsAndBytesThatAreNotUtf8AsEscapesAndLeavesTheRest) {
    const struct {
        const char* Name;
        // A std::string because the NUL row gives its length, 6: built from the bare literal, it
        // would end after the a.
        std::string Text;
        std::string Shown;
    } rows[] = {
        {"plain", "A1B2C3", "A1B2C3"},
        {"empty", "", ""},
        {"a forged line", "S1\nT9: 04:00:00 programmed in 0:01",
         "S1\\nT9: 04:00:00 programmed in 0:01"},
        {"tab, carriage return", "a\tb\rc", "a\\tb\\rc"},
        {"terminal sequences", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL, DEL, other C0", std::string("a\0b\x7f\x01\x1f", 6), "a\\x00b\\x7f\\x01\\x1f"},
        {"C1 controls (CSI, NEL)",
         "a\xc2\x9b"
         "2Jb\xc2\x85",
         "a\\u009b2Jb\\u0085"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        {"UTF-8 stays", "Адаптер №1 ✓ 😀 \xc2\xa0", "Адаптер №1 ✓ 😀 \xc2\xa0"},
        {"backslash and Windows path stay", R"(\\.\COM3 a\nb)", R"(\\.\COM3 a\nb)"},
        {"bytes that are not UTF-8", "ab\xff\xfe", "ab\\xff\\xfe"},
        {"a lone 8-bit CSI",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"truncated sequence", "a\xe2\x80", "a\\xe2\\x80"},
        {"overlong form of ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(VisibleText(row.Text), row.Shown);
        // Shown again (a line composed of shown parts), it stays as it is.
        EXPECT_EQ(VisibleText(row.Shown), row.Shown);
    }
}

// Bytes are not judged as UTF-8 here: only LF, VT, FF and CR are replaced. 0x85 must stay, since
// in Windows-1251 it is a printable character.
TEST(OneLineText, ShowsOnlyLineBreaksAsEscapesInAnyCodePage) {
    const struct {
        const char* Name;
        std::string Text;
        std::string Shown;
    } rows[] = {
        {"line breaks", "a\nb\r\nc\vd\fe", "a\\nb\\r\\nc\\x0bd\\x0ce"},
        {"Windows-1251 and other controls stay", "\xcf\xf0\xee\x85\x1b\t",
         "\xcf\xf0\xee\x85\x1b\t"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(OneLineText(row.Text), row.Shown);
    }
}
