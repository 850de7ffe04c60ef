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

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <vector>

class TDevice : public TEventSource, public std::enable_shared_from_this<TDevice> {
public:
    // Opens Info's device exclusively and configures the line; on failure returns
    // the status, the reason in Error and its kind in Fault.
    static FT_STATUS Open(const TDeviceInfo& Info, std::shared_ptr<TDevice>& Device,
                          std::string& Error, TOpenFault& Fault);
    ~TDevice() override;
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;

    // Wakes every waiting call and makes later calls fail with FT_INVALID_HANDLE.
    // The descriptor is closed when the last user lets go.
    void Shutdown();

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
    int WatchFd() const override { return Fd_; }
    bool TakeArrivals(short Revents) override;

private:
    TDevice(int Fd, int Kick, TDeviceInfo Info);
    // With Lock_ held: moves what the terminal holds into the queue (dropping what
    // does not fit) and notices a hang-up. Revents: what the terminal's poll said, if
    // it was polled.
    void TakeLocked(short Revents = 0);
    void AppendLocked(const uint8_t* Bytes, size_t Count);
    void MarkGoneLocked();
    void MarkGone();
    bool IsClosed();
    // Reads the line settings, applies Change, writes them and reads them back. When
    // the terminal kept other values than asked for, restores the old settings and
    // returns FT_OTHER_ERROR.
    FT_STATUS ChangeLine(const std::function<void(termios&)>& Change);

    const int Fd_;
    // A semaphore eventfd: SetTimeouts puts a count on it for every read waiting then,
    // so that each of them takes the new time-out.
    const int Kick_;
    const TDeviceInfo Info_;
    TEvent StopEvent_; // set by Shutdown (any thread); waited on by Read and Write

    // Guards the receive queue and everything below it, up to the next comment.
    // Touched by every calling thread.
    std::mutex Lock_;
    std::vector<uint8_t> Queue_; // ring of RxQueueCapacity bytes
    uint32_t Head_ = 0;          // index of the oldest queued byte
    uint32_t Count_ = 0;         // bytes queued
    uint64_t Received_ = 0;
    uint64_t Dropped_ = 0;
    bool Arrived_ = false;     // bytes arrived since the last GetStatus
    bool Gone_ = false;        // the device has gone; set once, never cleared
    bool Closed_ = false;      // Shutdown has run
    TEvent* Notify_ = nullptr; // set on arrival while not null; the caller owns it
    uint32_t Waiting_ = 0;     // reads waiting for bytes now
    ULONG ReadTimeoutMs_ = 0;  // 0: no limit; a change re-times reads already waiting
    ULONG WriteTimeoutMs_ = 0;

    std::mutex WriteLock_; // one Write at a time, so that two writers' bytes never interleave
    std::mutex LineLock_;  // one read-modify-write of the terminal settings at a time
};
