#include "Locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <string>

namespace {

struct LocaleRow {
    const char* Name;
    const char* Separator;   // as the program's Windows-1251 text
    const char* TimePattern; // what the locale's own time format gives
};

class LocaleTexts : public testing::TestWithParam<LocaleRow> {
protected:
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(LocaleTexts, FollowTheUsersLocale) {
    const LocaleRow& row = GetParam();
    if (std::setlocale(LC_ALL, row.Name) == nullptr)
        GTEST_SKIP() << row.Name << " is not generated on this machine (scripts/deps.sh does it)";
    EXPECT_EQ(DecimalSeparator(), row.Separator);
    const AnsiString time = LongTimeText();
    EXPECT_TRUE(std::regex_match(time, std::regex(row.TimePattern))) << time;
    const double day = TimeOfDayFraction();
    EXPECT_GE(day, 0.0);
    EXPECT_LT(day, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleTexts,
    testing::Values(LocaleRow{"C", ".", "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"},
                    LocaleRow{"ru_RU.UTF-8", ",", "[0-2]?[0-9]:[0-5][0-9]:[0-6][0-9]"},
                    // The same locale in single-byte character sets.
                    LocaleRow{"ru_RU.CP1251", ",", "[0-2]?[0-9]:[0-5][0-9]:[0-6][0-9]"},
                    LocaleRow{"ru_RU.KOI8-R", ",", "[0-2]?[0-9]:[0-5][0-9]:[0-6][0-9]"},
                    // A 12-hour clock: the designator follows after one blank.
                    LocaleRow{"en_US.UTF-8", ".", "[01][0-9]:[0-5][0-9]:[0-6][0-9] (AM|PM)"},
                    // U+066B, two bytes in UTF-8 and not in Windows-1251: one '?', not
                    // its first byte (0xD9, a Cyrillic letter in Windows-1251).
                    LocaleRow{"ps_AF.UTF-8", "?", "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"}),
    [](const testing::TestParamInfo<LocaleRow>& info) {
        std::string name = info.param.Name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Locale texts in a character set other than UTF-8 reach the program's Windows-1251
// text as the same characters.
TEST(AnsiFromCodeset, ConvertsFromTheNamedCharacterSet) {
    struct Row {
        const char* Codeset;
        std::string In;
        std::string Out; // Windows-1251
    };
    const Row rows[] = {
        {"KOI8-R", "\xC4\xD0 12:05", "\xE4\xEF 12:05"},     // "дп 12:05"
        {"CP1251", "\xE4\xEF 12:05", "\xE4\xEF 12:05"},     // already the program's set
        {"ISO-8859-5", "\xD4\xDF 12:05", "\xE4\xEF 12:05"}, // "дп" again
        {"UTF-8", "\xD0\xB4\xD0\xBF 12:05", "\xE4\xEF 12:05"},
        {"UTF-8", "\xD9\xAB", "?"},                 // U+066B: not in Windows-1251
        {"ISO-8859-7", "\xF0\xEC", "??"},           // Greek "πμ": one '?' each
        {"ANSI_X3.4-1968", "12:05 PM", "12:05 PM"}, // the C locale's set
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Codeset) + " " + row.In);
        EXPECT_EQ(AnsiFromCodeset(row.In, row.Codeset), row.Out);
    }
}

} // namespace
