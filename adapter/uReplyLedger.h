#pragma once
// The account of the requests sent to the module and the replies it gave. A reply names
// no request: one that comes after its attempt's wait ran out could pass for the answer
// to a later request. So every attempt that goes out is owed a reply until its own wait's
// end plus a horizon. Only a reply that comes in an attempt's own wait while no other
// attempt is owed one can only be that attempt's, and settles it early. Any other reply
// settles nothing: it may be any owed attempt's, late, or a second copy of one already
// counted, while the reply it seems to stand for may still be on its way.
//
// Plain bookkeeping on given time points, with no lock of its own: the link calls it
// only while it holds ReplyLock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class TReplyLedger {
public:
    using TTime = std::chrono::steady_clock::time_point;

    // How long after its wait an attempt's reply is still awaited: with the 100 ms
    // wait, about half a second after the request went out.
    static constexpr int32_t HorizonMs = 400;
    // Room for the attempts of half a second: unanswered ones take 100 ms each, but a
    // module that refuses at once while an earlier attempt is owed makes one every few
    // milliseconds. A send waits for room rather than forget an attempt.
    static constexpr size_t Capacity = 64;

    struct TAccount {
        enum TWhose : uint8_t {
            NoOne, // nothing was owed: the reply is nobody's
            Own,   // in the only owed attempt's own wait: that attempt's, now settled
            Any    // one of the owed attempts', which stay owed
        } Whose = NoOne;
        bool Late = false; // it came after the oldest owed attempt's wait had ended
    };

    // An attempt goes out; it is owed its reply, with no end, until WaitEndsAt.
    // False when the ledger is full at Now (nothing added).
    bool Sent(TTime Now);
    // The newest attempt's reply wait ends at WaitEnd: it is owed until then plus the horizon.
    void WaitEndsAt(TTime WaitEnd);
    // A reply came at Now: whose it can be.
    TAccount Account(TTime Now);
    // The end of the last horizon still running at Now; none when nothing is owed.
    std::optional<TTime> OwedUntil(TTime Now);
    bool Full(TTime Now);

private:
    struct TOwed {
        TTime WaitEnd = TTime::max(); // max until the attempt's wait begins
        TTime Until = TTime::max();   // WaitEnd plus the horizon
    };
    void Expire(TTime Now);

    std::array<TOwed, Capacity> Owed{}; // oldest at Head, in the order the attempts went out
    size_t Head = 0;
    size_t Count = 0;
};
