// The emulated hub driver and host controller for one USB function.
#include "emu/usb_stack.h"

#include <algorithm>
#include <cstring>

#include "emu/emu_internal.h"

namespace {
// A record goes from free to queued in SubmitTransfer, to completing in EndTransfer, and back to
// free in DeliverTransfer. CancelTransfer and CompleteTransfer act on a queued record only, which
// keeps a transfer from being ended twice.
enum TransferState { kTransferFree = 0, kTransferQueued = 1, kTransferCompleting = 2 };
// SubmitTransfer refuses a transfer once this many are queued, and SelectConfiguration reserves
// the same number, so a pipe's queue does not reallocate. Transfers already completing do not
// count towards it.
constexpr size_t kMaxQueuedPerPipe = 256;
}  // namespace

// One endpoint of the selected configuration. Its address is the pipe handle given to the driver,
// and transfers point back to it, so it must not be deleted while in_flight is above zero.
struct EmuUsbPipe {
  UCHAR endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  USHORT max_packet_size = 0;
  std::vector<EmuTransfer*> queue;  // oldest first
  size_t in_flight = 0;             // queued + completions under way
  // While set, the queue is kept but hidden from the function. A pipe reset, a port reset or
  // clearing the endpoint's halt feature lifts it.
  bool halted = false;
  std::vector<PIRP> abort_waiters;  // ABORT_PIPE requests waiting for draining == 0
  // Stamped into each transfer at submission and compared at delivery, to count transfers that
  // come back after the abort that should have waited for them.
  ULONGLONG abort_epoch = 0;        // ABORT_PIPE requests completed so far
  // Also stamped into each transfer. A transfer whose stamp is below the current value was out
  // when the latest abort came and counts towards draining.
  ULONGLONG aborts_issued = 0;      // ABORT_PIPE requests taken so far
  size_t draining = 0;              // transfers out when the last abort came, not yet back
  // The host controller hands a pipe's completions over one at a time: the
  // thread delivering one now (0: none), and those due meanwhile.
  ULONG_PTR delivering = 0;
  std::vector<EmuTransfer*> deferred;
};

// A control request whose completion is delivered later.
struct ControlCompletion {
  PIRP irp;
  NTSTATUS status;
  // Written to the URB header only when the request is a SUBMIT_URB; port requests carry no URB,
  // so the value is ignored for them.
  USBD_STATUS urb_status;
};

// Static members, so the dispatch, cancel and scheduler entries can be used as plain function
// pointers. The stack comes in through DeviceExtension or the event context.
struct EmuUsbStack::Impl {
  static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
  static NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp);
  static void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
  static void DeliverTransfer(void* context, void* argument);
  static void DeliverControl(void* context, void* argument);

  static NTSTATUS SubmitUrb(EmuUsbStack& stack, PIRP irp, PURB urb);
  static NTSTATUS SubmitTransfer(EmuUsbStack& stack, PIRP irp, PURB urb);
  static USBD_STATUS SelectConfiguration(EmuUsbStack& stack, PURB urb);
  static USBD_STATUS GetDescriptor(EmuUsbStack& stack, PURB urb);
  static USBD_STATUS ClassOrVendor(EmuUsbStack& stack, PURB urb);
  static USBD_STATUS ResetPipe(EmuUsbStack& stack, EmuUsbPipe* pipe);
  static NTSTATUS AbortPipe(EmuUsbStack& stack, PIRP irp, EmuUsbPipe* pipe);
  static NTSTATUS FinishControl(EmuUsbStack& stack, PIRP irp, NTSTATUS status,
                                USBD_STATUS urb_status);
  static void EndTransfer(EmuUsbStack& stack, EmuTransfer* transfer, USBD_STATUS status,
                          ULONG actual, EmuTime delay);
  static EmuUsbPipe* FindPipe(EmuUsbStack& stack, USBD_PIPE_HANDLE handle);
  static EmuUsbPipe* PipeByEndpoint(const EmuUsbStack& stack, UCHAR endpoint);
  static void ClearPipes(EmuUsbStack& stack);
  static void OfferQueued(EmuUsbStack& stack, EmuUsbPipe* pipe);
  static NTSTATUS StatusFor(USBD_STATUS status);
};

EmuUsbStack::EmuUsbStack(EmuWorld& world, CCHAR stack_size) : world_(world) {
  // Every slot gets the rejecting handler first, and the two supported major functions then
  // replace theirs. The order matters, as the loop would otherwise overwrite them.
  for (auto& entry : driver_.MajorFunction) entry = Impl::DispatchOther;
  driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Impl::DispatchInternal;
  driver_.MajorFunction[IRP_MJ_PNP] = Impl::DispatchPnp;
  device_.DriverObject = &driver_;
  device_.DeviceExtension = this;
  device_.StackSize = stack_size;
  device_.DeviceType = FILE_DEVICE_USB;
  driver_.DeviceObject = &device_;
  transfers_.reserve(64);
}

// transfers_ owns all records, including those also listed in free_transfers_, so deleting through
// this one list frees each exactly once. Pipes go last because live transfers refer to them.
EmuUsbStack::~EmuUsbStack() {
  for (EmuTransfer* transfer : transfers_) {
    // A scheduled delivery holds pointers to this stack and to the record, so it has to be
    // cancelled before both disappear. If the world is already gone there is no scheduler left to
    // ask.
    if (transfer->state == kTransferCompleting && EmuWorld::Exists())
      world_.Scheduler().Cancel(transfer->completion_event);
    // The IRP itself belongs to the driver and is not completed here; only the mark that a lower
    // driver holds it is taken off.
    if (transfer->irp != nullptr) transfer->irp->EmuInLowerDriver = FALSE;
    delete transfer;
  }
  for (EmuUsbPipe* pipe : pipes_) delete pipe;
}

// ---- dispatch -------------------------------------------------------------------------

NTSTATUS EmuUsbStack::Impl::DispatchOther(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Records the minor code, then completes the IRP with the status it arrived with. That status is
// copied first because the IRP may not be touched after IoCompleteRequest.
NTSTATUS EmuUsbStack::Impl::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  auto& stack = *static_cast<EmuUsbStack*>(device->DeviceExtension);
  stack.pnp_minor_codes_.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
  // The bus driver answers what it knows; the emulation knows nothing more
  // and leaves the status as the sender set it.
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Errors without a counterpart here all become STATUS_UNSUCCESSFUL, for example a stall and a busy
// pipe alike. A driver that must tell them apart has to read the URB status.
NTSTATUS EmuUsbStack::Impl::StatusFor(USBD_STATUS status) {
  if (status == USBD_STATUS_SUCCESS) return STATUS_SUCCESS;
  if (status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
  if (status == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
  return STATUS_UNSUCCESSFUL;
}

// Scheduler event that finishes a control request or a waiting abort. The record is copied and
// freed first, so nothing of it is needed once the completion routine runs.
void EmuUsbStack::Impl::DeliverControl(void* context, void*) {
  auto* record = static_cast<ControlCompletion*>(context);
  PIRP irp = record->irp;
  NTSTATUS status = record->status;
  USBD_STATUS urb_status = record->urb_status;
  delete record;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // Argument1 is a URB only for this control code. For GET_PORT_STATUS it points to a single
  // ULONG, and writing a URB status through it would corrupt the caller's memory.
  if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    auto* urb = static_cast<PURB>(location->Parameters.Others.Argument1);
    if (urb != nullptr) urb->UrbHeader.Status = urb_status;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Common exit of the control requests. The work has been done by the time this is called, so only
// the completion is late, not the effect. The dispatch routine must return this result unchanged
// and leave the IRP alone, since it may be completed already.
NTSTATUS EmuUsbStack::Impl::FinishControl(EmuUsbStack& stack, PIRP irp, NTSTATUS status,
                                          USBD_STATUS urb_status) {
  // Completing inside IoCallDriver needs both the fault option and a latency of zero; with any
  // latency set, the request takes the scheduled path below.
  if (stack.world_.Faults().inline_control_completion && stack.control_latency_ == 0) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      auto* urb = static_cast<PURB>(location->Parameters.Others.Argument1);
      if (urb != nullptr) urb->UrbHeader.Status = urb_status;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  // The IRP is marked pending before the event is scheduled, in keeping with the STATUS_PENDING
  // returned. The record lives on the heap until DeliverControl deletes it.
  IoMarkIrpPending(irp);
  auto* record = new ControlCompletion{irp, status, urb_status};
  stack.world_.Scheduler().ScheduleAfter(stack.control_latency_, DISPATCH_LEVEL, DeliverControl,
                                         record, nullptr, "usb control");
  return STATUS_PENDING;
}

NTSTATUS EmuUsbStack::Impl::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  auto& stack = *static_cast<EmuUsbStack*>(device->DeviceExtension);
  EmuWorld& world = stack.world_;
  // The hub and the host controller below would each use a location.
  if (irp->CurrentLocation < device->StackSize)
    world.ReportViolation("IRP has %d stack location(s) left but the USB stack needs %d",
                          irp->CurrentLocation, device->StackSize);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
      auto* urb = static_cast<PURB>(location->Parameters.Others.Argument1);
      if (urb == nullptr) {
        world.ReportViolation("IOCTL_INTERNAL_USB_SUBMIT_URB without a URB in Argument1");
        return FinishControl(stack, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
      }
      return SubmitUrb(stack, irp, urb);
    }
    // The bits are stored during this call, even if the IRP completes later. An unplugged port or
    // one without a function reads as 0, neither enabled nor connected, and the request still
    // succeeds.
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* port_status = static_cast<PULONG>(location->Parameters.Others.Argument1);
      if (port_status == nullptr) {
        world.ReportViolation("IOCTL_INTERNAL_USB_GET_PORT_STATUS without a ULONG in Argument1");
        return FinishControl(stack, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS);
      }
      *port_status =
          (stack.plugged_ && stack.function_ != nullptr) ? stack.function_->PortStatus() : 0;
      return FinishControl(stack, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    // Scripted failures are used up before the random fault is drawn, and only when a device is
    // present. The function's own PortReset runs only if neither of them struck, so an injected
    // failure leaves the function untouched.
    case IOCTL_INTERNAL_USB_RESET_PORT: {
      if (world.Irql() != PASSIVE_LEVEL)
        world.ReportViolation("IOCTL_INTERNAL_USB_RESET_PORT sent at IRQL %d", world.Irql());
      bool ok = stack.plugged_ && stack.function_ != nullptr;
      if (ok && stack.port_reset_failures_to_inject_ > 0) {
        --stack.port_reset_failures_to_inject_;
        ok = false;
      }
      if (ok && world.InjectFault(world.Faults().port_reset_fail_ppm)) ok = false;
      if (ok) ok = stack.function_->PortReset();
      if (ok) {
        // The hub driver restores the configuration after a reset, so the
        // configuration and pipe handles stay valid.
        for (EmuUsbPipe* pipe : stack.pipes_) pipe->halted = false;
        ++stack.counters_.port_resets;
        // A second loop, so that every pipe is out of its halt before the function is called for
        // any of them. Transfers queued behind a halt survive the reset and are offered again
        // here.
        for (EmuUsbPipe* pipe : stack.pipes_) OfferQueued(stack, pipe);
        return FinishControl(stack, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
      }
      ++stack.counters_.port_reset_failures;
      return FinishControl(stack, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS);
    }
    default:
      return FinishControl(stack, irp, STATUS_INVALID_DEVICE_REQUEST, USBD_STATUS_SUCCESS);
  }
}

// ---- URBs ---------------------------------------------------------------------------------

EmuUsbPipe* EmuUsbStack::Impl::FindPipe(EmuUsbStack& stack, USBD_PIPE_HANDLE handle) {
  // The handle is only compared with the live pipes and never dereferenced, so an invented value
  // gives nullptr and not a bad access.
  for (EmuUsbPipe* pipe : stack.pipes_)
    if (pipe == handle) return pipe;
  return nullptr;
}

EmuUsbPipe* EmuUsbStack::Impl::PipeByEndpoint(const EmuUsbStack& stack, UCHAR endpoint) {
  for (EmuUsbPipe* pipe : stack.pipes_)
    if (pipe->endpoint == endpoint) return pipe;
  return nullptr;
}

// Callers must make sure that no transfer is in flight, as each one holds a raw pointer to its
// pipe. SelectConfiguration checks this before it calls here.
void EmuUsbStack::Impl::ClearPipes(EmuUsbStack& stack) {
  for (EmuUsbPipe* pipe : stack.pipes_) delete pipe;
  stack.pipes_.clear();
}

// Tells the function there is work on an endpoint, unless the pipe is halted or empty or the
// device is gone. The function may end transfers during the call, so callers must expect the queue
// to have changed afterwards.
void EmuUsbStack::Impl::OfferQueued(EmuUsbStack& stack, EmuUsbPipe* pipe) {
  if (!pipe->halted && !pipe->queue.empty() && stack.function_ != nullptr && stack.plugged_)
    stack.function_->TransfersQueued(stack, pipe->endpoint);
}

NTSTATUS EmuUsbStack::Impl::SubmitUrb(EmuUsbStack& stack, PIRP irp, PURB urb) {
  EmuWorld& world = stack.world_;
  USHORT function = urb->UrbHeader.Function;
  // Data transfers branch off before the plug test because SubmitTransfer makes its own and
  // refuses at once, without going through the control completion path.
  if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
      function == URB_FUNCTION_ISOCH_TRANSFER)
    return SubmitTransfer(stack, irp, urb);
  if (!stack.plugged_ || stack.function_ == nullptr)
    return FinishControl(stack, irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      if (world.Irql() != PASSIVE_LEVEL)
        world.ReportViolation("SELECT_CONFIGURATION sent at IRQL %d", world.Irql());
      USBD_STATUS status = SelectConfiguration(stack, urb);
      return FinishControl(stack, irp, StatusFor(status), status);
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      USBD_STATUS status = GetDescriptor(stack, urb);
      return FinishControl(stack, irp, StatusFor(status), status);
    }
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE: {
      USBD_STATUS status = ClassOrVendor(stack, urb);
      return FinishControl(stack, irp, StatusFor(status), status);
    }
    // A known pipe goes to AbortPipe, which may hold the IRP until outstanding transfers are back,
    // so the result is not passed to FinishControl here.
    case URB_FUNCTION_ABORT_PIPE: {
      EmuUsbPipe* pipe = FindPipe(stack, urb->UrbPipeRequest.PipeHandle);
      if (pipe == nullptr)
        return FinishControl(stack, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      return AbortPipe(stack, irp, pipe);
    }
    case URB_FUNCTION_RESET_PIPE: {
      if (world.Irql() != PASSIVE_LEVEL)
        world.ReportViolation("RESET_PIPE sent at IRQL %d", world.Irql());
      EmuUsbPipe* pipe = FindPipe(stack, urb->UrbPipeRequest.PipeHandle);
      if (pipe == nullptr)
        return FinishControl(stack, irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
      USBD_STATUS status = ResetPipe(stack, pipe);
      return FinishControl(stack, irp, StatusFor(status), status);
    }
    // The low byte of Index is the endpoint address. Unlike RESET_PIPE this accepts a pipe with
    // queued transfers, which is why they are offered again once the halt is lifted. Other feature
    // selectors succeed without changing anything.
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
      const auto& request = urb->UrbControlFeatureRequest;
      if (world.InjectFault(world.Faults().pipe_request_fail_ppm))
        return FinishControl(stack, irp, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
      if (request.FeatureSelector == USB_FEATURE_ENDPOINT_STALL) {
        UCHAR endpoint = static_cast<UCHAR>(request.Index);
        stack.function_->ClearEndpointHalt(endpoint);
        if (EmuUsbPipe* pipe = PipeByEndpoint(stack, endpoint)) {
          pipe->halted = false;
          OfferQueued(stack, pipe);
        }
      }
      return FinishControl(stack, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    default:
      return FinishControl(stack, irp, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

USBD_STATUS EmuUsbStack::Impl::SelectConfiguration(EmuUsbStack& stack, PURB urb) {
  auto& request = urb->UrbSelectConfiguration;
  // in_flight also counts transfers whose completion is still scheduled. Those point to the pipes
  // that are about to be deleted, so an empty queue would not be enough.
  for (EmuUsbPipe* pipe : stack.pipes_) {
    if (pipe->in_flight != 0) return USBD_STATUS_ERROR_BUSY;
  }
  PUSB_CONFIGURATION_DESCRIPTOR configuration = request.ConfigurationDescriptor;
  if (configuration == nullptr) {
    ClearPipes(stack);
    stack.configuration_value_ = 0;
    stack.function_->SetConfiguration(0);
    return USBD_STATUS_SUCCESS;
  }
  // The function is asked before the old pipes are dropped, so a configuration it rejects leaves
  // the present pipes and their handles valid.
  USBD_STATUS status = stack.function_->SetConfiguration(configuration->bConfigurationValue);
  if (!USBD_SUCCESS(status)) return status;
  ClearPipes(stack);
  stack.configuration_value_ = configuration->bConfigurationValue;
  request.ConfigurationHandle = &stack.configuration_value_;
  auto* cursor = reinterpret_cast<UCHAR*>(&request.Interface);
  UCHAR* end = reinterpret_cast<UCHAR*>(urb) + request.Hdr.Length;
  // The interface blocks lie back to back, each Length leading to the next. The walk ends when the
  // fixed part of a block no longer fits in the URB, or at a Length of 0, which would otherwise
  // loop forever.
  while (cursor + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    if (info->Length == 0) break;
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        configuration, configuration, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
    if (descriptor == nullptr) return USBD_STATUS_INVALID_PARAMETER;
    // The block must have room for one Pipes entry per endpoint before any is written. With 8-byte
    // pointers and a 4-byte ULONG, two endpoints need 24 + 2 * 24 = 72 bytes.
    if (info->Length < EmuInterfaceInformationSize(descriptor->bNumEndpoints))
      return USBD_STATUS_INVALID_PARAMETER;
    info->Class = descriptor->bInterfaceClass;
    info->SubClass = descriptor->bInterfaceSubClass;
    info->Protocol = descriptor->bInterfaceProtocol;
    info->InterfaceHandle = descriptor;
    info->NumberOfPipes = descriptor->bNumEndpoints;
    // The search starts behind the interface descriptor and looks for endpoint descriptors only,
    // so class-specific descriptors in between are passed over.
    auto* position = reinterpret_cast<UCHAR*>(descriptor) + descriptor->bLength;
    for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i) {
      auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
          configuration, configuration->wTotalLength, position, USB_ENDPOINT_DESCRIPTOR_TYPE));
      if (endpoint == nullptr) return USBD_STATUS_INVALID_PARAMETER;
      auto* pipe = new EmuUsbPipe;
      pipe->endpoint = endpoint->bEndpointAddress;
      pipe->type = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
      pipe->max_packet_size = endpoint->wMaxPacketSize;
      pipe->queue.reserve(kMaxQueuedPerPipe);
      stack.pipes_.push_back(pipe);
      USBD_PIPE_INFORMATION& out = info->Pipes[i];
      out.MaximumPacketSize = endpoint->wMaxPacketSize;
      out.EndpointAddress = endpoint->bEndpointAddress;
      out.Interval = endpoint->bInterval;
      out.PipeType = pipe->type;
      out.PipeHandle = pipe;
      // A size the driver asked for is kept; only 0 is replaced by the default.
      if (out.MaximumTransferSize == 0)
        out.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      // Moves past the endpoint just used; without this the next search would find the same one
      // again.
      position = reinterpret_cast<UCHAR*>(endpoint) + endpoint->bLength;
    }
    cursor += info->Length;
  }
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS EmuUsbStack::Impl::GetDescriptor(EmuUsbStack& stack, PURB urb) {
  auto& request = urb->UrbControlDescriptorRequest;
  if (request.TransferBuffer == nullptr && request.TransferBufferLength != 0) {
    stack.world_.ReportViolation("GET_DESCRIPTOR without a transfer buffer");
    return USBD_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* data = nullptr;
  ULONG length = 0;
  // A descriptor the function does not have is answered with a stall, as a real device would do,
  // and a returned length of 0.
  if (!stack.function_->GetDescriptor(request.DescriptorType, request.Index, request.LanguageId,
                                      &data, &length)) {
    request.TransferBufferLength = 0;
    return USBD_STATUS_STALL_PID;
  }
  // A short buffer is not an error. Asking for a 34-byte configuration with a 9-byte buffer copies
  // 9 bytes and succeeds, which lets a driver read wTotalLength first and then ask for the whole.
  ULONG copied = std::min(length, request.TransferBufferLength);
  if (copied != 0) std::memcpy(request.TransferBuffer, data, copied);
  request.TransferBufferLength = copied;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS EmuUsbStack::Impl::ClassOrVendor(EmuUsbStack& stack, PURB urb) {
  auto& request = urb->UrbControlVendorClassRequest;
  USHORT function = request.Hdr.Function;
  bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  bool is_class = function == URB_FUNCTION_CLASS_DEVICE || function == URB_FUNCTION_CLASS_INTERFACE;
  bool to_interface =
      function == URB_FUNCTION_CLASS_INTERFACE || function == URB_FUNCTION_VENDOR_INTERFACE;
  EmuSetupPacket setup{};
  // Bit 7 is the direction, bits 6-5 the request type and the low bits the recipient. A class
  // request that reads from an interface gives 0x80 | 0x20 | 0x01 = 0xA1; a vendor request that
  // writes to the device gives 0x40.
  setup.bmRequestType =
      static_cast<UCHAR>((in ? 0x80 : 0x00) | (is_class ? 0x20 : 0x40) |
                         (to_interface ? 0x01 : 0x00) | request.RequestTypeReservedBits);
  setup.bRequest = request.Request;
  setup.wValue = request.Value;
  setup.wIndex = request.Index;
  setup.wLength = static_cast<USHORT>(request.TransferBufferLength);
  if (request.TransferBuffer == nullptr && request.TransferBufferLength != 0) {
    stack.world_.ReportViolation("class/vendor request with a data stage but no transfer buffer");
    return USBD_STATUS_INVALID_PARAMETER;
  }
  ++stack.counters_.control_requests;
  ULONG length = request.TransferBufferLength;
  USBD_STATUS status =
      stack.function_->ControlRequest(setup, static_cast<UCHAR*>(request.TransferBuffer), &length);
  // For a read the caller learns how much arrived, never more than its buffer holds. For a write
  // the length stays as it was sent.
  if (in) request.TransferBufferLength = std::min(length, request.TransferBufferLength);
  return status;
}

USBD_STATUS EmuUsbStack::Impl::ResetPipe(EmuUsbStack& stack, EmuUsbPipe* pipe) {
  EmuWorld& world = stack.world_;
  // Queued transfers have to be aborted first. Those already completing do not block the reset, as
  // they are no longer in the queue.
  if (!pipe->queue.empty()) return USBD_STATUS_ERROR_BUSY;
  if (world.InjectFault(world.Faults().pipe_request_fail_ppm)) return USBD_STATUS_STALL_PID;
  pipe->halted = false;
  // Isochronous transfers have no handshake and so cannot stall; for them only the flag on the
  // pipe is cleared.
  if (pipe->type != UsbdPipeTypeIsochronous) stack.function_->ClearEndpointHalt(pipe->endpoint);
  ++stack.counters_.pipe_resets;
  return USBD_STATUS_SUCCESS;
}

// The abort waits for the transfers that were out when it came; one
// submitted meanwhile (from a completion routine on another CPU) is not
// its business.
NTSTATUS EmuUsbStack::Impl::AbortPipe(EmuUsbStack& stack, PIRP irp, EmuUsbPipe* pipe) {
  ++stack.counters_.aborts;
  ++pipe->aborts_issued;
  // Taken before the loop below, so it covers queued transfers as well as those already
  // completing. With 2 queued and 1 completing it is 3. A second abort sets it anew, so an earlier
  // waiter then waits for the larger set too.
  pipe->draining = pipe->in_flight;
  while (!pipe->queue.empty()) EndTransfer(stack, pipe->queue.front(), USBD_STATUS_CANCELED, 0, 0);
  // EndTransfer only schedules deliveries and does not lower the count, so zero here means nothing
  // was out when the abort came.
  if (pipe->draining == 0) {
    ++pipe->abort_epoch;
    return FinishControl(stack, irp, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
  }
  // Completes when the last of the pipe's transfers has been delivered.
  IoMarkIrpPending(irp);
  pipe->abort_waiters.push_back(irp);
  return STATUS_PENDING;
}

// ---- data transfers -----------------------------------------------------------------

NTSTATUS EmuUsbStack::Impl::SubmitTransfer(EmuUsbStack& stack, PIRP irp, PURB urb) {
  EmuWorld& world = stack.world_;
  bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
  // Both transfer layouts share the leading fields.
  auto& common = urb->UrbBulkOrInterruptTransfer;
  // All refusals happen before a transfer record is taken or the pipe is changed, so there is
  // nothing to undo.
  auto refuse = [&](USBD_STATUS status, NTSTATUS nt) {
    urb->UrbHeader.Status = status;
    ++stack.counters_.refused;
    // Failed at once: the IRP is completed with the error, its completion
    // routine running before IoCallDriver returns.
    irp->IoStatus.Status = nt;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return nt;
  };
  EmuUsbPipe* pipe = FindPipe(stack, common.PipeHandle);
  if (pipe == nullptr) {
    world.ReportViolation("transfer on an unknown pipe handle %p", common.PipeHandle);
    return refuse(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  }
  if (iso != (pipe->type == UsbdPipeTypeIsochronous)) {
    world.ReportViolation("%s URB on a %s pipe (endpoint 0x%02x)",
                          iso ? "isochronous" : "bulk/interrupt",
                          iso ? "non-isochronous" : "isochronous", pipe->endpoint);
    return refuse(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  // The endpoint address decides the direction. A flag that disagrees is reported as a driver
  // error, but the transfer goes on.
  bool in = USB_ENDPOINT_DIRECTION_IN(pipe->endpoint);
  if (((common.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != in)
    world.ReportViolation("transfer direction flag does not match endpoint 0x%02x", pipe->endpoint);
  if (common.TransferBuffer == nullptr && common.TransferBufferLength != 0) {
    world.ReportViolation("transfer without a buffer (MDLs are not emulated)");
    return refuse(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  if (iso) {
    const auto& iso_request = urb->UrbIsochronousTransfer;
    if (iso_request.NumberOfPackets == 0 ||
        iso_request.Hdr.Length < GET_ISO_URB_SIZE(iso_request.NumberOfPackets)) {
      world.ReportViolation("isochronous URB with %u packets in %u bytes",
                            iso_request.NumberOfPackets, iso_request.Hdr.Length);
      return refuse(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    // Each packet must start inside the buffer. With 1024 bytes, offsets 0 and 512 pass while 1024
    // is refused, being one past the last byte.
    for (ULONG i = 0; i < iso_request.NumberOfPackets; ++i) {
      if (iso_request.IsoPacket[i].Offset >= iso_request.TransferBufferLength) {
        world.ReportViolation("isochronous packet %u starts outside the transfer buffer", i);
        return refuse(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
      }
    }
  }
  // Comes after the checks on the request itself, so a malformed transfer is reported even when
  // the device is gone.
  if (!stack.plugged_ || stack.function_ == nullptr)
    return refuse(USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
  if (pipe->queue.size() >= kMaxQueuedPerPipe)
    return refuse(USBD_STATUS_ERROR_BUSY, STATUS_DEVICE_BUSY);
  if (world.InjectFault(world.Faults().submit_fail_ppm))
    return refuse(USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL);
  // Scripted refusals are kept on the pipe record of the endpoint.
  for (auto& scripted : stack.scripted_refusals_) {
    if (scripted.first == pipe->endpoint && scripted.second > 0) {
      --scripted.second;
      return refuse(USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL);
    }
  }

  EmuTransfer* transfer;
  if (!stack.free_transfers_.empty()) {
    transfer = stack.free_transfers_.back();
    stack.free_transfers_.pop_back();
  } else {
    transfer = new EmuTransfer;
    stack.transfers_.push_back(transfer);
    // Keeps the free list as large as the number of records, so handing one back in
    // DeliverTransfer does not allocate.
    stack.free_transfers_.reserve(stack.transfers_.size());
  }
  transfer->endpoint = pipe->endpoint;
  transfer->type = pipe->type;
  transfer->buffer = static_cast<UCHAR*>(common.TransferBuffer);
  transfer->length = common.TransferBufferLength;
  transfer->short_ok = (common.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
  transfer->packet_count = iso ? urb->UrbIsochronousTransfer.NumberOfPackets : 0;
  // Points into the URB itself, so the function writes packet results straight into the driver's
  // memory. The URB must stay valid until the IRP completes.
  transfer->packets = iso ? urb->UrbIsochronousTransfer.IsoPacket : nullptr;
  transfer->serial = stack.next_serial_++;
  transfer->submitted_at = world.Scheduler().Now();
  transfer->irp = irp;
  transfer->urb = urb;
  transfer->state = kTransferQueued;
  transfer->completion_event = 0;
  transfer->pipe = pipe;
  // One submitted while an abort waits belongs after that abort.
  transfer->epoch = pipe->abort_epoch + (pipe->abort_waiters.empty() ? 0 : 1);
  transfer->issued = pipe->aborts_issued;
  pipe->queue.push_back(transfer);
  ++pipe->in_flight;
  ++stack.counters_.submitted;
  irp->EmuInLowerDriver = TRUE;
  irp->EmuLowerContext = transfer;
  IoMarkIrpPending(irp);
  // Set only after EmuLowerContext, because CancelTransfer finds the transfer through that field.
  IoSetCancelRoutine(irp, CancelTransfer);
  // Cancelled before it got here (the flag stays until the IRP is
  // re-initialised): it goes straight back.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // IoSetCancelRoutine returned the routine, so it has not been called and will not be; this
    // path alone ends the transfer. A null return would mean the cancel routine has taken over.
    EndTransfer(stack, transfer, USBD_STATUS_CANCELED, 0, 0);
    return STATUS_PENDING;
  }
  OfferQueued(stack, pipe);
  // The function may have ended it at once; then it may also complete here,
  // in the submitter's context, before IoCallDriver returns (unless another
  // thread is handing over this pipe's completions).
  const ULONG_PTR self = world.Scheduler().CurrentRunId();
  // The IRP comparison rules out a record that was already delivered and reused. The due time must
  // be now, so a completion with a delay is not brought forward.
  if (transfer->state == kTransferCompleting && transfer->irp == irp &&
      transfer->due == world.Scheduler().Now() &&
      (pipe->delivering == 0 || pipe->delivering == self) &&
      world.InjectFault(world.Faults().inline_completion_ppm)) {
    // The scheduled event has to go first, or the same transfer would be delivered twice.
    world.Scheduler().Cancel(transfer->completion_event);
    DeliverTransfer(&stack, transfer);
  }
  return STATUS_PENDING;
}

// Takes a transfer off the queue, fixes its result and schedules DeliverTransfer. It completes no
// IRP itself, so it can be called while looping over a queue. The pipe's in_flight stays up until
// the delivery.
void EmuUsbStack::Impl::EndTransfer(EmuUsbStack& stack, EmuTransfer* transfer, USBD_STATUS status,
                                    ULONG actual, EmuTime delay) {
  EmuUsbPipe* pipe = transfer->pipe;
  auto it = std::find(pipe->queue.begin(), pipe->queue.end(), transfer);
  if (it != pipe->queue.end()) pipe->queue.erase(it);
  transfer->state = kTransferCompleting;
  transfer->final_status = status;
  transfer->actual = actual;
  EmuWorld& world = stack.world_;
  // The extra latency is drawn from the fault random numbers only when a maximum is set, so a run
  // without it does not disturb their sequence.
  EmuTime latency =
      world.Faults().completion_latency_max > 0
          ? static_cast<EmuTime>(world.FaultRandom().Below(
                static_cast<std::uint64_t>(world.Faults().completion_latency_max) + 1))
          : 0;
  transfer->due = world.Scheduler().Now() + delay + latency;
  transfer->completion_event = world.Scheduler().ScheduleAfter(
      delay + latency, DISPATCH_LEVEL, DeliverTransfer, &stack, transfer, "usb transfer");
}

// Hands one finished transfer back to the driver: fills in the URB, frees the record, settles a
// waiting abort and completes the IRP. It runs as a scheduler event, or directly from
// SubmitTransfer for an inline completion.
void EmuUsbStack::Impl::DeliverTransfer(void* context, void* argument) {
  auto& stack = *static_cast<EmuUsbStack*>(context);
  auto* transfer = static_cast<EmuTransfer*>(argument);
  EmuUsbPipe* pipe = transfer->pipe;
  const ULONG_PTR self = stack.world_.Scheduler().CurrentRunId();
  // Another thread is inside this pipe's completion routine, so this one waits its turn. The same
  // thread may enter again, which happens when a completion routine submits a transfer that
  // completes inline.
  if (pipe->delivering != 0 && pipe->delivering != self) {
    pipe->deferred.push_back(transfer);
    return;
  }
  const ULONG_PTR outer = pipe->delivering;
  pipe->delivering = self;
  PIRP irp = transfer->irp;
  PURB urb = transfer->urb;
  USBD_STATUS status = transfer->final_status;
  // With abort_epoch 0, transfer A is stamped 0; B, submitted while an abort waits, is stamped 1.
  // Once that abort completes the epoch is 1, so a late A would be counted and B would not.
  if (transfer->epoch < pipe->abort_epoch) ++stack.completions_after_abort_;
  if (status == USBD_STATUS_CANCELED || status == USBD_STATUS_DEVICE_GONE)
    ++stack.counters_.cancelled;
  else
    ++stack.counters_.completed;
  urb->UrbHeader.Status = status;
  // Correct for isochronous URBs too, since both layouts agree up to this field.
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer->actual;
  if (transfer->type == UsbdPipeTypeIsochronous) {
    auto& iso = urb->UrbIsochronousTransfer;
    ULONG errors = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
      if (USBD_ERROR(iso.IsoPacket[i].Status)) ++errors;
    iso.ErrorCount = errors;
    iso.StartFrame = static_cast<ULONG>(transfer->submitted_at / EmuMs(1));
  }
  // The record is released before the IRP completes, so a completion routine that submits again
  // can reuse it. From here on only the local copies of irp, urb and status are valid.
  transfer->state = kTransferFree;
  transfer->irp = nullptr;
  transfer->urb = nullptr;
  transfer->buffer = nullptr;
  transfer->packets = nullptr;
  transfer->completion_event = 0;
  stack.free_transfers_.push_back(transfer);
  --pipe->in_flight;

  // The last transfer an abort waits for is back: the abort completes,
  // while the transfer's completion routine may still be running.
  const bool drained =
      transfer->issued < pipe->aborts_issued && pipe->draining > 0 && --pipe->draining == 0;
  // Only transfers older than the latest abort lower the count. If 3 were out, the third to return
  // brings it to 0 and all waiting aborts finish together; one submitted after the abort does not
  // count.
  if (drained && !pipe->abort_waiters.empty()) {
    ++pipe->abort_epoch;
    for (PIRP waiter : pipe->abort_waiters) {
      // Each waiter gets its own event with no delay, so its completion routine does not run
      // nested in this delivery.
      auto* record = new ControlCompletion{waiter, STATUS_SUCCESS, USBD_STATUS_SUCCESS};
      stack.world_.Scheduler().ScheduleAfter(0, DISPATCH_LEVEL, DeliverControl, record, nullptr,
                                             "usb abort done");
    }
    pipe->abort_waiters.clear();
  }

  // The IRP must not carry a cancel routine when it is completed, and a cancel arriving now must
  // not reach a record that is already free.
  IoSetCancelRoutine(irp, nullptr);
  irp->EmuLowerContext = nullptr;
  irp->IoStatus.Status = StatusFor(status);
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);

  // A nested delivery puts back its own thread's mark, so the pipe stays taken until the outermost
  // one ends.
  pipe->delivering = outer;
  // Releases one waiting transfer, the oldest. Its own delivery then releases the next, so they
  // come out one at a time.
  if (outer == 0 && !pipe->deferred.empty()) {
    EmuTransfer* next = pipe->deferred.front();
    pipe->deferred.erase(pipe->deferred.begin());
    next->completion_event = stack.world_.Scheduler().ScheduleAfter(
        0, DISPATCH_LEVEL, DeliverTransfer, &stack, next, "usb transfer");
  }
}

// Called with the cancel spin lock held, so it releases the lock first. The IRP is completed later
// by DeliverTransfer, with STATUS_CANCELLED. A transfer that is already completing keeps its
// result.
void EmuUsbStack::Impl::CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto& stack = *static_cast<EmuUsbStack*>(device->DeviceExtension);
  auto* transfer = static_cast<EmuTransfer*>(irp->EmuLowerContext);
  if (transfer != nullptr && transfer->state == kTransferQueued)
    EndTransfer(stack, transfer, USBD_STATUS_CANCELED, 0, 0);
}

// ---- the function's side ----------------------------------------------------------------

size_t EmuUsbStack::QueuedCount(UCHAR endpoint) const {
  EmuUsbPipe* pipe = Impl::PipeByEndpoint(*this, endpoint);
  return pipe == nullptr || pipe->halted ? 0 : pipe->queue.size();
}

// Index 0 is the oldest transfer. Ending one moves the later ones down, so a function that
// completes as it goes should ask for index 0 again.
EmuTransfer* EmuUsbStack::QueuedTransfer(UCHAR endpoint, size_t index) {
  EmuUsbPipe* pipe = Impl::PipeByEndpoint(*this, endpoint);
  if (pipe == nullptr || pipe->halted || index >= pipe->queue.size()) return nullptr;
  return pipe->queue[index];
}

// Called by the function to end a queued transfer. Injected faults can turn a success into an
// error here, but an error the function reports is passed on as it is.
void EmuUsbStack::CompleteTransfer(EmuTransfer* transfer, USBD_STATUS status, ULONG actual_length,
                                   EmuTime delay) {
  if (transfer == nullptr || transfer->state != kTransferQueued) {
    world_.ReportViolation("USB function completed a transfer that is not queued");
    return;
  }
  if (actual_length > transfer->length) {
    world_.ReportViolation("USB function completed %u bytes into a %u-byte transfer", actual_length,
                           transfer->length);
    actual_length = transfer->length;
  }
  if (status == USBD_STATUS_SUCCESS) {
    // Only completions that would have succeeded use up a scripted halt.
    for (auto& scripted : scripted_halts_) {
      if (scripted.first == transfer->endpoint && scripted.second > 0) {
        --scripted.second;
        status = USBD_STATUS_STALL_PID;
        break;
      }
    }
  }
  if (status == USBD_STATUS_SUCCESS && world_.InjectFault(world_.Faults().transfer_halt_ppm))
    status = USBD_STATUS_STALL_PID;
  else if (status == USBD_STATUS_SUCCESS && world_.InjectFault(world_.Faults().transfer_error_ppm))
    status = USBD_STATUS_REQUEST_FAILED;
  // A failed transfer reports no bytes, even if the function had already written some into the
  // buffer.
  if (status != USBD_STATUS_SUCCESS) actual_length = 0;
  // Tests for both top bits: 0xC0000004 halts the pipe, 0x80000500 does not. USBD_STATUS_CANCELED
  // has both bits too, but aborts and cancels call EndTransfer directly and so leave the pipe
  // running.
  if (USBD_HALTED(status)) {
    transfer->pipe->halted = true;
    ++counters_.halts;
  }
  Impl::EndTransfer(*this, transfer, status, actual_length, delay);
}

bool EmuUsbStack::EndpointHalted(UCHAR endpoint) const {
  EmuUsbPipe* pipe = Impl::PipeByEndpoint(*this, endpoint);
  return pipe != nullptr && pipe->halted;
}

ULONG EmuUsbStack::CurrentFrame() const {
  // One frame per millisecond of emulated time, rounded down: 2.5 ms is frame 2. StartFrame of an
  // isochronous URB uses the same scale.
  return static_cast<ULONG>(world_.Scheduler().Now() / EmuMs(1));
}

void EmuUsbStack::Unplug() {
  // Cleared first, so that new submissions are refused while the queues are emptied. The driver
  // gets the ended transfers back through the scheduler, not during this call.
  plugged_ = false;
  for (EmuUsbPipe* pipe : pipes_)
    while (!pipe->queue.empty())
      Impl::EndTransfer(*this, pipe->queue.front(), USBD_STATUS_DEVICE_GONE, 0, 0);
}

// A new count replaces what is left of the old one and is not added to it; 0 switches the refusals
// off.
void EmuUsbStack::FailNextSubmissions(UCHAR endpoint, int count) {
  for (auto& scripted : scripted_refusals_) {
    if (scripted.first == endpoint) {
      scripted.second = count;
      return;
    }
  }
  scripted_refusals_.emplace_back(endpoint, count);
}

void EmuUsbStack::FailNextPortResets(int count) {
  // Counted down by RESET_PORT requests that find a device plugged in.
  port_reset_failures_to_inject_ = count;
}

void EmuUsbStack::HaltNextCompletions(UCHAR endpoint, int count) {
  for (auto& scripted : scripted_halts_) {
    if (scripted.first == endpoint) {
      scripted.second = count;
      return;
    }
  }
  scripted_halts_.emplace_back(endpoint, count);
}

// Includes halted pipes and completions not yet delivered. It has to be 0 before a
// SELECT_CONFIGURATION can succeed.
size_t EmuUsbStack::InFlightCount() const {
  size_t count = 0;
  for (EmuUsbPipe* pipe : pipes_) count += pipe->in_flight;
  return count;
}

size_t EmuUsbStack::InFlightCount(UCHAR endpoint) const {
  EmuUsbPipe* pipe = Impl::PipeByEndpoint(*this, endpoint);
  return pipe == nullptr ? 0 : pipe->in_flight;
}
