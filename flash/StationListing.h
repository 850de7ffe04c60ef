#pragma once
// What one listing of the devices says about the station's adapters. A pure reading of
// the list, apart from the threads that act on it, so that its rules can be shown case
// by case.
#include "DeviceFinder.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct TListing {
    // Adapters listed once with their serial number: serial number -> device path.
    std::map<std::string, std::string> Present;
    // Serial numbers that more than one adapter carries (clone chips): the paths of each.
    // None of them can be told apart by the number, so none is served while they share it.
    std::map<std::string, std::vector<std::string>> Shared;
    // Adapters listed without a serial number: the paths. An adapter that has none cannot
    // be told from the next one; FTDI's driver also lists an adapter that another program
    // holds without its serial number.
    std::vector<std::string> WithoutSerial;
    // Devices listed with neither description nor serial number: FTDI's driver lists a
    // device that another program holds so. Any of them may be one of the adapters.
    int Unnamed = 0;
};

// The adapters of Description in Devices; with Wanted not empty, only those whose serial
// number it holds (and those without one, which may be any).
TListing ReadListing(const std::vector<TDeviceInfo>& Devices, const std::string& Description,
                     const std::set<std::string>& Wanted);

// Where an adapter that the station serves stands in a listing.
enum class TPresence {
    Listed, // listed once by its serial number: served
    Shared, // its serial number is listed more than once: none of them is served
    Busy,   // not listed by its number, but a device without one is: another program holds it
    Absent  // not listed: unplugged
};

TPresence PresenceOf(const TListing& Listing, const std::string& SerialNumber);
