// The real adapter's path, end to end: doz-flash and the window built with a test image
// (not the stand-in, so they open real adapters) against emulated FTDI adapters, the
// device twin behind each terminal. Beside the programmer's adapter (ttyUSB1) sits an FTDI
// adapter of another product (ttyUSB0, found first by name), which must never be touched.
#include "BedProgram.h"
#include "DeviceTwin.h"
#include "FirmwareImage.h"
#include "RuntimeDir.h"
#include "UsbTestBed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

namespace {

const std::string QueryAnswer = "Разрешено обновление ПО";

// Bounds on what the station does once told (all far beyond what it needs, so that only
// a station that missed the event fails them): it reads the udev monitor at every pass of
// its main loop (every 100 ms) and serves a new adapter at once; a start takes well under
// a second.
constexpr auto StationBound = std::chrono::seconds(60);

class RealAdapter : public ::testing::Test {
protected:
    static constexpr const char* Other = "ttyUSB0"; // FTDI's own product string
    static constexpr const char* Ours = "ttyUSB1";  // "Orvane USB adapter"

    void AddBoth() {
        ASSERT_EQ(Bed.Add({Other, 1, "FT232R USB UART", "OTHER1"}), "");
        ASSERT_EQ(Bed.Add({Ours, 2, "Orvane USB adapter", "UMD1"}), "");
    }

    // The other adapter was never opened, so neither configured nor purged.
    void ExpectOtherUntouched() {
        EXPECT_FALSE(Bed.Opened(Other));
        EXPECT_EQ(Bed.Twin(Other).Counters().BytesReceived, 0u);
        EXPECT_EQ(Bed.PortAttribute(Other, "latency_timer"), "16");
        EXPECT_EQ(Bed.PortAttribute(Other, "event_char"), "0");
        EXPECT_EQ(Bed.SerialFlags(Other), 0);
    }

    TScopedRuntimeDir Runtime; // the programs' registry and journal: this test's own
    TUsbTestBed Bed;
};

struct TWay {
    const char* Name;
    const char* Program;
    std::vector<std::string> Args;
    // Run as a user who may not write the driver's latency_timer (only root may, or the
    // package's udev rule): the program asks for the low-latency flag instead.
    bool AsUser;
    bool WholeRun; // else the operating-mode query
};

void PrintTo(const TWay& Way, std::ostream* Out) {
    *Out << Way.Name;
}

class EachWayIn : public RealAdapter, public ::testing::WithParamInterface<TWay> {};

TEST_P(EachWayIn, FindsConfiguresAndUsesTheAdapterAndNoOther) {
    const TWay& way = GetParam();
    AddBoth();
    if (way.AsUser)
        Bed.ProtectPortAttributes(Ours);
    TBedProgram program(way.Program, way.Args, {way.AsUser, {}});
    ASSERT_TRUE(program.Started());
    ASSERT_EQ(program.Wait(), ExitProgrammed) << program.Out() << program.Err();

    if (way.WholeRun) {
        EXPECT_TRUE(Has(program.Out(), SuccessText)) << program.Out();
        // Byte for byte the image this program carries, each block once at its address.
        const std::vector<sim::ModuleRecord> modules = Bed.Twin(Ours).Modules();
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_TRUE(
            std::equal(FirmwareImage, FirmwareImage + SendLength, modules.back().Memory.begin()));
        EXPECT_EQ(modules.back().BlockMismatches, 0u);
        EXPECT_EQ(modules.back().TimesProgrammed, 1u);
    } else {
        EXPECT_TRUE(Has(program.Out(), QueryAnswer)) << program.Out();
    }
    EXPECT_TRUE(Bed.Opened(Ours));

    // The line as the program left it: 115200 baud, 8 data bits, 2 stop bits, no parity,
    // no flow control.
    const termios line = Bed.Line(Ours);
    EXPECT_EQ(cfgetospeed(&line), B115200);
    EXPECT_EQ(cfgetispeed(&line), B115200);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(line.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(line.c_cflag & PARENB, 0u);
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u);
    // The latency timer as the program asked for it (5 ms), or where it may not write the
    // attribute the low-latency flag, which the driver turns into 1 ms; the carriage
    // return as event character where it may write that.
    if (way.AsUser) {
        EXPECT_NE(Bed.SerialFlags(Ours) & ASYNC_LOW_LATENCY, 0);
        EXPECT_EQ(Bed.PortAttribute(Ours, "latency_timer"), "1");
        EXPECT_EQ(Bed.PortAttribute(Ours, "event_char"), "0");
    } else {
        EXPECT_EQ(Bed.SerialFlags(Ours), 0);
        EXPECT_EQ(Bed.PortAttribute(Ours, "latency_timer"), "5");
        EXPECT_EQ(Bed.PortAttribute(Ours, "event_char"), "269"); // 0x100 | 0x0D: enabled
    }
    ExpectOtherUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    TestImage, EachWayIn,
    ::testing::Values(
        TWay{"FlashBySerialNumber",
             DOZ_FLASH_TESTBED_PATH,
             {"--serial", "UMD1", "--no-tones"},
             false,
             true},
        TWay{"WindowByProductString", DOZ_WINDOW_DRIVER_TESTBED_PATH, {"start"}, false, true},
        TWay{"QueryByProductStringAsAUser", DOZ_FLASH_TESTBED_PATH, {"--query"}, true, false}),
    [](const ::testing::TestParamInfo<TWay>& info) { return std::string(info.param.Name); });

struct TRefusal {
    const char* Name;
    mode_t NodeMode;
    enum { None, Exclusive, LockedAndExclusive } Holder; // another program that has it open
    bool AsUser;
    std::string Reason;
};

void PrintTo(const TRefusal& Refusal, std::ostream* Out) {
    *Out << Refusal.Name;
}

class EachRefusal : public RealAdapter, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(EachRefusal, GivesItsReasonAndSendsNothing) {
    const TRefusal& row = GetParam();
    AddBoth();
    Bed.SetNodeMode(Ours, row.NodeMode);
    int holder = -1;
    if (row.Holder != TRefusal::None) {
        // As a terminal program holds it (exclusive mode), or another programmer (its lock
        // too, which stops root as well).
        holder = open(Bed.Terminal(Ours).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
        if (row.Holder == TRefusal::LockedAndExclusive) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
    }
    TBedProgram program(DOZ_FLASH_TESTBED_PATH, {"--no-tones"}, {row.AsUser, {}});
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), ExitNoAdapter);
    EXPECT_TRUE(Has(program.Err(), row.Reason)) << program.Err();
    EXPECT_EQ(Bed.Twin(Ours).Counters().BytesReceived, 0u);
    EXPECT_EQ(Bed.PortAttribute(Ours, "latency_timer"), "16");
    if (holder >= 0)
        close(holder);
    ExpectOtherUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    TestImage, EachRefusal,
    ::testing::Values(
        TRefusal{"PermissionDenied", 0000, TRefusal::None, true,
                 "permission denied opening /dev/ttyUSB1 ('Orvane USB adapter'); add yourself "
                 "to the 'dialout' group"},
        TRefusal{"BusyInAnotherProgrammer", 0666, TRefusal::LockedAndExclusive, false,
                 "/dev/ttyUSB1 ('Orvane USB adapter') is in use by another program"},
        TRefusal{"BusyInATerminalProgram", 0666, TRefusal::Exclusive, true,
                 "/dev/ttyUSB1 ('Orvane USB adapter') is in use by another program"}),
    [](const ::testing::TestParamInfo<TRefusal>& info) { return std::string(info.param.Name); });

// The adapter pulled out while blocks go through: its terminal hangs up and it leaves
// /sys and /dev, as the kernel and udev take a real one away.
TEST_F(RealAdapter, UnpluggedInTheMiddleOfARunEndsItWithTheFailureLine) {
    AddBoth();
    TBedProgram program(DOZ_FLASH_TESTBED_PATH, {"--no-tones"});
    ASSERT_TRUE(program.Started());
    // Well into the blocks; no bound of its own: a program that ended first ends the wait.
    constexpr uint64_t Requests = 400;
    sim::DeviceTwin& twin = Bed.Twin(Ours);
    while (!twin.WaitForRequests(Requests, 100))
        ASSERT_TRUE(program.Running()) << program.Out() << program.Err();
    Bed.Unplug(Ours);
    // The run's own waits after the unplug add up to about 12 s at most: five requests for
    // the block (the most in a row before it fails), each up to two 500 ms waits for the
    // adapter's acknowledgement and 100 ms for the reply in the link, then the run's
    // 3 + 300 + 300 ms, and 500 ms for a reply still owed. A run that has not ended ten
    // times later has hung.
    ASSERT_TRUE(program.WaitFor(
        [](const std::string& out) { return Has(out, FailureText) || Has(out, SuccessText); },
        std::chrono::seconds(120)))
        << program.Out();
    EXPECT_EQ(program.Wait(), ExitFailed) << program.Err();
    EXPECT_TRUE(Has(program.Out(), FailureText)) << program.Out();
    EXPECT_FALSE(Has(program.Out(), SuccessText)) << program.Out();
    EXPECT_LT(twin.Counters().ProgramRequests, static_cast<uint64_t>(SendLength / 8));
    ExpectOtherUntouched();
}

// The station, with the bed standing for udevd: the adapter comes through udev's "add"
// and goes through its "remove". Its registry folder exists and a twin there shows when
// the station has made its first look; from then on, with the udev monitor and inotify
// both up, the station looks again only when one of them reports.
TEST_F(RealAdapter, TheStationSeesTheAdapterComeAndGoThroughUdevEvents) {
    ASSERT_EQ(Bed.Add({Other, 1, "FT232R USB UART", "OTHER1"}), "");
    sim::TwinOptions virtualOne;
    virtualOne.SerialNumber = "V1";
    virtualOne.ModuleAttached = false;
    sim::DeviceTwin twin(virtualOne);
    ASSERT_EQ(twin.Start(), "");
    TBedProgram station(DOZ_FLASH_TESTBED_PATH, {"--watch", "--no-tones"},
                        {false, {"DOZ_TEST_UDEV_CONTROL=" + Bed.UdevControlFile()}});
    ASSERT_TRUE(station.WaitFor(
        [](const std::string& out) { return HasEvent(out, "V1", "adapter plugged in"); },
        StationBound))
        << station.Out() << station.Err();
    // The watch opened its monitor before that first look.
    ASSERT_TRUE(Bed.MonitorListening());

    ASSERT_EQ(Bed.Add({Ours, 2, "Orvane USB adapter", "UMD1", false}), "");
    Bed.Uevent(Ours, "add");
    EXPECT_TRUE(station.WaitFor(
        [](const std::string& out) { return HasEvent(out, "UMD1", "adapter plugged in"); },
        StationBound))
        << station.Out() << station.Err();

    // --list beside it names each adapter with its serial number and its device.
    TBedProgram list(DOZ_FLASH_TESTBED_PATH, {"--list"});
    EXPECT_EQ(list.Wait(), ExitProgrammed);
    EXPECT_TRUE(Has(list.Out(), "FT232R USB UART\tOTHER1\t/dev/ttyUSB0\n")) << list.Out();
    EXPECT_TRUE(Has(list.Out(), "Orvane USB adapter\tUMD1\t/dev/ttyUSB1\n")) << list.Out();

    Bed.Unplug(Ours);
    EXPECT_TRUE(station.WaitFor(
        [](const std::string& out) { return HasEvent(out, "UMD1", "adapter unplugged"); },
        StationBound))
        << station.Out() << station.Err();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(), ExitProgrammed) << station.Err();
    ExpectOtherUntouched();
}

} // namespace
