#pragma once
// Test fixtures for the USB device layer: the modem's USB function in the
// shape these tests give it, a stand-in for the frame layer that records
// what the device hands it, and the audit of the device's transfers.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/usb_device.h"
#include "driver/usb_device_context.h"
#include "emu/emu.h"
#include "sim/usb/modem_usb_function.h"

namespace usbtest {

// The modem's endpoints by the pipe the tests mean: the data IN endpoint
// carries the bulk-in reads, or the isochronous transfers in that shape.
inline constexpr UCHAR kInterruptIn = sim_usb::kInterruptEndpoint;
inline constexpr UCHAR kBulkIn = sim_usb::kDataInEndpoint;
inline constexpr UCHAR kIsoIn = sim_usb::kDataInEndpoint;
inline constexpr UCHAR kBulkOut = sim_usb::kBulkOutEndpoint;

// The modem as the device-layer tests start it: bare frames (release
// 0x0012: the device layer below the cells), interrupt packets of 64 bytes,
// and bulk OUT taken as it comes, since the cells are the frame layer's.
// The tests themselves complete the reads (UsbDeviceTest holds their
// endpoints).
sim_usb::ModemUsbOptions RigOptions();

// Stand-in for the FrameLink: records every call the device makes into it.
struct LinkEvent {
  ULONG kind;
  ULONG rate1;
  ULONG rate2;
};
struct SendDoneRecord {
  TxBuffer* buffer;
  PVOID argument;
  BOOLEAN failed;
};

struct RecordingLink {
  std::vector<std::vector<UCHAR>> received;
  std::vector<SendDoneRecord> send_done;
  std::vector<LinkEvent> events;
  BOOLEAN accept = TRUE;

  FrameLink* AsLink() { return reinterpret_cast<FrameLink*>(this); }
  static RecordingLink* From(FrameLink* link) { return reinterpret_cast<RecordingLink*>(link); }
  static BOOLEAN Receive(FrameLink* link, const UCHAR* data, ULONG length) {
    From(link)->received.emplace_back(data, data + length);
    return From(link)->accept;
  }
  static void SendDone(FrameLink* link, TxBuffer* buffer, PVOID argument, BOOLEAN failed) {
    From(link)->send_done.push_back({buffer, argument, failed});
  }
  static void StateChanged(FrameLink* link, ULONG kind, ULONG rate1, ULONG rate2) {
    From(link)->events.push_back({kind, rate1, rate2});
  }
  UsbOpenRecord OpenRecord(PDEVICE_OBJECT lower) {
    return UsbOpenRecord{AsLink(), Receive, SendDone, StateChanged, lower, 20, 53};
  }
  size_t CountEvents(ULONG kind) const {
    size_t n = 0;
    for (const LinkEvent& e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }
};

// Where every transfer and ring slot of a device is, counted; Check() says
// what does not add up (empty when all is well).
struct UsbAudit {
  ULONG reads_outstanding = 0, reads_held = 0, reads_idle = 0, reads_other = 0;
  ULONG ring_filled = 0;
  ULONG iso_outstanding = 0, iso_held = 0, iso_unbuilt = 0, iso_other = 0;
  ULONG int_outstanding = 0, int_idle = 0, int_other = 0;
  ULONG requests_pending = 0, requests_free = 0;
  // A fingerprint of the set of receive slots (reads and ring together):
  // swapping keeps it, a slot lost or in two places changes it.
  std::uint64_t slot_sum = 0, slot_square_sum = 0;
  std::string problems;
};
// full: also sorts the slots to find one in two places (slower).
// exact: counts must equal the transfers outstanding, as they do whenever no
// completion routine is under way; otherwise (other CPUs stopped in the
// middle of routines) a count lies between the transfers outstanding and
// those plus the ones being completed.
UsbAudit AuditDevice(UsbDevice* device, bool full = true, bool exact = true);

// A bulk-in read payload: a 4-byte sequence number and a pattern derived
// from it, so that order and integrity can be checked from the bytes.
std::vector<UCHAR> Payload(ULONG sequence, ULONG length);
// The sequence number of a payload made by Payload(); ~0u if corrupt.
ULONG PayloadSequence(const std::vector<UCHAR>& data);

}  // namespace usbtest
