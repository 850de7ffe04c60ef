#pragma once
// Private directories for tests and benchmarks: a temporary directory that goes with
// its owner, and a fresh XDG_RUNTIME_DIR and XDG_STATE_HOME for this process, so that
// the registries and run journals of tests that run side by side (and of the children
// they start) never meet, nor reach the user's own journal.
#include <string>

// Points this process's XDG_RUNTIME_DIR at Path, or unsets it for nullptr. Tests
// change the environment only while no thread of theirs runs.
void SetRuntimeDir(const char* Path);

// A fresh directory under the system's temporary directory, removed with all it holds.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string Path;
};

// XDG_RUNTIME_DIR points at a fresh directory while this lives, and XDG_STATE_HOME at
// its "state" folder; the old values come back (or the variables go) and the directory
// is removed when it goes.
class TScopedRuntimeDir {
public:
    TScopedRuntimeDir();
    ~TScopedRuntimeDir();
    TScopedRuntimeDir(const TScopedRuntimeDir&) = delete;
    TScopedRuntimeDir& operator=(const TScopedRuntimeDir&) = delete;
    const std::string& Path() const { return Dir.Path; }
    // The journal the programs started meanwhile write by default.
    std::string JournalPath() const { return Dir.Path + "/state/doz-programmer/runs.jsonl"; }

private:
    std::string Old, OldState;
    bool HadOld = false, HadOldState = false;
    TTempDir Dir; // made after the old value is kept
};
