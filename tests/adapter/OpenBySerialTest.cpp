// Opening the adapter by its USB serial number: another device that carries the same
// number (a modem's terminal, another program's virtual device) is never touched.
#include "AdapterFixture.h"
#include "FakeSysfs.h"

#include <poll.h>
#include <termios.h>

namespace {

const char* const Serial = "SN1";

bool Readable(int Fd) {
    pollfd p{Fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

bool SameLine(const termios& A, const termios& B) {
    return A.c_iflag == B.c_iflag && A.c_oflag == B.c_oflag && A.c_cflag == B.c_cflag &&
           A.c_lflag == B.c_lflag && cfgetospeed(&A) == cfgetospeed(&B) &&
           cfgetispeed(&A) == cfgetispeed(&B);
}

TEST(OpenBySerial, OpensTheDeviceWithTheAdaptersDescriptionAndNeverTouchesAnotherWithItsNumber) {
    struct Row {
        const char* Name;
        bool Acm; // else a virtual device of another description
    } rows[] = {{"a ttyACM modem", true}, {"another virtual device", false}};
    EnsureQtApp();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TPrivateRegistry registry;
        TFakeSysfs tree;
        TPty other;
        if (row.Acm) {
            tree.AddUsbSerial("ttyACM0", 1, "USB Modem", other.SlavePath, Serial);
            SetSystemRoots(tree.Sys(), tree.Dev());
        } else {
            registry.Offer(std::string("Another device#") + Serial, other.SlavePath);
        }
        TPtyPeer mine(registry, std::string(AdapterName) + "#" + Serial);
        const std::vector<TDeviceInfo> sharing = TDeviceFinder::System().FindBySerial(Serial);
        ASSERT_EQ(sharing.size(), 2u);
        ASSERT_NE(sharing[0].Description, AdapterName) << "the other device comes first";

        // The other device's line as its own program left it (raw, so that nothing is
        // echoed), with bytes it has not read.
        other.MakeRaw();
        const termios before = [&] {
            termios t{};
            tcgetattr(other.Slave, &t);
            return t;
        }();
        ASSERT_TRUE(other.Send("pending"));
        pollfd held{other.Slave, POLLIN, 0};
        ASSERT_EQ(poll(&held, 1, 10000), 1);

        {
            TAdapter adapter;
            adapter.SetSerialNumber(Serial);
            adapter.SetDescription(AdapterName);
            ASSERT_TRUE(Inside(adapter).Found) << LastOpenErrorText();
            adapter.Send(1, 3, 90, true, false);
            EXPECT_TRUE(mine.WaitFrames(1, 10000)) << "the adapter's frame did not reach it";
        }

        termios after{};
        tcgetattr(other.Slave, &after);
        EXPECT_TRUE(SameLine(before, after)) << "the other device's line was changed";
        EXPECT_FALSE(Readable(other.Master)) << "the other device was sent bytes";
        EXPECT_TRUE(Readable(other.Slave)) << "the other device's input was taken or purged";
        SetSystemRoots("/sys", "/dev");
    }
}

// The failure's reason is kept: with no device of both the number and the description,
// nothing opens and the thread's last failure says that none was found.
TEST(OpenBySerial, NoDeviceWithBothTheNumberAndTheDescriptionOpensNothing) {
    EnsureQtApp();
    TPrivateRegistry registry;
    TPty other;
    registry.Offer(std::string("Another device#") + Serial, other.SlavePath);
    TAdapter adapter;
    adapter.SetSerialNumber(Serial);
    adapter.SetDescription(AdapterName);
    EXPECT_FALSE(Inside(adapter).Found);
    const TOpenError error = LastOpenErrorDetails();
    EXPECT_EQ(error.Fault, TOpenFault::NotFound);
    EXPECT_NE(error.Searched.find(registry.Dir), std::string::npos) << error.Searched;
}

} // namespace
