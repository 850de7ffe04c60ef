#pragma once
// The adapter link's event log: a bounded, in-memory list of status reports and
// received network messages, taken from the main thread and the receive thread.
#include "AnsiText.h"
#include "uMessages.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// A text of at most 255 characters held in place, so that an entry is one fixed-size
// object and a report costs no allocation beyond its entry.
struct TShortText {
    static constexpr size_t MaxLength = 255;

    uint8_t Length = 0;
    std::array<char, MaxLength> Chars{};

    std::string_view View() const { return {Chars.data(), Length}; }
    // Same length and same characters; what lies beyond Length does not count.
    bool operator==(const TShortText& Other) const { return View() == Other.View(); }
};

// One log entry: a received message, or a status report with its code in Command
// and its text in Text.
class TLogData : public TLanMsg {
public:
    double Stamp = 0; // local time of day of the addition or the last refresh, in days
    int32_t Id = 0;   // entry number, 1 for the first entry
    TShortText Text;  // the report's text; empty in a message entry

    // The message copy, plus Text when Source is itself a log entry. Stamp and Id
    // belong to this entry and are never copied.
    void Assign(const TLanMsg& Source) override;

    AnsiString GetText() const { return AnsiString(Text.View()); }
    // Longer texts are cut to their first 255 characters.
    void SetText(std::string_view Value);
};

// A filter record: a message passes it when Accepts says so. The program sets none.
struct TLogFilter {
    std::function<bool(const TLanMsg& Msg)> Accepts;
};

class TLogger {
public:
    using TNotifyEvent = std::function<void(TLogger* Sender)>;

    explicit TLogger(int32_t Capacity);
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    // Every public operation holds Lock from start to end, notifications included.
    // Lock is recursive: AddText reaches AddMessage and ClearAll inside one operation,
    // and a notification handler gets the log as Sender and may read it back (or add
    // to it) on the same thread without deadlocking itself.

    // Appends a copy of Msg; never merges. The sink of the adapter's OnMessage.
    void AddMessage(const TLanMsg& Msg);
    // Appends a text entry with Code in Command, or refreshes the newest entry when
    // its text equals the first 255 characters of Text.
    void AddText(const AnsiString& Text, uint8_t Code);
    // Refreshes the newest entry when its text equals Entry's, else appends a copy.
    void AddUnique(const TLogData& Entry);
    // Empties the log and restarts the numbering; fires OnChange once.
    void ClearAll();
    // Rebuilds Matches from the filters.
    void Refilter();
    bool Passes(const TLanMsg& Msg) const;
    void BeginUpdate();
    // Fires OnChange whenever the depth is 0 afterwards, also without a BeginUpdate.
    void EndUpdate();

    void SetOnAdd(TNotifyEvent Handler);
    void SetOnChange(TNotifyEvent Handler);

    // Read access for tools and tests; each takes Lock, entries come back as copies.
    int32_t Count() const;
    TLogData Entry(int32_t Index) const; // Index 0..Count() - 1, oldest first
    std::vector<int32_t> MatchList() const;
    int32_t GetNextId() const;
    int32_t GetUpdateCount() const;
    int32_t GetCapacity() const { return Capacity; }
    // Room held by Entries and Matches; stays what creation reserved.
    size_t EntriesRoom() const;
    size_t MatchesRoom() const;

private:
    // The members below are touched by the main thread and the receive thread, and
    // by any thread a tool calls from; all are guarded by Lock.
    std::vector<std::unique_ptr<TLogFilter>> Filters; // stays empty in this program
    std::vector<std::unique_ptr<TLogData>> Entries;   // oldest first, room for Capacity
    std::vector<int32_t> Matches; // indices of passing entries, room for Capacity
    int32_t NextId = 0;           // number given to the last entry
    int32_t UpdateCount = 0;      // BeginUpdate/EndUpdate depth
    TNotifyEvent OnChange;        // runs under Lock on the calling thread
    TNotifyEvent OnAdd;           // runs under Lock on the calling thread
    bool Invert = false;          // stays false in this program
    const int32_t Capacity;       // fixed at creation

    mutable std::recursive_mutex Lock;
};
