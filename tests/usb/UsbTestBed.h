#pragma once
// Emulated FTDI USB serial adapters, seen by the programs under test as the kernel shows a
// real one: Debian's umockdev builds a /sys tree (the USB device with FTDI's vendor id,
// its product string and serial number; the interface and the ftdi_sio port with its
// latency_timer and event_char; the tty) and a /dev node whose terminal is a device twin's
// pseudo-terminal. The test program and every program it starts run with umockdev's
// preload library, which shows them that /sys and /dev in place of the machine's (real
// adapters stay out of sight) and carries the udev events the test sends to their udev
// monitors.
//
// The test bed answers an ioctl on its nodes that it does not know with ENOTTY. The
// handler here answers as the ftdi_sio driver does: the serial settings (TIOCGSERIAL,
// TIOCSSERIAL, whose low-latency flag sets the chip's latency timer to 1 ms) are kept
// here, every other request is carried out on the pseudo-terminal itself (the tty layer's
// part: exclusive mode, queues, line settings).
#include "DeviceTwin.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <termios.h>

typedef struct _UMockdevTestbed UMockdevTestbed;

// What a test adds: one FTDI adapter on a port of the first USB bus.
struct TAdapterPlan {
    std::string Tty = "ttyUSB0"; // its terminal's name, and /dev/<Tty>
    int Port = 1;                // the hub port: the USB device is 1-<Port>
    std::string Product = "Orvane USB adapter";
    std::string Serial; // empty: the device has no serial string
    // The twin behind the terminal: the module attached or not. The twin's memory is
    // compared with this test program's image (the test image the programs carry).
    bool ModuleAttached = true;
};

class TUsbTestBed {
public:
    // The bed for this process and the programs it starts (UMOCKDEV_DIR).
    TUsbTestBed();
    ~TUsbTestBed();
    TUsbTestBed(const TUsbTestBed&) = delete;
    TUsbTestBed& operator=(const TUsbTestBed&) = delete;

    // Adds the adapter and starts its twin. "" or the reason.
    std::string Add(const TAdapterPlan& Plan);
    // Unplugs it: the twin hangs up its terminal; the tty leaves /sys/class and /dev
    // before the "remove" event goes out (as udev reports it once done), then the rest
    // of its tree goes.
    void Unplug(const std::string& Tty);
    // Sends the udev event ("add", "remove") of the adapter's tty.
    void Uevent(const std::string& Tty, const std::string& Action);

    sim::DeviceTwin& Twin(const std::string& Tty);
    // The ftdi_sio port's attribute as the program left it (latency_timer, event_char).
    std::string PortAttribute(const std::string& Tty, const std::string& Name) const;
    // Makes the port's latency_timer and event_char read-only to every user but root, as
    // the kernel's attributes are to a user (root writes them all the same).
    void ProtectPortAttributes(const std::string& Tty);
    // The terminal's line settings as the program left them.
    termios Line(const std::string& Tty) const;
    // The serial flags (ASYNC_*) as the program set them through TIOCSSERIAL.
    int SerialFlags(const std::string& Tty) const;
    // Whether anyone opened the terminal (through /dev or the pseudo-terminal's own path)
    // since the adapter was added: the kernel's own record (inotify), complete once the
    // opener has returned from its open. (It merges opens that follow each other unread,
    // so it does not count them.)
    bool Opened(const std::string& Tty);
    // Sets the mode of the terminal that /dev/<Tty> leads to.
    void SetNodeMode(const std::string& Tty, mode_t Mode);
    // The terminal /dev/<Tty> leads to.
    std::string Terminal(const std::string& Tty);

    // A file in the bed's root, for a test-build program's notion that udevd runs there.
    std::string UdevControlFile();
    // Whether a udev monitor of a program in the bed is listening (its socket in the root).
    bool MonitorListening() const;

    const std::string& Root() const { return Root_; }

    // The state the ioctl handler keeps per node; guarded by Lock (the test bed's worker
    // thread answers the requests, the test reads).
    struct TNode {
        mutable std::mutex Lock;
        int SerialFlags = 0;     // guarded by Lock
        std::string LatencyPath; // written once, before the node is attached
    };

private:
    struct TAdapter {
        TAdapterPlan Plan;
        std::string UsbPath;  // /sys/devices/.../1-<Port>
        std::string PortPath; // the ftdi_sio port
        std::string TtyPath;  // the tty's device
        std::unique_ptr<sim::DeviceTwin> Twin;
        std::unique_ptr<TNode> Node;
        int Observer = -1; // the test's own descriptor of the terminal, for its settings
        int Watch = -1;    // inotify on the terminal: its opens
        bool OpenSeen = false;
        bool Attached = false; // the ioctl handler is attached to /dev/<Tty>
    };
    TAdapter& Find(const std::string& Tty);
    const TAdapter& Find(const std::string& Tty) const;

    UMockdevTestbed* Bed_ = nullptr;
    std::string Root_;
    std::string TwinRegistry_; // the twins' own registry, which the programs never see
    std::map<std::string, TAdapter> Adapters_;
};
