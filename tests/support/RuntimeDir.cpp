/*
 * Gives a test its own XDG directories through the process environment. The scoped object's
 * destructor body puts the old variables back first, and only then does its TTempDir member delete
 * the directory.
 */
#include "RuntimeDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

void SetRuntimeDir(const char* Path) {
    if (Path != nullptr)
        setenv("XDG_RUNTIME_DIR", Path, 1); // NOLINT(concurrency-mt-unsafe)
    else
        unsetenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
}

TTempDir::TTempDir() {
    // mkdtemp writes the chosen name over the X's in place, so on success this string holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "doz-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Path = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
}

TScopedRuntimeDir::TScopedRuntimeDir() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) { // NOLINT(concurrency-mt-unsafe)
        // The flag tells a variable that was unset from one set to an empty string, which has to
        // come back empty.
        HadOld = true;
        Old = old;
    }
    SetRuntimeDir(Dir.Path.c_str());
    if (const char* old = std::getenv("XDG_STATE_HOME")) { // NOLINT(concurrency-mt-unsafe)
        HadOldState = true;
        OldState = old;
    }
    setenv("XDG_STATE_HOME", (Dir.Path + "/state").c_str(), 1); // NOLINT(concurrency-mt-unsafe)
}

TScopedRuntimeDir::~TScopedRuntimeDir() {
    SetRuntimeDir(HadOld ? Old.c_str() : nullptr);
    if (HadOldState)
        setenv("XDG_STATE_HOME", OldState.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    else
        unsetenv("XDG_STATE_HOME"); // NOLINT(concurrency-mt-unsafe)
}
