// The device twin on a real pseudo-terminal, driven by a plain client that opens the
// registered device itself and speaks frames.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <span>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Registration.h"
#include "RuntimeDir.h"
#include "TwinClient.h"

using namespace twintest;

namespace {

constexpr int WaitMs = 3000; // generous: nothing here should take near as long

std::string ReadLink(const std::string& path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

Bytes Block(uint8_t seed) {
    Bytes b(8);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// What the client saw up to and including the reply to a mode query sent as a marker:
// the twin handles frames in order, so everything that the frame before the marker
// caused (late replies aside) has arrived by then.
struct Seen {
    int Acks = 0;
    Bytes ProgramReplies; // first data bytes of command-83 replies
    std::vector<sim::FrameFault> Malformed;
    bool MarkerAnswered = false;
};

Seen SendAndMark(TwinClient& client, const Bytes& wire) {
    Seen seen;
    EXPECT_TRUE(client.Write(wire));
    EXPECT_TRUE(client.Write(ModeQueryFrame()));
    while (auto item = client.Next(WaitMs)) {
        if (item->Malformed) {
            seen.Malformed.push_back(item->Fault);
        } else if (item->Frame.Type == sim::FrameAck) {
            ++seen.Acks;
        } else if (auto m = MessageOf(*item)) {
            if (m->Command == sim::CmdMode) {
                seen.MarkerAnswered = true;
                break;
            }
            if (m->Command == sim::CmdProgram)
                seen.ProgramReplies.push_back(m->Data[0]);
        }
    }
    return seen;
}

class TwinTest : public ::testing::Test {
protected:
    // Its own registry per test: tests run side by side.
    TScopedRuntimeDir Runtime;

    std::unique_ptr<sim::DeviceTwin> StartTwin(sim::TwinOptions options = {}) {
        auto twin = std::make_unique<sim::DeviceTwin>(std::move(options));
        const std::string error = twin->Start();
        EXPECT_EQ(error, "");
        return twin;
    }
};

} // namespace

TEST_F(TwinTest, AcknowledgesThenAnswersAProgrammingRequest) {
    auto twin = StartTwin();
    EXPECT_EQ(twin->LinkPath(), RegistryDir() + "/Orvane USB adapter");
    EXPECT_EQ(ReadLink(twin->LinkPath()), twin->SlavePath());
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());

    ASSERT_TRUE(client.Write(ProgramFrame(0x0010, Block(0x21))));
    auto ack = client.Next(WaitMs);
    ASSERT_TRUE(ack && !ack->Malformed);
    EXPECT_EQ(ack->Frame.Type, sim::FrameAck);
    EXPECT_EQ(ack->Frame.Payload.size(), 2u);
    auto reply = client.Next(WaitMs);
    ASSERT_TRUE(reply);
    auto m = MessageOf(*reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->SrcAddr, sim::ModuleNode);
    EXPECT_EQ(m->DstAddr, sim::PcNode);
    EXPECT_EQ(m->Command, sim::CmdProgram);
    EXPECT_TRUE(m->IsReply);
    EXPECT_FALSE(m->WantsReply);
    EXPECT_EQ(m->DataLen, 1);
    EXPECT_EQ(m->Data[0], sim::BlockTaken);

    const Bytes memory = twin->Memory();
    Bytes expected(sim::ModuleMemorySize, 0xFF);
    std::copy_n(Block(0x21).begin(), 8, expected.begin() + 0x10);
    EXPECT_EQ(memory, expected);
    const sim::TwinCounters c = twin->Counters();
    EXPECT_EQ(c.ProgramRequests, 1u);
    EXPECT_EQ(c.BlocksWritten, 1u);
    EXPECT_EQ(c.AcksSent, 1u);
    EXPECT_EQ(c.FramesByType[sim::FrameNetOut], 1u);
    EXPECT_EQ(twin->RequestAddresses(), std::vector<uint16_t>{0x0010});
}

// An adapter that holds its acknowledgement back until the bus is done: the module's
// reply to a frame comes first, the frame's acknowledgement after it; a late reply still
// comes after the acknowledgement.
TEST_F(TwinTest, AcknowledgesAfterTheReplyWhenAskedTo) {
    sim::TwinOptions options;
    options.AckAfterReply = true;
    options.Faults[2] = {sim::FaultKind::Late, 50};
    auto twin = StartTwin(std::move(options));
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());

    // The frame types in the order they came.
    const auto order = [&](size_t count) {
        std::vector<int> types;
        while (types.size() < count)
            if (auto item = client.Next(WaitMs); item && !item->Malformed)
                types.push_back(item->Frame.Type);
            else
                break;
        return types;
    };
    ASSERT_TRUE(client.Write(ProgramFrame(0x0010, Block(0x21))));
    EXPECT_EQ(order(2), (std::vector<int>{sim::FrameNetIn, sim::FrameAck})) << "answered at once";
    ASSERT_TRUE(client.Write(ProgramFrame(0x0018, Block(0x31))));
    EXPECT_EQ(order(2), (std::vector<int>{sim::FrameAck, sim::FrameNetIn})) << "answered late";
    EXPECT_EQ(twin->Counters().BlocksWritten, 2u);
}

// A write is judged against the image as it happens: a block with the wrong bytes,
// a right block at the wrong address and a block past the image's end each count once,
// however the memory looks later (the last rewrite repairs address 0x20 again).
TEST_F(TwinTest, CountsEveryWrittenBlockThatDiffersFromTheImageThere) {
    sim::TwinOptions options;
    options.Reference.assign(0x40, 0);
    for (size_t i = 0; i < options.Reference.size(); ++i)
        options.Reference[i] = static_cast<uint8_t>(0x21 + i);
    auto twin = StartTwin(options);
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());
    struct Write {
        uint16_t Address;
        uint8_t Seed;
        uint64_t Mismatches; // counted so far, after this write
    };
    const Write writes[] = {
        {0x00, 0x21, 0}, // as in the image
        {0x20, 0x41, 0}, // as in the image
        {0x20, 0x42, 1}, // one byte off
        {0x10, 0x21, 2}, // the bytes of 0x00, written at 0x10
        {0x40, 0x61, 3}, // past the image's end
        {0x20, 0x41, 3}, // repaired, but the bad write has been counted
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.Address);
        const Seen seen = SendAndMark(client, ProgramFrame(w.Address, Block(w.Seed)));
        EXPECT_EQ(seen.ProgramReplies, Bytes{sim::BlockTaken});
        EXPECT_EQ(twin->Counters().BlockMismatches, w.Mismatches);
    }
    EXPECT_EQ(twin->Counters().BlocksWritten, 6u);
    const sim::TwinVerdict v =
        sim::MakeVerdict(twin->Counters(), twin->Memory(), options.Reference, 0x40);
    EXPECT_NE(sim::VerdictJson(v).find("\"block_mismatches\": 3"), std::string::npos);
}

TEST_F(TwinTest, RefusesBadRequestsAndWritesNothing) {
    auto twin = StartTwin();
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());
    struct Row {
        const char* name;
        uint16_t address;
        Bytes data;
    };
    const Row rows[] = {
        {"address not a multiple of 8", 0x0004, Block(1)},
        {"seven data bytes", 0x0008, Bytes(7, 0x11)},
        {"nine data bytes", 0x0010, Bytes(9, 0x22)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Seen seen = SendAndMark(client, ProgramFrame(row.address, row.data));
        ASSERT_TRUE(seen.MarkerAnswered);
        EXPECT_EQ(seen.Acks, 2);
        ASSERT_EQ(seen.ProgramReplies.size(), 1u);
        EXPECT_NE(seen.ProgramReplies[0], sim::BlockTaken);
    }
    EXPECT_EQ(twin->Memory(), Bytes(sim::ModuleMemorySize, 0xFF));
    EXPECT_EQ(twin->Counters().Refusals, std::size(rows));
    EXPECT_EQ(twin->Counters().BlocksWritten, 0u);
}

TEST_F(TwinTest, AnswersTheModeQueryWithItsModeByte) {
    for (uint8_t mode : {uint8_t{0}, uint8_t{5}}) {
        SCOPED_TRACE(int{mode});
        sim::TwinOptions options;
        options.ModeByte = mode;
        auto twin = StartTwin(options);
        TwinClient client(twin->LinkPath());
        ASSERT_TRUE(client.Write(ModeQueryFrame()));
        std::optional<TLanMsg> reply;
        while (auto item = client.Next(WaitMs))
            if ((reply = MessageOf(*item)))
                break;
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Command, sim::CmdMode);
        EXPECT_TRUE(reply->IsReply);
        EXPECT_EQ(reply->Data[0], mode);
        EXPECT_EQ(twin->Counters().ModeQueries, 1u);
    }
}

TEST_F(TwinTest, ScriptedFaultsHitExactlyTheirRequests) {
    struct Row {
        const char* action; // "" for none
        int acks;           // of the request itself
        Bytes replies;
        int corrupted;
        bool written;
    };
    const Row rows[] = {
        {"", 1, {8}, 0, true},
        {"noreply", 1, {}, 0, false},
        {"refuse", 1, {0}, 0, false},
        {"noack", 0, {8}, 0, true},
        {"neither", 0, {}, 0, false},
        {"late=300", 1, {}, 0, true}, // its reply comes after the marker's
        {"corrupt", 1, {}, 1, true},
        {"duplicate", 1, {8, 8}, 0, true},
        {"answer", 1, {8}, 0, true},
    };
    std::string script;
    for (size_t i = 0; i < std::size(rows); ++i)
        if (*rows[i].action != '\0')
            script += (script.empty() ? "" : ",") + std::to_string(i + 1) + ":" + rows[i].action;
    sim::TwinOptions options;
    ASSERT_EQ(sim::ParseFaultScript(script, options.Faults), "");
    auto twin = StartTwin(options);
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());

    Bytes expected(sim::ModuleMemorySize, 0xFF);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + row.action);
        const uint16_t address = static_cast<uint16_t>(8 * i);
        const auto sent = Clock::now();
        const Seen seen =
            SendAndMark(client, ProgramFrame(address, Block(static_cast<uint8_t>(16 * i))));
        ASSERT_TRUE(seen.MarkerAnswered);
        EXPECT_EQ(seen.Acks, row.acks + 1);
        EXPECT_EQ(seen.ProgramReplies, row.replies);
        EXPECT_EQ(seen.Malformed.size(), static_cast<size_t>(row.corrupted));
        for (sim::FrameFault f : seen.Malformed)
            EXPECT_EQ(f, sim::FrameFault::BadChecksum);
        if (std::string(row.action).starts_with("late")) {
            auto late = client.Next(WaitMs);
            ASSERT_TRUE(late);
            auto m = MessageOf(*late);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->Command, sim::CmdProgram);
            EXPECT_EQ(m->Data[0], sim::BlockTaken);
            EXPECT_GE(late->At - sent, std::chrono::milliseconds(300));
        }
        if (row.written)
            std::copy_n(Block(static_cast<uint8_t>(16 * i)).begin(), 8, expected.begin() + address);
    }
    EXPECT_EQ(twin->Memory(), expected);
    const sim::TwinCounters c = twin->Counters();
    EXPECT_EQ(c.ProgramRequests, std::size(rows));
    EXPECT_EQ(c.FaultsInjected, 7u);
    EXPECT_EQ(c.Refusals, 1u);
    std::vector<uint16_t> addresses;
    for (size_t i = 0; i < std::size(rows); ++i)
        addresses.push_back(static_cast<uint16_t>(8 * i));
    EXPECT_EQ(twin->RequestAddresses(), addresses);
}

// The record of when each reply really went out, which the proofs compare with the
// link's cover: the twin's own thread is held up on purpose as it reads the first
// request, so that reply, scripted 100 ms late, goes out only after the hold-up and the
// record must say so, not when the reply fell due. The bounds are what the test measures:
// the hold-up's length (whatever the load, the thread sleeps at least that long) and the
// client's own reading of each frame, which comes after its write.
TEST_F(TwinTest, RecordsWhenEachReplyAndEachCopyReallyWentOut) {
    static constexpr int64_t HoldUpNs = 250'000'000;
    sim::TwinOptions options;
    ASSERT_EQ(sim::ParseFaultScript("1:late=100,2:duplicate=40", options.Faults), "");
    bool held = false; // the I/O thread's alone
    options.WireTap = [&held](bool toHost, int64_t, std::span<const uint8_t>) {
        if (!toHost && !held) {
            held = true;
            std::this_thread::sleep_for(std::chrono::nanoseconds(HoldUpNs));
        }
    };
    auto twin = StartTwin(options);
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());

    // When the client read each programming reply, in order.
    std::vector<int64_t> readNs;
    for (uint16_t address : {0x0000, 0x0008, 0x0010}) {
        ASSERT_TRUE(client.Write(ProgramFrame(address, Block(static_cast<uint8_t>(address)))));
        const size_t replies = address == 0x0008 ? 2 : 1;
        const size_t before = readNs.size();
        while (readNs.size() < before + replies) {
            auto item = client.Next(WaitMs);
            ASSERT_TRUE(item);
            if (auto m = MessageOf(*item); m && m->Command == sim::CmdProgram)
                readNs.push_back(item->At.time_since_epoch().count());
        }
    }

    const std::vector<sim::ReplySend> sends = twin->ReplySends();
    ASSERT_EQ(sends.size(), 4u);
    const std::vector<int64_t> frames = twin->RequestTimesNs();
    ASSERT_EQ(frames.size(), 3u);
    struct Expected {
        uint64_t Request;
        sim::FaultKind Fault;
        int Copy;
    };
    const Expected expected[] = {{1, sim::FaultKind::Late, 0},
                                 {2, sim::FaultKind::Duplicate, 0},
                                 {2, sim::FaultKind::Duplicate, 1},
                                 {3, sim::FaultKind::Answer, 0}};
    for (size_t i = 0; i < sends.size(); ++i) {
        SCOPED_TRACE("reply " + std::to_string(i));
        const sim::ReplySend& s = sends[i];
        EXPECT_EQ(s.Request, expected[i].Request);
        EXPECT_EQ(s.Fault, expected[i].Fault);
        EXPECT_EQ(s.Copy, expected[i].Copy);
        EXPECT_EQ(s.FrameNs, frames[s.Request - 1]);
        EXPECT_GE(s.SentNs, s.FrameNs);
        EXPECT_LE(s.SentNs, readNs[i]); // the client cannot read what is not yet written
    }
    // Late by the hold-up, which is longer than the 100 ms the script asked for.
    EXPECT_GE(sends[0].SentNs - sends[0].FrameNs, HoldUpNs);
    // The copy went out no sooner than its 40 ms after the frame (the first copy went at once).
    EXPECT_GE(sends[2].SentNs - sends[2].FrameNs, 40'000'000);
}

TEST_F(TwinTest, SeededRandomFaultsRepeatAndKeepTheirShare) {
    // The same seed gives the same faults; a refusal rate of one half gives about half.
    auto run = [this] {
        sim::TwinOptions options;
        options.Random.Refuse = 0.5;
        options.Random.Seed = 42;
        auto twin = StartTwin(options);
        TwinClient client(twin->LinkPath());
        Bytes replies;
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(client.Write(ProgramFrame(static_cast<uint16_t>(8 * i), Block(1))));
            while (auto item = client.Next(WaitMs))
                if (auto m = MessageOf(*item)) {
                    replies.push_back(m->Data[0]);
                    break;
                }
        }
        return replies;
    };
    const Bytes first = run();
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first, run());
    const auto refused = std::count(first.begin(), first.end(), sim::BlockRefused);
    EXPECT_GT(refused, 25);
    EXPECT_LT(refused, 75);
}

TEST_F(TwinTest, MalformedFramesAreCountedAndNotAcknowledged) {
    auto twin = StartTwin();
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());
    Bytes badChecksum = ProgramFrame(0, Block(1));
    badChecksum[badChecksum.size() - 2] ^= 0x10;
    Bytes tooLong(300, 0x01);
    tooLong.push_back(0x0D);
    const std::pair<const char*, Bytes> rows[] = {
        {"bad checksum", badChecksum},
        {"length byte 4 over three bytes", {0x01, 0x10, 0x0C, 0x04, 0x16, 0xC9, 0x0D}},
        {"one payload byte", sim::EncodeFrame(sim::FrameNetOut, Bytes{0x0C})},
        {"eighteen payload bytes", sim::EncodeFrame(sim::FrameNetOut, Bytes(18, 0x0C))},
        {"bare terminator", {0x0D}},
        {"too long", tooLong},
    };
    for (const auto& [name, wire] : rows) {
        SCOPED_TRACE(name);
        const Seen seen = SendAndMark(client, wire);
        ASSERT_TRUE(seen.MarkerAnswered);
        EXPECT_EQ(seen.Acks, 1); // the marker's only
        EXPECT_TRUE(seen.ProgramReplies.empty());
    }
    const sim::TwinCounters c = twin->Counters();
    EXPECT_EQ(c.Malformed, std::size(rows));
    EXPECT_EQ(c.AcksSent, std::size(rows));
    EXPECT_EQ(c.ProgramRequests, 0u);
    EXPECT_EQ(twin->Memory(), Bytes(sim::ModuleMemorySize, 0xFF));
}

TEST_F(TwinTest, UnplugHangsUpTheClientAndReplugRegistersAgain) {
    sim::TwinOptions options;
    options.UnplugAfterFrame = 2;
    options.ReplugAfterMs = 200;
    auto twin = StartTwin(options);
    const std::string link = twin->LinkPath();
    {
        TwinClient client(link);
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(client.Write(ProgramFrame(0, Block(1)))); // frame 1: answered
        auto ack = client.Next(WaitMs);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Frame.Type, sim::FrameAck);
        auto reply = client.Next(WaitMs);
        ASSERT_TRUE(reply && MessageOf(*reply));
        ASSERT_TRUE(client.Write(ModeQueryFrame())); // frame 2: the adapter goes
        EXPECT_FALSE(client.Next(WaitMs));
        EXPECT_TRUE(client.HungUp);
        errno = 0;
        EXPECT_FALSE(client.Write(ModeQueryFrame()));
        EXPECT_EQ(errno, EIO);
    }
    ASSERT_TRUE(twin->WaitUntil([](const sim::TwinCounters& c) { return c.Plugs >= 1; }, WaitMs));
    EXPECT_EQ(twin->Counters().Unplugs, 1u);
    EXPECT_EQ(twin->LinkPath(), link);
    EXPECT_EQ(ReadLink(link), twin->SlavePath());
    {
        TwinClient client(link);
        ASSERT_TRUE(client.Ok());
        const Seen again = SendAndMark(client, ProgramFrame(8, Block(2)));
        EXPECT_TRUE(again.MarkerAnswered);
        EXPECT_EQ(again.ProgramReplies, Bytes{8});

        // The same by hand, through the API.
        twin->Unplug();
        EXPECT_FALSE(Exists(link));
        EXPECT_EQ(twin->LinkPath(), "");
        EXPECT_FALSE(client.Next(WaitMs));
        EXPECT_TRUE(client.HungUp);
    }
    ASSERT_EQ(twin->Plug(), "");
    EXPECT_EQ(ReadLink(link), twin->SlavePath());
    TwinClient client(link);
    EXPECT_TRUE(SendAndMark(client, ModeQueryFrame()).MarkerAnswered);
    // The module kept its memory through it all.
    EXPECT_EQ(twin->Memory()[0], 1);
    EXPECT_EQ(twin->Memory()[8], 2);
}

TEST_F(TwinTest, ReplacesAStaleLinkAndRefusesALiveOne) {
    const std::string dir = RegistryDir();
    ASSERT_EQ(sim::EnsureRegistryDirectory(dir), "");
    const std::string link = dir + "/Orvane USB adapter";
    // What a twin that died without cleaning up leaves: a link and an unheld lock.
    ASSERT_EQ(symlink("/dev/pts/4095", link.c_str()), 0);
    close(open(sim::LockPathFor(dir, "Orvane USB adapter").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(sim::IsRegistered(dir, "Orvane USB adapter"));

    auto first = StartTwin();
    EXPECT_EQ(ReadLink(link), first->SlavePath());
    EXPECT_TRUE(sim::IsRegistered(dir, "Orvane USB adapter"));

    sim::DeviceTwin second;
    const std::string error = second.Start();
    EXPECT_NE(error.find("another device twin"), std::string::npos) << error;
    EXPECT_EQ(ReadLink(link), first->SlavePath());

    sim::TwinOptions other;
    other.Description = "Orvane USB adapter 2";
    auto third = StartTwin(other);
    EXPECT_EQ(ReadLink(dir + "/Orvane USB adapter 2"), third->SlavePath());

    first->Stop();
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(sim::IsRegistered(dir, "Orvane USB adapter"));
    EXPECT_EQ(second.Start(), "");
}

TEST_F(TwinTest, RegistryMustBeAPrivateDirectory) {
    const std::string dir = RegistryDir();
    EXPECT_EQ(dir, Runtime.Path() + "/d2xx");
    ASSERT_EQ(sim::EnsureRegistryDirectory(dir), "");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    sim::DeviceTwin twin;
    EXPECT_NE(twin.Start().find("writable by other users"), std::string::npos);
    EXPECT_FALSE(twin.Running());

    {
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        const std::string keep = saved ? saved : "";
        setenv("XDG_RUNTIME_DIR", "", 1);
        EXPECT_EQ(RegistryDir(), "/tmp/d2xx-" + std::to_string(geteuid()));
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    }
}

TEST_F(TwinTest, DropsTheExclusiveModeThatAClosingClientLeft) {
    auto twin = StartTwin();
    {
        TwinClient client(twin->SlavePath());
        ASSERT_TRUE(client.Ok());
        ASSERT_EQ(ioctl(client.Fd, TIOCEXCL), 0);
    }
    ASSERT_TRUE(
        twin->WaitUntil([](const sim::TwinCounters& c) { return c.HostCloses >= 1; }, WaitMs));
    TwinClient again(twin->SlavePath()); // a privileged open; it succeeds either way
    ASSERT_TRUE(again.Ok());
    int exclusive = -1;
    ASSERT_EQ(ioctl(again.Fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_TRUE(
        twin->WaitUntil([](const sim::TwinCounters& c) { return c.HostOpens == 2; }, WaitMs));
}

TEST_F(TwinTest, OtherNodesTalkAndAutomaticAnswersAreCounted) {
    sim::TwinOptions options;
    options.Node2PeriodMs = 40;
    options.BroadcastPeriodMs = 40;
    options.NoisePeriodMs = 40;
    options.NoiseLevel = 0x37;
    options.FloodPerSecond = 50;
    auto twin = StartTwin(options);
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());
    bool request = false, broadcast = false, noise = false, flood = false;
    int answered = 0;
    Bytes broadcastBytes;
    while (!(request && broadcast && noise && flood && answered >= 2)) {
        auto item = client.Next(WaitMs);
        ASSERT_TRUE(item);
        ASSERT_FALSE(item->Malformed);
        if (item->Frame.Type == sim::FrameNoise) {
            noise = true;
            EXPECT_EQ(item->Frame.Payload.back(), 0x37);
            continue;
        }
        auto m = MessageOf(*item);
        if (!m)
            continue;
        if (m->SrcAddr == sim::Node2 && m->Command == sim::CmdAnswer) {
            request = true;
            EXPECT_TRUE(m->WantsReply);
            EXPECT_EQ(m->DstAddr, sim::PcNode);
            // What the programmer answers: source 1, destination 2, command 1, a reply.
            ASSERT_TRUE(client.Write(WireFrame(
                sim::FrameNetOut,
                MessageBytes(MakeMsg(sim::PcNode, sim::Node2, sim::CmdAnswer, {}, false, true)))));
            ++answered;
        } else if (m->DstAddr == 0 && m->Command == sim::CmdStatus) {
            broadcast = true;
            broadcastBytes.push_back(m->Data[0]);
        } else if (m->DstAddr == sim::PcNode) {
            flood = true;
        }
    }
    ASSERT_TRUE(
        twin->WaitUntil([](const sim::TwinCounters& c) { return c.AutoAnswers >= 2; }, WaitMs));
    EXPECT_GE(twin->Counters().Node2Requests, 2u);
    // Each broadcast differs from the one before, so none is taken for a repeat.
    for (size_t i = 1; i < broadcastBytes.size(); ++i)
        EXPECT_NE(broadcastBytes[i], broadcastBytes[i - 1]);
}

TEST_F(TwinTest, SendsWhatATestAsksForInOrder) {
    auto twin = StartTwin();
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());
    const TLanMsg msg = MakeMsg(24, sim::PcNode, 65, {1, 2, 3});
    twin->SendMessageToHost(msg);
    twin->SendRawToHost({0x0D});
    twin->SendFrameToHost(sim::FrameNoise, Bytes{0x00, 0x44});

    auto first = client.Next(WaitMs);
    ASSERT_TRUE(first);
    auto m = MessageOf(*first);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->SrcAddr, 24);
    EXPECT_EQ(m->Command, 65);
    EXPECT_EQ(m->DataLen, 3);
    auto second = client.Next(WaitMs);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->Malformed);
    auto third = client.Next(WaitMs);
    ASSERT_TRUE(third && !third->Malformed);
    EXPECT_EQ(third->Frame.Type, sim::FrameNoise);
    EXPECT_EQ(third->Frame.Payload.back(), 0x44);
}

// What the paced adapter hands the PC, transfer by transfer: the twin's own record of
// its writes, with the time of each.
struct PacedRow {
    const char* Name;
    sim::TwinOptions::PaceKind By;
    std::vector<size_t> Expected; // transfer sizes after the request's ack and reply
};

class PacedTwin : public TwinTest, public ::testing::WithParamInterface<PacedRow> {};

TEST_P(PacedTwin, HandsReceivedBytesToThePcAsTheAdapterChipDoes) {
    struct Write {
        int64_t Ns;
        size_t Size;
    };
    std::mutex lock;
    std::vector<Write> toHost;
    int64_t requestRead = 0;
    sim::TwinOptions options;
    options.Pace = true;
    options.PaceBy = GetParam().By;
    options.LatencyMs = 1;
    options.LatencyTimerMs = 10; // longer than 62 bytes take on the wire
    options.WireTap = [&](bool ToHost, int64_t Ns, std::span<const uint8_t> bytes) {
        std::lock_guard guard(lock);
        if (ToHost)
            toHost.push_back({Ns, bytes.size()});
        else if (requestRead == 0)
            requestRead = Ns;
    };
    auto twin = StartTwin(options);
    TwinClient client(twin->LinkPath());
    ASSERT_TRUE(client.Ok());

    const Bytes request = ProgramFrame(0x0008, Block(3));
    ASSERT_TRUE(client.Write(request));
    ASSERT_TRUE(client.Next(WaitMs)); // the acknowledgement
    ASSERT_TRUE(client.Next(WaitMs)); // the reply
    // 70 bytes without a carriage return: a full chip packet, and a rest that only the
    // chip's latency timer sends.
    twin->SendRawToHost(Bytes(70, 0x11));
    const size_t ackBytes = 7, replyBytes = 8; // the ack's length byte 13 goes escaped
    const size_t total = ackBytes + replyBytes + 70;
    ASSERT_TRUE(
        twin->WaitUntil([&](const sim::TwinCounters& c) { return c.BytesSent >= total; }, WaitMs));

    std::lock_guard guard(lock);
    std::vector<size_t> sizes;
    for (const Write& w : toHost)
        sizes.push_back(w.Size);
    EXPECT_EQ(sizes, GetParam().Expected);
    // Nothing reaches the PC before its bytes have crossed both wires and the USB
    // latency each way: the request's bytes in, the acknowledgement's out.
    const int64_t latencyNs = 1'000'000;
    const size_t firstBytes = GetParam().Expected.front();
    const int64_t earliestAck =
        requestRead + latencyNs +
        static_cast<int64_t>(request.size() + firstBytes) * sim::LineByteNs + latencyNs;
    ASSERT_FALSE(toHost.empty());
    EXPECT_GE(toHost.front().Ns, earliestAck);
}

INSTANTIATE_TEST_SUITE_P(
    , PacedTwin,
    ::testing::Values(PacedRow{"Packets", sim::TwinOptions::PaceKind::Packets, {7, 8, 62, 8}},
                      PacedRow{"Bytes", sim::TwinOptions::PaceKind::Bytes,
                               std::vector<size_t>(85, 1)}),
    [](const auto& info) { return std::string(info.param.Name); });
