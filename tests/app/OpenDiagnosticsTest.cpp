// What the window program says on standard error about reaching the adapter: the
// stand-in fence next to a real adapter (a fake sysfs tree whose ttyUSB0 is a
// pseudo-terminal), and the one line for each reason an open fails.
#include "OpenDiagnostics.h"
#include "D2xx.h"
#include "DeviceTwin.h"
#include "FakeSysfs.h"
#include "FirmwareImage.h"
#include "PtyFixture.h"
#include "TestApplication.h"
#include "Unit1.h"
#include "uAdapter.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/inotify.h>
#include <thread>

namespace {

// Standard error of this process, into a file for as long as the capture lives.
class TStderrCapture {
public:
    TStderrCapture() {
        std::fflush(stderr);
        Saved_ = dup(STDERR_FILENO);
        File_ = std::tmpfile();
        dup2(fileno(File_), STDERR_FILENO);
    }
    ~TStderrCapture() {
        std::fflush(stderr);
        dup2(Saved_, STDERR_FILENO);
        close(Saved_);
        std::fclose(File_);
    }
    TStderrCapture(const TStderrCapture&) = delete;
    TStderrCapture& operator=(const TStderrCapture&) = delete;

    // The lines the program wrote under its own name (Qt may add lines of its own).
    std::vector<std::string> ProgramLines() const {
        std::fflush(stderr);
        std::rewind(File_);
        const std::string prefix = std::string(program_invocation_short_name) + ": ";
        std::vector<std::string> lines;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, File_) != nullptr) {
            std::string line = buf;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (line.rfind(prefix, 0) == 0)
                lines.push_back(line.substr(prefix.size()));
        }
        std::fseek(File_, 0, SEEK_END);
        return lines;
    }

private:
    int Saved_ = -1;
    FILE* File_ = nullptr;
};

// Whether some opener holds the terminal at Path (every opener here takes its lock).
bool HeldByAnOpener(const std::string& Path) {
    const int fd = open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY; // TIOCEXCL keeps out everybody but root
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Whether the twin has seen the programmer open its terminal. The open is queued to
// the twin's inotify watch before it returns; the twin's own thread counts it soon after
// (the 60 s only guard a twin that never does).
bool TwinWasOpened(const sim::DeviceTwin& Twin) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Twin.Counters().HostOpens == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Twin.Counters().HostOpens > 0;
}

// The opens of a terminal from now on, as the kernel queues them during each open
// (inotify): once an open has returned its event is there, so a test can tell that
// nothing opened the terminal without waiting for a time.
class TOpenWatch {
public:
    explicit TOpenWatch(const std::string& Path) : Fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(Fd_, Path.c_str(), IN_OPEN), 0) << Path;
    }
    ~TOpenWatch() { close(Fd_); }
    TOpenWatch(const TOpenWatch&) = delete;
    TOpenWatch& operator=(const TOpenWatch&) = delete;

    bool Opened() const {
        alignas(inotify_event) char buf[4096];
        return read(Fd_, buf, sizeof buf) > 0;
    }

private:
    const int Fd_;
};

bool Contains(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

class OpenDiagnostics : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureTestApplication(); }
    // Never the machine's own /sys: a real adapter plugged in here stays untouched.
    void SetUp() override {
        SetSystemRoots(Tree.Sys(), Tree.Dev());
        SetRealAdaptersAllowed(true);
    }
    void TearDown() override {
        SetRealAdaptersAllowed(true);
        SetSystemRoots("/sys", "/dev");
    }

    void StartTwin() {
        Twin = std::make_unique<sim::DeviceTwin>();
        ASSERT_EQ(Twin->Start(), "");
    }
    void CreateForm() {
        Form = std::make_unique<TForm1>();
        Form->show();
    }

    // Order matters: the window goes before the twin, the twin before its registry.
    TFakeSysfs Tree;
    TPrivateRegistry Registry;
    std::unique_ptr<sim::DeviceTwin> Twin;
    std::unique_ptr<TForm1> Form;
};

TEST_F(OpenDiagnostics, StandInBuildNextToARealAdapterOpensOnlyTheTwinAndSaysSoOnce) {
    ASSERT_TRUE(FirmwareImageIsStandIn) << "a build with another image has no fence to test";
    TPty real;
    Tree.AddUsbSerial("ttyUSB0", 1, AdapterDescription, real.SlavePath);
    StartTwin();
    TStderrCapture captured;

    CreateForm();
    EXPECT_FALSE(HeldByAnOpener(real.SlavePath));
    EXPECT_TRUE(TwinWasOpened(*Twin));
    Form->Button1Click(nullptr); // opens again: still the twin
    EXPECT_FALSE(HeldByAnOpener(real.SlavePath));
    ApplyImageFence(); // a second front end in the same process says nothing new

    const std::vector<std::string> lines = captured.ProgramLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "stand-in firmware image")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "'Orvane USB adapter' is left alone")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "-DDOZ_FIRMWARE_IMAGE=")) << lines[0];
}

TEST_F(OpenDiagnostics, StandInBuildWithoutARealAdapterSaysNothing) {
    StartTwin();
    TStderrCapture captured;
    CreateForm();
    EXPECT_TRUE(TwinWasOpened(*Twin));
    EXPECT_EQ(captured.ProgramLines(), std::vector<std::string>());
}

// A build with the real image sets no fence: the real adapter comes first.
TEST_F(OpenDiagnostics, WithRealAdaptersAllowedTheRealAdapterOpensBeforeTheTwin) {
    TPty real;
    Tree.AddUsbSerial("ttyUSB0", 1, AdapterDescription, real.SlavePath);
    StartTwin();
    TStderrCapture captured;
    const TOpenWatch twinOpens(Twin->SlavePath());
    TAdapter adapter;
    adapter.SetDescription(AdapterDescription);
    ASSERT_TRUE(adapter.Open()) << LastOpenErrorText();
    EXPECT_TRUE(HeldByAnOpener(real.SlavePath));
    adapter.Close();
    EXPECT_FALSE(twinOpens.Opened());
    EXPECT_EQ(LastOpenFailure().Kind, TOpenFailureKind::None);
    EXPECT_EQ(captured.ProgramLines(), std::vector<std::string>());
}

// The window's three attempts (at start, on the start button, on the mode query)
// with no adapter anywhere: one line, naming where the program looked.
TEST_F(OpenDiagnostics, NoAdapterAtStartStartButtonAndModeQueryGivesOneLine) {
    TStderrCapture captured;
    CreateForm();
    Form->btnStartTestClick(nullptr);
    Form->Button1Click(nullptr);
    EXPECT_TRUE(Form->Log->toPlainText().isEmpty()); // the window stays silent

    const std::vector<std::string> lines = captured.ProgramLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "no 'Orvane USB adapter' found")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "virtual-device registry " + Registry.Dir)) << lines[0];
    // The stand-in build looked at the registry alone and says so.
    EXPECT_TRUE(Contains(lines[0], "real USB serial devices are left alone")) << lines[0];
}

// Each reason, met three times as the window meets it: one line with what the user
// needs, and the kind a front end maps to its exit status.
TEST_F(OpenDiagnostics, EachReasonAnOpenFailsGivesItsOneLine) {
    struct TRow {
        const char* Name;
        TOpenFailureKind Kind;
        // Offers the device of the row; returns the path the line must name ("": none).
        std::function<std::string(TFakeSysfs&, TPrivateRegistry&, TPty&, FT_HANDLE&)> Setup;
        std::vector<std::string> Parts;
        bool AsAnotherUser; // with root, the opens run as nobody: root opens anything
    };
    const TRow rows[] = {
        {"no device",
         TOpenFailureKind::NoDevice,
         [](TFakeSysfs&, TPrivateRegistry&, TPty&, FT_HANDLE&) { return std::string(); },
         {"no 'Orvane USB adapter' found; looked at USB serial devices (", "/ttyACM*, ",
          "/ttyUSB*) and the virtual-device registry "},
         false},
        {"permission denied",
         TOpenFailureKind::PermissionDenied,
         [](TFakeSysfs& tree, TPrivateRegistry&, TPty& pty, FT_HANDLE&) {
             tree.AddUsbSerial("ttyUSB0", 1, AdapterDescription, pty.SlavePath);
             if (geteuid() != 0)
                 chmod(pty.SlavePath.c_str(), 0);
             return tree.Dev() + "/ttyUSB0";
         },
         {"permission denied opening ", "'dialout' group", "log in again", "udev rule"},
         true},
        {"busy",
         TOpenFailureKind::Busy,
         [](TFakeSysfs&, TPrivateRegistry& registry, TPty& pty, FT_HANDLE& holder) {
             registry.Offer(AdapterDescription, pty.SlavePath);
             EXPECT_EQ(FT_OpenEx(AdapterDescription, FT_OPEN_BY_DESCRIPTION, &holder), FT_OK);
             return registry.Dir + "/" + AdapterDescription;
         },
         {"is in use by another program"},
         false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TFakeSysfs tree;
        TPrivateRegistry registry;
        SetSystemRoots(tree.Sys(), tree.Dev());
        TPty pty;
        FT_HANDLE holder = nullptr;
        const std::string path = row.Setup(tree, registry, pty, holder);
        std::vector<std::string> lines;
        TOpenFailureKind kind = TOpenFailureKind::None;
        {
            TStderrCapture captured;
            TAdapter adapter;
            const bool dropRoot = row.AsAnotherUser && geteuid() == 0;
            const uid_t nobody = 65534;
            if (dropRoot) {
                ASSERT_EQ(seteuid(nobody), 0);
            }
            adapter.SetDescription(AdapterDescription);
            for (int attempt = 0; attempt < 3; ++attempt)
                if (!adapter.Open())
                    ExplainOpenFailure();
            kind = LastOpenFailure().Kind;
            if (dropRoot) {
                ASSERT_EQ(seteuid(0), 0);
            }
            lines = captured.ProgramLines();
        }
        if (holder != nullptr)
            FT_Close(holder);

        EXPECT_EQ(kind, row.Kind);
        ASSERT_EQ(lines.size(), 1u);
        for (const std::string& part : row.Parts)
            EXPECT_TRUE(Contains(lines[0], part)) << lines[0];
        if (!path.empty()) {
            EXPECT_TRUE(Contains(lines[0], path)) << lines[0];
        }
    }
}

// The device names the line: its serial number and path (a registry entry's name) come
// from outside and reach the user's terminal with their control characters as escapes,
// the line staying one line.
TEST_F(OpenDiagnostics, ABusyAdapterIsNamedWithItsControlCharactersAsEscapes) {
    const std::string serial = "B\x1b[2J\nX";
    TPrivateRegistry registry;
    TPty pty;
    registry.Offer(std::string(AdapterDescription) + "#" + serial, pty.SlavePath);
    FT_HANDLE holder = nullptr;
    ASSERT_EQ(FT_OpenEx(AdapterDescription, FT_OPEN_BY_DESCRIPTION, &holder), FT_OK);
    std::vector<std::string> lines;
    {
        TStderrCapture captured;
        TAdapter adapter;
        adapter.SetSerialNumber(serial);
        adapter.SetDescription(AdapterDescription);
        EXPECT_FALSE(adapter.Open());
        ExplainOpenFailure(serial);
        lines = captured.ProgramLines();
    }
    FT_Close(holder);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], registry.Dir + "/Orvane USB adapter#B\\x1b[2J\\nX (adapter "
                                                  "with the serial number 'B\\x1b[2J\\nX') is "
                                                  "in use by another program"))
        << lines[0];
}

} // namespace
