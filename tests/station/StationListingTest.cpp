// What one listing of the devices says about the station's adapters: served, shared
// with another adapter, held by another program, or gone. Each row is a listing as a
// driver gives it (Linux's D2XX layer, or FTDI's on Windows, which lists a device that
// another program holds without its serial number and description).
#include "StationListing.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* Ours = "Orvane USB adapter";

TDeviceInfo Device(const std::string& Description, const std::string& Serial,
                   const std::string& Path) {
    TDeviceInfo device;
    device.Description = Description;
    device.SerialNumber = Serial;
    device.Path = Path;
    return device;
}

TEST(StationListing, SaysWhereEachAdapterStands) {
    struct TRow {
        const char* Name;
        std::vector<TDeviceInfo> Devices;
        std::set<std::string> Wanted;
        // Expected: the presence of S1 and of S2, the adapters left out without a serial
        // number, and the unnamed devices.
        TPresence S1, S2;
        std::vector<std::string> WithoutSerial;
        int Unnamed;
    };
    const TRow rows[] = {
        {"each listed once",
         {Device(Ours, "S1", "a"), Device(Ours, "S2", "b")},
         {},
         TPresence::Listed,
         TPresence::Listed,
         {},
         0},
        {"one unplugged",
         {Device(Ours, "S2", "b")},
         {},
         TPresence::Absent,
         TPresence::Listed,
         {},
         0},
        {"two clones share S1",
         {Device(Ours, "S1", "a"), Device(Ours, "S1", "c"), Device(Ours, "S2", "b")},
         {},
         TPresence::Shared,
         TPresence::Listed,
         {},
         0},
        {"another description with the same number is not ours",
         {Device(Ours, "S1", "a"), Device("Modem", "S1", "m")},
         {},
         TPresence::Listed,
         TPresence::Absent,
         {},
         0},
        {"held by another program on Windows: listed blank",
         {Device("", "", "test device 0"), Device(Ours, "S2", "b")},
         {},
         TPresence::Busy,
         TPresence::Listed,
         {},
         1},
        {"listed without its serial number",
         {Device(Ours, "", "a")},
         {},
         TPresence::Busy,
         TPresence::Busy,
         {"a"},
         0},
        {"--serial S2 leaves S1 aside",
         {Device(Ours, "S1", "a"), Device(Ours, "S1", "c"), Device(Ours, "S2", "b")},
         {"S2"},
         TPresence::Absent,
         TPresence::Listed,
         {},
         0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TListing listing = ReadListing(row.Devices, Ours, row.Wanted);
        EXPECT_EQ(PresenceOf(listing, "S1"), row.S1);
        EXPECT_EQ(PresenceOf(listing, "S2"), row.S2);
        EXPECT_EQ(listing.WithoutSerial, row.WithoutSerial);
        EXPECT_EQ(listing.Unnamed, row.Unnamed);
    }
}

TEST(StationListing, NamesTheDevicesThatShareANumber) {
    const TListing listing = ReadListing(
        {Device(Ours, "S1", "/dev/ttyUSB0"), Device(Ours, "S1", "/dev/ttyUSB3")}, Ours, {});
    EXPECT_TRUE(listing.Present.empty());
    ASSERT_EQ(listing.Shared.count("S1"), 1u);
    EXPECT_EQ(listing.Shared.at("S1"), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB3"}));
}

} // namespace
