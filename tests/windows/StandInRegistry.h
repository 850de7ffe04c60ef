#pragma once
// The stand-in FTD2XX.DLL's registry for a test of its own, and "ports" that are files, for
// the tests beside the stand-in (tests/windows/standin).
#include "D2xx.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <process.h>
#include <share.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

// A registry of the stand-in's devices of the test's own: %LOCALAPPDATA% points at a
// fresh folder, whose d2xx folder names each device's serial port.
class StandInRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        Root = std::filesystem::temp_directory_path() /
               ("d2xx-standin-test-" + std::to_string(_getpid()));
        std::filesystem::create_directories(Root / "d2xx");
        // The C library's change reaches the process's environment, where the DLL reads it.
        _wputenv((L"LOCALAPPDATA=" + Root.wstring()).c_str());
        SetRealAdaptersAllowed(true);
    }
    void TearDown() override {
        SetRealAdaptersAllowed(true);
        std::filesystem::remove_all(Root);
    }
    void Offer(const std::string& Name, const std::string& Port) {
        std::ofstream(Root / "d2xx" / Name) << Port << "\n";
    }
    // A "port" that opens like a serial port, as the stand-in opens its ports (\\.\NAME,
    // exclusively), but is an empty file: for tests of which device an open reaches.
    std::string FilePort(const std::string& Name) {
        std::ofstream(Root / Name).flush();
        return (Root / Name).string();
    }
    std::filesystem::path Root;
};

// Whether the file opens with nobody else's open of it allowed, nor anybody's open of it
// held: so whether the stand-in holds it open.
inline bool OpensExclusively(const std::string& Path) {
    int fd = -1;
    if (_sopen_s(&fd, Path.c_str(), _O_RDWR | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0)
        return false;
    _close(fd);
    return true;
}

// Holds the file open with nobody else's open allowed, as another program holds a port.
class THeld {
public:
    explicit THeld(const std::string& Path) {
        _sopen_s(&Fd_, Path.c_str(), _O_RDWR | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE);
    }
    ~THeld() {
        if (Fd_ >= 0)
            _close(Fd_);
    }
    THeld(const THeld&) = delete;
    THeld& operator=(const THeld&) = delete;
    bool Holding() const { return Fd_ >= 0; }

private:
    int Fd_ = -1;
};
