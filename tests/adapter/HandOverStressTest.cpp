// The arming of a request and the hand-over of its reply, made to meet thousands of
// times at the edge of the wait. A feeding thread runs the receive thread's own code
// on reply frames (byte by byte through TakeByte) while the main thread arms, looks
// for the reply once and either takes it or gives up and arms again, as Request does
// when its wait runs out. Run under ThreadSanitizer this shows the hand-over and the
// arming exclude each other; in every build it shows no reply is taken torn.
#include "AdapterFixture.h"
#include "LinkInspector.h"

#include <atomic>
#include <random>

TEST(HandOverStress, ArmingAndHandOverNeverSeeHalfOfEachOther) {
    EnsureQtApp();
    TAdapter Adapter; // never opened: nothing but the feeder produces

    constexpr int Replies = 20000;
    // Every reply carries 14 equal data bytes, a different value each time, so a copy
    // mixed from two replies shows.
    std::vector<Bytes> Wires;
    for (int v = 0; v < 256; ++v)
        Wires.push_back(
            NetInWire(MakeMsg(3, 1, 83, Bytes(14, static_cast<uint8_t>(v)), false, true)));

    std::atomic<bool> Done{false};
    std::thread Feeder([&] {
        TRcvThread Rcv(&Adapter); // its own loop waits on RxReady, which nobody sets here
        std::minstd_rand Rng(7);
        for (int k = 0; k < Replies; ++k) {
            for (uint8_t B : Wires[static_cast<size_t>(k) & 0xFF])
                Rcv.TakeByte(B);
            for (int y = static_cast<int>(Rng() % 3); y > 0; --y)
                std::this_thread::yield();
        }
        Done = true;
    });

    std::minstd_rand Rng(11);
    int Taken = 0, GaveUp = 0, Torn = 0;
    std::array<uint8_t, LanMaxData> Data{};
    while (!Done) {
        Inside(Adapter).ArmRequest(1, 3, 83);
        // No frame goes out, so no acknowledgement comes: its wait ends, as in Request once
        // SendFrame has returned, and a reply held meanwhile is handed over here.
        Inside(Adapter).EndAckWait();
        for (int y = static_cast<int>(Rng() % 4); y > 0; --y)
            std::this_thread::yield();
        if (WaitForEvent(*Inside(Adapter).ReplyEvent, 0) == TWaitResult::First) {
            if (Answered(Inside(Adapter).TakeReply(Data.data()))) {
                ++Taken;
                if (std::count(Data.begin(), Data.end(), Data[0]) != LanMaxData)
                    ++Torn;
            }
        } else {
            ++GaveUp; // AwaitingReply stays set: a late hand-over is still taken
        }
        if ((Taken + GaveUp) % 64 == 0)
            QCoreApplication::processEvents(); // the unawaited replies leave the ring
    }
    Feeder.join();
    QCoreApplication::processEvents();

    EXPECT_EQ(Torn, 0);
    EXPECT_GT(Taken, 0) << "replies were handed over";
    EXPECT_GT(GaveUp, 0) << "waits ran out";
    std::cout << "[          ] taken " << Taken << ", gave up " << GaveUp << '\n';
}
