// The stand-in build beside a real adapter: doz-flash as shipped and the window with the
// stand-in image, each action that opens an adapter, with an emulated FTDI adapter plugged
// in and a module on it. Each leaves the adapter alone (its terminal is never opened) and
// says why on standard error.
#include "BedProgram.h"
#include "DeviceTwin.h"
#include "RuntimeDir.h"
#include "UsbTestBed.h"

#include <gtest/gtest.h>

namespace {

// A program's start and its first look for adapters take well under a second; a station
// that has not served the registry's twin after this has not started, whatever the load.
constexpr auto StartBound = std::chrono::seconds(60);

class StandInBesideARealAdapter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Bed.Add({"ttyUSB0", 1, "Orvane USB adapter", "UMD1"}), ""); }

    // Nothing reached the adapter: its terminal was never opened, so no byte went to it
    // and neither its line nor its latency timer were touched.
    void ExpectLeftAlone() {
        EXPECT_FALSE(Bed.Opened("ttyUSB0"));
        EXPECT_EQ(Bed.Twin("ttyUSB0").Counters().BytesReceived, 0u);
        EXPECT_EQ(Bed.PortAttribute("ttyUSB0", "latency_timer"), "16");
    }

    TScopedRuntimeDir Runtime; // the programs' registry and journal: this test's own
    TUsbTestBed Bed;
};

struct TAction {
    const char* Name;
    const char* Program; // doz-flash as shipped, or the window with the stand-in image
    std::vector<std::string> Args;
    int Status;
};

void PrintTo(const TAction& Action, std::ostream* Out) {
    *Out << Action.Name;
}

class EachActionThatOpens : public StandInBesideARealAdapter,
                            public ::testing::WithParamInterface<TAction> {};

TEST_P(EachActionThatOpens, LeavesTheRealAdapterAloneAndSaysWhy) {
    const TAction& action = GetParam();
    TBedProgram program(action.Program, action.Args);
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), action.Status) << program.Err();
    EXPECT_TRUE(Has(program.Err(), FenceText)) << program.Err();
    EXPECT_FALSE(Has(program.Out(), "UMD1")) << program.Out();
    EXPECT_FALSE(Has(program.Out(), "/dev/ttyUSB0")) << program.Out();
    ExpectLeftAlone();
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, EachActionThatOpens,
    ::testing::Values(
        TAction{"Plain", DOZ_FLASH_PATH, {"--no-tones"}, ExitNoAdapter},
        TAction{"Serial", DOZ_FLASH_PATH, {"--serial", "UMD1", "--no-tones"}, ExitNoAdapter},
        TAction{"All", DOZ_FLASH_PATH, {"--all", "--no-tones"}, ExitNoAdapter},
        TAction{"Query", DOZ_FLASH_PATH, {"--query"}, ExitNoAdapter},
        TAction{"List", DOZ_FLASH_PATH, {"--list"}, ExitNoAdapter},
        // Its start, the big button and the hidden mode button.
        TAction{"Window", DOZ_WINDOW_DRIVER_PATH, {"start", "mode"}, 0}),
    [](const ::testing::TestParamInfo<TAction>& info) { return std::string(info.param.Name); });

// The station lists the adapters in one go: once it serves the registry's twin, a station
// that did not leave the real adapter out has taken it too, and its summary names it.
TEST_F(StandInBesideARealAdapter, TheStationLeavesTheRealAdapterAloneAndSaysWhy) {
    sim::TwinOptions virtualOne;
    virtualOne.SerialNumber = "V1";
    virtualOne.ModuleAttached = false;
    sim::DeviceTwin twin(virtualOne);
    ASSERT_EQ(twin.Start(), "");
    TBedProgram station(DOZ_FLASH_PATH, {"--watch", "--no-tones"});
    ASSERT_TRUE(station.WaitFor(
        [](const std::string& out) { return HasEvent(out, "V1", "adapter plugged in"); },
        StartBound))
        << station.Out() << station.Err();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(), ExitProgrammed) << station.Err();
    EXPECT_TRUE(Has(station.Err(), FenceText)) << station.Err();
    EXPECT_FALSE(Has(station.Out(), "UMD1")) << station.Out();
    ExpectLeftAlone();
}

} // namespace
