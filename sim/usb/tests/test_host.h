// A minimal host for the modem function tests: sends synchronous requests
// and keeps driver-style transfers (own IRP and URB) on the emulated stack.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "emu/emu_gtest.h"
#include "sim/usb/modem_usb_function.h"

namespace sim_usb {

// One reusable transfer. The IRP and URB point into this object and the completion routine gets
// its address as context, so it must stay in place until the completion has run. The completion
// count adds up over submissions, while status, URB status and length hold the last result only.
struct HostTransfer {
  PIRP irp = nullptr;
  std::vector<UCHAR> urb_storage;
  std::vector<UCHAR> buffer;
  int completions = 0;
  USBD_STATUS urb_status = 0;
  NTSTATUS status = 0;
  ULONG length = 0;
  std::vector<int>* completion_log = nullptr;
  int id = 0;
  PURB urb() { return reinterpret_cast<PURB>(urb_storage.data()); }
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the IRP further,
// so it stays with the HostTransfer until ~TestHost frees it.
inline NTSTATUS HostTransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<HostTransfer*>(context);
  ++t->completions;
  t->status = irp->IoStatus.Status;
  t->urb_status = t->urb()->UrbHeader.Status;
  // Isochronous URBs are read through the bulk view too: both layouts keep TransferBufferLength at
  // the same offset.
  t->length = t->urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (t->completion_log != nullptr) t->completion_log->push_back(t->id);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class TestHost {
 public:
  explicit TestHost(EmuUsbStack& stack) : stack_(stack) {}
  // An IRP may be freed only when no driver holds it, so pending transfers must have completed
  // before the host is destroyed.
  ~TestHost() {
    for (auto& t : transfers_)
      if (t->irp != nullptr) IoFreeIrp(t->irp);
  }

  NTSTATUS Synchronous(ULONG code, PVOID argument1) {
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The TRUE makes this an internal device control request. The I/O manager frees such an IRP on
    // completion, which is why it is not freed here.
    PIRP irp = IoBuildDeviceIoControlRequest(code, stack_.LowerDevice(), nullptr, 0, nullptr, 0,
                                             TRUE, &event, &io_status);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    NTSTATUS status = IoCallDriver(stack_.LowerDevice(), irp);
    // The event and the status block live on this stack frame, so a pending request must finish
    // before the return. STATUS_PENDING is then replaced by the final status.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = io_status.Status;
    }
    return status;
  }

  // The whole descriptor, read with a buffer of buffer_size bytes; empty when stalled.
  std::vector<UCHAR> Descriptor(UCHAR type, UCHAR index, USHORT language,
                                ULONG buffer_size = 1024) {
    std::vector<UCHAR> buffer(buffer_size);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                 language, buffer.data(), nullptr, buffer_size, nullptr);
    if (Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb) != STATUS_SUCCESS) return {};
    // The stack reports the bytes transferred in the URB: an 18-byte device descriptor read into
    // 1024 bytes leaves a vector of 18.
    buffer.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    return buffer;
  }

  // Selects the configuration with every interface of it; fills pipes by endpoint.
  bool Configure(std::vector<UCHAR>& configuration_bytes) {
    auto* configuration =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_bytes.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    void* position = configuration;
    // The -1 arguments match any interface. Stepping over the found descriptor by its bLength
    // keeps the next search from finding it again.
    while (auto* found =
               USBD_ParseConfigurationDescriptorEx(configuration, position, -1, -1, -1, -1, -1)) {
      list.push_back({found, nullptr});
      position = reinterpret_cast<UCHAR*>(found) + found->bLength;
    }
    // An entry with a null descriptor ends the list for USBD_CreateConfigurationRequestEx.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
    bool ok = Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, urb) == STATUS_SUCCESS;
    // The Interface pointers lead into the URB, so the pipe information is copied out before the
    // URB is freed below.
    if (ok) {
      for (auto& entry : list) {
        if (entry.Interface == nullptr) continue;
        for (ULONG i = 0; i < entry.Interface->NumberOfPipes; ++i)
          pipes[entry.Interface->Pipes[i].EndpointAddress] = entry.Interface->Pipes[i];
      }
    }
    RtlZeroMemory(urb, urb->UrbHeader.Length);
    ExFreePool(urb);
    return ok;
  }

  // The host keeps ownership; the returned pointer stays valid as long as the host does. The id is
  // the order of creation, starting at 0.
  HostTransfer* NewTransfer(ULONG buffer_size, ULONG iso_packets = 0) {
    auto t = std::make_unique<HostTransfer>();
    t->irp = IoAllocateIrp(static_cast<CCHAR>(stack_.LowerDevice()->StackSize + 1), FALSE);
    t->urb_storage.assign(iso_packets != 0 ? GET_ISO_URB_SIZE(iso_packets) : sizeof(URB), 0);
    t->buffer.assign(buffer_size, 0);
    t->id = static_cast<int>(transfers_.size());
    transfers_.push_back(std::move(t));
    return transfers_.back().get();
  }

  // Configure must have filled the pipe for this endpoint, since an unknown one gets an empty
  // entry with a null handle. The length must fit the buffer given to NewTransfer.
  NTSTATUS SubmitBulk(HostTransfer* t, UCHAR endpoint, ULONG length) {
    ULONG flags = USB_ENDPOINT_DIRECTION_IN(endpoint)
                      ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                      : 0;
    UsbBuildInterruptOrBulkTransferRequest(t->urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipes[endpoint].PipeHandle, t->buffer.data(), nullptr,
                                           length, flags, nullptr);
    return Send(t);
  }

  // The packet count must not exceed the one given to NewTransfer, which fixed the size of the URB
  // storage cleared and written here.
  NTSTATUS SubmitIso(HostTransfer* t, UCHAR endpoint, ULONG packets, ULONG packet_size) {
    PURB urb = t->urb();
    std::memset(urb, 0, GET_ISO_URB_SIZE(packets));
    auto& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipes[endpoint].PipeHandle;
    iso.TransferFlags =
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBufferLength = packets * packet_size;
    iso.TransferBuffer = t->buffer.data();
    iso.NumberOfPackets = packets;
    // Packets lie back to back: three of 192 bytes start at 0, 192 and 384.
    for (ULONG j = 0; j < packets; ++j) iso.IsoPacket[j].Offset = j * packet_size;
    // Resets the IRP for reuse, completion routine included, so it has to come before Send fills
    // the next stack location.
    IoInitializeIrp(t->irp, t->irp->Size, t->irp->StackCount);
    return Send(t);
  }

  std::map<UCHAR, USBD_PIPE_INFORMATION> pipes;

 private:
  NTSTATUS Send(HostTransfer* t) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->urb();
    // The three TRUE values run the routine on success, error and cancellation alike. It may run
    // before IoCallDriver returns.
    IoSetCompletionRoutine(t->irp, HostTransferDone, t, TRUE, TRUE, TRUE);
    return IoCallDriver(stack_.LowerDevice(), t->irp);
  }

  EmuUsbStack& stack_;
  std::vector<std::unique_ptr<HostTransfer>> transfers_;
};

}  // namespace sim_usb
