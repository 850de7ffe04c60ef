#pragma once
// Private directories for tests and benchmarks: a temporary directory that goes with
// its owner, and a fresh XDG_RUNTIME_DIR for this process, so that the registries of
// tests that run side by side (and of the children they start) never meet.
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

// XDG_RUNTIME_DIR points at a fresh directory while this lives; the old value comes
// back (or the variable goes) and the directory is removed when it goes.
class TScopedRuntimeDir {
public:
    TScopedRuntimeDir();
    ~TScopedRuntimeDir();
    TScopedRuntimeDir(const TScopedRuntimeDir&) = delete;
    TScopedRuntimeDir& operator=(const TScopedRuntimeDir&) = delete;
    const std::string& Path() const { return Dir.Path; }

private:
    std::string Old;
    bool HadOld = false;
    TTempDir Dir; // made after the old value is kept
};
