// The control device \Device\IADUSB (link \DosDevices\IADUSB): the request
// format a user-mode program speaks through its one I/O control. It is the
// driver's own small format, unrelated to MVCP.
//
// The request lies at the start of the system buffer and the answer is
// written over it; multi-byte fields are little-endian:
//
//   offset 0  1 byte   not interpreted
//          1  1 byte   Command: CONTROL_COMMAND_SET or CONTROL_COMMAND_GET
//          2  2 bytes  Result, written by the driver
//          4  2 bytes  ItemId
//          6  2 bytes  DataLength, written by the driver
//          8  ...      Data
#pragma once

#include "emu/io.h"

inline constexpr ULONG IOCTL_IADUSB_REQUEST =
    CTL_CODE(0xCBFD, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_IADUSB_REQUEST == 0xCBFD23FCu);

inline constexpr const char16_t* CONTROL_DEVICE_NAME = u"\\Device\\IADUSB";
inline constexpr const char16_t* CONTROL_LINK_NAME = u"\\DosDevices\\IADUSB";

// Both buffers of a request must be at least this long.
inline constexpr ULONG CONTROL_BUFFER_MINIMUM = 4096;
inline constexpr ULONG CONTROL_HEADER_SIZE = 8;

inline constexpr UCHAR CONTROL_COMMAND_SET = 1;
inline constexpr UCHAR CONTROL_COMMAND_GET = 2;

inline constexpr USHORT CONTROL_RESULT_ANSWERED = 0;
inline constexpr USHORT CONTROL_RESULT_NOT_LISTED = 2;  // or the command is not supported

// Items of the get command.
inline constexpr USHORT CONTROL_ITEM_DRIVER_VERSION = 0x0001;  // text with its zero byte
inline constexpr USHORT CONTROL_ITEM_CONNECTION = 0x0004;      // u32: 2 connected, else 0
inline constexpr USHORT CONTROL_ITEM_RATE2_KBPS = 0x0103;      // u32: Rate2 / 1000
inline constexpr USHORT CONTROL_ITEM_RATE1_KBPS = 0x0107;      // u32: Rate1 / 1000
inline constexpr USHORT CONTROL_ITEM_FRAMES_SENT = 0x0503;
inline constexpr USHORT CONTROL_ITEM_FRAMES_RECEIVED = 0x0504;
inline constexpr USHORT CONTROL_ITEM_RECEIVE_DROPS = 0x0505;
inline constexpr USHORT CONTROL_ITEM_SEND_ERRORS = 0x0506;
