#include "UsbTestBed.h"

#include "FirmwareImage.h"

#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/serial.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel's usb-serial terminals: major 188, one minor per port.
constexpr int UsbSerialMajor = 188;

// What ftdi_sio lets a user change with TIOCSSERIAL (ASYNC_USR_MASK).
constexpr int UserSerialFlags = ASYNC_SPD_MASK | ASYNC_CALLOUT_NOHUP | ASYNC_LOW_LATENCY;

const std::string HubPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

std::string ReadFirstLine(const std::string& Path) {
    std::ifstream in(Path);
    std::string line;
    std::getline(in, line);
    return line;
}

void Check(bool Ok, const std::string& What) {
    if (!Ok)
        throw std::runtime_error(What + ": " + std::strerror(errno));
}

// The ioctl handler of one node (see the header). Runs on the test bed's worker thread.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* Client, gpointer Data) {
    auto& node = *static_cast<TUsbTestBed::TNode*>(Data);
    const gulong request = umockdev_ioctl_client_get_request(Client);
    if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
        GError* error = nullptr;
        UMockdevIoctlData* arg = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(Client),
                                                             0, sizeof(serial_struct), &error);
        if (arg == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(Client, -1, EFAULT);
            return TRUE;
        }
        auto* serial = reinterpret_cast<serial_struct*>(arg->data);
        {
            std::lock_guard<std::mutex> lock(node.Lock);
            if (request == TIOCGSERIAL) {
                *serial = serial_struct{};
                serial->type = PORT_16550A;
                serial->flags = node.SerialFlags;
                serial->baud_base = 48000000 / 2; // FT232R's base clock for its divisors
            } else {
                node.SerialFlags =
                    (node.SerialFlags & ~UserSerialFlags) | (serial->flags & UserSerialFlags);
                // The driver then runs the chip's timer at 1 ms, and its attribute says so
                // (an attribute that the program's user may not write).
                if ((node.SerialFlags & ASYNC_LOW_LATENCY) != 0) {
                    struct stat st {};
                    stat(node.LatencyPath.c_str(), &st);
                    chmod(node.LatencyPath.c_str(), st.st_mode | S_IWUSR);
                    std::ofstream(node.LatencyPath) << "1\n";
                    chmod(node.LatencyPath.c_str(), st.st_mode);
                }
            }
        }
        umockdev_ioctl_client_complete(Client, 0, 0);
        g_object_unref(arg);
        return TRUE;
    }
    // The tty layer's requests: on the pseudo-terminal, in the program's own process.
    gint err = 0;
    GError* error = nullptr;
    const gint result = umockdev_ioctl_client_execute(Client, &err, &error);
    if (error != nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(Client, -1, EIO);
        return TRUE;
    }
    umockdev_ioctl_client_complete(Client, result, err);
    return TRUE;
}

} // namespace

TUsbTestBed::TUsbTestBed() {
    Bed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(Bed_);
    Root_ = root;
    g_free(root);
    // A program run as another user (the tests of permissions) looks into it too.
    chmod(Root_.c_str(), 0755);
    // Without it, every other /dev node a program opens would answer its ioctls with
    // ENOTTY (a terminal of the program's own among them) and take a place in the preload
    // library's table of descriptors, which holds 50: only the adapters' nodes are the
    // bed's, and each open of one leaves the table with its close.
    unlink((Root_ + "/ioctl/_default").c_str());
    std::filesystem::create_directories(Root_ + "/dev");
    TwinRegistry_ = Root_ + "/twins";
}

TUsbTestBed::~TUsbTestBed() {
    for (auto& [tty, adapter] : Adapters_) {
        if (adapter.Twin)
            adapter.Twin->Stop();
        if (adapter.Observer >= 0)
            close(adapter.Observer);
        if (adapter.Watch >= 0)
            close(adapter.Watch);
    }
    // Also ends the worker thread that answers the nodes' requests: the nodes' state goes
    // after it.
    g_object_unref(Bed_);
    Adapters_.clear();
}

std::string TUsbTestBed::Add(const TAdapterPlan& Plan) {
    TAdapter& a = Adapters_[Plan.Tty];
    a.Plan = Plan;
    sim::TwinOptions options;
    options.Description = Plan.Product;
    options.SerialNumber = Plan.Serial;
    options.RegistryDir = TwinRegistry_;
    options.ModuleAttached = Plan.ModuleAttached;
    options.Reference.assign(FirmwareImage, FirmwareImage + FirmwareImageSize);
    options.CompleteLength = SendLength;
    a.Twin = std::make_unique<sim::DeviceTwin>(options);
    if (std::string why = a.Twin->Start(); !why.empty())
        return "twin: " + why;
    const std::string terminal = a.Twin->SlavePath();

    const std::string port = std::to_string(Plan.Port);
    const std::string minor = Plan.Tty.substr(Plan.Tty.find_first_of("0123456789"));
    a.UsbPath = HubPath + "/1-" + port;
    const std::string iface = a.UsbPath + "/1-" + port + ":1.0";
    a.PortPath = iface + "/" + Plan.Tty;
    a.TtyPath = a.PortPath + "/tty/" + Plan.Tty;
    std::string tree;
    if (!std::filesystem::exists(Root_ + HubPath))
        tree += "P: " + HubPath.substr(4) +
                "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=1d6b\nA: "
                "idProduct=0002\nA: product=xHCI Host Controller\n\n";
    tree += "P: " + a.UsbPath.substr(4) +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
            "A: idVendor=0403\nA: idProduct=6001\nA: manufacturer=FTDI\nA: product=" +
            Plan.Product + "\n" + (Plan.Serial.empty() ? "" : "A: serial=" + Plan.Serial + "\n") +
            "A: busnum=1\nA: devnum=" + std::to_string(Plan.Port + 1) + "\n\n";
    tree += "P: " + iface.substr(4) +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=ftdi_sio\n"
            "A: bInterfaceClass=ff\nA: bInterfaceNumber=00\n\n";
    tree += "P: " + a.PortPath.substr(4) +
            "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n"
            "A: latency_timer=16\nA: event_char=0\nA: port_number=0\n\n";
    tree += "P: " + a.TtyPath.substr(4) + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + Plan.Tty +
            "\nE: MAJOR=" + std::to_string(UsbSerialMajor) + "\nE: MINOR=" + minor +
            "\nA: dev=" + std::to_string(UsbSerialMajor) + ":" + minor + "\nL: device=../../../" +
            Plan.Tty + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(Bed_, tree.c_str(), &error)) {
        std::string why = error->message;
        g_clear_error(&error);
        return "test bed: " + why;
    }

    // The node, and what the test keeps of the terminal: a descriptor for its settings,
    // and the kernel's record of its opens from here on.
    const std::string node = Root_ + "/dev/" + Plan.Tty;
    unlink(node.c_str());
    if (symlink(terminal.c_str(), node.c_str()) != 0)
        return "node: " + std::string(std::strerror(errno));
    chmod(terminal.c_str(), 0666); // a program run as another user opens it too
    a.Observer = open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    a.Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (a.Observer < 0 || a.Watch < 0 || inotify_add_watch(a.Watch, terminal.c_str(), IN_OPEN) < 0)
        return "terminal: " + std::string(std::strerror(errno));

    a.Node = std::make_unique<TNode>();
    a.Node->LatencyPath = Root_ + a.PortPath + "/latency_timer";
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(HandleIoctl), a.Node.get());
    const bool attached =
        umockdev_testbed_attach_ioctl(Bed_, ("/dev/" + Plan.Tty).c_str(), handler, &error);
    g_object_unref(handler); // the bed holds it while attached
    if (!attached) {
        std::string why = error->message;
        g_clear_error(&error);
        return "ioctl handler: " + why;
    }
    a.Attached = true;
    // A program run as another user connects to it too.
    chmod((Root_ + "/ioctl/dev/" + Plan.Tty).c_str(), 0777);
    return {};
}

void TUsbTestBed::Uevent(const std::string& Tty, const std::string& Action) {
    umockdev_testbed_uevent(Bed_, Find(Tty).TtyPath.c_str(), Action.c_str());
}

void TUsbTestBed::Unplug(const std::string& Tty) {
    TAdapter& a = Find(Tty);
    a.Twin->Unplug();
    unlink((Root_ + "/sys/class/tty/" + Tty).c_str());
    unlink((Root_ + "/dev/" + Tty).c_str());
    if (a.Attached) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(Bed_, ("/dev/" + Tty).c_str(), &error);
        g_clear_error(&error);
        a.Attached = false;
    }
    // The event reads the device's properties from its tree: it goes before the tree does.
    Uevent(Tty, "remove");
    for (const std::string& path :
         {a.TtyPath, a.PortPath, a.UsbPath + "/1-" + std::to_string(a.Plan.Port) + ":1.0",
          a.UsbPath})
        umockdev_testbed_remove_device(Bed_, path.c_str());
}

sim::DeviceTwin& TUsbTestBed::Twin(const std::string& Tty) {
    return *Find(Tty).Twin;
}

std::string TUsbTestBed::PortAttribute(const std::string& Tty, const std::string& Name) const {
    return ReadFirstLine(Root_ + Find(Tty).PortPath + "/" + Name);
}

void TUsbTestBed::ProtectPortAttributes(const std::string& Tty) {
    for (const char* name : {"latency_timer", "event_char"})
        Check(chmod((Root_ + Find(Tty).PortPath + "/" + name).c_str(), 0444) == 0, "chmod");
}

termios TUsbTestBed::Line(const std::string& Tty) const {
    termios t{};
    Check(tcgetattr(Find(Tty).Observer, &t) == 0, "tcgetattr");
    return t;
}

int TUsbTestBed::SerialFlags(const std::string& Tty) const {
    const TNode& node = *Find(Tty).Node;
    std::lock_guard<std::mutex> lock(node.Lock);
    return node.SerialFlags;
}

bool TUsbTestBed::Opened(const std::string& Tty) {
    TAdapter& a = Find(Tty);
    alignas(inotify_event) char buf[4096];
    ssize_t n = 0;
    while ((n = read(a.Watch, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            a.OpenSeen = a.OpenSeen || (event->mask & IN_OPEN) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    return a.OpenSeen;
}

void TUsbTestBed::SetNodeMode(const std::string& Tty, mode_t Mode) {
    Check(chmod(Terminal(Tty).c_str(), Mode) == 0, "chmod");
}

std::string TUsbTestBed::Terminal(const std::string& Tty) {
    return Find(Tty).Twin->SlavePath();
}

std::string TUsbTestBed::UdevControlFile() {
    const std::string path = Root_ + "/udev-control";
    std::ofstream(path) << "";
    return path;
}

bool TUsbTestBed::MonitorListening() const {
    for (const auto& entry : std::filesystem::directory_iterator(Root_))
        if (entry.path().filename().string().rfind("event", 0) == 0 && entry.is_socket())
            return true;
    return false;
}

TUsbTestBed::TAdapter& TUsbTestBed::Find(const std::string& Tty) {
    const auto it = Adapters_.find(Tty);
    if (it == Adapters_.end())
        throw std::logic_error("no adapter " + Tty);
    return it->second;
}

const TUsbTestBed::TAdapter& TUsbTestBed::Find(const std::string& Tty) const {
    return const_cast<TUsbTestBed*>(this)->Find(Tty);
}
