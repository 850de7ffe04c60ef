/*
 * Compares the program's Windows-1251 text tables with the same texts written here in Unicode, and
 * checks the helpers around them: node name lookup, report formatting and conversion in both
 * directions. Most comparisons go through Utf8FromAnsi, so a failure prints readable text; a few
 * look at the raw bytes, where Cyrillic and Latin letters that look the same differ.
 */
#include "uTypes.h"

#include <gtest/gtest.h>

namespace {

// The tables as a user reads them, in Unicode.
const char* const ExpectedNames[32] = {
    "",
    "PC",
    "Главный модуль",
    "GSM",
    "Slave-модуль",
    "Трансивер",
    "VIV-Ozezuve",
    "Расширитель-1",
    "Расширитель-2",
    "Расширитель-3",
    "Расширитель-4",
    "Модуль запуска",
    "\u0410"
    "12",
    "\u0410"
    "13",
    "Sentrimax",
    "Расширитель входов",
    "\u0410"
    "16",
    "\u0410"
    "17",
    "\u0410"
    "18",
    "\u0410"
    "19",
    "Датчик удара",
    "МКВ датчик-1",
    "МКВ датчик-2",
    "Датчик наклона",
    "CAN-модуль",
    "Трансивер метки ",
    "Датчик наклона 2",
    "\u0410"
    "27",
    "\u0410"
    "28",
    "\u0410"
    "29",
    "\u0410"
    "30",
    "\u0410"
    "31",
};

// The entries stand in the order of StatusTexts, since the test compares by index. Entries 0 and 9
// hold a %s for the node name.
const char* const ExpectedStatus[13] = {
    "%s не отвечает на запрос",  "ошибка при передаче данных в сеть",
    "адаптер не найден",         "высокий уровень помех в сети",
    "внутренняя ошибка #1",      "внутренняя ошибка #2",
    "неверный формат сообщения", "внутренняя ошибка #4",
    "слишком длинное сообщение", "\"%s\": отказано в доступе",
    "адаптер обнаружен",         "сеть недоступна",
    "сеть обнаружена",
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "ё" is 0xD1 0x91 and counts
// once. The input must be valid UTF-8.
size_t CodePoints(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(Texts, TablesReadAsUnicodeAndHoldOneByteACharacter) {
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Utf8FromAnsi(NodeNames[i]), ExpectedNames[i]);
        // In a single-byte set the size in bytes equals the number of characters, which catches an
        // entry stored as UTF-8 by mistake.
        EXPECT_EQ(NodeNames[i].size(), CodePoints(ExpectedNames[i]));
    }
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Utf8FromAnsi(StatusTexts[i]), ExpectedStatus[i]);
        EXPECT_EQ(StatusTexts[i].size(), CodePoints(ExpectedStatus[i]));
    }
}

TEST(Texts, NamesThatLookAlikeStayApart) {
    EXPECT_EQ(static_cast<unsigned char>(NodeNames[12][0]), 0xC0) << "Cyrillic A in Windows-1251";
    EXPECT_NE(NodeNames[12], "A12");
    // The trailing blank belongs to the stored name, so trimming the table would break this.
    EXPECT_EQ(NodeNames[25].back(), ' ');
    EXPECT_EQ(NodeName(0), "");
    // Numbers past the table wrap round at 32: 35 - 32 = 3, and 255 - 7 * 32 = 31.
    EXPECT_EQ(NodeName(35), NodeName(3));
    EXPECT_EQ(NodeName(255), NodeName(31));
}

TEST(Texts, ReportFormatting) {
    EXPECT_EQ(Utf8FromAnsi(FormatReport(StatusTexts[0], NodeName(3))), "GSM не отвечает на запрос");
    // An empty name replaces only the placeholder, so the blank after it stays at the front.
    EXPECT_EQ(Utf8FromAnsi(FormatReport(StatusTexts[0], NodeName(0))), " не отвечает на запрос");
    EXPECT_EQ(Utf8FromAnsi(FormatReport(StatusTexts[9], NodeName(1))),
              "\"PC\": отказано в доступе");
    // Texts without a placeholder stay as they are, whatever argument comes with them.
    EXPECT_EQ(FormatReport(StatusTexts[1], NodeName(3)), StatusTexts[1]);
    EXPECT_EQ(FormatReport(StatusTexts[3], "17"), StatusTexts[3]);
}

TEST(Texts, CodecRoundTripsAndMarksWhatCodePageLacks) {
    // ё, Ё and № lie outside the contiguous block 0xC0 to 0xFF that holds the other Russian
    // letters in Windows-1251, so a conversion by a fixed offset would fail on them.
    const std::string all = "Программатор для DOZ Iviro ёЁ №";
    EXPECT_EQ(Utf8FromAnsi(AnsiFromUtf8(all)), all);
    // The escape takes exactly four hex digits, so the b is a letter of its own. The character is
    // three bytes in UTF-8 but becomes a single question mark.
    EXPECT_EQ(AnsiFromUtf8("a\u4e2db"), "a?b");
}

} // namespace
