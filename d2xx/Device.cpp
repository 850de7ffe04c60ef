#include "Device.h"

#include "SysText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The adapter's line, set at every open: 115200 baud, 8 data bits, 2 stop bits, no parity.
constexpr speed_t AdapterSpeed = B115200;

// Bytes taken from the terminal per read; the kernel's own input buffer is 4 KiB.
constexpr size_t ReadChunk = 4096;

struct TBaud {
    ULONG Rate;
    speed_t Speed;
};
constexpr TBaud Bauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedOf(ULONG rate, speed_t& speed) {
    for (const TBaud& b : Bauds)
        if (b.Rate == rate) {
            speed = b.Speed;
            return true;
        }
    return false;
}

// Errors by which a terminal says that its device is no longer there.
bool MeansGone(int err) {
    return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE;
}

FT_STATUS StatusOfOpenError(int err) {
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return FT_DEVICE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return FT_ACCESS_DENIED;
    default: // EBUSY (another opener holds TIOCEXCL) among others
        return FT_DEVICE_NOT_OPENED;
    }
}

TOpenFault FaultOfStatus(FT_STATUS status) {
    switch (status) {
    case FT_OK:
        return TOpenFault::None;
    case FT_DEVICE_NOT_FOUND:
        return TOpenFault::NotFound;
    case FT_ACCESS_DENIED:
        return TOpenFault::AccessDenied;
    default:
        return TOpenFault::Other;
    }
}

FT_STATUS StatusOfIoError(int err) {
    return MeansGone(err) ? FT_IO_ERROR : FT_OTHER_ERROR;
}

// Raw bytes both ways, no flow control, modem lines ignored, reads that wait for a byte.
void MakeRaw(termios& t) {
    cfmakeraw(&t);
    t.c_iflag &= ~(IXOFF | IXANY | INPCK);
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARODD | CMSPAR);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// The settings that must read back as written.
bool SameLine(const termios& a, const termios& b) {
    constexpr tcflag_t cflags = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CREAD;
    constexpr tcflag_t lflags = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    constexpr tcflag_t iflags = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK;
    return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           (a.c_cflag & cflags) == (b.c_cflag & cflags) &&
           (a.c_lflag & lflags) == (b.c_lflag & lflags) &&
           (a.c_iflag & iflags) == (b.c_iflag & iflags) &&
           (a.c_oflag & OPOST) == (b.c_oflag & OPOST) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Writes a number into a sysfs attribute; 0 or the errno of the failure.
int WriteAttribute(const std::string& path, unsigned value) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const std::string text = std::to_string(value) + "\n";
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    return err;
}

bool ReadAttribute(const std::string& path, unsigned& value) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(buf, &end, 10);
    if (end == buf)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

} // namespace

void TUniqueFd::Reset() {
    if (Fd_ >= 0)
        close(Fd_);
    Fd_ = -1;
}

TDevice::TDevice(TUniqueFd Fd, TDeviceInfo Info)
    : Fd_(std::move(Fd)), Info_(std::move(Info)), ClosedLatch_(std::make_shared<TClosedLatch>()),
      Queue_(RxQueueCapacity) {}

TDevice::~TDevice() {
    Shutdown();
    // Our exclusive claim ends with us; a failed ioctl on a device that has gone is harmless.
    ioctl(Fd_.Get(), TIOCNXCL);
    Fd_.Reset(); // also releases the flock
    {
        std::lock_guard<std::mutex> lock(ClosedLatch_->Lock);
        ClosedLatch_->Closed = true;
    }
    ClosedLatch_->Done.notify_all();
}

void TDevice::Release(std::shared_ptr<TDevice> Device) {
    const std::shared_ptr<TClosedLatch> latch = Device->ClosedLatch_;
    Device.reset();
    std::unique_lock<std::mutex> lock(latch->Lock);
    latch->Done.wait(lock, [&] { return latch->Closed; });
}

FT_STATUS TDevice::Open(const TDeviceInfo& Info, std::shared_ptr<TDevice>& Device,
                        std::string& Error, TOpenFault& Fault) {
    // Owned from here on by exactly one owner at a time: this, then the device.
    TUniqueFd fd(open(Info.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        Error = Info.Path + ": " + SysErrorText(err);
        // EBUSY: another program holds the terminal in exclusive mode (TIOCEXCL).
        Fault = err == EBUSY ? TOpenFault::Busy : FaultOfStatus(StatusOfOpenError(err));
        return StatusOfOpenError(err);
    }
    const auto fail = [&](FT_STATUS status, const std::string& why) {
        Error = Info.Path + ": " + why;
        Fault = FaultOfStatus(status);
        return status;
    };
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISCHR(st.st_mode))
        return fail(FT_DEVICE_NOT_FOUND, "not a character device");
    // The advisory lock comes before TIOCEXCL: a loser must not touch the winner's terminal
    // flags, and for root, whom TIOCEXCL does not stop, the lock is the only guard.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        const FT_STATUS status =
            fail(FT_DEVICE_NOT_OPENED,
                 err == EWOULDBLOCK ? "busy: the device is already open" : SysErrorText(err));
        if (err == EWOULDBLOCK)
            Fault = TOpenFault::Busy;
        return status;
    }
    termios t{};
    if (tcgetattr(fd.Get(), &t) != 0) {
        const int err = errno;
        return fail(err == ENOTTY ? FT_DEVICE_NOT_FOUND : StatusOfIoError(err),
                    err == ENOTTY ? "not a terminal" : SysErrorText(err));
    }
    if (ioctl(fd.Get(), TIOCEXCL) != 0)
        return fail(FT_DEVICE_NOT_OPENED, SysErrorText(errno));

    std::shared_ptr<TDevice> device;
    try {
        // Should the shared pointer's own allocation fail, it deletes the device, which
        // closes the descriptor: nobody else may close it again.
        device.reset(new TDevice(std::move(fd), Info));
        const FT_STATUS line = device->ChangeLine([](termios& l) {
            MakeRaw(l); // 8 data bits, no parity
            l.c_cflag |= CSTOPB;
            cfsetispeed(&l, AdapterSpeed);
            cfsetospeed(&l, AdapterSpeed);
        });
        if (line != FT_OK) {
            Error = Info.Path + ": the terminal refused the line settings";
            Fault = TOpenFault::Other;
            return FT_DEVICE_NOT_OPENED;
        }
    } catch (const std::exception& e) {
        Error = Info.Path + ": " + e.what();
        Fault = TOpenFault::Other;
        return FT_INSUFFICIENT_RESOURCES;
    }
    Device = std::move(device);
    Error.clear();
    Fault = TOpenFault::None;
    return FT_OK;
}

void TDevice::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(Lock_);
        Closed_ = true;
        // The event is left alone: its owner may have let it go already. Its waits
        // let this device go as soon as StopEvent_ is set (EndFd), and forget it with
        // its end (the event holds it weakly).
        Notify_ = nullptr;
    }
    StopEvent_.Set(); // stays set: every read and write waiting now or later ends
}

bool TDevice::IsClosed() {
    std::lock_guard<std::mutex> lock(Lock_);
    return Closed_;
}

bool TDevice::TakeArrivals(short Revents) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (!Closed_ && !Gone_)
        TakeLocked(Revents);
    return !Closed_ && !Gone_;
}

void TDevice::TakeLocked(short Revents) {
    const bool HangUp = (Revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (Closed_ || Gone_)
        return;
    uint8_t buf[ReadChunk];
    for (;;) {
        const ssize_t n = read(Fd_.Get(), buf, sizeof buf);
        if (n > 0) {
            AppendLocked(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf)
                return; // what comes later makes the terminal readable again
            continue;
        }
        const int err = n < 0 ? errno : 0;
        if (n < 0 && err == EINTR)
            continue;
        // A hung-up terminal reads as end of file, or fails with EIO; a hang-up that
        // still reads as "try again" would have its waits return at once forever, so
        // it counts as gone too.
        if (n < 0 && err == EAGAIN && !HangUp)
            return;
        MarkGoneLocked();
        return;
    }
}

void TDevice::AppendLocked(const uint8_t* Bytes, size_t Count) {
    const size_t room = RxQueueCapacity - Count_;
    const size_t take = std::min(room, Count);
    const uint32_t tail = (Head_ + Count_) % RxQueueCapacity;
    const size_t first = std::min<size_t>(take, RxQueueCapacity - tail);
    std::memcpy(Queue_.data() + tail, Bytes, first);
    std::memcpy(Queue_.data(), Bytes + first, take - first);
    Count_ += static_cast<uint32_t>(take);
    Received_ += Count;
    Dropped_ += Count - take;
    Arrived_ = true;
    // Under the lock, so that once SetEventNotification has switched it off the
    // caller may close the event.
    if (Notify_ != nullptr)
        Notify_->Set();
    // A read asleep on the terminal would not see bytes that another thread took from it.
    WakeReadsLocked();
}

uint32_t TDevice::MoveOutLocked(uint8_t* Buffer, uint32_t Count) {
    const uint32_t take = std::min(Count, Count_);
    const uint32_t first = std::min<uint32_t>(take, RxQueueCapacity - Head_);
    std::memcpy(Buffer, Queue_.data() + Head_, first);
    std::memcpy(Buffer + first, Queue_.data(), take - first);
    Head_ = (Head_ + take) % RxQueueCapacity;
    Count_ -= take;
    return take;
}

void TDevice::WakeReadsLocked() {
    for (TReadWaiter* w = SleepingReads_; w != nullptr; w = w->Next)
        if (!w->Woken) {
            w->Woken = true;
            WakeThread(w->WakeFd);
        }
}

void TDevice::MarkGoneLocked() {
    Gone_ = true;
    // Nothing will arrive any more; the event's waits need not watch the terminal.
    if (Notify_ != nullptr)
        Notify_->DropSource(this);
}

void TDevice::MarkGone() {
    std::lock_guard<std::mutex> lock(Lock_);
    MarkGoneLocked();
}

FT_STATUS TDevice::ChangeLine(const std::function<void(termios&)>& Change) {
    std::lock_guard<std::mutex> lock(LineLock_);
    termios before{};
    if (tcgetattr(Fd_.Get(), &before) != 0)
        return StatusOfIoError(errno);
    termios t = before;
    Change(t);
    if (tcsetattr(Fd_.Get(), TCSANOW, &t) != 0)
        return StatusOfIoError(errno);
    // tcsetattr succeeds when any part of the change took; only reading back shows the rest
    // (a pseudo-terminal, for one, keeps 8 data bits and no parity whatever it is told).
    termios back{};
    if (tcgetattr(Fd_.Get(), &back) != 0)
        return StatusOfIoError(errno);
    if (SameLine(t, back))
        return FT_OK;
    // A half-taken change helps nobody: the line goes back to what it was.
    tcsetattr(Fd_.Get(), TCSANOW, &before);
    return FT_OTHER_ERROR;
}

FT_STATUS TDevice::SetLatencyTimer(UCHAR Ms) {
    if (IsClosed())
        return FT_INVALID_HANDLE;
    if (Ms == 0)
        return FT_INVALID_PARAMETER;
    // FTDI's kernel driver keeps the chip's latency timer as a port attribute.
    if (!Info_.SysfsPortDir.empty()) {
        const std::string path = Info_.SysfsPortDir + "/latency_timer";
        if (Exists(path) && WriteAttribute(path, Ms) == 0) {
            unsigned back = 0;
            return ReadAttribute(path, back) && back == Ms ? FT_OK : FT_OTHER_ERROR;
        }
    }
    // Otherwise the low-latency flag, which usb-serial drivers turn into their shortest timer.
    serial_struct serial{};
    if (ioctl(Fd_.Get(), TIOCGSERIAL, &serial) != 0)
        return errno == ENOTTY || errno == EINVAL ? FT_NOT_SUPPORTED : StatusOfIoError(errno);
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(Fd_.Get(), TIOCSSERIAL, &serial) != 0)
        return MeansGone(errno) ? FT_IO_ERROR : FT_NOT_SUPPORTED;
    serial_struct back{};
    if (ioctl(Fd_.Get(), TIOCGSERIAL, &back) != 0)
        return StatusOfIoError(errno);
    return (back.flags & ASYNC_LOW_LATENCY) != 0 ? FT_OK : FT_NOT_SUPPORTED;
}

FT_STATUS TDevice::SetUsbParameters(ULONG InSize, ULONG OutSize) {
    if (IsClosed())
        return FT_INVALID_HANDLE;
    const auto valid = [](ULONG size) { return size >= 64 && size <= 65536 && size % 64 == 0; };
    return valid(InSize) && valid(OutSize) ? FT_OK : FT_INVALID_PARAMETER;
}

FT_STATUS TDevice::SetBaudRate(ULONG Baud) {
    if (IsClosed())
        return FT_INVALID_HANDLE;
    speed_t speed{};
    if (!SpeedOf(Baud, speed))
        return FT_INVALID_PARAMETER;
    return ChangeLine([speed](termios& t) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    });
}

FT_STATUS TDevice::SetChars(UCHAR EventChar, UCHAR EventCharEnabled) {
    if (IsClosed())
        return FT_INVALID_HANDLE;
    if (Info_.SysfsPortDir.empty())
        return FT_OK;
    const std::string path = Info_.SysfsPortDir + "/event_char";
    if (!Exists(path))
        return FT_OK;
    // Bit 8 enables the character in the low byte: the chip then sends its buffer at once.
    const unsigned value = EventCharEnabled != 0 ? 0x100u | EventChar : 0u;
    const int err = WriteAttribute(path, value);
    if (err == 0)
        return FT_OK;
    return err == EACCES || err == EPERM || err == EROFS ? FT_NOT_SUPPORTED : StatusOfIoError(err);
}

FT_STATUS TDevice::SetDataCharacteristics(UCHAR WordLength, UCHAR StopBits, UCHAR Parity) {
    if (IsClosed())
        return FT_INVALID_HANDLE;
    if ((WordLength != 7 && WordLength != 8) || (StopBits != 0 && StopBits != FT_STOP_BITS_2) ||
        Parity > 4)
        return FT_INVALID_PARAMETER;
    return ChangeLine([=](termios& t) {
        t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
        t.c_cflag |= WordLength == 8 ? CS8 : CS7;
        if (StopBits == FT_STOP_BITS_2)
            t.c_cflag |= CSTOPB;
        switch (Parity) {
        case 1: // odd
            t.c_cflag |= PARENB | PARODD;
            break;
        case 2: // even
            t.c_cflag |= PARENB;
            break;
        case 3: // mark: the parity bit always 1
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 4: // space: the parity bit always 0
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
        }
    });
}

FT_STATUS TDevice::SetTimeouts(ULONG ReadMs, ULONG WriteMs) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (Closed_)
        return FT_INVALID_HANDLE;
    ReadTimeoutMs_ = ReadMs;
    WriteTimeoutMs_ = WriteMs;
    // A read that began under the old time-out (possibly none) takes the new one.
    WakeReadsLocked();
    return FT_OK;
}

FT_STATUS TDevice::SetEventNotification(DWORD Mask, TEvent* Event) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (Closed_)
        return FT_INVALID_HANDLE;
    const bool rxChar = (Mask & FT_EVENT_RXCHAR) != 0;
    if (rxChar && Event == nullptr)
        return FT_INVALID_PARAMETER;
    if (Notify_ != nullptr)
        Notify_->DropSource(this);
    if (Event != nullptr)
        Event->DropSource(this);
    Notify_ = rxChar ? Event : nullptr;
    if (Notify_ != nullptr && !Gone_)
        Notify_->SetSource(shared_from_this());
    return FT_OK;
}

FT_STATUS TDevice::Purge(ULONG Mask) {
    if ((Mask & FT_PURGE_RX) != 0) {
        std::lock_guard<std::mutex> lock(Lock_);
        if (Closed_)
            return FT_INVALID_HANDLE;
        // Under the lock, so that no byte taken before the flush lands in the queue after it.
        tcflush(Fd_.Get(), TCIFLUSH);
        Head_ = 0;
        Count_ = 0;
        Arrived_ = false;
    } else if (IsClosed()) {
        return FT_INVALID_HANDLE;
    }
    if ((Mask & FT_PURGE_TX) != 0)
        tcflush(Fd_.Get(), TCOFLUSH);
    return FT_OK;
}

FT_STATUS TDevice::Write(const uint8_t* Buffer, DWORD Count, DWORD* Written) {
    std::lock_guard<std::mutex> writeLock(WriteLock_);
    *Written = 0;
    ULONG timeoutMs = 0;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        if (Closed_)
            return FT_INVALID_HANDLE;
        if (Gone_)
            return FT_IO_ERROR;
        timeoutMs = WriteTimeoutMs_;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    DWORD sent = 0;
    bool hangUpSeen = false;
    while (sent < Count) {
        const ssize_t n = write(Fd_.Get(), Buffer + sent, Count - sent);
        if (n > 0) {
            sent += static_cast<DWORD>(n);
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (err != EAGAIN || hangUpSeen) {
            *Written = sent;
            if (MeansGone(err) || hangUpSeen) {
                MarkGone();
                return FT_IO_ERROR;
            }
            return FT_OTHER_ERROR;
        }
        // The terminal's output buffer is full: wait for room, or for the time-out.
        int waitMs = -1;
        if (timeoutMs != 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            waitMs = static_cast<int>(left);
        }
        pollfd fds[2] = {{Fd_.Get(), POLLOUT, 0}, {StopEvent_.Fd(), POLLIN, 0}};
        const int r = poll(fds, 2, waitMs);
        if (r < 0 && errno != EINTR) {
            *Written = sent;
            return FT_OTHER_ERROR;
        }
        if (r > 0 && fds[1].revents != 0) {
            *Written = sent;
            return FT_INVALID_HANDLE; // closed meanwhile
        }
        if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            hangUpSeen = true; // the next write tells how
    }
    *Written = sent;
    return FT_OK;
}

FT_STATUS TDevice::GetStatus(DWORD* RxBytes, DWORD* TxBytes, DWORD* EventWord) {
    {
        std::lock_guard<std::mutex> lock(Lock_);
        if (Closed_)
            return FT_INVALID_HANDLE;
        TakeLocked();
        if (Gone_ && Count_ == 0)
            return FT_IO_ERROR;
        *RxBytes = Count_;
        // Bytes still waiting count as an arrival too, so that a caller which missed the
        // notification finds them at its next look instead of when more bytes come.
        *EventWord = Arrived_ || Count_ > 0 ? FT_EVENT_RXCHAR : 0;
        Arrived_ = false;
    }
    int outq = 0;
    *TxBytes = ioctl(Fd_.Get(), TIOCOUTQ, &outq) == 0 && outq > 0 ? static_cast<DWORD>(outq) : 0;
    return FT_OK;
}

FT_STATUS TDevice::Read(uint8_t* Buffer, DWORD Count, DWORD* Got) {
    std::unique_lock<std::mutex> lock(Lock_);
    *Got = 0;
    if (Closed_)
        return FT_INVALID_HANDLE;
    // Queued bytes come first anyway: the terminal is asked only when they do not do.
    if (Count_ < Count)
        TakeLocked();
    // Bytes go to the caller as they come, as the driver's read takes them: a read of
    // more than the queue holds finishes too.
    DWORD got = MoveOutLocked(Buffer, Count);
    // The time-out is looked at again after every wake: a read that started before the
    // caller set one must not go on waiting without limit.
    const auto start = Clock::now();
    TReadWaiter sleeping;
    FT_STATUS status = FT_OK;
    while (got < Count && !Gone_ && !Closed_) {
        timespec left{};
        const bool limited = ReadTimeoutMs_ != 0;
        if (limited) {
            const auto rest = start + std::chrono::milliseconds(ReadTimeoutMs_) - Clock::now();
            if (rest <= Clock::duration::zero())
                break;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
            left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        sleeping.WakeFd = ThisThreadWakeFd();
        if (sleeping.WakeFd < 0) {
            status = FT_INSUFFICIENT_RESOURCES; // no way to be woken: no sleeping
            break;
        }
        pollfd fds[3] = {
            {Fd_.Get(), POLLIN, 0}, {StopEvent_.Fd(), POLLIN, 0}, {sleeping.WakeFd, POLLIN, 0}};
        // Listed before the lock goes: bytes that another thread moves from the terminal
        // into the queue from then on wake this read, which the terminal alone would not.
        sleeping.Woken = false;
        sleeping.Next = SleepingReads_;
        SleepingReads_ = &sleeping;
        lock.unlock();
#ifdef DOZ_D2XX_SEAMS
        if (auto* hook = TD2xxSeams::BeforeReadSleeps.load(std::memory_order_acquire))
            hook();
#endif
        const int r = ppoll(fds, 3, limited ? &left : nullptr, nullptr);
        const int err = errno;
        lock.lock();
        for (TReadWaiter** link = &SleepingReads_; *link != nullptr; link = &(*link)->Next)
            if (*link == &sleeping) {
                *link = sleeping.Next;
                break;
            }
        if (r < 0 && err != EINTR)
            break;
        if (r > 0 && fds[2].revents != 0)
            ClearThisThreadWake();
        if (r > 0 && fds[0].revents != 0)
            TakeLocked(fds[0].revents);
        got += MoveOutLocked(Buffer + got, Count - got);
    }
    if (Closed_)
        return FT_INVALID_HANDLE;
    *Got = got;
    if (got == 0 && Gone_)
        return FT_IO_ERROR;
    return status;
}

FT_STATUS TDevice::Stats(TRxStats* Stats) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (Closed_)
        return FT_INVALID_HANDLE;
    TakeLocked();
    Stats->Queued = Count_;
    Stats->Received = Received_;
    Stats->Dropped = Dropped_;
    Stats->Gone = Gone_;
    return FT_OK;
}
