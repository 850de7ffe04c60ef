// The D2XX loader where FTDI's driver is not installed (no FTD2XX.DLL), or is one
// that lacks a function: every function fails cleanly and the reason says what to
// install.
#include "D2xx.h"
#include "DeviceFinder.h"
#include "uFTDI_DLL.h"

#include <gtest/gtest.h>

#include <string>

// DOZ_MISSING: what the reason must name (FTD2XX.DLL, or the function the DLL lacks).
TEST(MissingDriver, SaysTheDriverIsNotInstalledAndOpensNothing) {
    const std::string problem = DriverMissingText();
    EXPECT_NE(problem.find("FTDI's D2XX driver is not installed"), std::string::npos) << problem;
    EXPECT_NE(problem.find(DOZ_MISSING), std::string::npos) << problem;
    EXPECT_NE(problem.find("ftdichip.com"), std::string::npos) << problem;

    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx("Orvane USB adapter", FT_OPEN_BY_DESCRIPTION, &handle),
              FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(LastOpenErrorDetails().Fault, TOpenFault::Other);
    EXPECT_EQ(LastOpenErrorText(), problem);

    DWORD count = 99;
    EXPECT_NE(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(TDeviceFinder::System().List().empty());
    EXPECT_FALSE(RealAdapterPresent("Orvane USB adapter"));
    DWORD a = 0, b = 0, c = 0;
    EXPECT_EQ(FT_GetStatus(handle, &a, &b, &c), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE);
}
