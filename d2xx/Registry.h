#pragma once
// The registry of virtual devices: a directory of symbolic links, each named after
// a device's USB description and pointing at the terminal device that stands in for
// it. Device twins add their links here; FT_OpenEx looks here after the real USB
// serial adapters. The one place that decides where the registry is and whether it
// may be trusted: the D2XX layer and the twin both use it.
#include <string>
#include <vector>

// $XDG_RUNTIME_DIR/d2xx when XDG_RUNTIME_DIR is set and not empty, otherwise
// /tmp/d2xx-<effective uid>. Read from the environment at each call.
std::string RegistryDir();

// Creates the registry directory (mode 0700) if it does not exist yet and checks it.
// False with the reason in Error when it cannot be made or would be ignored.
bool MakeRegistryDir(const std::string& Dir, std::string& Error);

// Whether Dir may be trusted: a directory (not a link to one) owned by the effective
// user that nobody else can write to. Otherwise false, with the reason in Why.
bool RegistryTrusted(const std::string& Dir, std::string& Why);

// An entry's name is "DESCRIPTION" or "DESCRIPTION#SERIAL": the part after the last
// "#" is the device's serial number, so that several devices of one description can
// be offered at once.
struct TVirtualDevice {
    std::string Description;  // the entry's name up to its last "#", or the whole name
    std::string SerialNumber; // the entry's name after its last "#"; empty without one
    std::string Path;         // the link itself; opening it opens its target
};

// Splits an entry's name into the description and the serial number.
TVirtualDevice ParseEntryName(const std::string& Name);

// The usable entries of Dir, sorted by description: symbolic links whose target is
// a character device. Empty when the directory is missing or not trusted, with the
// reason in *Why when Why is given. The directory is checked and listed through one
// descriptor, so it cannot be swapped for another between the check and the listing.
std::vector<TVirtualDevice> ListVirtualDevices(const std::string& Dir, std::string* Why = nullptr);
