// The FrameLink: the frame layer between the adapter and the UsbDevice.
//
// It owns the transmit and receive buffer pools (all made at create, freed
// at close), frames each NDIS packet into 64-byte cells in a TxBuffer,
// keeps frames in order with one bulk-out transfer in flight, removes the
// framing of received transfers into RxBuffers, counts traffic, follows the
// link events of the UsbDevice and drives it with a 1.5 s tick.
//
// Locks: TxLock guards TxFree, CarrierFree, ReadyQueue, WaitingPackets, the
// transmit cell state, Flags, the re-arming of Tick and the transmit
// counters; RxLock guards RxFree.
// Order: TxLock before the UsbDevice's bulk-out lock (the pump calls UsbSend
// holding TxLock). TxLock and RxLock are never held together. The adapter's
// routines are called with no FrameLink lock held.
#pragma once

#include "driver/frame_link_cells.h"
#include "driver/usb_device.h"
#include "emu/ndis_memory.h"
#include "emu/ndis_packet.h"
#include "emu/ndis_sync.h"
#include "emu/ndis_timer.h"

// ---- Flags ------------------------------------------------------------------
inline constexpr ULONG LINK_OPEN = 1u << 0;
inline constexpr ULONG LINK_CLOSING = 1u << 1;
inline constexpr ULONG LINK_SUSPENDED = 1u << 2;     // power state D3
inline constexpr ULONG LINK_DISCONNECTED = 1u << 3;  // after a down event, until up
inline constexpr ULONG LINK_PAUSED = 1u << 4;        // USB error recovery

// ---- Sizes and formats ------------------------------------------------------
inline constexpr ULONG RX_BUFFER_SIZE = 1770;
inline constexpr ULONG LINK_TICK_PERIOD_MS = 1500;
inline constexpr ULONG LINK_CLOSE_TICK_WAIT_MS = 3000;
inline constexpr ULONG LINK_USB_TRANSFER_COUNT = 20;
inline constexpr ULONG LINK_USB_ISO_GUARD = 53;
// Largest frame whose cells fit a TxBuffer (47 cells).
inline constexpr ULONG TX_MAX_FRAME_LENGTH = frame_cells::MaxFrameForBuffer(TX_BUFFER_SIZE);
// Release numbers (bcdDevice) and the receive format each one uses.
inline constexpr USHORT DEVICE_RELEASE_BARE_FRAMES = 0x0012;
inline constexpr USHORT DEVICE_RELEASE_CELLS = 0x0014;
// NDIS pool tag of everything the frame layer allocates.
inline constexpr ULONG FRAME_LINK_TAG = POOL_TAG_OLTA;

// ---- Records ------------------------------------------------------------------
// A receive buffer handed to the adapter; it comes back through
// FrameLinkReturnRxBuffer.
struct RxBuffer {
  RxBuffer* Next;  // RxFree link
  UCHAR* Current;  // the frame's first byte
  ULONG Length;    // frame length
  UCHAR* Start;    // the RX_BUFFER_SIZE-byte data block
};

// Carries one framed TxBuffer through ReadyQueue.
struct TxCarrier {
  LIST_ENTRY Links;
  TxBuffer* Buffer;
  ULONG FrameLength;  // the packet's length, for the drop count if it is flushed
};

// Traffic counters; u32, wrapping.
struct FrameLinkStatistics {
  ULONG FramesSent;           // bulk-out transfers ended without error
  ULONG BytesSent;            // packet lengths put on the ready queue
  ULONG SendErrors;           // bulk-out transfers ended with an error
  ULONG BytesSendDropped;     // packet lengths accepted by Send that never reach the pipe
  ULONG FramesReceived;       // received transfers that got a buffer
  ULONG BytesReceived;        // de-framed bytes
  ULONG ReceiveDrops;         // transfers refused: length, no buffer, unknown release
  ULONG BytesReceiveDropped;  // lengths of the transfers refused for want of a buffer
};

// The adapter's entry points. Owner is handed back as their first argument.
using AdapterStatusChangedRoutine = void (*)(PVOID owner, ULONG state, ULONG rate1, ULONG rate2);
using AdapterDeliverReceiveRoutine = void (*)(PVOID owner, RxBuffer* buffer);
using AdapterSendCompleteRoutine = void (*)(PVOID owner, PNDIS_PACKET packet);

struct FrameLinkAdapterCalls {
  AdapterStatusChangedRoutine StatusChanged;
  AdapterDeliverReceiveRoutine DeliverReceive;  // DISPATCH_LEVEL, from LinkReceive
  AdapterSendCompleteRoutine SendComplete;      // the packet was queued by FrameLinkSend
};

using UsbDeviceOpenRoutine = ULONG (*)(const UsbOpenRecord* open, UsbAnswerRecord* answer);

struct FrameLink {
  // Owner and its entry points.
  PVOID Owner;
  AdapterStatusChangedRoutine StatusChanged;
  AdapterDeliverReceiveRoutine Deliver;
  AdapterSendCompleteRoutine SendComplete;
  NDIS_HANDLE MiniportHandle;

  // The device and what it gave back; NULL once closed.
  UsbDevice* Usb;
  UsbSendRoutine UsbSend;
  UsbDeviceCloseRoutine UsbClose;

  ULONG Flags;

  // Transmit cell state: CellRoom, CellHeader, TxSequence (0..15).
  frame_cells::TxCellState Cells;
  UCHAR RxSequence;  // expected receive sequence, 0..255
  UCHAR MacAddress[6];

  // Receive pool.
  NDIS_SPIN_LOCK RxLock;
  RxBuffer* RxFree;  // last in, first out
  ULONG RxBufferSize;
  USHORT RxBufferCount;

  // Transmit pool.
  NDIS_SPIN_LOCK TxLock;
  TxBuffer* TxFree;  // last in, first out
  ULONG TxBufferSize;
  USHORT TxBufferCount;
  LIST_ENTRY CarrierFree;
  LIST_ENTRY ReadyQueue;  // newest at the head, oldest at the tail

  FrameLinkStatistics Statistics;

  NDIS_MINIPORT_TIMER Tick;
  NDIS_EVENT TickEvent;  // set by a tick that found the link closing, once out of it

  // Packets that found no free TxBuffer, oldest first, linked through
  // MiniportReserved[0].
  PNDIS_PACKET WaitingHead;
  PNDIS_PACKET WaitingTail;

  USHORT DeviceRelease;  // 0 (no format known) until the device is open
};

// ---- Create and close (PASSIVE_LEVEL) ------------------------------------------
// Builds the pools, opens the UsbDevice through usb_open and starts the tick.
// On success returns the link and, when the pointers are not NULL, the MAC
// address (6 bytes) and the device; on any failure everything is undone and
// NULL returned.
FrameLink* FrameLinkCreate(PVOID owner, const FrameLinkAdapterCalls* adapter,
                           USHORT rx_buffer_count, USHORT tx_buffer_count,
                           NDIS_HANDLE miniport_handle, PDEVICE_OBJECT lower_device,
                           UsbDeviceOpenRoutine usb_open, UCHAR* permanent_address,
                           UsbDevice** usb);

// Stops the tick, drops what waits, closes the device and frees the link.
// Every RxBuffer must be back from the adapter.
void FrameLinkClose(FrameLink* link);

// ---- Send (DISPATCH_LEVEL or below) ---------------------------------------------
inline constexpr ULONG FRAME_SEND_COPIED = 0;  // framed, or dropped: the packet is done
inline constexpr ULONG FRAME_SEND_QUEUED = 1;  // completes later through SendComplete
ULONG FrameLinkSend(FrameLink* link, PNDIS_PACKET packet);

// ---- Receive buffers (DISPATCH_LEVEL or below) ------------------------------------
void FrameLinkReturnRxBuffer(FrameLink* link, RxBuffer* buffer);

// ---- Statistics (any level) -----------------------------------------------------------
void FrameLinkGetStatistics(FrameLink* link, FrameLinkStatistics* statistics);

// ---- Power, driven by the set-power request ------------------------------------------
// D3 taken: stop sending and drop what waits.
void FrameLinkPowerDown(FrameLink* link);
// D0 requested: both sequence numbers start again from 0.
void FrameLinkPowerUpBegin(FrameLink* link);
// D0 finished: with success sending starts again.
void FrameLinkPowerUpComplete(FrameLink* link, BOOLEAN succeeded);

// ---- Entry points handed to the UsbDevice --------------------------------------------
BOOLEAN LinkReceive(FrameLink* link, const UCHAR* data, ULONG length);
void LinkSendDone(FrameLink* link, TxBuffer* buffer, PVOID argument, BOOLEAN failed);
void LinkStateChanged(FrameLink* link, ULONG kind, ULONG rate1, ULONG rate2);
