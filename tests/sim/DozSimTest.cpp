// The doz-sim program: its command line, its registration and its verdict.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "Child.h"
#include "FirmwareImage.h"
#include "Registration.h"
#include "RuntimeDir.h"
#include "TwinClient.h"

using namespace twintest;

namespace {

// A guard against a twin that has hung, not a measure: every wait is for a file, line
// or frame the twin gives within milliseconds of being asked; only 5 s without any
// event at all ends a wait (and fails the test).
constexpr int EventWaitMs = 5000;

// What one finished run left behind: its exit status and the full text of both output streams.
struct Result {
    int Status = -1; // exit status; -1 if killed
    std::string Out, Err;
};

// Each test gets a runtime directory of its own, where the twin's output, ready file, control pipe
// and verdict land. Spawn starts the program, the WaitFor helpers follow what it does while it
// lives, and Wait collects its Result; Run is Spawn and Wait in one, for calls that end by
// themselves.
class DozSim : public ::testing::Test {
protected:
    // Must stay declared before Dir: members are initialised in declaration order, and Dir's
    // initialiser calls Runtime.Path().
    TScopedRuntimeDir Runtime;
    std::string Dir = Runtime.Path();

    // Sends both output streams to files in Dir, so that WaitForErr can read them while the child
    // runs. All children of one test share these two files, and O_TRUNC empties them at each
    // start: text of an earlier child must be read before the next Spawn.
    pid_t Spawn(std::vector<std::string> args) {
        const int out =
            open((Dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err =
            open((Dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = SpawnChild(DOZ_SIM_PATH, std::move(args), out, err);
        // The parent needs neither descriptor again, since everything is read back by path.
        close(out);
        close(err);
        // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and so don't
        // compile in a function that returns one.
        EXPECT_GT(pid, 0);
        return pid;
    }

    // The braces evaluate from left to right and come after WaitChild, so the files are read once
    // the child has ended and hold all it wrote.
    Result Wait(pid_t pid) {
        const int status = WaitChild(pid);
        return {status, ReadWholeFile(Dir + "/out"), ReadWholeFile(Dir + "/err")};
    }

    Result Run(std::vector<std::string> args) { return Wait(Spawn(std::move(args))); }

    // Blocks on inotify events (Mask) at Watched until Done() holds; false if nothing
    // happens there for EventWaitMs.
    template <typename TDone>
    static bool WaitOn(const std::string& Watched, uint32_t Mask, TDone Done) {
        const int fd = inotify_init1(IN_CLOEXEC);
        // The watch is set before the first Done(). Something that happens between that check and
        // poll() is then already queued on fd and wakes poll() at once; the other way round it
        // would be missed and the wait would run its full time.
        inotify_add_watch(fd, Watched.c_str(), Mask);
        bool found = Done();
        while (!found) {
            pollfd p{fd, POLLIN, 0};
            // Zero (timeout) and a negative result (error) both end the wait with found still
            // false. The timeout starts afresh after each event, so the whole wait may last longer
            // than EventWaitMs while events keep coming.
            if (poll(&p, 1, EventWaitMs) <= 0)
                break;
            char buf[4096];
            // Empties the queue, or poll() would return at once for ever. What the events say is
            // ignored: Done() looks at the real state, so an unrelated event costs just one more
            // check.
            [[maybe_unused]] ssize_t n = read(fd, buf, sizeof buf);
            found = Done();
        }
        close(fd);
        return found;
    }

    // Until name appears in Dir (written whole, by rename).
    bool WaitForFile(const std::string& name) {
        const std::string path = Dir + "/" + name;
        // The directory is watched because the file may not exist yet, and a watch needs an
        // existing path. A file already there ends the wait at once, so a leftover of the same
        // name must be removed first.
        return WaitOn(Dir, IN_MOVED_TO | IN_CLOSE_WRITE, [&] {
            struct stat st {};
            return stat(path.c_str(), &st) == 0;
        });
    }

    // Until the twin's standard error holds text.
    bool WaitForErr(const std::string& text) {
        // This file can be watched directly, since Spawn creates it before the child starts. The
        // search covers the whole text from its beginning, so each wait needs words that the twin
        // has not written before.
        const std::string path = Dir + "/err";
        return WaitOn(path, IN_MODIFY,
                      [&] { return ReadWholeFile(path).find(text) != std::string::npos; });
    }

    // The stream is a temporary: it is flushed and closed at the end of the statement, so the line
    // is on its way when this returns. Call it only once the twin is ready; with nothing at that
    // path, ofstream would create an ordinary file there.
    void Control(const std::string& line) { std::ofstream(Dir + "/control") << line << "\n"; }
};

// The next message, past the frames before it; nothing if none came.
std::optional<TLanMsg> NextMessage(TwinClient& client) {
    // Items that carry no message, such as acknowledgements, are skipped, and each one starts a
    // new EventWaitMs.
    while (auto item = client.Next(EventWaitMs))
        if (auto m = MessageOf(*item))
            return m;
    return std::nullopt;
}

} // namespace

// The list is kept by hand, so a new option has to be added here as well. EXPECT lets one run name
// every option that is missing.
TEST_F(DozSim, HelpDocumentsEveryOption) {
    const Result r = Run({"--help"});
    EXPECT_EQ(r.Status, 0);
    for (const char* option : {"--description",
                               "--serial",
                               "--registry",
                               "--ready-file",
                               "--is-registered",
                               "--pace",
                               "--latency-ms",
                               "--ack-after-reply",
                               "--mode-byte",
                               "--no-module",
                               "--control",
                               "--fault",
                               "--random-faults",
                               "--late-ms",
                               "--seed",
                               "--unplug-after",
                               "--replug-after-ms",
                               "--node2-period-ms",
                               "--broadcast-period-ms",
                               "--flood-rate",
                               "--noise-period-ms",
                               "--noise-level",
                               "--exit-when-idle",
                               "--image",
                               "--verdict",
                               "--dump-memory",
                               "--verbose",
                               "--help"})
        EXPECT_NE(r.Out.find(option), std::string::npos) << option;
}

TEST_F(DozSim, RejectsBadCommandLinesWithStatus2) {
    // Each row breaks one rule: 256 is one past the largest byte, 0.7 + 0.6 makes 1.3 and so more
    // than certainty, requests are numbered from 1, and a description names a file in the registry
    // directory, so it can't hold a slash.
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--latency-ms", "fast"},
        {"--latency-ms", "-1"},
        {"--mode-byte", "256"},
        {"--fault", "0:noreply"},
        {"--fault", "3:explode"},
        {"--fault", "3:late=soon"},
        {"--random-faults", "noreply=0.7,refuse=0.6"},
        {"--unplug-after", "0"},
        {"--seed"},
        {"--image", "/nonexistent/image.bin"},
        {"--description", "a/b"},
        {"--serial", "12#3"},
        {"stray"},
    };
    for (const auto& args : rows) {
        // Some rows have no second word, hence the size check before args[1].
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Result r = Run(args);
        EXPECT_EQ(r.Status, 2);
        EXPECT_NE(r.Err.find("doz-sim: "), std::string::npos) << r.Err;
        // A refused command line must leave nothing registered. The name is the one used when no
        // --description is given, as the link in the next test shows.
        EXPECT_FALSE(sim::IsRegistered(RegistryDir(), "Orvane USB adapter"));
    }
}

TEST_F(DozSim, ServesARunAndEndsWithAVerdict) {
    // The reference: erased memory with one block that the client writes.
    std::string image(SendLength, '\xFF');
    const Bytes block{1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(block.begin(), block.end(), image.begin() + 0x40);
    // The temporary stream closes at the end of the statement, so the image is complete on disk
    // before a twin reads it.
    std::ofstream(Dir + "/image.bin", std::ios::binary) << image;

    // The same run ends once by SIGTERM and once by the twin's own idle limit; every check below
    // holds for both.
    for (const char* ending : {"signal", "idle"}) {
        SCOPED_TRACE(ending);
        // The first round's ready file would satisfy WaitForFile before the second twin has
        // started.
        std::remove((Dir + "/ready").c_str());
        // The reply comes late, so that the verdict says when it really went out.
        std::vector<std::string> args = {
            "--ready-file", Dir + "/ready",        "--image",       Dir + "/image.bin",
            "--verdict",    Dir + "/verdict.json", "--dump-memory", Dir + "/memory.bin",
            "--fault",      "1:late=120"};
        if (std::string(ending) == "idle")
            args.insert(args.end(), {"--exit-when-idle", "0.3"});
        const pid_t pid = Spawn(args);
        ASSERT_TRUE(WaitForFile("ready"));
        std::string link = ReadWholeFile(Dir + "/ready");
        ASSERT_FALSE(link.empty());
        // Drops the one character that follows the path. The check above comes first because
        // pop_back() on an empty string is undefined.
        link.pop_back();
        EXPECT_EQ(link, RegistryDir() + "/Orvane USB adapter");
        // This second process empties the out and err files it shares with the twin. The text
        // checked below counts the client's block, which has not been sent yet, so it can't be
        // lost here.
        EXPECT_EQ(Run({"--is-registered"}).Status, 0);
        {
            // The client lives only in this block, so it is gone before the twin is signalled or
            // left to go idle.
            TwinClient client(link);
            ASSERT_TRUE(client.Ok());
            ASSERT_TRUE(client.Write(ProgramFrame(0x40, block)));
            std::optional<TLanMsg> reply;
            while (auto item = client.Next(EventWaitMs))
                if ((reply = MessageOf(*item)))
                    break;
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Data[0], sim::BlockTaken);
        }
        if (std::string(ending) == "signal")
            kill(pid, SIGTERM);
        const Result r = Wait(pid);
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_NE(r.Out.find("1 programming requests, 1 blocks written"), std::string::npos)
            << r.Out;
        struct stat st {};
        // lstat looks at the link itself. With stat, a link left behind would pass as removed once
        // its target was gone.
        EXPECT_NE(lstat(link.c_str(), &st), 0);
        EXPECT_EQ(Run({"--is-registered"}).Status, 1);

        const std::string json = ReadWholeFile(Dir + "/verdict.json");
        const QJsonObject v = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
        EXPECT_EQ(v["program_requests"].toInt(), 1);
        EXPECT_EQ(v["blocks_written"].toInt(), 1);
        // The block equals bytes 0x40 to 0x47 of the image, so it counts as written without a
        // mismatch.
        EXPECT_EQ(v["block_mismatches"].toInt(), 0);
        EXPECT_EQ(v["refusals"].toInt(), 0);
        EXPECT_EQ(v["malformed_frames"].toInt(), 0);
        EXPECT_EQ(v["automatic_answers"].toInt(), 0);
        EXPECT_EQ(v["faults_injected"].toInt(), 1);
        EXPECT_TRUE(v["memory_matches_image"].toBool()) << json;
        const QJsonObject replies = v["replies"].toObject();
        EXPECT_EQ(replies["sent"].toInt(), 1) << json;
        const QJsonArray late = replies["late_or_repeated"].toArray();
        ASSERT_EQ(late.size(), 1) << json;
        // Requests count from 1, the same number as in "1:late=120".
        EXPECT_EQ(late[0].toObject()["request"].toInt(), 1);
        EXPECT_EQ(late[0].toObject()["fault"].toString(), "late");
        // No sooner than scripted: the twin's timer never fires early.
        EXPECT_GE(late[0].toObject()["sent_after_frame_ms"].toDouble(), 120.0) << json;
        const std::string memory = ReadWholeFile(Dir + "/memory.bin");
        // The dump is the module's whole memory, 64 KiB, while the image covers its first
        // SendLength bytes; only that part is compared.
        ASSERT_EQ(memory.size(), 65536u);
        EXPECT_EQ(memory.substr(0, SendLength), image);
    }
}

// Without --image the twin compares with its built-in image, and since nothing is programmed the
// memory stays erased.
TEST_F(DozSim, VerdictNamesTheFirstByteThatDiffersFromTheBuiltInImage) {
    const pid_t pid = Spawn({"--ready-file", Dir + "/ready", "--verdict", Dir + "/verdict.json"});
    ASSERT_TRUE(WaitForFile("ready"));
    kill(pid, SIGINT);
    const Result r = Wait(pid);
    EXPECT_EQ(r.Status, 0) << r.Err;
    int first = 0;
    // Erased memory reads 0xFF, so the first image byte with another value is the expected
    // mismatch: an image starting FF FF 12 would give 2.
    while (first < SendLength && FirmwareImage[first] == 0xFF)
        ++first;
    const QJsonObject v =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadWholeFile(Dir + "/verdict.json")))
            .object();
    EXPECT_FALSE(v["memory_matches_image"].toBool());
    EXPECT_EQ(v["first_mismatch"].toInt(), first);
    EXPECT_NE(r.Out.find("differs from the image"), std::string::npos) << r.Out;
}

TEST_F(DozSim, ControlPipeSwapsModulesAndTheVerdictSaysWhatEachGot) {
    const pid_t pid = Spawn({"--ready-file", Dir + "/ready", "--verdict", Dir + "/verdict.json",
                             "--control", Dir + "/control", "--mode-byte", "3"});
    ASSERT_TRUE(WaitForFile("ready"));
    std::string link = ReadWholeFile(Dir + "/ready");
    link.pop_back();
    TwinClient client(link);
    ASSERT_TRUE(client.Ok());
    const Bytes block{1, 2, 3, 4, 5, 6, 7, 8};

    // Module 1 answers with the mode byte of the command line and takes a block.
    ASSERT_TRUE(client.Write(ModeQueryFrame()));
    std::optional<TLanMsg> reply = NextMessage(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Data[0], 3);
    ASSERT_TRUE(client.Write(ProgramFrame(0x40, block)));
    // The reply shows that the block has been carried. Frames and control lines reach the twin by
    // separate ways with no order between them, so detaching earlier could overtake the block.
    ASSERT_TRUE(NextMessage(client));

    // Taken away: the adapter still acknowledges, node 3 answers nothing. The twin
    // carries frames in order and acknowledges each before carrying it, so once the
    // acknowledgement of a frame to node 4 (which nobody answers) is in, the two frames
    // before it have been carried: no reply has come for them.
    Control("detach");
    // Without this wait the next query could still reach module 1 and be answered.
    ASSERT_TRUE(WaitForErr("module 1 detached"));
    ASSERT_TRUE(client.Write(ModeQueryFrame()));
    ASSERT_TRUE(client.Write(ProgramFrame(0x48, block)));
    ASSERT_TRUE(client.Write(
        WireFrame(sim::FrameNetOut, MessageBytes(MakeMsg(sim::PcNode, 4, 1, {0}, true)))));
    // Counts one acknowledgement for each of the three frames; a message arriving before the third
    // fails the test.
    for (int acks = 0; acks < 3;) {
        const std::optional<Item> item = client.Next(EventWaitMs);
        ASSERT_TRUE(item);
        ASSERT_FALSE(MessageOf(*item)) << "a reply without a module";
        acks += item->Frame.Type == sim::FrameAck ? 1 : 0;
    }
    Control("attach mode=7");
    ASSERT_TRUE(WaitForErr("module 2 attached (mode byte 7)"));
    ASSERT_TRUE(client.Write(ModeQueryFrame()));
    const std::optional<TLanMsg> second = NextMessage(client);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Command, sim::CmdMode);
    EXPECT_EQ(second->Data[0], 7);
    ASSERT_TRUE(client.Write(ProgramFrame(0x50, block)));
    ASSERT_TRUE(NextMessage(client));

    // The refused commands leave module 2 as it is: the verdict still lists two modules, the
    // second one attached.
    Control("attach");
    EXPECT_TRUE(WaitForErr("a module is attached; detach it first"));
    Control("swap");
    EXPECT_TRUE(WaitForErr("unknown command 'swap'"));
    // Shorter than "mode=" itself: refused, never read past its end.
    Control("attach m");
    EXPECT_TRUE(WaitForErr("'m' is not mode=N with N from 0 to 255"));

    kill(pid, SIGTERM);
    const Result r = Wait(pid);
    EXPECT_EQ(r.Status, 0) << r.Err;
    struct stat st {};
    EXPECT_NE(stat((Dir + "/control").c_str(), &st), 0) << "the pipe it made is removed";
    const QJsonObject v =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadWholeFile(Dir + "/verdict.json")))
            .object();
    // The blocks at 0x40 and 0x50; the one for 0x48 was sent while no module was attached and
    // counts for nobody.
    EXPECT_EQ(v["blocks_written"].toInt(), 2);
    const QJsonArray modules = v["modules"].toArray();
    ASSERT_EQ(modules.size(), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject m = modules[i].toObject();
        EXPECT_EQ(m["mode_byte"].toInt(), i == 0 ? 3 : 7);
        EXPECT_EQ(m["blocks_written"].toInt(), 1);
        EXPECT_EQ(m["attached"].toBool(), i == 1);
        // A single block is not a whole programming, so the count stays 0 although each module
        // took one.
        EXPECT_EQ(m["times_programmed"].toInt(), 0);
        EXPECT_FALSE(m["memory_matches_image"].toBool());
    }
}
