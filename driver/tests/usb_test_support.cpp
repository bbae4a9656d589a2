#include "driver/tests/usb_test_support.h"

#include <algorithm>

namespace usbtest {

namespace {

// One byte at a time: GCC's bounds warning misfires on vector::insert of a
// brace list into a freshly built descriptor at -O3.
void Append(std::vector<UCHAR>& out, std::initializer_list<UCHAR> bytes) {
  for (UCHAR b : bytes) out.push_back(b);
}

void Put16(std::vector<UCHAR>& out, USHORT value) {
  out.push_back(static_cast<UCHAR>(value));
  out.push_back(static_cast<UCHAR>(value >> 8));
}

void Endpoint(std::vector<UCHAR>& out, UCHAR address, UCHAR attributes, USHORT packet_size,
              UCHAR interval) {
  Append(out, {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes});
  Put16(out, packet_size);
  out.push_back(interval);
}

void Interface(std::vector<UCHAR>& out, UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls,
               UCHAR sub) {
  Append(out, {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, sub, 0, 0});
}

}  // namespace

std::vector<UCHAR> BuildConfiguration(const FunctionShape& shape, UCHAR value) {
  std::vector<UCHAR> out = {9,
                            USB_CONFIGURATION_DESCRIPTOR_TYPE,
                            0,
                            0,
                            static_cast<UCHAR>(shape.communication_interface ? 2 : 1),
                            value,
                            0,
                            0x80,
                            50};
  auto ethernet = [&] {
    if (!shape.ethernet_descriptor) return;
    // Header and union functional descriptors first, as a CDC device has them.
    Append(out, {5, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x00, 0x10, 0x01});
    Append(out, {5, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x06, 0x00, 0x01});
    Append(out, {13, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x0F, kMacStringIndex, 0, 0, 0, 0, 0xEA,
                 0x05, 0, 0, 0});
  };
  if (shape.communication_interface) {
    Interface(out, 0, 0, shape.communication_pipe ? 1 : 0, 0x02, 0x06);
    ethernet();
    if (shape.communication_pipe) Endpoint(out, 0x85, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8);
  }
  const UCHAR endpoints = static_cast<UCHAR>(shape.fourth_pipe ? 4 : 3);
  // With two interfaces the modem numbers both 0 and tells the data
  // interface apart by its alternate setting.
  const UCHAR alternate = shape.communication_interface && shape.data_interface_number == 0 ? 1 : 0;
  Interface(out, shape.data_interface_number, alternate, endpoints, 0x0A, 0x00);
  if (!shape.communication_interface) ethernet();
  Endpoint(out, kInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1);
  if (shape.iso_in) {
    Endpoint(out, kIsoIn, USB_ENDPOINT_TYPE_ISOCHRONOUS, shape.packet_size, 1);
  } else {
    Endpoint(out, kBulkIn, USB_ENDPOINT_TYPE_BULK, shape.packet_size, 0);
  }
  Endpoint(out, kBulkOut, USB_ENDPOINT_TYPE_BULK, 64, 0);
  if (shape.fourth_pipe) Endpoint(out, 0x86, USB_ENDPOINT_TYPE_BULK, 64, 0);
  out[2] = static_cast<UCHAR>(out.size());
  out[3] = static_cast<UCHAR>(out.size() >> 8);
  return out;
}

ScriptedFunction::ScriptedFunction(FunctionShape shape) : shape_(shape) {
  device_descriptor_ = {18,
                        USB_DEVICE_DESCRIPTOR_TYPE,
                        0x10,
                        0x01,
                        shape.device_class,
                        shape.device_sub_class,
                        shape.device_protocol,
                        8};
  Put16(device_descriptor_, 0x1234);
  Put16(device_descriptor_, 0x5678);
  Put16(device_descriptor_, shape.release);
  Append(device_descriptor_, {1, 2, 0, static_cast<UCHAR>(shape.second_configuration ? 2 : 1)});
  if (shape.second_configuration) {
    // Index 0: a vendor configuration the driver must not use.
    configuration0_ = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50};
    Interface(configuration0_, 0, 0, 1, 0xFF, 0xFF);
    Endpoint(configuration0_, 0x01, USB_ENDPOINT_TYPE_BULK, 64, 0);
    configuration0_[2] = static_cast<UCHAR>(configuration0_.size());
    configuration1_ = BuildConfiguration(shape, 2);
  } else {
    configuration0_ = BuildConfiguration(shape, 1);
  }
  languages_ = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
  mac_string_ = {static_cast<UCHAR>(2 + 2 * shape.mac.size()), USB_STRING_DESCRIPTOR_TYPE};
  for (char16_t c : shape.mac) Put16(mac_string_, static_cast<USHORT>(c));
}

bool ScriptedFunction::GetDescriptor(UCHAR type, UCHAR index, USHORT language_id,
                                     const UCHAR** data, ULONG* length) {
  const std::vector<UCHAR>* descriptor = nullptr;
  if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) descriptor = &device_descriptor_;
  if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) descriptor = &configuration0_;
  if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 1 && shape_.second_configuration) {
    descriptor = &configuration1_;
  }
  if (type == USB_STRING_DESCRIPTOR_TYPE && index == 0) descriptor = &languages_;
  if (type == USB_STRING_DESCRIPTOR_TYPE && index == kMacStringIndex && language_id == 0x0409) {
    descriptor = &mac_string_;
  }
  if (descriptor == nullptr) return false;
  *data = descriptor->data();
  *length = static_cast<ULONG>(descriptor->size());
  return true;
}

USBD_STATUS ScriptedFunction::SetConfiguration(UCHAR) {
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS ScriptedFunction::ControlRequest(const EmuSetupPacket& setup, UCHAR*, ULONG* length) {
  control_requests.push_back(setup);
  *length = 0;
  return USBD_STATUS_SUCCESS;
}

void ScriptedFunction::TransfersQueued(EmuUsbStack& queued_stack, UCHAR endpoint) {
  stack = &queued_stack;
  if (endpoint != kBulkOut || !auto_complete_out) return;
  while (EmuTransfer* transfer = queued_stack.QueuedTransfer(kBulkOut, 0)) {
    bulk_out.emplace_back(transfer->buffer, transfer->buffer + transfer->length);
    queued_stack.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, transfer->length);
  }
}

UsbAudit AuditDevice(UsbDevice* device, bool full, bool exact) {
  UsbAudit audit;
  auto problem = [&audit](const std::string& text) { audit.problems += text + "; "; };
  // A routine under way has given its transfer a place (held, parked,
  // unbuilt, or out again) before it gives its count back, as its last act.
  auto count_agrees = [exact](LONG count, ULONG outstanding, ULONG transfers) {
    const auto n = static_cast<ULONG>(count);
    return exact ? n == outstanding : (count >= 0 && outstanding <= n && n <= 2 * transfers);
  };

  if (device->Reads != nullptr) {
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
      audit.ring_filled = (device->Producer + RX_RING_SIZE - device->Consumer - 1) % RX_RING_SIZE;
    }
    for (const RxSlot* slot : slots) {
      const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slot));
      audit.slot_sum += value;
      audit.slot_square_sum += value * value;
    }
    if (full) {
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
    data[i] = i < 4 ? static_cast<UCHAR>(sequence >> (8 * i))
                    : static_cast<UCHAR>((sequence * 31 + i * 7) & 0xFF);
  }
  return data;
}

ULONG PayloadSequence(const std::vector<UCHAR>& data) {
  if (data.size() < 4) return ~0u;
  const ULONG sequence = static_cast<ULONG>(data[0]) | (static_cast<ULONG>(data[1]) << 8) |
                         (static_cast<ULONG>(data[2]) << 16) | (static_cast<ULONG>(data[3]) << 24);
  return data == Payload(sequence, static_cast<ULONG>(data.size())) ? sequence : ~0u;
}

}  // namespace usbtest
