/*
 * Keeps the station's tiles, database state and end flag behind one mutex. Writers raise the
 * version under the lock and notify after releasing it. A reader takes a snapshot, then waits with
 * its version for the next change.
 */
#include "StationView.h"

#include <chrono>

int TStationView::AddTile(const std::string& Label, TTileState State) {
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        TTile& tile = Tiles_.emplace_back();
        tile.Label = Label;
        tile.State = State;
        index = static_cast<int>(Tiles_.size()) - 1;
        ++Version_;
    }
    Changed_.notify_all();
    return index;
}

// Change runs with the lock held, so it must not call back into this view: the mutex is not
// recursive.
void TStationView::Update(int Tile, const std::function<void(TTile&)>& Change) {
    {
        std::lock_guard<std::mutex> lock(Lock_);
        Change(Tiles_[static_cast<size_t>(Tile)]);
        ++Version_;
    }
    Changed_.notify_all();
}

void TStationView::SetProgress(int Tile, const TProgress& Progress) {
    {
        std::lock_guard<std::mutex> lock(Lock_);
        TProgress& now = Tiles_[static_cast<size_t>(Tile)].Progress;
        // A repeated position and maximum leaves the version alone and wakes no waiter.
        if (now.Position == Progress.Position && now.Max == Progress.Max)
            return;
        now = Progress;
        ++Version_;
    }
    Changed_.notify_all();
}

void TStationView::SetDatabase(const TDatabaseTile& Database) {
    {
        std::lock_guard<std::mutex> lock(Lock_);
        Database_ = Database;
        ++Version_;
    }
    Changed_.notify_all();
}

void TStationView::End() {
    {
        std::lock_guard<std::mutex> lock(Lock_);
        Ended_ = true;
        ++Version_;
    }
    Changed_.notify_all();
}

TStationSnapshot TStationView::Snapshot() const {
    std::lock_guard<std::mutex> lock(Lock_);
    return {Version_, Tiles_, Ended_, Database_};
}

uint64_t TStationView::WaitForChange(uint64_t Seen, int MaxWaitMs) const {
    std::unique_lock<std::mutex> lock(Lock_);
    // With Seen 4 and the version already 6, this returns 6 at once. A timeout returns Seen
    // itself, and after End no call blocks.
    Changed_.wait_for(lock, std::chrono::milliseconds(MaxWaitMs),
                      [&] { return Version_ != Seen || Ended_; });
    return Version_;
}
