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

// Well below the status thread's 2000 ms poll, well above a loaded machine's wake-up.
constexpr int HandOverBoundMs = 500;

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
    GetRxStats(Adapter.Handle, &Stats);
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
        WaitUntil([&] { return !Adapter.StatusThread->NotifyEvent.IsSet(); }, 1000);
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
    void ExpectHandedOverAtOnce() {
        ASSERT_TRUE(WaitUntil([] { return Job.Done.load() == 1; }, 3000)) << "the seam ran";
        EXPECT_EQ(WaitForEvent(*Adapter->ReplyEvent, HandOverBoundMs), TWaitResult::First)
            << "the reply waited for the status thread's poll";
        EXPECT_FALSE(Adapter->AwaitingReply.load());
    }
};

TEST_F(ReceiveChainWakeUps, AReplyArrivingAfterTheLastReadOfAPassIsTakenAtOnce) {
    Adapter->ArmRequest(1, 3, 83);
    Job.WaitForStatusThread = true;
    TLinkSeams::AfterReadPass = DeliverReplyNow;
    Job.Armed = true;
    Peer->Write(AckWire()); // any frame, for a read pass to end
    ExpectHandedOverAtOnce();
}

TEST_F(ReceiveChainWakeUps, ANotificationDuringTheStatusLookIsNotLost) {
    Adapter->ArmRequest(1, 3, 83);
    Job.WaitForStatusThread = false;
    TLinkSeams::AfterStatusCheck = DeliverReplyNow;
    Job.Armed = true;
    // A notification with nothing queued: the status thread looks, finds nothing, and
    // the reply comes while it is past its look.
    Adapter->StatusThread->NotifyEvent.Set();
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
// return, with the reply 0 to 3 ms after the request: every reply must be taken in
// the request's first attempt, and soon after it reached the computer.
TEST_F(ReceiveChainWakeUps, TwentyThousandRepliesAreAllTakenInTheFirstAttemptWithin20MsOfArrival) {
    constexpr int RoundTrips = 20000;
    constexpr auto Bound = milliseconds(20);
    // Not before the frame has crossed a real line; the reset after the write is long done.
    constexpr auto AckAfter = microseconds(300);

    // Far side only, read after the join.
    std::vector<Clock::time_point> Written(RoundTrips), Queued(RoundTrips);
    uint64_t BytesSent = 0;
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
            if (!Peer->WaitFrames(static_cast<size_t>(k) + 1, 5000))
                return;
            const auto Seen = Clock::now();
            const auto Delay = microseconds(Rng() % 3001);
            if (Delay > AckAfter) {
                std::this_thread::sleep_until(Seen + AckAfter);
                Peer->Write(AckWire());
                std::this_thread::sleep_until(Seen + Delay);
                Peer->Write(ReplyWire);
            } else {
                std::this_thread::sleep_until(Seen + Delay);
                Bytes Both = AckWire();
                Both.insert(Both.end(), ReplyWire.begin(), ReplyWire.end());
                Peer->Write(Both);
            }
            Written[static_cast<size_t>(k)] = Clock::now();
            // The pseudo-terminal's own delivery runs in an ordinary kernel worker and
            // can lag on a loaded machine; what the link does starts once the driver
            // layer has queued the bytes.
            BytesSent += AckWire().size() + ReplyWire.size();
            const auto Give = Clock::now() + milliseconds(1000);
            while (ReceivedBytes(*Adapter) < BytesSent && Clock::now() < Give)
                std::this_thread::sleep_for(microseconds(100));
            Queued[static_cast<size_t>(k)] = Clock::now();
        }
    });

    const uint8_t Packet[PacketLen] = {};
    uint8_t Reply[LanMaxData] = {};
    int Answered = 0;
    for (int k = 0; k < RoundTrips; ++k) {
        Adapter->Request(1, 3, 83, PacketLen, Packet, Reply, 100);
        if (!Adapter->AwaitingReply.load() && Reply[0] == 8)
            ++Answered;
    }
    FarSide.join();

    EXPECT_EQ(Answered, RoundTrips);
    EXPECT_EQ(Peer->Frames().size(), static_cast<size_t>(RoundTrips))
        << "second attempts were sent";
    // The last stamp may still be on its way from the receive thread.
    WaitUntil([] { return HandOvers.Stamped.load() >= RoundTrips; }, 1000);
    TLinkSeams::AfterHandOver = nullptr;
    EXPECT_EQ(HandOvers.Stamped.load(std::memory_order_acquire), static_cast<size_t>(RoundTrips));
    int Late = 0;
    Clock::duration WorstFromQueue{}, WorstFromWrite{};
    const size_t Stamped = std::min<size_t>(HandOvers.Stamped.load(), RoundTrips);
    for (size_t k = 0; k < Stamped; ++k) {
        const auto FromQueue = HandOvers.At[k] - Queued[k];
        if (FromQueue > Bound && ++Late <= 5)
            ADD_FAILURE()
                << "reply " << k << " handed over "
                << std::chrono::duration_cast<microseconds>(FromQueue).count()
                << " us after it was queued, "
                << std::chrono::duration_cast<microseconds>(Queued[k] - Written[k]).count()
                << " us after it was written";
        WorstFromQueue = std::max(WorstFromQueue, FromQueue);
        WorstFromWrite = std::max(WorstFromWrite, HandOvers.At[k] - Written[k]);
    }
    EXPECT_EQ(Late, 0) << "replies handed over later than 20 ms after they were queued";
    const auto Us = [](Clock::duration D) {
        return static_cast<int>(std::chrono::duration_cast<microseconds>(D).count());
    };
    RecordProperty("WorstHandOverAfterQueuedUs", Us(WorstFromQueue));
    RecordProperty("WorstHandOverAfterWrittenUs", Us(WorstFromWrite));
}

} // namespace
