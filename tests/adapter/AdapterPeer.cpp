/*
 * Plays the device's end of the serial line. A symbolic link in the registry directory names the
 * slave side, so what the program writes there comes out at the master, where a reader thread cuts
 * the bytes into frames at carriage returns. It stores a frame under Lock, wakes the waiting test
 * and writes back what the responder returned. An event descriptor ends that thread, which must be
 * joined before the master or the event descriptor is closed, since its poll uses both. The
 * helpers at the top let a test wait with or without running Qt's event loop.
 */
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
#include <sched.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

void EnsureQtApp() {
    // QCoreApplication keeps references to the argument count and array, so they must live as long
    // as the object does, hence the statics.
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
        // Tested before the deadline, so the condition is checked at least once even with a
        // time-out of 0, and one that came true during the last sleep still counts.
        if (Done())
            return true;
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void DeliverEventsPostedSoFar() {
    bool Reached = false;
    // The lambda holds a reference to the local flag, so the function must not return before it
    // has run. Call this on the application's thread: the loop below delivers the calling thread's
    // events.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { Reached = true; }, Qt::QueuedConnection);
    while (!Reached)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TPtyPeer::TPtyPeer(const TPrivateRegistry& Registry, const std::string& Description) {
    Pty.MakeRaw();
    SlavePath = Pty.SlavePath;
    LinkPath = Registry.Dir + "/" + Description;
    // symlink fails if the name exists, so a link left under this description is removed first.
    unlink(LinkPath.c_str());
    if (symlink(SlavePath.c_str(), LinkPath.c_str()) != 0)
        throw std::runtime_error("symlink failed");
    Responder = [](const Bytes&, size_t) { return AckWire(); };
    // The responder and the stop descriptor are in place before the thread starts, because its
    // loop uses both without checking that they are ready.
    StopFd = eventfd(0, EFD_CLOEXEC);
    Reader = std::thread([this] { ReaderLoop(); });
}

TPtyPeer::~TPtyPeer() {
    CloseMaster();
    unlink(LinkPath.c_str());
    close(StopFd);
}

// Can be called repeatedly: after the join the thread is no longer joinable, so CloseMaster and
// the destructor may follow StopTakingBytes. Nothing reads the event descriptor, so it stays
// readable and the reader sees the stop whenever it next polls.
void TPtyPeer::StopReader() {
    if (Reader.joinable()) {
        const uint64_t One = 1;
        [[maybe_unused]] ssize_t N = write(StopFd, &One, sizeof One);
        Reader.join();
    }
}

void TPtyPeer::StopTakingBytes() {
    // A running reader would drain the filler from the master as fast as it is written, and the
    // line would never stay full.
    StopReader();
    // The peer's own slave descriptor shares the line's output buffer with the program's.
    const int Flags = fcntl(Pty.Slave, F_GETFL);
    // Without this the write that finds no room would block instead of returning -1 and ending the
    // inner loop.
    fcntl(Pty.Slave, F_SETFL, Flags | O_NONBLOCK);
    const Bytes Filler(4096, 0x00); // no carriage return: nothing here ends a frame
    // The kernel moves written bytes on to the master's side a little later, which makes
    // room again: fill until a pass after a pause finds none, the last room byte by byte.
    for (bool Wrote = true; Wrote;) {
        Wrote = false;
        // The sizes go 4096, 2048, 1024 and so on down to 1, so room too small for one size is
        // filled by a smaller one.
        for (size_t Size = Filler.size(); Size > 0; Size /= 2)
            while (write(Pty.Slave, Filler.data(), Size) > 0)
                Wrote = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fcntl(Pty.Slave, F_SETFL, Flags);
}

void TPtyPeer::CloseMaster() {
    StopReader();
    Pty.CloseMaster();
}

void TPtyPeer::Write(const Bytes& Wire) {
    size_t Done = 0;
    while (Done < Wire.size()) {
        const ssize_t N = write(Pty.Master, Wire.data() + Done, Wire.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            throw std::runtime_error("write to the master failed");
        // A short write is continued from where it stopped, so the caller gets either the whole
        // sequence written or an exception.
        Done += static_cast<size_t>(N);
    }
}

void TPtyPeer::RunLikeHardware() {
    sched_param Param{};
    Param.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2;
    // The result is ignored, so a refusal leaves the reader an ordinary thread. It must still be
    // running, as its handle is used here.
    pthread_setschedparam(Reader.native_handle(), SCHED_FIFO, &Param);
}

// The reader calls the responder with Lock held, so this waits for a call in progress. For the
// same reason a responder must not call SetResponder, Frames or WaitFrames itself: the mutex is
// not recursive.
void TPtyPeer::SetResponder(TResponder R) {
    std::lock_guard<std::mutex> Guard(Lock);
    Responder = std::move(R);
}

std::vector<Bytes> TPtyPeer::Frames() const {
    std::lock_guard<std::mutex> Guard(Lock);
    return Written;
}

// Counts the frames collected since construction, not since the last call; a Count of 0 returns
// true at once.
bool TPtyPeer::WaitFrames(size_t Count, int TimeoutMs) const {
    std::unique_lock<std::mutex> Guard(Lock);
    return FrameCame.wait_for(Guard, std::chrono::milliseconds(TimeoutMs),
                              [&] { return Written.size() >= Count; });
}

void TPtyPeer::ReaderLoop() {
    // Kept across reads, so a frame that arrives in pieces is still stored whole.
    Bytes Partial;
    for (;;) {
        pollfd Fds[2] = {{Pty.Master, POLLIN, 0}, {StopFd, POLLIN, 0}};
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
        const ssize_t N = read(Pty.Master, Buf, sizeof Buf);
        if (N <= 0)
            continue;
        for (ssize_t i = 0; i < N; ++i) {
            Partial.push_back(Buf[i]);
            // A carriage return can only be a terminator, as one inside a frame travels escaped: a
            // checksum of 0D goes out as 40 CD. One read may hold several frames, so the scan goes
            // on after each.
            if (Buf[i] != 0x0D)
                continue;
            Bytes Answer;
            {
                // The lock covers the storing and the responder call but ends before the sleep and
                // the write, so a test can read the frames meanwhile. The index passed on is
                // zero-based: the first frame gets 0.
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
            // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
            // The entries "." and ".." are not links, so readlink fails on them and they are not
            // counted.
            const ssize_t N = readlink(Path.c_str(), Target, sizeof Target - 1);
            if (N > 0 && SlavePath == Target && std::atoi(E->d_name) != Pty.Slave)
                ++Count;
        }
        closedir(D);
    }
    return Count;
}

termios TPtyPeer::SlaveLine() const {
    termios Line{};
    // Line settings belong to the terminal, not to a descriptor, so the peer's own slave
    // descriptor shows what the program has set.
    tcgetattr(Pty.Slave, &Line);
    return Line;
}
