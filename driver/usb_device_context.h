#pragma once
// The UsbDevice itself and the calls between the files of the device layer.
// Only driver/usb_*.cpp include this; the rest of the driver sees
// driver/usb_device.h.
//
// Contexts. Completion routines run at DISPATCH_LEVEL or below; the worker,
// UsbStart, UsbStopPipes and recovery at PASSIVE_LEVEL (they wait).
//
// Locks (all spin locks, all leaves except the bulk-out lock, which the frame
// layer's TxLock may enclose):
//   StateLock        State
//   RequestLock      RequestPending, RequestFree, WorkerIdle
//   BulkOutLock      BulkOutBusy, BulkOutStopping, BulkOut.Buffer/Argument
//   BulkInOrder.Lock bulk-in held entries, NextIndex, idle list, hand-over
//   IsoOrder.Lock    the same for the isochronous transfers
//   DpcLock          DpcQueued
//   IntIdleLock      IntIdle (interrupt idle list)
//   FrameLock        FrameFree (isochronous free frame list)
// Outstanding counts (ReadOutstanding, IsoOutstanding, IntOutstanding,
// BulkOutOutstanding) count completion routines still owed or running:
// each routine gives its count back as the very last thing it does, so a
// stop that sees 0 knows no routine touches the pipe any more.
// No device lock is held while calling into the frame layer or the USB stack.

#include "driver/usb_device.h"

// ---------------------------------------------------------------------------
// Device states.
inline constexpr ULONG DEVICE_RUNNING = 0;
inline constexpr ULONG DEVICE_STOP_REQUESTED = 1;
inline constexpr ULONG DEVICE_RECOVERING = 2;
inline constexpr ULONG DEVICE_SUSPEND_REQUESTED = 5;
inline constexpr ULONG DEVICE_SUSPENDED = 6;
inline constexpr ULONG DEVICE_STOPPED = 7;

// Worker requests.
inline constexpr ULONG REQUEST_POLL = 0;
inline constexpr ULONG REQUEST_SET_PACKET_FILTER = 6;

inline constexpr ULONG USB_REQUEST_COUNT = 20;
inline constexpr USHORT USB_REQUEST_DATA_SIZE = 198;

// Pipe transfer sizes.
inline constexpr ULONG RX_SLOT_SIZE = 2048;
inline constexpr ULONG RX_RING_SIZE = 512;
inline constexpr ULONG USB_MAX_READ_COUNT = 64;
inline constexpr ULONG USB_ISO_TRANSFER_COUNT = 20;
inline constexpr ULONG USB_ISO_MAX_PACKETS = 10;
inline constexpr ULONG USB_ISO_FRAME_SIZE = 1514;
inline constexpr ULONG USB_INT_READ_COUNT = 2;
inline constexpr ULONG USB_INT_READ_SIZE = 64;

// Class request and notification of the modem's communication function.
inline constexpr UCHAR CDC_SET_ETHERNET_PACKET_FILTER = 0x43;
inline constexpr UCHAR CDC_NOTIFY_NETWORK_CONNECTION = 0x00;
inline constexpr UCHAR CDC_NOTIFY_CONNECTION_SPEED_CHANGE = 0x2A;

// No power request is waiting for the worker.
inline constexpr ULONG USB_POWER_NONE = 0xFFFFFFFFu;

// Pool tag of every USB-side block.
inline constexpr ULONG USB_POOL_TAG = 0x206d6457;  // "Wdm "

// Where a transfer is. Every transfer is in exactly one place; the audit in
// the tests (AuditDevice, driver/tests/usb_test_support.h) checks that the
// places and the counts agree.
inline constexpr ULONG TRANSFER_UNBUILT = 0;      // no URB/IRP (isochronous, between starts)
inline constexpr ULONG TRANSFER_OUTSTANDING = 1;  // submitted, counted
inline constexpr ULONG TRANSFER_HELD = 2;         // completed, waiting for its turn
inline constexpr ULONG TRANSFER_IDLE = 3;         // parked on its idle list
inline constexpr ULONG TRANSFER_COMPLETING = 4;   // inside its completion routine

struct UsbRequest {
  LIST_ENTRY Links;
  ULONG Type;
  USHORT DataLength;
  UCHAR Data[USB_REQUEST_DATA_SIZE];
};

struct RxSlot {
  UCHAR* Buffer;  // RX_SLOT_SIZE bytes
  ULONG Length;   // bytes received
};

// One transfer of any pipe: its URB and IRP (made once, reused for every
// submission), where it is, and what it reads into. A transfer handed to
// UsbTransferSubmit belongs to its completion routine until that routine
// gives it a place again; the routine runs exactly once per submission,
// possibly before IoCallDriver returns, possibly on another CPU.
struct UsbTransfer {
  UsbDevice* Device;
  ULONG Index;  // 0 .. count-1: the order of submission on its pipe
  PURB Urb;     // NULL while unbuilt (isochronous, between starts)
  PIRP Irp;
  ULONG Place;  // TRANSFER_*
  LIST_ENTRY IdleLinks;
  volatile LONG* Outstanding;  // the pipe's count of completion routines owed
  PIO_COMPLETION_ROUTINE Routine;
  RxSlot* Slot;   // bulk in: the slot it reads into
  UCHAR* Buffer;  // interrupt: USB_INT_READ_SIZE bytes
  UCHAR* Area;    // isochronous: its part of IsoBuffer
};

// The in-order hand-over of an IN pipe whose transfers complete in any
// order but must be taken in the order they were submitted (bulk IN through
// the receive ring, isochronous IN through the frame assembly). Completions
// may come inside IoCallDriver and on several CPUs at once: whoever finds
// the hand-over free takes it and hands over every transfer whose turn has
// come, resubmitting each; the others only mark theirs held.
struct UsbInOrder {
  KSPIN_LOCK Lock;  // guards everything below
  UsbTransfer* Transfers;
  ULONG Count;
  UCHAR Next;    // the transfer whose completion is next in turn
  BOOLEAN Busy;  // someone is handing over (or submitting in turn)
  BOOLEAN Held[USB_MAX_READ_COUNT];
  LIST_ENTRY Idle;  // parked transfers (bulk IN)
  // No lock held: takes the transfer's data.
  void (*Deliver)(UsbDevice* device, UsbTransfer* transfer);
  // No lock held: sends it down again.
  void (*Resubmit)(UsbDevice* device, UsbTransfer* transfer);
  // Lock held: the transfer lost its turn (an error, or one before it failed).
  void (*Drop)(UsbDevice* device, UsbTransfer* transfer);
};

struct UsbBulkOutTransfer {
  UsbDevice* Device;
  PURB Urb;
  PIRP Irp;
  TxBuffer* Buffer;  // in flight
  PVOID Argument;
  volatile LONG Submitting;  // 1 while UsbSend is inside IoCallDriver
  // Finishes a completion that came while UsbSend (under the frame layer's
  // TxLock) was still inside IoCallDriver.
  KDPC DeferredDpc;
};

struct IsoFrame {
  IsoFrame* Next;
  UCHAR Data[USB_ISO_FRAME_SIZE];
};

struct UsbPipe {
  USBD_PIPE_HANDLE Handle;  // NULL when absent
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  ULONG MaximumTransferSize;
};

struct UsbDevice {
  // --- device state
  ULONG State;
  KSPIN_LOCK StateLock;

  // --- worker requests
  LIST_ENTRY RequestPending;  // newest at the head, the worker takes the tail
  LIST_ENTRY RequestFree;
  KSPIN_LOCK RequestLock;
  UsbRequest* RequestNodes[USB_REQUEST_COUNT];  // every node, for freeing

  // --- the frame layer
  FrameLink* Link;
  LinkReceiveRoutine Receive;
  LinkSendDoneRoutine SendDone;
  LinkStateChangedRoutine StateChanged;

  // --- the USB function
  PDEVICE_OBJECT LowerDevice;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USHORT LanguageId;
  UCHAR MacAddress[6];
  UsbPipe InterruptPipe;
  UsbPipe BulkInPipe;
  UsbPipe BulkOutPipe;
  UsbPipe IsoPipe;
  PURB ControlUrb;

  // --- link
  volatile LONG ConnectionState;
  volatile ULONG Rate1;
  volatile ULONG Rate2;

  // --- worker
  volatile BOOLEAN WorkerStopped;
  BOOLEAN WorkerIdle;
  WORK_QUEUE_ITEM WorkItem;
  USHORT DeviceRelease;
  ULONG TransferCount;
  ULONG IsoGuard;
  UsbPowerCallbacks Power;
  BOOLEAN LinkPaused;         // the worker told the frame layer to pause (worker only)
  BOOLEAN Reconfiguring;      // pipes being started or stopped: transfers between places
  volatile BOOLEAN Stopping;  // pipes are being aborted: completions park, never resubmit
  ULONG PowerPending;  // device state of the power request the worker owes, or USB_POWER_NONE
  // The packet filter last asked for (-1: none yet). A device restarted by D0
  // has forgotten it, so the worker sends it again.
  volatile LONG PacketFilter;

  // --- bulk out
  UsbBulkOutTransfer* BulkOut;  // NULL while the pipe is stopped
  USHORT BulkOutBusy;           // a transfer is in flight: UsbSend answers Busy
  BOOLEAN BulkOutStopping;      // being stopped: UsbSend answers Busy
  volatile LONG BulkOutOutstanding;
  KSPIN_LOCK BulkOutLock;

  // --- bulk in
  ULONG ReadCount;
  UsbTransfer* Reads;  // ReadCount reads; NULL while stopped
  RxSlot** Ring;       // RX_RING_SIZE slots; NULL while stopped
  USHORT Producer;     // next ring slot to fill (the hand-over only)
  USHORT Consumer;     // last ring slot handed over (DPC only)
  UsbInOrder BulkInOrder;
  volatile LONG ReadOutstanding;
  KDPC ReceiveDpc;
  BOOLEAN DpcQueued;  // queued or running
  KSPIN_LOCK DpcLock;

  // --- isochronous in
  UsbTransfer* IsoTransfers;  // USB_ISO_TRANSFER_COUNT; NULL while stopped
  UCHAR* IsoBuffer;
  ULONG IsoBufferSize;
  ULONG PacketsPerTransfer;
  ULONG PacketSize;
  volatile LONG IsoOutstanding;  // u16 in spirit; LONG for the interlocked calls
  UsbInOrder IsoOrder;
  volatile LONG IsoPacketLost;  // set where a transfer failed; the hand-over drops the frame
  IsoFrame* CurrentFrame;       // frame under assembly, NULL when none is open
  USHORT FramePosition;
  USHORT FrameRoom;
  BOOLEAN FrameSkipping;  // packets are dropped up to the end of the current frame
  IsoFrame* FrameFree;
  IsoFrame* FrameNode;  // the one frame, for freeing
  KSPIN_LOCK FrameLock;

  // --- interrupt
  UsbTransfer* IntReads;  // USB_INT_READ_COUNT; NULL while stopped
  volatile LONG IntOutstanding;
  LIST_ENTRY IntIdle;
  KSPIN_LOCK IntIdleLock;
};

// ---------------------------------------------------------------------------
// Completion status, sorted in one place (usb_io.cpp).
enum class UsbCompletion {
  Ok,         // IRP and URB succeeded
  Shutdown,   // the device is not usable: park, do not resubmit
  Stall,      // halted endpoint: the worker must recover
  Transient,  // any other error
};
UsbCompletion UsbSortCompletion(UsbDevice* device, NTSTATUS irp_status, USBD_STATUS urb_status);
BOOLEAN UsbIsHalt(USBD_STATUS urb_status);

// ---------------------------------------------------------------------------
// usb_device.cpp: state machine and worker queue.
void UsbRequestState(UsbDevice* device, ULONG requested);
ULONG UsbGetState(UsbDevice* device);
BOOLEAN UsbIsUsable(UsbDevice* device);
void UsbPostRequest(UsbDevice* device, ULONG type, const UCHAR* data, USHORT length);

// usb_worker.cpp
void UsbWorker(PVOID context);

// usb_descriptors.cpp
NTSTATUS UsbStart(UsbDevice* device);
void UsbStopPipes(UsbDevice* device);
BOOLEAN UsbParseMacString(const UCHAR* descriptor, ULONG length, UCHAR mac[6]);

// usb_io.cpp: synchronous requests (PASSIVE_LEVEL).
NTSTATUS UsbSubmitUrbSync(UsbDevice* device, PURB urb);
NTSTATUS UsbGetPortStatus(UsbDevice* device, ULONG* port_status);
NTSTATUS UsbResetPort(UsbDevice* device);
NTSTATUS UsbAbortPipe(UsbDevice* device, USBD_PIPE_HANDLE pipe);
NTSTATUS UsbResetPipe(UsbDevice* device, USBD_PIPE_HANDLE pipe);
NTSTATUS UsbResetIsoPipe(UsbDevice* device);
void UsbWait50ms();
PVOID UsbAllocate(SIZE_T size);
void UsbFree(PVOID block, SIZE_T size);
PIRP UsbAllocateTransferIrp(UsbDevice* device);
void UsbFreeTransferIrp(PIRP irp);
NTSTATUS UsbSubmitTransfer(UsbDevice* device, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine,
                           PVOID context);
// Polls (50 ms steps) until *outstanding is 0, aborting the pipe again at
// every step (a completion that had already passed its usability check may
// still resubmit once).
void UsbDrainPipe(UsbDevice* device, USBD_PIPE_HANDLE pipe, volatile LONG* outstanding);

// usb_transfer.cpp: the bookkeeping every transfer shares.
// Counts the transfer outstanding and sends it down; from here on it is its
// completion routine's. FALSE when IoCallDriver failed (the routine has then
// already run, inside the call, and parked or dropped it).
BOOLEAN UsbTransferSubmit(UsbTransfer* transfer);
// The last thing a completion routine does. A count below zero is a bug.
void UsbTransferRoutineDone(volatile LONG* outstanding);
// The in-order hand-over (see UsbInOrder).
void UsbInOrderReset(UsbInOrder* order, UsbTransfer* transfers, ULONG count);
void UsbInOrderCompleted(UsbDevice* device, UsbInOrder* order, UsbTransfer* transfer);
void UsbInOrderFailed(UsbDevice* device, UsbInOrder* order, UsbTransfer* transfer);
// Submitting in turn (start, resubmission after recovery): completions that
// come meanwhile are held, not handed over, so the transfers go out in turn
// order; End hands over what came back meanwhile.
UCHAR UsbInOrderBeginSubmitting(UsbInOrder* order);
void UsbInOrderEndSubmitting(UsbDevice* device, UsbInOrder* order);

// usb_bulk_out.cpp
NTSTATUS UsbBulkOutSetup(UsbDevice* device);
void UsbBulkOutStop(UsbDevice* device);

// usb_bulk_in.cpp
NTSTATUS UsbBulkInStart(UsbDevice* device);
void UsbBulkInStop(UsbDevice* device);
BOOLEAN UsbBulkInResubmitIdle(UsbDevice* device);
void UsbBulkInParkHeld(UsbDevice* device);
// The first tick: hands over what waited in the ring while the link was down.
void UsbBulkInLinkUp(UsbDevice* device);
void UsbBulkInParkRead(UsbDevice* device, UsbTransfer* read);  // BulkInOrder.Lock held

// usb_iso_in.cpp
NTSTATUS UsbIsoSetup(UsbDevice* device);
NTSTATUS UsbIsoStart(UsbDevice* device, BOOLEAN restart);
void UsbIsoStop(UsbDevice* device);
void UsbIsoAssemble(UsbDevice* device, const UCHAR* data, ULONG length, BOOLEAN end);
void UsbIsoLosePacket(UsbDevice* device);

// usb_interrupt.cpp
NTSTATUS UsbInterruptStart(UsbDevice* device);
void UsbInterruptStop(UsbDevice* device);
BOOLEAN UsbInterruptResubmitIdle(UsbDevice* device);
void UsbHandleNotification(UsbDevice* device, const UCHAR* data, ULONG length);
