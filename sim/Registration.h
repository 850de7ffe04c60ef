#pragma once
// A twin's entry in the registry of virtual devices that the D2XX layer lists
// (d2xx/Registry.h says where it is, which directory is trusted and what an entry
// is). A lock file next to each link, held while a twin lives, tells a live
// registration from a stale one.
#include "Registry.h"

#include <string>

namespace sim {

// Creates dir with mode 0700 if missing. "" when the D2XX layer would trust it
// (RegistryTrusted in d2xx/Registry.h, which also gives RegistryDir()); otherwise
// the reason.
std::string EnsureRegistryDirectory(const std::string& dir);

// The registry entry's name for a device: the description, or "DESCRIPTION#SERIAL"
// when it has a serial number (or when the description itself holds a "#", which the
// last "#" of the name would otherwise cut).
std::string EntryName(const std::string& description, const std::string& serialNumber);

// The lock file that guards the link of a description.
std::string LockPathFor(const std::string& dir, const std::string& description);

// True when a live twin holds the registration of description in dir.
bool IsRegistered(const std::string& dir, const std::string& description);

// One twin's claim on a description: the lock for the twin's life, and the link while
// its adapter is plugged in. Not thread-safe; one owner at a time.
class Registration {
public:
    Registration() = default;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Takes the lock; fails while another live twin holds it. "" or the reason.
    std::string Claim(const std::string& dir, const std::string& description);
    // Points the link at target, replacing whatever link was there (a dead twin's).
    std::string Link(const std::string& target);
    // Removes the link if it is still ours.
    void Unlink();
    // Unlink, then gives the lock up.
    void Release();

    std::string LinkPath() const { return Dir_ + "/" + Description_; }
    bool Linked() const { return !Target_.empty(); }

private:
    int LockFd_ = -1;
    std::string Dir_;
    std::string Description_;
    std::string Target_; // what our link points at; empty while unlinked
};

} // namespace sim
