// The station against twins paced like the real adapter (115200 baud, the USB
// latency): four adapters with three modules each (twelve whole runs of a minute, three
// after one another on each adapter), and sixteen adapters at once. Proofs rather than
// tests for every build, for their time. No wait has a time bound of its own (see
// StationFixture.h).
#include "StationFixture.h"

#include <cstdio>

using namespace stationtest;

TEST_F(Station, FourPacedTwinsThreeModulesEachAreEachProgrammedOnce) {
    FourAdaptersThreeModulesEach({"--pace"});
}

// A production line's scale: sixteen paced adapters at once, a module on each. Every
// module is programmed once, every memory equals the image, the journal has a success
// line for each. (How long it takes beside one run is a benchmark's figure:
// bench/station.)
TEST_F(Station, SixteenPacedTwinsAtOnceAreEachProgrammedOnce) {
    std::vector<std::string> serials;
    for (int i = 1; i <= 16; ++i) {
        char serial[8];
        std::snprintf(serial, sizeof serial, "P%d", i);
        serials.emplace_back(serial);
    }
    for (const std::string& serial : serials)
        StartTwin(serial, {"--pace"});
    StartWatch();
    for (const std::string& serial : serials)
        ASSERT_TRUE(WaitForEvent(serial, " programmed in ")) << serial << "\n" << Out();
    const int status = Interrupt();
    const std::string out = Out();
    EXPECT_EQ(status, 0) << out << ReadWholeFile(Dir + "/flash-err");
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(SummaryRow(out, serial), (Row{"1", "0", "0", "0"})) << out;
        const QJsonArray modules = StopTwin(serial)["modules"].toArray();
        ASSERT_EQ(modules.size(), 1);
        EXPECT_EQ(modules[0].toObject()["times_programmed"].toInt(), 1);
        EXPECT_TRUE(modules[0].toObject()["memory_matches_image"].toBool());
    }
    std::map<std::string, size_t> successes;
    for (const TRunRecord& record : Records())
        if (record.Result == ResultSuccess)
            ++successes[record.SerialNumber];
    for (const std::string& serial : serials)
        EXPECT_EQ(successes[serial], 1U) << serial;
}
