#include "uReplyLedger.h"

#include <algorithm>

void TReplyLedger::Expire(TTime Now) {
    // Attempts go out one after another, each with the same horizon after its wait, so
    // the horizons end in the order of the attempts: only the oldest can be over first.
    while (Count > 0 && Owed[Head].Until < Now) {
        Head = (Head + 1) % Capacity;
        --Count;
    }
}

bool TReplyLedger::Sent(TTime Now) {
    Expire(Now);
    if (Count == Capacity)
        return false;
    Owed[(Head + Count) % Capacity] = TOwed{};
    ++Count;
    return true;
}

void TReplyLedger::WaitEndsAt(TTime WaitEnd) {
    if (Count == 0)
        return; // the attempt's reply came before its wait began, and settled it
    TOwed& Newest = Owed[(Head + Count - 1) % Capacity];
    Newest.WaitEnd = WaitEnd;
    Newest.Until = WaitEnd + std::chrono::milliseconds(HorizonMs);
}

TReplyLedger::TAccount TReplyLedger::Account(TTime Now) {
    Expire(Now);
    if (Count == 0)
        return {};
    const TOwed& Oldest = Owed[Head];
    if (Count == 1 && Now <= Oldest.WaitEnd) {
        Head = (Head + 1) % Capacity;
        Count = 0;
        return {TAccount::Own, false};
    }
    return {TAccount::Any, Oldest.WaitEnd < Now};
}

std::optional<TReplyLedger::TTime> TReplyLedger::OwedUntil(TTime Now) {
    Expire(Now);
    if (Count == 0)
        return std::nullopt;
    TTime Last = Owed[Head].Until;
    for (size_t i = 1; i < Count; ++i)
        Last = std::max(Last, Owed[(Head + i) % Capacity].Until);
    return Last;
}

bool TReplyLedger::Full(TTime Now) {
    Expire(Now);
    return Count == Capacity;
}
