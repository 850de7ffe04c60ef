/*
 * Sorts a device listing by whether a serial number singles out one adapter, then tells from the
 * result where a given number stands. ReadListing collects the paths under each number first,
 * since only the finished groups show which numbers are shared.
 */
#include "StationListing.h"

TListing ReadListing(const std::vector<TDeviceInfo>& Devices, const std::string& Description,
                     const std::set<std::string>& Wanted) {
    TListing listing;
    std::map<std::string, std::vector<std::string>> paths;
    for (const TDeviceInfo& device : Devices) {
        // Comes before the description check, which would drop these devices uncounted when
        // Description is not empty.
        if (device.Description.empty() && device.SerialNumber.empty()) {
            ++listing.Unnamed;
            continue;
        }
        if (device.Description != Description)
            continue;
        if (device.SerialNumber.empty()) {
            listing.WithoutSerial.push_back(device.Path);
            continue;
        }
        if (Wanted.empty() || Wanted.count(device.SerialNumber) != 0)
            paths[device.SerialNumber].push_back(device.Path);
    }
    for (auto& [serial, where] : paths) {
        if (where.size() == 1)
            listing.Present[serial] = where.front();
        else
            listing.Shared[serial] = std::move(where);
    }
    return listing;
}

TPresence PresenceOf(const TListing& Listing, const std::string& SerialNumber) {
    if (Listing.Present.count(SerialNumber) != 0)
        return TPresence::Listed;
    if (Listing.Shared.count(SerialNumber) != 0)
        return TPresence::Shared;
    // One such device is enough to make every unlisted number Busy.
    if (!Listing.WithoutSerial.empty() || Listing.Unnamed > 0)
        return TPresence::Busy;
    return TPresence::Absent;
}
