#pragma once
// The functions of FTDI's D2XX driver interface that the adapter link calls, with
// the statuses and flags it relies on. On Linux they are provided by the project's
// own d2xx library, over Linux serial devices and virtual devices; on Windows by
// FTDI's driver, FTD2XX.DLL, which the d2xx library loads at run time and calls
// through these declarations (the x64 DLL's functions take exactly these types).
#include <cstdint>

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UCHAR = uint8_t;

// Statuses. Only FT_OK means success.
constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4; // the device has gone
constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
constexpr FT_STATUS FT_OTHER_ERROR = 18;

// FT_OpenEx flags: what Arg names.
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
// FT_GetDeviceInfoDetail's Flags.
constexpr DWORD FT_FLAGS_OPENED = 1; // open in some program
// Event notification mask: characters have been received.
constexpr DWORD FT_EVENT_RXCHAR = 1;
// FT_Purge masks.
constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;
// Line settings.
constexpr UCHAR FT_BITS_8 = 8;
constexpr UCHAR FT_STOP_BITS_2 = 2;
constexpr UCHAR FT_PARITY_NONE = 0;

// The sizes of the texts that FT_GetDeviceInfoDetail writes, their zero included.
constexpr DWORD FT_SERIAL_NUMBER_SIZE = 16;
constexpr DWORD FT_DESCRIPTION_SIZE = 64;

// Opens the first device whose USB description (FT_OPEN_BY_DESCRIPTION) or USB
// serial number (FT_OPEN_BY_SERIAL_NUMBER) equals the zero-terminated text Arg.
FT_STATUS FT_OpenEx(const void* Arg, DWORD Flags, FT_HANDLE* Handle);
// Builds the driver's list of devices, which FT_GetDeviceInfoDetail reads and FT_Open
// opens by index, and gives their number.
FT_STATUS FT_CreateDeviceInfoList(DWORD* NumDevs);
// Entry Index of that list: its flags, type, id (the USB vendor id << 16 | product id)
// and location, its serial number and
// description as zero-terminated texts (buffers of FT_SERIAL_NUMBER_SIZE and
// FT_DESCRIPTION_SIZE bytes), and its handle when open.
FT_STATUS FT_GetDeviceInfoDetail(DWORD Index, DWORD* Flags, DWORD* Type, DWORD* ID, DWORD* LocId,
                                 void* SerialNumber, void* Description, FT_HANDLE* Handle);
// Opens the device of entry DeviceNumber of that list.
FT_STATUS FT_Open(int DeviceNumber, FT_HANDLE* Handle);
FT_STATUS FT_Close(FT_HANDLE Handle);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE Handle, UCHAR LatencyMs);
FT_STATUS FT_SetUSBParameters(FT_HANDLE Handle, ULONG InTransferSize, ULONG OutTransferSize);
FT_STATUS FT_SetBaudRate(FT_HANDLE Handle, ULONG BaudRate);
FT_STATUS FT_SetChars(FT_HANDLE Handle, UCHAR EventChar, UCHAR EventCharEnabled, UCHAR ErrorChar,
                      UCHAR ErrorCharEnabled);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE Handle, UCHAR WordLength, UCHAR StopBits,
                                    UCHAR Parity);
FT_STATUS FT_SetTimeouts(FT_HANDLE Handle, ULONG ReadTimeoutMs, ULONG WriteTimeoutMs);
// Param is the TEvent (platform's Event.h) to set; Mask 0 stops the notification.
FT_STATUS FT_SetEventNotification(FT_HANDLE Handle, DWORD Mask, void* Param);
FT_STATUS FT_Purge(FT_HANDLE Handle, ULONG Mask);
FT_STATUS FT_Write(FT_HANDLE Handle, const void* Buffer, DWORD BytesToWrite, DWORD* BytesWritten);
FT_STATUS FT_GetStatus(FT_HANDLE Handle, DWORD* RxBytes, DWORD* TxBytes, DWORD* EventDWord);
FT_STATUS FT_Read(FT_HANDLE Handle, void* Buffer, DWORD BytesToRead, DWORD* BytesReturned);
