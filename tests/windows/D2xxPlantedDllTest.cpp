// An FTD2XX.DLL in the current folder or in a folder on PATH is never loaded: those are
// where users keep their downloads, so a DLL there could be anyone's. Only the program's
// folder and the system's count. Built twice: alone in its folder (DOZ_BESIDE 0), where no
// driver must be found, and beside the stand-in (DOZ_BESIDE 1), which must still be the
// one loaded. The planted DLL is one that lacks FT_Open (DOZ_PLANTED, a path under wine's
// drive Z:), so the reason tells which DLL was loaded.
#include "D2xx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <process.h>
#include <stdlib.h>
#include <string>
#include <system_error>

TEST(PlantedDriver, IsNeverLoadedFromTheCurrentFolderOrFromPath) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("d2xx-planted-test-" + std::to_string(_getpid()));
    const fs::path current = root / "current";
    const fs::path onPath = root / "on-path";
    for (const fs::path& folder : {current, onPath}) {
        fs::create_directories(folder);
        fs::copy_file(DOZ_PLANTED, folder / "FTD2XX.DLL", fs::copy_options::overwrite_existing);
    }
    const fs::path before = fs::current_path();
    fs::current_path(current);
    const wchar_t* path = _wgetenv(L"PATH");
    // The C library's change reaches the process's environment, where the loader reads it.
    _wputenv((L"PATH=" + onPath.wstring() + L";" + (path != nullptr ? path : L"")).c_str());

    const std::string problem = DriverMissingText(); // the first call loads the driver
    if (DOZ_BESIDE) {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find("FTD2XX.DLL cannot be loaded"), std::string::npos) << problem;
        EXPECT_EQ(problem.find("has no"), std::string::npos) << problem;
    }

    fs::current_path(before);
    std::error_code ignored; // a DLL that was loaded after all cannot be removed
    fs::remove_all(root, ignored);
}
