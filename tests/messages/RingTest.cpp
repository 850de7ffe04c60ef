/*
 * Exercises TMsgList, a ring of message slots with one producer and one consumer. The producer
 * tests IsFull, fills the slot at WriteIndex and then calls AdvanceWrite; the consumer tests
 * IsEmpty, reads the slot at ReadIndex and then calls AdvanceRead. One slot stays unused, so that
 * equal indices can mean empty. The early tests step through this on one thread, and the last one
 * runs both sides at once and compares each message with its expected content.
 */
#include "uMessages.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

// Producer side as the receive thread does it: test, fill, advance.
bool Put(TMsgList& ring, uint8_t tag) {
    // The full test must come first, because filling a slot of a full ring could overwrite a
    // message the consumer still uses. Advancing comes last, as it is what makes the filled slot
    // visible to the other side.
    if (ring.IsFull())
        return false;
    TLanMsg m;
    m.Command = tag;
    ring.Item(ring.WriteIndex.load()).Assign(m);
    ring.AdvanceWrite();
    return true;
}

// Consumer side as the dispatch does it.
TLanMsg* Take(TMsgList& ring) {
    // The pointer is handed out after the read index has moved on, yet the slot stays untouched
    // until the next Take, because the ring keeps the slot before ReadIndex free. Null means the
    // ring was empty.
    if (ring.IsEmpty())
        return nullptr;
    TLanMsg* m = &ring.Item(ring.ReadIndex.load());
    ring.AdvanceRead();
    return m;
}

TEST(Ring, SingleThreadCases) {
    {
        SCOPED_TRACE("a new ring is empty and not full");
        TMsgList ring(64);
        EXPECT_TRUE(ring.IsEmpty());
        EXPECT_FALSE(ring.IsFull());
    }
    {
        SCOPED_TRACE("63 of 64, then one more after one is taken");
        TMsgList ring(64);
        for (int i = 0; i < 63; ++i)
            ASSERT_TRUE(Put(ring, static_cast<uint8_t>(i)));
        EXPECT_TRUE(ring.IsFull());
        EXPECT_FALSE(Put(ring, 63));
        TLanMsg* first = Take(ring);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->Command, 0);
        // Taking one message moves ReadIndex to 1. This put fills slot 63 and wraps WriteIndex to
        // 0, right behind ReadIndex, so the ring is full again and slot 0 still holds the message
        // that first points to.
        ASSERT_TRUE(Put(ring, 63)) << "one slot frees up";
        EXPECT_FALSE(Put(ring, 64)) << "the slot just handed out is never refilled";
        EXPECT_EQ(first->Command, 0);
        for (int i = 1; i <= 63; ++i) {
            TLanMsg* m = Take(ring);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->Command, i);
        }
        EXPECT_TRUE(ring.IsEmpty());
    }
    {
        SCOPED_TRACE("indices step from 63 back to 0");
        TMsgList ring(64);
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(Put(ring, static_cast<uint8_t>(i)));
                TLanMsg* m = Take(ring);
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m->Command, i);
            }
        // Three rounds of 50 make 150 steps, and 150 - 2 * 64 = 22 is where both indices end.
        EXPECT_EQ(ring.WriteIndex.load(), 150 % 64);
        EXPECT_EQ(ring.ReadIndex.load(), 150 % 64);
    }
    {
        SCOPED_TRACE("capacity 1 is empty and full at once");
        // The only slot is the one that must stay unused: the indices are equal, and the next
        // write index is 0 again, equal to ReadIndex.
        TMsgList ring(1);
        EXPECT_TRUE(ring.IsEmpty());
        EXPECT_TRUE(ring.IsFull());
        EXPECT_FALSE(Put(ring, 1));
    }
}

// A message whose every field derives from its sequence number, so that a torn
// copy (fields from two messages) is caught.
TEST(Ring, CapacityAboveSixtyFourIsRefusedAtConstruction) {
    EXPECT_THROW(TMsgList ring(65), std::invalid_argument);
    EXPECT_THROW(TMsgList ring(1000), std::invalid_argument);
    // The largest ring still uses every one of its slots.
    TMsgList ring(64);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(Put(ring, static_cast<uint8_t>(i)));
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.WriteIndex.load(), 63);
}

// Sequence number 1000, for example, gives source 8, destination 31, command 0 and 1 + 1000 % 14 =
// 7 data bytes. The data repeats the number's four bytes, each raised by its position.
void Stamp(TLanMsg& m, uint32_t seq) {
    m.SrcAddr = seq & 31;
    m.DstAddr = (seq >> 5) & 31;
    m.Command = (seq >> 10) & 127;
    m.IsReply = seq & 1;
    m.WantsReply = seq & 2;
    m.DataLen = static_cast<uint8_t>(1 + seq % 14);
    for (int i = 0; i < LanMaxData; ++i)
        m.Data[i] = static_cast<uint8_t>((seq >> ((i % 4) * 8)) + i);
}

TEST(Ring, MillionMessagesBetweenTwoThreadsArriveWholeAndInOrder) {
    constexpr uint32_t Count = 1000000;
    TMsgList ring(64);
    std::thread producer([&] {
        TLanMsg m;
        for (uint32_t seq = 0; seq < Count;) {
            if (ring.IsFull()) {
                std::this_thread::yield();
                continue;
            }
            Stamp(m, seq);
            // Relaxed order is enough here since this thread alone changes WriteIndex. Handing the
            // content over between threads rests on IsFull, IsEmpty and the two Advance calls.
            ring.Item(ring.WriteIndex.load(std::memory_order_relaxed)).Assign(m);
            ring.AdvanceWrite();
            ++seq;
        }
    });
    uint32_t bad = 0;
    TLanMsg expected;
    expected.Data.fill(0);
    for (uint32_t seq = 0; seq < Count;) {
        if (ring.IsEmpty()) {
            std::this_thread::yield();
            continue;
        }
        // The slot is compared in place, so AdvanceRead has to wait until the comparison is done.
        const TLanMsg& got = ring.Item(ring.ReadIndex.load(std::memory_order_relaxed));
        Stamp(expected, seq);
        // Only DataLen data bytes are compared: Assign copies no more, and the slot's remaining
        // bytes may stem from an earlier message.
        bool same =
            got.SrcAddr == expected.SrcAddr && got.DstAddr == expected.DstAddr &&
            got.Command == expected.Command && got.IsReply == expected.IsReply &&
            got.WantsReply == expected.WantsReply && got.DataLen == expected.DataLen &&
            std::equal(got.Data.begin(), got.Data.begin() + got.DataLen, expected.Data.begin());
        // Every mismatch is counted but only the first one is reported, so one slip in the order
        // does not print a failure for each message after it.
        if (!same && bad++ == 0)
            ADD_FAILURE() << "message " << seq << " arrived torn or out of order";
        ring.AdvanceRead();
        ++seq;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(ring.IsEmpty());
}

} // namespace
