#pragma once
// What the station shows of itself beyond the console: a tile per adapter, for a page
// to read (doz-flash --watch --http). The station's threads write it, whoever shows it
// reads snapshots and waits for changes; it knows neither the station's threads nor how
// it is shown.
#include "Progress.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class TTileState {
    NoModule,      // the adapter is served; no module answers
    ModulePresent, // a module answered; its run is about to begin
    Programming,   // a run is under way (Progress)
    TakeOff,       // the run has ended (LastResult); the module is still attached
    Unplugged,     // the adapter is not listed
    CannotOpen,    // listed, but it does not open (Detail: why)
    Busy,          // listed without its serial number: another program holds it
    LeftOut        // not served: no serial number, or one that others share (Detail)
};

struct TTile {
    std::string Label; // the serial number; for an adapter without one, its device path
    TTileState State = TTileState::NoModule;
    std::string Detail;     // the module's mode; why the adapter cannot be opened or is left out
    std::string LastResult; // the last run's: programmed, failed, stopped, not opened; "" before
    double LastSeconds = 0; // the last run's time
    int Programmed = 0, Failed = 0, Stopped = 0, NotOpened = 0;
    TProgress Progress; // while Programming
    bool Shown = true;  // false: gone from the station (an adapter left out that went away)
};

// The line's database (--database), beside the tiles.
struct TDatabaseTile {
    bool Used = false;     // the station ships its runs to a database
    bool Away = false;     // it cannot be reached or refuses the runs (Reason)
    std::string AwaySince; // ISO local time
    std::string Reason;
    int64_t Shipped = 0; // runs stored since the station started
    int64_t Waiting = 0; // runs of the journal not yet stored
};

struct TStationSnapshot {
    uint64_t Version = 0; // grows with every change
    std::vector<TTile> Tiles;
    bool Ended = false; // the station has stopped
    TDatabaseTile Database;
};

class TStationView {
public:
    // A new tile, shown from now on; its index.
    int AddTile(const std::string& Label, TTileState State);
    // Changes a tile: Change runs under the view's lock, and must be quick.
    void Update(int Tile, const std::function<void(TTile&)>& Change);
    // A programming tile's progress; a change only when it moved.
    void SetProgress(int Tile, const TProgress& Progress);
    // The database's state, as its shipper last said it.
    void SetDatabase(const TDatabaseTile& Database);
    // The station has stopped: waiters wake, and Ended stays true.
    void End();

    TStationSnapshot Snapshot() const;
    // Waits until the version is no longer Seen, the station has ended, or MaxWaitMs have
    // passed; returns the version then.
    uint64_t WaitForChange(uint64_t Seen, int MaxWaitMs) const;

private:
    // Written by the station's threads (adapters, and the main thread for progress),
    // read by the readers' threads: all under Lock_; Changed_ is notified after each change.
    mutable std::mutex Lock_;
    mutable std::condition_variable Changed_;
    std::vector<TTile> Tiles_;
    uint64_t Version_ = 1;
    bool Ended_ = false;
    TDatabaseTile Database_;
};
