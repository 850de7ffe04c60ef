// Bytes that reach the device while the link's threads are between a look and the
// reset of the event that made them look must not wait for the status thread's
// 2-second poll: a reply that has arrived would be taken for no answer. The seams let
// a test put a reply on the line at exactly those two points.
#include "AdapterFixture.h"
#include "D2xx.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The status thread polls the driver's status when 2000 ms pass without a notification,
// and nothing else in the receive chain waits longer than the 1 ms read time-out. A reply
// that only the poll delivers is therefore handed over about 2000 ms after the status
// thread last looked, which in these tests is just before the reply reaches the line;
// one handed over on its own arrival needs a few wake-ups. Half the poll tells the two
// apart whatever the machine's load, short of a stall of a whole second.
constexpr int StatusPollMs = 2000;
constexpr int HandOverBoundMs = StatusPollMs / 2;

// A programming request's data: two address bytes and eight image bytes.
constexpr uint8_t PacketLen = 10;

const Bytes ReplyWire = NetInWire(MakeMsg(3, 1, 83, {8}, false, true));

// What a seam, called on one of the link's threads, is to do once.
struct TSeamJob {
    std::atomic<bool> Armed{false};
    std::atomic<int> Done{0};
    TPtyPeer* Peer = nullptr; // set before Armed, read after it
    bool WaitForStatusThread = false;
};
TSeamJob Job;

uint64_t ReceivedBytes(TAdapter& Adapter) {
    TRxStats Stats;
    GetRxStats(Inside(Adapter).Handle, &Stats);
    return Stats.Received;
}

// Puts the reply on the line and returns once the driver layer has queued it (its
// notification is set by then); optionally also once the status thread has dealt
// with that notification.
void DeliverReplyNow(TAdapter& Adapter) {
    if (!Job.Armed.exchange(false))
        return;
    const uint64_t Before = ReceivedBytes(Adapter);
    Job.Peer->Write(ReplyWire);
    WaitUntil([&] { return ReceivedBytes(Adapter) >= Before + ReplyWire.size(); }, 1000);
    if (Job.WaitForStatusThread)
        WaitUntil([&] { return !Inside(Adapter).StatusThread->NotifyEvent.IsSet(); }, 1000);
    ++Job.Done;
}

class ReceiveChainWakeUps : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        OpenAdapter();
        Peer->Silence(); // the test alone speaks for the adapter
        Job.Peer = Peer.get();
        Job.Done = 0;
    }
    void TearDown() override {
        TLinkSeams::AfterReadPass = nullptr;
        TLinkSeams::AfterStatusCheck = nullptr;
        TLinkSeams::AfterHandOver = nullptr;
        Job.Armed = false;
        AdapterFixture::TearDown();
    }
    // A request waiting for its reply, as Request leaves it once SendFrame has returned:
    // the wait for the frame's acknowledgement is over.
    void ArmAsRequestDoes() {
        Inside(*Adapter).ArmRequest(1, 3, 83);
        Inside(*Adapter).EndAckWait();
    }
    void ExpectHandedOverAtOnce() {
        ASSERT_TRUE(WaitUntil([] { return Job.Done.load() == 1; }, 3000)) << "the seam ran";
        EXPECT_EQ(WaitForEvent(*Inside(*Adapter).ReplyEvent, HandOverBoundMs), TWaitResult::First)
            << "the reply waited for the status thread's poll";
        EXPECT_FALSE(Inside(*Adapter).AwaitingReply.load());
    }
};

TEST_F(ReceiveChainWakeUps, AReplyArrivingAfterTheLastReadOfAPassIsTakenAtOnce) {
    ArmAsRequestDoes();
    Job.WaitForStatusThread = true;
    TLinkSeams::AfterReadPass = DeliverReplyNow;
    Job.Armed = true;
    Peer->Write(AckWire()); // any frame, for a read pass to end
    ExpectHandedOverAtOnce();
}

TEST_F(ReceiveChainWakeUps, ANotificationDuringTheStatusLookIsNotLost) {
    ArmAsRequestDoes();
    Job.WaitForStatusThread = false;
    TLinkSeams::AfterStatusCheck = DeliverReplyNow;
    Job.Armed = true;
    // A notification with nothing queued: the status thread looks, finds nothing, and
    // the reply comes while it is past its look.
    Inside(*Adapter).StatusThread->NotifyEvent.Set();
    ExpectHandedOverAtOnce();
}

// Hand-over times, stamped on the receive thread itself as each reply is handed over.
struct THandOvers {
    std::vector<Clock::time_point> At;
    std::atomic<size_t> Next{0};
    std::atomic<size_t> Stamped{0}; // released after each stamp, so a reader sees them all
} HandOvers;

void StampHandOver(TAdapter&) {
    const size_t k = HandOvers.Next.fetch_add(1, std::memory_order_relaxed);
    if (k < HandOvers.At.size())
        HandOvers.At[k] = Clock::now();
    HandOvers.Stamped.fetch_add(1, std::memory_order_release);
}

// Frames arrive whole, as from an adapter that sends its buffer at the carriage
// return, with the reply 0 to 3 ms after the request. Each attempt waits three polls
// long, so that even a reply left to the poll is taken by its first attempt and the
// time of its hand-over shows what brought it; how soon replies are taken on this
// machine is a figure for bench/ (d2xx_latency_bench, adapter_bench), not a verdict.
TEST_F(ReceiveChainWakeUps, TwentyThousandRepliesAreEachHandedOverOnTheirOwnArrivalNotByThePoll) {
    constexpr int RoundTrips = 20000;
    constexpr int AttemptWaitMs = 3 * StatusPollMs;
    // Not before the frame has crossed a real line; the reset after the write is long done.
    constexpr auto AckAfter = microseconds(300);
    // Past this many replies that waited for the poll the verdict is clear, and each
    // costs two seconds.
    constexpr int EnoughLate = 5;

    // Far side only, read after the join.
    std::vector<Clock::time_point> Written(RoundTrips);
    std::atomic<bool> FarSideGaveUp{false};
    HandOvers.At.assign(RoundTrips, Clock::time_point{});
    HandOvers.Next = 0;
    HandOvers.Stamped = 0;
    TLinkSeams::AfterHandOver = StampHandOver;

    // The far side stands for the adapter, which keeps its timing whatever the
    // computer's load: it runs ahead of ordinary threads where the system allows.
    Peer->RunLikeHardware();
    std::thread FarSide([&] {
        sched_param Param{};
        Param.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &Param);
        std::minstd_rand Rng(15);
        for (int k = 0; k < RoundTrips; ++k) {
            // The next request comes once the last reply has been taken: up to a poll
            // later, or an attempt's wait when a reply is lost altogether.
            if (!Peer->WaitFrames(static_cast<size_t>(k) + 1, AttemptWaitMs + StatusPollMs)) {
                FarSideGaveUp = true;
                return;
            }
            const auto Seen = Clock::now();
            const auto Delay = microseconds(Rng() % 3001);
            if (Delay > AckAfter) {
                std::this_thread::sleep_until(Seen + AckAfter);
                Peer->Write(AckWire());
                std::this_thread::sleep_until(Seen + Delay);
                Written[static_cast<size_t>(k)] = Clock::now();
                Peer->Write(ReplyWire);
            } else {
                std::this_thread::sleep_until(Seen + Delay);
                Bytes Both = AckWire();
                Both.insert(Both.end(), ReplyWire.begin(), ReplyWire.end());
                Written[static_cast<size_t>(k)] = Clock::now();
                Peer->Write(Both);
            }
        }
    });

    const uint8_t Packet[PacketLen] = {};
    uint8_t Reply[LanMaxData] = {};
    int Answered = 0;
    int SlowRequests = 0; // seen on this thread, to stop early
    for (int k = 0; k < RoundTrips && !FarSideGaveUp && SlowRequests < EnoughLate; ++k) {
        const auto Asked = Clock::now();
        Adapter->Request(1, 3, 83, PacketLen, Packet, Reply, AttemptWaitMs);
        if (!Inside(*Adapter).AwaitingReply.load() && Reply[0] == 8)
            ++Answered;
        if (Clock::now() - Asked > milliseconds(HandOverBoundMs))
            ++SlowRequests;
    }
    FarSide.join(); // after an early stop, once it has waited for a request in vain

    EXPECT_LT(SlowRequests, EnoughLate) << "requests took longer than half a poll";
    EXPECT_FALSE(FarSideGaveUp.load()) << "the far side waited in vain for a request";
    EXPECT_EQ(Answered, RoundTrips);
    EXPECT_EQ(Peer->Frames().size(), static_cast<size_t>(RoundTrips))
        << "second attempts were sent";
    // The last stamp may still be on its way from the receive thread.
    WaitUntil([&] { return HandOvers.Stamped.load() >= static_cast<size_t>(Answered); }, 1000);
    TLinkSeams::AfterHandOver = nullptr;
    int Late = 0;
    Clock::duration Worst{};
    const size_t Stamped =
        std::min<size_t>(HandOvers.Stamped.load(std::memory_order_acquire), RoundTrips);
    for (size_t k = 0; k < Stamped; ++k) {
        const auto FromWrite = HandOvers.At[k] - Written[k];
        if (FromWrite > milliseconds(HandOverBoundMs) && ++Late <= 5)
            ADD_FAILURE() << "reply " << k << " handed over "
                          << std::chrono::duration_cast<microseconds>(FromWrite).count()
                          << " us after it was written: the poll delivered it";
        Worst = std::max(Worst, FromWrite);
    }
    EXPECT_EQ(Late, 0) << "replies waited for the status thread's poll";
    RecordProperty("WorstHandOverAfterWrittenUs",
                   static_cast<int>(std::chrono::duration_cast<microseconds>(Worst).count()));
}

} // namespace
