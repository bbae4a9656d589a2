#pragma once
// The USB device layer of ubeth as the rest of the driver sees it.
//
// The FrameLink opens one UsbDevice with an open record (its context and its
// three entry points) and gets back an answer record (the device, UsbSend,
// UsbDeviceClose, the MAC address and the release number). The adapter and
// the information requests reach the device through the calls further down.
//
// Lock order, driver-wide: the frame layer's TxLock is taken before the
// device's bulk-out lock (the frame layer's pump calls UsbSend holding
// TxLock). Every other device lock is a leaf: nothing else is taken while it
// is held, and the device never calls into the frame layer with one held.

#include "emu/usb.h"

struct FrameLink;
struct UsbDevice;

// ---------------------------------------------------------------------------
// Link events reported through LinkStateChanged. The frame layer interprets
// them; they are declared here because the device is the one that sends them.
inline constexpr ULONG LINK_EVENT_DOWN = 0;
inline constexpr ULONG LINK_EVENT_UP = 1;
inline constexpr ULONG LINK_EVENT_PAUSE = 2;
inline constexpr ULONG LINK_EVENT_RESUME = 3;

// ---------------------------------------------------------------------------
// The frame layer's transmit buffer. The device reads only Data and
// UsedLength (a whole number of 64-byte cells) and hands the buffer back
// untouched through LinkSendDone.
inline constexpr ULONG TX_BUFFER_SIZE = 3014;

struct TxBuffer {
  TxBuffer* Next;              // free-list link, the frame layer's
  UCHAR Data[TX_BUFFER_SIZE];  // framed cells
  ULONG UsedLength;            // bytes of Data to put on the bulk-out pipe
  FrameLink* Owner;            // the frame layer's, while the buffer is in use
};

// ---------------------------------------------------------------------------
// Entry points the frame layer gives the device.

// Runs in the receive DPC (bulk-in) or in the isochronous completion routine,
// DISPATCH_LEVEL, one call at a time. The data stays the device's: the frame
// layer copies what it keeps before returning. TRUE if it was taken.
using LinkReceiveRoutine = BOOLEAN (*)(FrameLink* link, const UCHAR* data, ULONG length);

// Runs in the bulk-out completion routine (DISPATCH_LEVEL or below), no
// device lock held. failed is TRUE when the transfer did not complete.
using LinkSendDoneRoutine = void (*)(FrameLink* link, TxBuffer* buffer, PVOID argument,
                                     BOOLEAN failed);

// Runs in the device's worker (PASSIVE_LEVEL), the interrupt completion
// routine (DISPATCH_LEVEL) or UsbTick (the frame layer's timer).
using LinkStateChangedRoutine = void (*)(FrameLink* link, ULONG kind, ULONG rate1, ULONG rate2);

struct UsbOpenRecord {
  FrameLink* Link;
  LinkReceiveRoutine Receive;
  LinkSendDoneRoutine SendDone;
  LinkStateChangedRoutine StateChanged;
  PDEVICE_OBJECT LowerDevice;  // the physical device object below the adapter
  ULONG TransferCount;         // bulk-in reads kept outstanding; the frame layer passes 20
  ULONG IsoGuard;              // isochronous guard bytes; the frame layer passes 53
};

// ---------------------------------------------------------------------------
// What the device gives back.

inline constexpr ULONG USB_SEND_STARTED = 2;
inline constexpr ULONG USB_SEND_BUSY = 3;

using UsbSendRoutine = ULONG (*)(UsbDevice* device, TxBuffer* buffer, PVOID argument);
using UsbDeviceCloseRoutine = void (*)(UsbDevice* device);

struct UsbAnswerRecord {
  UsbDevice* Device;
  UsbSendRoutine Send;
  UsbDeviceCloseRoutine Close;
  UCHAR MacAddress[6];
  USHORT DeviceRelease;  // bcdDevice: 0x0012 bare frames, 0x0014 cells on bulk-in
};

inline constexpr ULONG USB_OPEN_OK = 0;
inline constexpr ULONG USB_OPEN_FAILED = 1;
inline constexpr ULONG USB_OPEN_NO_MEMORY = 3;

// PASSIVE_LEVEL. Checks and configures the modem's USB function and starts
// every pipe. On failure everything is freed and answer is left untouched.
ULONG UsbDeviceOpen(const UsbOpenRecord* open, UsbAnswerRecord* answer);

// PASSIVE_LEVEL, no lock held. Stops the worker and every pipe, then frees
// the device. No callback into the frame layer runs after it returns.
void UsbDeviceClose(UsbDevice* device);

// DISPATCH_LEVEL or below; the frame layer holds its TxLock. Starts the one
// bulk-out transfer of buffer->UsedLength bytes, or says the pipe is busy.
// The device also answers Busy while its bulk-out pipe is stopped (suspend,
// close); the frame layer stops pumping in those states anyway.
ULONG UsbSend(UsbDevice* device, TxBuffer* buffer, PVOID argument);

// The frame layer's 1.5 s tick (DISPATCH_LEVEL or below). The first tick
// reports the link up; later ticks let the worker look at the device.
void UsbTick(UsbDevice* device);

// DISPATCH_LEVEL or below. Posts a SET_ETHERNET_PACKET_FILTER for the worker;
// FALSE when the device is not usable (the request is then dropped).
BOOLEAN UsbRequestFilter(UsbDevice* device, ULONG filter);

// ---------------------------------------------------------------------------
// Power. The adapter asks for D3 or D0; the worker carries the transition
// out and completes it through the power callbacks below.

inline constexpr ULONG USB_POWER_D0 = 0;
inline constexpr ULONG USB_POWER_D3 = 3;

// Outcome of UsbSetPower.
inline constexpr ULONG USB_POWER_PENDING = 0;  // the worker calls PowerComplete later
inline constexpr ULONG USB_POWER_DONE = 1;     // nothing to do; succeed the request now
inline constexpr ULONG USB_POWER_FAILED = 2;   // the device has stopped; fail it now

// The adapter's side of a power transition, called from the worker at
// PASSIVE_LEVEL with no device lock held. Any routine may be NULL.
struct UsbPowerCallbacks {
  PVOID Context;
  // Before the pipes stop for D3: remove the control device's symbolic
  // link and give NDIS back its dispatch routines.
  void (*ControlDeviceUnhook)(PVOID context);
  // The pending D3 or D0 request is done (TRUE) or failed (FALSE).
  void (*PowerComplete)(PVOID context, ULONG device_state, BOOLEAN succeeded);
  // After a successful D0: re-create the symbolic link and the dispatch
  // hook, clear the adapter's powered-down and the link's suspended flags.
  void (*Resumed)(PVOID context);
};

// PASSIVE_LEVEL, before the first power request.
void UsbSetPowerCallbacks(UsbDevice* device, const UsbPowerCallbacks* callbacks);

// DISPATCH_LEVEL or below. device_state is USB_POWER_D3 or USB_POWER_D0.
ULONG UsbSetPower(UsbDevice* device, ULONG device_state);

// ---------------------------------------------------------------------------
// Read-only views for the information requests and the control device.

// The device opened last and not yet closed, or NULL (driver-wide).
UsbDevice* UsbCurrentDevice();
ULONG UsbConnectionState(const UsbDevice* device);  // 0 until the first tick, then 1
ULONG UsbRate1(const UsbDevice* device);            // bit/s, last speed notification
ULONG UsbRate2(const UsbDevice* device);
PDEVICE_OBJECT UsbLowerDevice(const UsbDevice* device);
