#include "DriverDll.h"

#include <windows.h>

namespace {

// Where FTDI offers its driver; the "setup executable" installs FTD2XX.DLL too.
constexpr const char* DriverHint =
    "install FTDI's D2XX driver (the setup executable from "
    "https://ftdichip.com/drivers/d2xx-drivers/), then plug the adapter in again";

} // namespace

bool LoadDriverDll(const char* const* Names, int Count, TDriverProc* Procs, std::string& Problem) {
    // The program's folder and the system's only: the current folder and PATH are where
    // a user saves downloads and firmware files, so a DLL of that name there could be
    // anyone's (DLL planting).
    HMODULE dll = LoadLibraryExW(
        L"FTD2XX.DLL", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
        Problem = "FTDI's D2XX driver is not installed (FTD2XX.DLL cannot be loaded, error " +
                  std::to_string(GetLastError()) + "); " + DriverHint;
        return false;
    }
    for (int i = 0; i < Count; ++i) {
        // GetProcAddress gives a FARPROC; each caller casts it to the function's own type.
        Procs[i] = reinterpret_cast<TDriverProc>(GetProcAddress(dll, Names[i]));
        if (Procs[i] == nullptr) {
            Problem = std::string("FTDI's D2XX driver is not installed properly (FTD2XX.DLL "
                                  "has no ") +
                      Names[i] + "); " + DriverHint;
            for (int j = 0; j < Count; ++j)
                Procs[j] = nullptr;
            return false;
        }
    }
    return true;
}
