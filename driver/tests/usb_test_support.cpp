/*
 * Builds the device options and read payloads the tests share, and checks a device's bookkeeping
 * from the outside. The audit counts where each transfer stands, then compares the tallies with
 * the device's own counters, held entries and lists. A mismatch is added to one string and the
 * walk goes on, so a single audit can report several problems. Payloads carry their sequence
 * number in their bytes, which lets the receiving side be checked without a separate record of
 * what was sent.
 */
#include "driver/tests/usb_test_support.h"

#include <algorithm>

namespace usbtest {

sim_usb::ModemUsbOptions RigOptions() {
  sim_usb::ModemUsbOptions options;
  options.release = 0x0012;
  options.interrupt_max_packet = 64;
  options.bulk_out_cells = false;
  return options;
}

UsbAudit AuditDevice(UsbDevice* device, bool full, bool exact) {
  UsbAudit audit;
  auto problem = [&audit](const std::string& text) { audit.problems += text + "; "; };
  // A routine under way has given its transfer a place (held, parked,
  // unbuilt, or out again) before it gives its count back, as its last act.
  auto count_agrees = [exact](LONG count, ULONG outstanding, ULONG transfers) {
    const auto n = static_cast<ULONG>(count);
    // With 20 transfers and 18 outstanding, an inexact audit accepts a count from 18 to 40, since
    // a transfer may be out again before its earlier completion gives its count back.
    return exact ? n == outstanding : (count >= 0 && outstanding <= n && n <= 2 * transfers);
  };

  if (device->Reads != nullptr) {
    // Static, so the storage is reused between audits; it must be cleared first, and two audits
    // must not run at once.
    static std::vector<const RxSlot*> slots;
    slots.clear();
    const UsbInOrder& order = device->BulkInOrder;
    for (ULONG i = 0; i < device->ReadCount; ++i) {
      const UsbTransfer& read = device->Reads[i];
      slots.push_back(read.Slot);
      switch (read.Place) {
        case TRANSFER_OUTSTANDING:
          ++audit.reads_outstanding;
          break;
        case TRANSFER_HELD:
          ++audit.reads_held;
          if (!order.Held[i]) problem("read " + std::to_string(i) + " held without its entry");
          break;
        case TRANSFER_IDLE:
          ++audit.reads_idle;
          break;
        default:
          ++audit.reads_other;
          break;
      }
      // Together with the check above, this ties Held[i] to the place of read i in both
      // directions.
      if (read.Place != TRANSFER_HELD && order.Held[i]) {
        problem("held entry for read " + std::to_string(i) + " that is not held");
      }
    }
    ULONG listed = 0;
    for (LIST_ENTRY* e = order.Idle.Flink; e != &order.Idle; e = e->Flink) ++listed;
    if (listed != audit.reads_idle) problem("idle list length differs from idle reads");
    if (!count_agrees(device->ReadOutstanding, audit.reads_outstanding, device->ReadCount)) {
      problem("ReadOutstanding " + std::to_string(device->ReadOutstanding) + " but " +
              std::to_string(audit.reads_outstanding) + " reads outstanding");
    }
    if (device->Ring != nullptr) {
      for (ULONG i = 0; i < RX_RING_SIZE; ++i) slots.push_back(device->Ring[i]);
      // Consumer stands one behind the next entry to take, so Producer == Consumer + 1 means empty
      // and Producer == Consumer means full, one less than the size. In a ring of 8, Producer 2
      // and Consumer 5 give 4: entries 6, 7, 0 and 1.
      audit.ring_filled = (device->Producer + RX_RING_SIZE - device->Consumer - 1) % RX_RING_SIZE;
    }
    for (const RxSlot* slot : slots) {
      const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slot));
      audit.slot_sum += value;
      // Two slots changed by equal and opposite amounts would leave the plain sum as it was; the
      // squares tell them apart. Both sums wrap and ignore order.
      audit.slot_square_sum += value * value;
    }
    if (full) {
      // Sorting puts equal pointers side by side for adjacent_find and a null slot at the front.
      std::sort(slots.begin(), slots.end());
      if (std::adjacent_find(slots.begin(), slots.end()) != slots.end()) {
        problem("a receive slot is in two places");
      }
      if (!slots.empty() && slots.front() == nullptr) problem("a read or ring entry has no slot");
    }
  }

  if (device->IsoTransfers != nullptr) {
    for (ULONG i = 0; i < USB_ISO_TRANSFER_COUNT; ++i) {
      const UsbTransfer& t = device->IsoTransfers[i];
      switch (t.Place) {
        case TRANSFER_OUTSTANDING:
          ++audit.iso_outstanding;
          break;
        case TRANSFER_HELD:
          ++audit.iso_held;
          break;
        case TRANSFER_UNBUILT:
          ++audit.iso_unbuilt;
          if (t.Urb != nullptr || t.Irp != nullptr)
            problem("unbuilt isochronous transfer keeps its URB");
          break;
        default:
          ++audit.iso_other;
          break;
      }
    }
    if (!count_agrees(device->IsoOutstanding, audit.iso_outstanding, USB_ISO_TRANSFER_COUNT)) {
      problem("IsoOutstanding differs from isochronous transfers outstanding");
    }
  }

  if (device->IntReads != nullptr) {
    for (ULONG i = 0; i < USB_INT_READ_COUNT; ++i) {
      switch (device->IntReads[i].Place) {
        case TRANSFER_OUTSTANDING:
          ++audit.int_outstanding;
          break;
        case TRANSFER_IDLE:
          ++audit.int_idle;
          break;
        default:
          ++audit.int_other;
          break;
      }
    }
    if (!count_agrees(device->IntOutstanding, audit.int_outstanding, USB_INT_READ_COUNT)) {
      problem("IntOutstanding differs from interrupt reads outstanding");
    }
  }

  for (LIST_ENTRY* e = device->RequestPending.Flink; e != &device->RequestPending; e = e->Flink) {
    ++audit.requests_pending;
  }
  for (LIST_ENTRY* e = device->RequestFree.Flink; e != &device->RequestFree; e = e->Flink) {
    ++audit.requests_free;
  }
  // One node may be in the worker's hands.
  const ULONG nodes = audit.requests_pending + audit.requests_free;
  if (nodes != USB_REQUEST_COUNT && nodes != USB_REQUEST_COUNT - 1) {
    problem("request nodes lost: " + std::to_string(nodes));
  }
  return audit;
}

std::vector<UCHAR> Payload(ULONG sequence, ULONG length) {
  std::vector<UCHAR> data(length);
  for (ULONG i = 0; i < length; ++i) {
    // The low byte comes first: sequence 1000 starts E8 03 00 00, and byte 4 is (31000 + 28) &
    // 0xFF = 0x34.
    data[i] = i < 4 ? static_cast<UCHAR>(sequence >> (8 * i))
                    : static_cast<UCHAR>((sequence * 31 + i * 7) & 0xFF);
  }
  return data;
}

ULONG PayloadSequence(const std::vector<UCHAR>& data) {
  if (data.size() < 4) return ~0u;
  const ULONG sequence = static_cast<ULONG>(data[0]) | (static_cast<ULONG>(data[1]) << 8) |
                         (static_cast<ULONG>(data[2]) << 16) | (static_cast<ULONG>(data[3]) << 24);
  // The pattern does not depend on the length, so a payload cut short but still 4 bytes or longer
  // passes; tests that care compare the size as well.
  return data == Payload(sequence, static_cast<ULONG>(data.size())) ? sequence : ~0u;
}

}  // namespace usbtest
