// The D2XX loader beside the stand-in FTD2XX.DLL: it finds the DLL, lists its
// devices through FTDI's listing functions, keeps real adapters out while the fence
// holds, and says why an open failed.
#include "D2xx.h"
#include "DeviceFinder.h"
#include "StandInRegistry.h"
#include "uFTDI_DLL.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

TEST_F(StandInRegistry, LoadsTheDriverAndListsItsDevicesAsTestDevices) {
    EXPECT_EQ(DriverMissingText(), "");
    Offer("Orvane USB adapter#T1", "COM250");
    Offer("Orvane USB adapter#T2", "COM251");
    Offer("Other device", "COM252");
    SetRealAdaptersAllowed(false); // test devices are found through the fence
    const std::vector<TDeviceInfo> all = TDeviceFinder::System().List();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Description, "Orvane USB adapter");
    EXPECT_EQ(all[0].SerialNumber, "T1");
    EXPECT_EQ(all[2].Description, "Other device");
    EXPECT_EQ(all[2].SerialNumber, "");
    for (const TDeviceInfo& device : all) {
        EXPECT_TRUE(device.Test);
        EXPECT_EQ(device.Path, "test device " + std::to_string(device.Index));
    }
    EXPECT_EQ(TDeviceFinder::System().Find("Orvane USB adapter").size(), 2u);
    ASSERT_EQ(TDeviceFinder::System().FindBySerial("T2").size(), 1u);
    EXPECT_TRUE(TDeviceFinder::System().FindBySerial("").empty());
    EXPECT_FALSE(RealAdapterPresent("Orvane USB adapter"));
}

TEST_F(StandInRegistry, SaysWhereItLookedWhenNoDeviceMatches) {
    for (bool fence : {false, true}) {
        SCOPED_TRACE(fence ? "fence" : "no fence");
        SetRealAdaptersAllowed(!fence);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx("Orvane USB adapter", FT_OPEN_BY_DESCRIPTION, &handle),
                  FT_DEVICE_NOT_FOUND);
        const TOpenError error = LastOpenErrorDetails();
        EXPECT_EQ(error.Fault, TOpenFault::NotFound);
        EXPECT_EQ(error.Description, "Orvane USB adapter");
        EXPECT_NE(error.Searched.find("FTD2XX.DLL"), std::string::npos) << error.Searched;
        EXPECT_EQ(error.Searched.find("test devices") != std::string::npos, fence)
            << error.Searched;
    }
}

TEST_F(StandInRegistry, OpensByItsSerialNumberOnlyTheDeviceThatCarriesIt) {
    // The port of T1 does not exist: the open fails as a device that is not there,
    // and the other device, whose description matches, is not taken instead.
    Offer("Orvane USB adapter#T1", "COM250");
    Offer("Orvane USB adapter#T2", "COM251");
    for (bool fence : {false, true}) {
        SCOPED_TRACE(fence ? "fence" : "no fence");
        SetRealAdaptersAllowed(!fence);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx("T9", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(LastOpenErrorDetails().SerialNumber, "T9");
        EXPECT_NE(FT_OpenEx("T1", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    }
}

TEST_F(StandInRegistry, GivesAnUnknownHandleInvalidHandleFromEveryFunction) {
    FT_HANDLE bogus = reinterpret_cast<FT_HANDLE>(uintptr_t{0x7777});
    DWORD a = 0, b = 0, c = 0;
    uint8_t byte = 0;
    EXPECT_EQ(FT_Read(bogus, &byte, 1, &a), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Write(bogus, &byte, 1, &a), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_GetStatus(bogus, &a, &b, &c), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Purge(bogus, FT_PURGE_RX), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetTimeouts(bogus, 1, 20), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(bogus), FT_INVALID_HANDLE);
}

// Each thread's open error is its own, and threads that end after a failed open free
// theirs cleanly (the error once lived in a thread_local that this compiler could
// destroy after its storage was gone, which crashed a station's ending threads).
TEST_F(StandInRegistry, EachThreadKeepsItsOwnOpenErrorAndEndsCleanly) {
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx("MAIN", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    for (int round = 0; round < 8; ++round) {
        std::vector<std::thread> threads;
        std::vector<std::string> seen(16);
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] {
                FT_HANDLE own = nullptr;
                const std::string serial = "S" + std::to_string(i);
                if (FT_OpenEx(serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &own) ==
                    FT_DEVICE_NOT_FOUND)
                    seen[i] = LastOpenErrorDetails().SerialNumber;
            });
        for (std::thread& thread : threads)
            thread.join();
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], "S" + std::to_string(i));
    }
    EXPECT_EQ(LastOpenErrorDetails().SerialNumber, "MAIN");
    EXPECT_NE(LastOpenErrorText().find("no such device"), std::string::npos);
}

// By serial number and description: a device of another description with the same number
// is never opened, and an adapter that another program holds is said to be busy, by the
// layer's last-open error, naming what was asked for.
TEST_F(StandInRegistry, OpensBySerialNumberOnlyTheAdapterAndSaysWhenItIsBusy) {
    const std::string adapterPort = FilePort("port-adapter");
    const std::string otherPort = FilePort("port-other");
    Offer("Another device#T1", otherPort); // listed first: names sort before "Orvane"
    Offer("Orvane USB adapter#T1", adapterPort);
    for (bool fence : {false, true}) {
        SCOPED_TRACE(fence ? "fence" : "no fence");
        SetRealAdaptersAllowed(!fence);
        FT_HANDLE handle = nullptr;
        {
            const THeld held(adapterPort);
            ASSERT_TRUE(held.Holding());
            EXPECT_EQ(OpenBySerialNumber("T1", "Orvane USB adapter", &handle),
                      FT_DEVICE_NOT_OPENED);
            const TOpenError error = LastOpenErrorDetails();
            EXPECT_EQ(error.Fault, TOpenFault::Busy);
            EXPECT_EQ(error.SerialNumber, "T1");
            EXPECT_EQ(error.Description, "Orvane USB adapter");
            EXPECT_EQ(error.Path, "test device 1");
            EXPECT_NE(LastOpenErrorText().find("in use by another program"), std::string::npos)
                << LastOpenErrorText();
        }
        ASSERT_EQ(OpenBySerialNumber("T1", "Orvane USB adapter", &handle), FT_OK)
            << LastOpenErrorText();
        EXPECT_EQ(LastOpenErrorDetails().Fault, TOpenFault::None);
        EXPECT_FALSE(OpensExclusively(adapterPort)) << "the adapter is not the device opened";
        EXPECT_TRUE(OpensExclusively(otherPort)) << "the other device was opened";
        EXPECT_EQ(FT_Close(handle), FT_OK);
        EXPECT_TRUE(OpensExclusively(adapterPort));
    }
}

// The driver's list may change between the listing and the open (FT_Open counts the
// devices attached when it is called): the adapter unplugged just after it was listed,
// the device that takes its place in the count is opened, seen to be another and closed.
TEST_F(StandInRegistry, ClosesADeviceThatIsNotTheOneListedWhenItOpens) {
    const std::string gonePort = FilePort("port-gone");
    const std::string nextPort = FilePort("port-next");
    const std::string goneEntry = gonePort + "\r\nlisted once";
    for (bool fence : {false, true}) {
        SCOPED_TRACE(fence ? "fence" : "no fence");
        SetRealAdaptersAllowed(!fence);
        Offer("Orvane USB adapter#T1", goneEntry);
        Offer("Orvane USB adapter#T2", nextPort);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(OpenBySerialNumber("T1", "Orvane USB adapter", &handle), FT_DEVICE_NOT_FOUND);
        const TOpenError error = LastOpenErrorDetails();
        EXPECT_EQ(error.Fault, TOpenFault::NotFound);
        EXPECT_EQ(error.SerialNumber, "T1");
        EXPECT_NE(LastOpenErrorText().find("another device"), std::string::npos)
            << LastOpenErrorText();
        EXPECT_TRUE(OpensExclusively(nextPort)) << "the device opened in its place stayed open";
        // Likewise the fence's FT_OpenEx, which opens test devices by their index too.
        if (fence) {
            Offer("Orvane USB adapter#T1", goneEntry);
            EXPECT_EQ(FT_OpenEx("T1", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
            EXPECT_TRUE(OpensExclusively(nextPort));
        }
        ASSERT_EQ(OpenBySerialNumber("T2", "Orvane USB adapter", &handle), FT_OK)
            << LastOpenErrorText();
        EXPECT_EQ(FT_Close(handle), FT_OK);
        std::filesystem::remove(Root / "d2xx" / "Orvane USB adapter#T2");
    }
}
