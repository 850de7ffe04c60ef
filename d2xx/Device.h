#pragma once
// One open device: the terminal's file descriptor, its line settings, and the
// receive queue, as the vendor driver keeps it. The queue is filled from the terminal
// by whichever thread looks: a read, a status or statistics call, or a wait on the
// notification event (the device is that event's source). No thread of the device's
// own has to wake between a byte's arrival and the thread that waits for it.
// Used by D2xx.cpp only.
#include "D2xx.h"
#include "DeviceFinder.h"
#include "Event.h"
#include "uFTDI_DLL.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <vector>

// Owns one file descriptor: closes it once, however the owner ends.
class TUniqueFd {
public:
    explicit TUniqueFd(int Fd = -1) : Fd_(Fd) {}
    ~TUniqueFd() { Reset(); }
    TUniqueFd(TUniqueFd&& Other) noexcept : Fd_(Other.Fd_) { Other.Fd_ = -1; }
    TUniqueFd& operator=(TUniqueFd&&) = delete;
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;
    int Get() const { return Fd_; }
    explicit operator bool() const { return Fd_ >= 0; }
    void Reset();

private:
    int Fd_;
};

#ifdef DOZ_D2XX_SEAMS
// Test builds only: a point at which a test may act inside a read. Null when unused.
struct TD2xxSeams {
    // On the reading thread, after FT_Read has let go of the device's lock and right
    // before it sleeps waiting for bytes.
    static inline std::atomic<void (*)()> BeforeReadSleeps{nullptr};
};
#endif

class TDevice : public TEventSource, public std::enable_shared_from_this<TDevice> {
public:
    // Opens Info's device exclusively and configures the line; on failure returns
    // the status, the reason in Error and its kind in Fault.
    static FT_STATUS Open(const TDeviceInfo& Info, std::shared_ptr<TDevice>& Device,
                          std::string& Error, TOpenFault& Fault);
    ~TDevice() override;
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;

    // Wakes every waiting call and every wait on the notification event, and makes
    // later calls fail with FT_INVALID_HANDLE. The descriptor is closed when the last
    // user lets go.
    void Shutdown();
    // Lets Device go and waits until its last user has let go too and the terminal is
    // closed, so that it can be opened again at once. Every user has been woken by
    // Shutdown before, so none holds it for long.
    static void Release(std::shared_ptr<TDevice> Device);

    FT_STATUS SetLatencyTimer(UCHAR Ms);
    FT_STATUS SetUsbParameters(ULONG InSize, ULONG OutSize);
    FT_STATUS SetBaudRate(ULONG Baud);
    FT_STATUS SetChars(UCHAR EventChar, UCHAR EventCharEnabled);
    FT_STATUS SetDataCharacteristics(UCHAR WordLength, UCHAR StopBits, UCHAR Parity);
    FT_STATUS SetTimeouts(ULONG ReadMs, ULONG WriteMs);
    FT_STATUS SetEventNotification(DWORD Mask, TEvent* Event);
    FT_STATUS Purge(ULONG Mask);
    FT_STATUS Write(const uint8_t* Buffer, DWORD Count, DWORD* Written);
    FT_STATUS GetStatus(DWORD* RxBytes, DWORD* TxBytes, DWORD* EventWord);
    FT_STATUS Read(uint8_t* Buffer, DWORD Count, DWORD* Got);
    FT_STATUS Stats(TRxStats* Stats);

    // TEventSource: the notification event's waits take arrivals through these.
    int WatchFd() const override { return Fd_.Get(); }
    int EndFd() const override { return StopEvent_.Fd(); }
    bool TakeArrivals(short Revents) override;

private:
    TDevice(TUniqueFd Fd, TDeviceInfo Info);
    // With Lock_ held: moves what the terminal holds into the queue (dropping what
    // does not fit) and notices a hang-up. Revents: what the terminal's poll said, if
    // it was polled.
    void TakeLocked(short Revents = 0);
    void AppendLocked(const uint8_t* Bytes, size_t Count);
    // With Lock_ held: moves up to Count queued bytes into Buffer; returns how many.
    uint32_t MoveOutLocked(uint8_t* Buffer, uint32_t Count);
    // With Lock_ held: wakes every read that sleeps now, to look at the queue and the
    // time-out again.
    void WakeReadsLocked();
    void MarkGoneLocked();
    void MarkGone();
    bool IsClosed();
    // Reads the line settings, applies Change, writes them and reads them back. When
    // the terminal kept other values than asked for, restores the old settings and
    // returns FT_OTHER_ERROR.
    FT_STATUS ChangeLine(const std::function<void(termios&)>& Change);

    // Set by the destructor once the terminal is closed; Release waits for it.
    struct TClosedLatch {
        std::mutex Lock;
        std::condition_variable Done;
        bool Closed = false; // guarded by Lock
    };
    // A read that sleeps, on the reading thread's stack; another thread that queues
    // bytes or changes the time-out wakes it through the thread's own descriptor.
    struct TReadWaiter {
        int WakeFd = -1;    // the reading thread's ThisThreadWakeFd()
        bool Woken = false; // written once since the read began to sleep
        TReadWaiter* Next = nullptr;
    };

    TUniqueFd Fd_; // closed by the destructor alone (the last user's thread)
    const TDeviceInfo Info_;
    const std::shared_ptr<TClosedLatch> ClosedLatch_;
    // Set by Shutdown (any thread), never reset; waited on by Read and Write, and by the
    // notification event's waits (EndFd).
    TEvent StopEvent_;

    // Guards the receive queue and everything below it, up to the next comment.
    // Touched by every calling thread.
    std::mutex Lock_;
    std::vector<uint8_t> Queue_; // ring of RxQueueCapacity bytes
    uint32_t Head_ = 0;          // index of the oldest queued byte
    uint32_t Count_ = 0;         // bytes queued
    uint64_t Received_ = 0;
    uint64_t Dropped_ = 0;
    bool Arrived_ = false;                 // bytes arrived since the last GetStatus
    bool Gone_ = false;                    // the device has gone; set once, never cleared
    bool Closed_ = false;                  // Shutdown has run
    TEvent* Notify_ = nullptr;             // set on arrival while not null; the caller owns it
    TReadWaiter* SleepingReads_ = nullptr; // reads asleep in poll now (their stacks)
    ULONG ReadTimeoutMs_ = 0;              // 0: no limit; a change re-times reads already waiting
    ULONG WriteTimeoutMs_ = 0;

    std::mutex WriteLock_; // one Write at a time, so that two writers' bytes never interleave
    std::mutex LineLock_;  // one read-modify-write of the terminal settings at a time
};
