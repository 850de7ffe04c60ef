// The Intel HEX reader of the build's firmware converter: a table of good and bad
// files, and the built-in image written as HEX and read back.
#include "IntelHex.h"
#include "FirmwareImage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// One accepted file and the memory it must yield. Bytes lists only addresses whose value differs
// from the 0xFF filler, so a new row needs no entry for a gap or for a data byte that is itself
// 0xFF: the record 02001000FF00EF writes 0x10 and 0x11, but only 0x11 is listed.
struct TGoodRow {
    const char* Name;
    const char* Text;
    std::map<size_t, uint8_t> Bytes; // every other byte must be 0xFF
};

// The checksum that ends each record brings the sum of its bytes to 0 modulo 256:
// 04+00+00+00+01+02+03+04 is 0x0E, hence 0xF2. A new or edited row needs it worked out again, or
// the reader refuses the file. A segment address counts in units of 16 bytes, so 0x0010 gives
// 0x100.
TEST(IntelHex, ReadsEveryRecordTypeAndFillsGapsWithFF) {
    const TGoodRow rows[] = {
        {"one data record", ":0400000001020304F2\n:00000001FF\n", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"CR LF, a blank line, lower-case digits, no final line end",
         ":0400000001020304f2\r\n\r\n:00000001FF",
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"extended linear address 0, then the top of memory",
         ":020000040000FA\n:02FFFE001122CE\n:00000001FF\n",
         {{0xFFFE, 0x11}, {0xFFFF, 0x22}}},
        {"extended segment address 0x0010 moves the base to 0x100",
         ":020000020010EC\n:02000000556643\n:00000001FF\n",
         {{0x100, 0x55}, {0x101, 0x66}}},
        {"start addresses are skipped",
         ":0400000500000000F7\n:0400000300000000F9\n:0400000001020304F2\n:00000001FF\n",
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"overlapping records that agree",
         ":020002000304F5\n:0400000001020304F2\n:00000001FF\n",
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"an explicit 0xFF inside data", ":02001000FF00EF\n:00000001FF\n", {{0x11, 0}}},
        {"nothing but the end", ":00000001FF\n", {}},
    };
    for (const TGoodRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TProgramImage image;
        // Zeros beforehand show that the reader itself writes the gaps: an address it left alone
        // would still hold 0, not 0xFF, and be counted as wrong.
        image.fill(0);
        std::string error;
        // A refusal ends the whole test here, so the rows after it do not run.
        ASSERT_TRUE(ReadIntelHex(row.Text, image, error)) << error;
        EXPECT_EQ(error, "");
        // Mismatches are summed over the whole memory and checked once, so a bad row gives one
        // failure instead of one for each address.
        size_t wrong = 0;
        for (size_t a = 0; a < image.size(); ++a) {
            const auto it = row.Bytes.find(a);
            wrong += image[a] != (it == row.Bytes.end() ? 0xFF : it->second) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The messages are compared whole, so any change of wording in the reader must be made here too.
// Blank lines count towards the line number, and columns count from 1 with the colon included: in
// :04000000010203G4F2 the G is at 16. The rows for a wrong byte count, type or overlap carry
// correct checksums, so that the checksum is not what gets them refused.
TEST(IntelHex, RefusesBadFilesNamingTheLine) {
    const struct {
        const char* Name;
        const char* Text;
        const char* Error;
    } rows[] = {
        {"no end-of-file record", ":0400000001020304F2\n",
         "line 1: the file ends without an end-of-file record (:00000001FF)"},
        {"empty file", "", "line 1: the file ends without an end-of-file record (:00000001FF)"},
        {"bad checksum", ":0400000001020304F3\n:00000001FF\n",
         "line 1: the record has the checksum 0xF3 where its bytes call for 0xF2"},
        {"bad checksum after a blank line",
         ":0400000001020304F2\n\n:0400000001020304F3\n:00000001FF\n",
         "line 3: the record has the checksum 0xF3 where its bytes call for 0xF2"},
        {"no colon", "0400000001020304F2\n:00000001FF\n",
         "line 1: the record does not start with ':'"},
        {"odd number of digits", ":0400000001020304F\n:00000001FF\n",
         "line 1: the record has an odd number of hex digits"},
        {"not a hex digit", ":04000000010203G4F2\n:00000001FF\n",
         "line 1: the record has a character that is not a hex digit at column 16"},
        {"byte count disagrees with the line", ":0500000001020304F1\n:00000001FF\n",
         "line 1: the record says it holds 5 data bytes but holds 4"},
        {"too short", ":000000\n:00000001FF\n", "line 1: the record is too short for a record"},
        {"address 0x10000 by extended linear address",
         ":020000040001F9\n:0400000001020304F2\n:00000001FF\n",
         "line 2: address 0x10000 lies beyond the 64 KiB program memory (0x0000..0xFFFF)"},
        {"a record running past 0xFFFF", ":03FFFE001122339A\n:00000001FF\n",
         "line 1: address 0x10000 lies beyond the 64 KiB program memory (0x0000..0xFFFF)"},
        {"address 0x10000 by extended segment address",
         ":020000021000EC\n:0400000001020304F2\n:00000001FF\n",
         "line 2: address 0x10000 lies beyond the 64 KiB program memory (0x0000..0xFFFF)"},
        {"overlapping records that disagree", ":0400000001020304F2\n:020002000309F0\n:00000001FF\n",
         "line 2: the byte at 0x0003 is 0x09 here but 0x04 in an earlier record"},
        {"unknown record type", ":00000006FA\n:00000001FF\n", "line 1: unknown record type 0x06"},
        {"extended linear address of one byte", ":0100000400FB\n:00000001FF\n",
         "line 1: a record of type 0x04 holds 2 data bytes, not 1"},
        {"end of file with data", ":0100000100FE\n",
         "line 1: a record of type 0x01 holds 0 data bytes, not 1"},
        {"a record after the end", ":00000001FF\n:0400000001020304F2\n",
         "line 2: a record after the end-of-file record of line 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TProgramImage image;
        // Fresh for each row, so a message left by the row before cannot pass for this one's.
        std::string error;
        EXPECT_FALSE(ReadIntelHex(row.Text, image, error));
        EXPECT_EQ(error, row.Error);
    }
}

TEST(IntelHex, TheBuiltInImageWrittenAsHexReadsBackByteForByte) {
    TProgramImage image;
    // std::copy checks no bounds: FirmwareImageSize must not exceed the size of the image.
    std::copy(FirmwareImage, FirmwareImage + FirmwareImageSize, image.begin());
    const std::string hex = WriteIntelHex(image);
    // The writer starts with an extended linear address record even though the upper half is 0;
    // the record is 15 characters and its line feed, hence 16.
    EXPECT_EQ(hex.substr(0, 16), ":020000040000FA\n");
    EXPECT_EQ(hex.substr(hex.size() - 12), ":00000001FF\n");
    EXPECT_TRUE(LooksLikeIntelHex(hex));

    TProgramImage back;
    // Without this, back would hold indeterminate bytes before the read; a zero that the reader
    // fails to replace shows up in the comparison below wherever the image is not 0.
    back.fill(0);
    std::string error;
    ASSERT_TRUE(ReadIntelHex(hex, back, error)) << error;
    EXPECT_TRUE(back == image);
}

// Neither a leading colon nor the file's size settles the matter alone: the rows pair each with
// content of the other kind.
TEST(IntelHex, TellsHexFromARawImageByContent) {
    TProgramImage image;
    std::copy(FirmwareImage, FirmwareImage + FirmwareImageSize, image.begin());
    // Built from iterators, the string keeps zero bytes, where a C string would end at the first
    // one.
    const std::string raw(image.begin(), image.end());
    std::string rawWithColon = raw;
    rawWithColon[0] = ':';
    // Same size as program memory, but all text after the colon. It is not valid HEX either, so
    // the check must accept files that ReadIntelHex would go on to refuse.
    std::string textOfRawSize(ProgramMemoryBytes, '0');
    textOfRawSize[0] = ':';
    const struct {
        const char* Name;
        std::string File;
        bool Hex;
    } rows[] = {
        {"the raw image", raw, false},
        {"a raw image that starts with ':'", rawWithColon, false},
        {"HEX after blank lines", "\n\r\n  :00000001FF\n", true},
        {"text of the raw image's size", textOfRawSize, true},
        {"broken HEX of another size, with a binary byte", ":00000001FF\n\x01\xFE", true},
        {"text that is not HEX", "hello\n", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(LooksLikeIntelHex(row.File), row.Hex);
    }
}

} // namespace
