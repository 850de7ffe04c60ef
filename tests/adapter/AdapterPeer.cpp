#include "AdapterPeer.h"

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

void EnsureQtApp() {
    static int Argc = 1;
    static char Name[] = "adapter_test";
    static char* Argv[] = {Name, nullptr};
    static QCoreApplication* App = new QCoreApplication(Argc, Argv);
    (void)App;
}

bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs, bool Pump) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        if (Pump)
            QCoreApplication::processEvents();
        if (Done())
            return true;
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

void PutEscaped(Bytes& Out, uint8_t B) {
    if (B == 0x40 || B == 0x0D) {
        Out.push_back(0x40);
        Out.push_back(static_cast<uint8_t>(B - 0x40));
    } else {
        Out.push_back(B);
    }
}

} // namespace

Bytes WireFrameRaw(uint8_t Type, uint8_t Length, const Bytes& Payload, uint8_t ChecksumDelta) {
    uint8_t Sum = static_cast<uint8_t>(Type + Length);
    for (uint8_t B : Payload)
        Sum = static_cast<uint8_t>(Sum + B);
    Bytes Out;
    for (auto It = Payload.rbegin(); It != Payload.rend(); ++It)
        PutEscaped(Out, *It);
    PutEscaped(Out, Length);
    PutEscaped(Out, Type);
    PutEscaped(Out, static_cast<uint8_t>(-Sum + ChecksumDelta));
    Out.push_back(0x0D);
    return Out;
}

Bytes WireFrame(uint8_t Type, const Bytes& Payload) {
    return WireFrameRaw(Type, static_cast<uint8_t>(Payload.size()), Payload);
}

Bytes AckWire() {
    return WireFrame(23, {0x00, 0x00});
}

std::optional<TWireFrame> ParseWire(const Bytes& Wire) {
    if (Wire.empty() || Wire.back() != 0x0D)
        return std::nullopt;
    TWireFrame F;
    F.EscapesOk = true;
    Bytes Plain;
    for (size_t i = 0; i + 1 < Wire.size(); ++i) {
        if (Wire[i] == 0x0D)
            F.EscapesOk = false;
        if (Wire[i] == 0x40) {
            if (i + 2 >= Wire.size() || (Wire[i + 1] != 0x00 && Wire[i + 1] != 0xCD))
                F.EscapesOk = false;
            if (i + 2 < Wire.size()) {
                Plain.push_back(static_cast<uint8_t>(0x40 + Wire[i + 1]));
                ++i;
                continue;
            }
        }
        Plain.push_back(Wire[i]);
    }
    if (Plain.size() < 3)
        return std::nullopt;
    const uint8_t Checksum = Plain.back();
    F.Type = Plain[Plain.size() - 2];
    F.Length = Plain[Plain.size() - 3];
    F.Payload.assign(Plain.rbegin() + 3, Plain.rend());
    uint8_t Sum = static_cast<uint8_t>(Checksum + F.Type + F.Length);
    for (uint8_t B : F.Payload)
        Sum = static_cast<uint8_t>(Sum + B);
    F.SumOk = Sum == 0;
    return F;
}

Bytes MessageBytes(const TLanMsg& Msg) {
    Bytes Out;
    const uint8_t Head0 = static_cast<uint8_t>((Msg.SrcAddr << 3) | (Msg.IsReply ? 0x04 : 0));
    const uint8_t Cmd = static_cast<uint8_t>(Msg.Command | (Msg.WantsReply ? 0x80 : 0));
    if (Msg.DstAddr == 0) {
        Out = {static_cast<uint8_t>(Head0 | 0x02), Cmd};
    } else {
        Out = {static_cast<uint8_t>(Head0 | (Msg.DataLen > 7 ? 1 : 0)),
               static_cast<uint8_t>((Msg.DstAddr << 3) | (Msg.DataLen & 7)), Cmd};
    }
    Out.insert(Out.end(), Msg.Data.begin(), Msg.Data.begin() + Msg.DataLen);
    return Out;
}

TLanMsg MakeMsg(uint8_t Src, uint8_t Dst, uint8_t Cmd, Bytes Data, bool WantsReply, bool IsReply) {
    TLanMsg M;
    M.SrcAddr = Src;
    M.DstAddr = Dst;
    M.Command = Cmd;
    M.WantsReply = WantsReply;
    M.IsReply = IsReply;
    M.DataLen = static_cast<uint8_t>(Data.size());
    std::copy(Data.begin(), Data.end(), M.Data.begin());
    return M;
}

Bytes NetInWire(const TLanMsg& Msg) {
    return WireFrame(FrameNetIn, MessageBytes(Msg));
}

// ---------------------------------------------------------------------------

TTempRegistry::TTempRegistry() {
    if (const char* Old = std::getenv("XDG_RUNTIME_DIR"))
        OldRuntimeDir = Old;
    char Template[] = "/tmp/adapter-test-XXXXXX";
    if (mkdtemp(Template) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Root = Template;
    Dir = Root + "/d2xx";
    if (mkdir(Dir.c_str(), 0700) != 0)
        throw std::runtime_error("mkdir of the registry failed");
    setenv("XDG_RUNTIME_DIR", Root.c_str(), 1);
}

TTempRegistry::~TTempRegistry() {
    if (DIR* D = opendir(Dir.c_str())) {
        while (dirent* E = readdir(D))
            if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0)
                unlink((Dir + "/" + E->d_name).c_str());
        closedir(D);
    }
    rmdir(Dir.c_str());
    rmdir(Root.c_str());
    if (OldRuntimeDir)
        setenv("XDG_RUNTIME_DIR", OldRuntimeDir->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TPtyPeer::TPtyPeer(const TTempRegistry& Registry, const std::string& Description) {
    char Name[256] = {};
    if (openpty(&Master, &Slave, Name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    SlavePath = Name;
    termios Line{};
    tcgetattr(Slave, &Line);
    cfmakeraw(&Line);
    tcsetattr(Slave, TCSANOW, &Line);
    LinkPath = Registry.Dir + "/" + Description;
    unlink(LinkPath.c_str());
    if (symlink(SlavePath.c_str(), LinkPath.c_str()) != 0)
        throw std::runtime_error("symlink failed");
    Responder = [](const Bytes&, size_t) { return AckWire(); };
    StopFd = eventfd(0, EFD_CLOEXEC);
    Reader = std::thread([this] { ReaderLoop(); });
}

TPtyPeer::~TPtyPeer() {
    CloseMaster();
    unlink(LinkPath.c_str());
    if (Slave >= 0)
        close(Slave);
    close(StopFd);
}

void TPtyPeer::StopReader() {
    if (Reader.joinable()) {
        const uint64_t One = 1;
        [[maybe_unused]] ssize_t N = write(StopFd, &One, sizeof One);
        Reader.join();
    }
}

void TPtyPeer::StopTakingBytes() {
    StopReader();
    // The peer's own slave descriptor shares the line's output buffer with the program's.
    const int Flags = fcntl(Slave, F_GETFL);
    fcntl(Slave, F_SETFL, Flags | O_NONBLOCK);
    const Bytes Filler(4096, 0x00); // no carriage return: nothing here ends a frame
    // The kernel moves written bytes on to the master's side a little later, which makes
    // room again: fill until a pass after a pause finds none, the last room byte by byte.
    for (bool Wrote = true; Wrote;) {
        Wrote = false;
        for (size_t Size = Filler.size(); Size > 0; Size /= 2)
            while (write(Slave, Filler.data(), Size) > 0)
                Wrote = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fcntl(Slave, F_SETFL, Flags);
}

void TPtyPeer::CloseMaster() {
    StopReader();
    if (Master >= 0) {
        close(Master);
        Master = -1;
    }
}

void TPtyPeer::Write(const Bytes& Wire) {
    size_t Done = 0;
    while (Done < Wire.size()) {
        const ssize_t N = write(Master, Wire.data() + Done, Wire.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            throw std::runtime_error("write to the master failed");
        Done += static_cast<size_t>(N);
    }
}

void TPtyPeer::RunLikeHardware() {
    sched_param Param{};
    Param.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2;
    pthread_setschedparam(Reader.native_handle(), SCHED_FIFO, &Param);
}

void TPtyPeer::SetResponder(TResponder R) {
    std::lock_guard<std::mutex> Guard(Lock);
    Responder = std::move(R);
}

std::vector<Bytes> TPtyPeer::Frames() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Written;
}

bool TPtyPeer::WaitFrames(size_t Count, int TimeoutMs) const {
    std::unique_lock<std::mutex> Guard(Lock);
    return FrameCame.wait_for(Guard, std::chrono::milliseconds(TimeoutMs),
                              [&] { return Written.size() >= Count; });
}

void TPtyPeer::ReaderLoop() {
    Bytes Partial;
    for (;;) {
        pollfd Fds[2] = {{Master, POLLIN, 0}, {StopFd, POLLIN, 0}};
        if (poll(Fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (Fds[1].revents != 0)
            return;
        if ((Fds[0].revents & POLLIN) == 0)
            return; // hang-up without data: cannot happen while the peer holds the slave
        uint8_t Buf[512];
        const ssize_t N = read(Master, Buf, sizeof Buf);
        if (N <= 0)
            continue;
        for (ssize_t i = 0; i < N; ++i) {
            Partial.push_back(Buf[i]);
            if (Buf[i] != 0x0D)
                continue;
            Bytes Answer;
            {
                std::lock_guard<std::mutex> Guard(Lock);
                Written.push_back(Partial);
                if (Responder)
                    Answer = Responder(Partial, Written.size() - 1);
            }
            FrameCame.notify_all();
            Partial.clear();
            if (!Answer.empty()) {
                // A real adapter needs the frame's wire time and a USB transfer before
                // its answer is back; an instant answer could beat SendFrame's reset.
                std::this_thread::sleep_for(std::chrono::milliseconds(TurnaroundMs));
                Write(Answer);
            }
        }
    }
}

int TPtyPeer::ProgramDescriptors() const {
    int Count = 0;
    if (DIR* D = opendir("/proc/self/fd")) {
        while (dirent* E = readdir(D)) {
            char Target[256] = {};
            const std::string Path = std::string("/proc/self/fd/") + E->d_name;
            const ssize_t N = readlink(Path.c_str(), Target, sizeof Target - 1);
            if (N > 0 && SlavePath == Target && std::atoi(E->d_name) != Slave)
                ++Count;
        }
        closedir(D);
    }
    return Count;
}

termios TPtyPeer::SlaveLine() const {
    termios Line{};
    tcgetattr(Slave, &Line);
    return Line;
}
