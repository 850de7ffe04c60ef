/*
 * Checks the text and packet helpers directly, without a device or a window: percentages against a
 * table of addresses, packets against the firmware image's own bytes.
 */
#include "FirmwareImage.h"
#include "ProgrammingRun.h"

#include <gtest/gtest.h>

TEST(PercentText, GeneralFormatWithFourSignificantDigitsAndTheLocalesSeparator) {
    struct Row {
        int32_t Address;
        const char* WithComma;
        const char* WithPoint;
        // The literals are split after the separator because a hex escape would otherwise take the
        // digits that follow it.
        const char* WithTwoBytes; // a separator of two bytes goes in whole
    };
    // Percentages are of 53248: 1024 gives 1.92307..., shown as 1.923, and trailing zeros are
    // dropped, as in 50%. The negative row matters because a rewind at address 0 leads to -8.
    const Row rows[] = {
        {8, "0,01502%", "0.01502%",
         "0\xD9\xAB"
         "01502%"},
        {1024, "1,923%", "1.923%",
         "1\xD9\xAB"
         "923%"},
        {26624, "50%", "50%", "50%"},
        {40000, "75,12%", "75.12%",
         "75\xD9\xAB"
         "12%"},
        {53248, "100%", "100%", "100%"},
        {0, "0%", "0%", "0%"},
        {53240, "99,98%", "99.98%",
         "99\xD9\xAB"
         "98%"},
        {-8, "-0,01502%", "-0.01502%",
         "-0\xD9\xAB"
         "01502%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Address);
        EXPECT_EQ(PercentText(row.Address, ","), row.WithComma);
        EXPECT_EQ(PercentText(row.Address, "."), row.WithPoint);
        EXPECT_EQ(PercentText(row.Address, "\xD9\xAB"), row.WithTwoBytes);
    }
}

TEST(BuildPacket, AddressLowByteFirstThenTheImageBytes) {
    uint8_t packet[PacketBytes];
    // 0x1238 has two different nonzero bytes, 0x38 then 0x12, so swapped address bytes would fail
    // here.
    for (int32_t address : {0, 0x1238, SendLength - BlockBytes}) {
        SCOPED_TRACE(address);
        BuildPacket(address, packet);
        EXPECT_EQ(packet[0], address & 0xFF);
        EXPECT_EQ(packet[1], address >> 8);
        for (int i = 0; i < BlockBytes; ++i)
            EXPECT_EQ(packet[2 + i], FirmwareImage[address + i]);
    }
    // The last block starts at 53240, which is 0xCFF8, hence the high byte 0xCF.
    BuildPacket(SendLength - BlockBytes, packet);
    EXPECT_EQ(packet[1], 0xCF);
    for (int i = 0; i < BlockBytes; ++i)
        EXPECT_EQ(packet[2 + i], 0xFF); // the last block sent is erased memory
}
