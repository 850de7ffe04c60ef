/*
 * Keeps log entries in order of arrival, with a second list of the indices that pass the filters.
 * AddText builds an entry for AddUnique, which refreshes the newest entry or hands over to
 * AddMessage, where an entry gets its time and number. A full log is not trimmed at its old end
 * but emptied whole by ClearAll. OnAdd tells of additions and refreshes; OnChange tells of a
 * cleared or refiltered list and waits while a BeginUpdate is open.
 */
#include "uEventLog.h"

#include "Locale.h"

#include <algorithm>

void TLogData::Assign(const TLanMsg& Source) {
    TLanMsg::Assign(Source);
    if (const auto* Other = dynamic_cast<const TLogData*>(&Source))
        Text = Other->Text;
}

void TLogData::SetText(std::string_view Value) {
    // A text of 300 characters gives min(300, 255) = 255, which just fits the uint8_t. Length has
    // to be set first, as the copy below takes its count from it.
    Text.Length = static_cast<uint8_t>(std::min(Value.size(), TShortText::MaxLength));
    std::copy_n(Value.begin(), Text.Length, Text.Chars.begin());
}

TLogger::TLogger(int32_t Capacity) : Capacity(Capacity) {
    // Full room up front: ClearAll empties the log before it could outgrow it, so
    // adding never reallocates, whichever thread adds.
    Entries.reserve(static_cast<size_t>(Capacity));
    Matches.reserve(static_cast<size_t>(Capacity));
}

void TLogger::AddMessage(const TLanMsg& Msg) {
    std::lock_guard Guard(Lock);
    auto E = std::make_unique<TLogData>();
    E->Assign(Msg);
    E->Stamp = TimeOfDayFraction();
    ++NextId;
    // With Capacity 3, the fourth entry gets number 4, the log is emptied and NextId goes back to
    // 0; entry 4 then stands alone at index 0 and the next one is number 1. OnChange can fire from
    // that ClearAll before the new entry is in the list.
    E->Id = NextId;
    // The entry keeps the number it has just got, while the numbering restarts
    // with the one after it.
    if (!Entries.empty() && static_cast<int32_t>(Entries.size()) >= Capacity)
        ClearAll();
    Entries.push_back(std::move(E));
    if (Passes(Msg)) {
        Matches.push_back(static_cast<int32_t>(Entries.size()) - 1);
        if (OnAdd)
            OnAdd(this);
    }
}

void TLogger::AddText(const AnsiString& Text, uint8_t Code) {
    std::lock_guard Guard(Lock);
    TLogData T;
    T.Command = Code;
    T.SetText(Text);
    AddUnique(T);
}

void TLogger::AddUnique(const TLogData& Entry) {
    std::lock_guard Guard(Lock);
    // Only the texts count: a repeated text refreshes the newest entry whatever its
    // code, and an empty text refreshes a message entry.
    if (!Entries.empty() && Entries.back()->Text == Entry.Text) {
        // The entry keeps its number and place; only its time moves, and no new number is used up.
        Entries.back()->Stamp = TimeOfDayFraction();
        if (OnAdd)
            OnAdd(this);
        return;
    }
    AddMessage(Entry);
}

void TLogger::ClearAll() {
    std::lock_guard Guard(Lock);
    // Holds the depth above 0 while Refilter ends its own update, so that OnChange fires once,
    // from the EndUpdate below, and not twice.
    BeginUpdate();
    Entries.clear(); // keeps the reserved room
    NextId = 0;
    // Must follow the clearing of Entries: the old Matches hold indices into entries that are
    // gone.
    Refilter();
    EndUpdate();
}

void TLogger::Refilter() {
    std::lock_guard Guard(Lock);
    BeginUpdate();
    Matches.clear();
    for (size_t I = 0; I < Entries.size(); ++I)
        if (Passes(*Entries[I]))
            Matches.push_back(static_cast<int32_t>(I));
    EndUpdate();
}

bool TLogger::Passes(const TLanMsg& Msg) const {
    std::lock_guard Guard(Lock);
    // With no filters all_of is true, so every message passes as long as Invert is false; Invert
    // turns the verdict round.
    bool Verdict = std::all_of(Filters.begin(), Filters.end(),
                               [&Msg](const auto& Filter) { return Filter->Accepts(Msg); });
    return Verdict != Invert;
}

void TLogger::BeginUpdate() {
    std::lock_guard Guard(Lock);
    ++UpdateCount;
}

void TLogger::EndUpdate() {
    std::lock_guard Guard(Lock);
    if (UpdateCount > 0)
        --UpdateCount;
    if (UpdateCount == 0 && OnChange)
        OnChange(this);
}

void TLogger::SetOnAdd(TNotifyEvent Handler) {
    std::lock_guard Guard(Lock);
    OnAdd = std::move(Handler);
}

void TLogger::SetOnChange(TNotifyEvent Handler) {
    std::lock_guard Guard(Lock);
    OnChange = std::move(Handler);
}

int32_t TLogger::Count() const {
    std::lock_guard Guard(Lock);
    return static_cast<int32_t>(Entries.size());
}

TLogData TLogger::Entry(int32_t Index) const {
    std::lock_guard Guard(Lock);
    // Index is not checked here. Another thread may empty the log between a call of Count and this
    // one, as each takes Lock separately.
    return *Entries[static_cast<size_t>(Index)];
}

std::vector<int32_t> TLogger::MatchList() const {
    std::lock_guard Guard(Lock);
    return Matches;
}

int32_t TLogger::GetNextId() const {
    std::lock_guard Guard(Lock);
    return NextId;
}

int32_t TLogger::GetUpdateCount() const {
    std::lock_guard Guard(Lock);
    return UpdateCount;
}

size_t TLogger::EntriesRoom() const {
    std::lock_guard Guard(Lock);
    return Entries.capacity();
}

size_t TLogger::MatchesRoom() const {
    std::lock_guard Guard(Lock);
    return Matches.capacity();
}
