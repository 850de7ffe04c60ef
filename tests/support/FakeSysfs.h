#pragma once
// A fake /sys and /dev under a temporary root, for finding USB serial adapters
// without plugging one in: its terminals are pseudo-terminals.
#include "DeviceFinder.h"
#include "PtyFixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline void Link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// /sys and /dev under a temporary root, laid out as the kernel lays out USB serial
// ports: class/tty/<name> is a link into the device tree, and its device link leads
// to the port (usb-serial) or interface (CDC ACM) below the USB device.
class TFakeSysfs {
public:
    TFakeSysfs() {
        chmod(Root.Path.c_str(), 0755); // readable by the unprivileged opener below
        std::filesystem::create_directories(Sys() + "/class/tty");
        std::filesystem::create_directories(Dev());
        std::filesystem::create_directories(Hub());
        // The root hub is a USB device too, with a product string of its own.
        WriteFile(Hub() + "/idVendor", "1d6b\n");
        WriteFile(Hub() + "/product", "xHCI Host Controller\n");
    }
    std::string Sys() const { return Root.Path + "/sys"; }
    std::string Dev() const { return Root.Path + "/dev"; }

    // Adds the terminal Name (ttyUSB<n> or ttyACM<n>) of a USB device on hub port
    // Port, whose device node leads to Target. Returns the tty's device directory.
    // Serial, when not empty, is the USB device's serial number string.
    std::string AddUsbSerial(const std::string& name, int port, const std::string& product,
                             const std::string& target, const std::string& serial = "") {
        const std::string usb = Hub() + "/1-" + std::to_string(port);
        const std::string iface = usb + "/1-" + std::to_string(port) + ":1.0";
        const bool acm = name.rfind("ttyACM", 0) == 0;
        const std::string device = acm ? iface : iface + "/" + name;
        const std::string tty = device + "/tty/" + name;
        std::filesystem::create_directories(tty);
        WriteFile(usb + "/idVendor", "0403\n");
        WriteFile(usb + "/product", product + "\n");
        if (!serial.empty())
            WriteFile(usb + "/serial", serial + "\n");
        WriteFile(iface + "/bInterfaceClass", acm ? "02\n" : "ff\n");
        if (!acm) {
            WriteFile(device + "/latency_timer", "16\n");
            WriteFile(device + "/event_char", "");
        }
        Link(acm ? "../../../" + iface.substr(iface.rfind('/') + 1) : "../../../" + name,
             tty + "/device");
        Link("../../" + tty.substr(Sys().size() + 1), Sys() + "/class/tty/" + name);
        Link(target, Dev() + "/" + name);
        return device;
    }

    TDeviceFinder Finder(const std::string& registry) const {
        return TDeviceFinder(Sys(), Dev(), registry);
    }

    TTempDir Root;

private:
    std::string Hub() const { return Sys() + "/devices/pci0000:00/usb1"; }
};
