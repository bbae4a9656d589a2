// Talking to the USB stack below: synchronous internal requests (URBs, port
// status, port reset), pipe abort and reset, transfer IRPs, pool blocks, and
// the one place where a completion status is sorted.

#include "driver/usb_device_context.h"

BOOLEAN UsbIsHalt(USBD_STATUS urb_status) {
  // The halted class of USBD status codes: bits 31 and 30 both set.
  return (static_cast<ULONG>(urb_status) & 0xC0000000u) == 0xC0000000u;
}

// Completion routines, DISPATCH_LEVEL or below.
UsbCompletion UsbSortCompletion(UsbDevice* device, NTSTATUS irp_status, USBD_STATUS urb_status) {
  // A pipe being stopped (possibly while the device is running, when a
  // start fails half-way) must drain: nothing may be resubmitted into it.
  if (device->Stopping || !UsbIsUsable(device)) return UsbCompletion::Shutdown;
  if (NT_SUCCESS(irp_status) && urb_status == 0) return UsbCompletion::Ok;
  if (UsbIsHalt(urb_status)) return UsbCompletion::Stall;
  return UsbCompletion::Transient;
}

PVOID UsbAllocate(SIZE_T size) {
  PVOID block = ExAllocatePoolWithTag(NonPagedPool, size, USB_POOL_TAG);
  if (block != nullptr) RtlZeroMemory(block, size);
  return block;
}

// Every block is zero-filled before it goes back to the pool.
void UsbFree(PVOID block, SIZE_T size) {
  if (block == nullptr) return;
  RtlZeroMemory(block, size);
  ExFreePool(block);
}

// PASSIVE_LEVEL. Sends one internal I/O control to the lower device and waits
// for it without time-out; the result is the I/O status.
static NTSTATUS CallLowerSync(UsbDevice* device, ULONG ioctl, PVOID argument1) {
  KEVENT event;
  IO_STATUS_BLOCK io_status;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(ioctl, device->LowerDevice, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &io_status);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = argument1;
  NTSTATUS status = IofCallDriver(device->LowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = io_status.Status;
  } else {
    io_status.Status = status;
  }
  return status;
}

NTSTATUS UsbSubmitUrbSync(UsbDevice* device, PURB urb) {
  NTSTATUS status = CallLowerSync(device, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
  if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  return status;
}

NTSTATUS UsbGetPortStatus(UsbDevice* device, ULONG* port_status) {
  *port_status = 0;
  return CallLowerSync(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, port_status);
}

NTSTATUS UsbResetPort(UsbDevice* device) {
  return CallLowerSync(device, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

static NTSTATUS PipeRequest(UsbDevice* device, USHORT function, USBD_PIPE_HANDLE pipe) {
  if (pipe == nullptr) return STATUS_SUCCESS;
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbHeader.Function = function;
  urb.UrbPipeRequest.PipeHandle = pipe;
  return UsbSubmitUrbSync(device, &urb);
}

NTSTATUS UsbAbortPipe(UsbDevice* device, USBD_PIPE_HANDLE pipe) {
  return PipeRequest(device, URB_FUNCTION_ABORT_PIPE, pipe);
}

NTSTATUS UsbResetPipe(UsbDevice* device, USBD_PIPE_HANDLE pipe) {
  return PipeRequest(device, URB_FUNCTION_RESET_PIPE, pipe);
}

// A halted isochronous endpoint needs its halt feature cleared as well; the
// result is that of the clear.
NTSTATUS UsbResetIsoPipe(UsbDevice* device) {
  (void)UsbResetPipe(device, device->IsoPipe.Handle);
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  UsbBuildFeatureRequest(&urb, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                         device->IsoPipe.EndpointAddress, nullptr);
  return UsbSubmitUrbSync(device, &urb);
}

// PASSIVE_LEVEL. The polling step of every drain and retry loop: a wait on
// an event nobody sets, so it always runs to its 50 ms time-out.
void UsbWait50ms() {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -500000;  // relative, 100 ns units
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

PIRP UsbAllocateTransferIrp(UsbDevice* device) {
  const CCHAR stack_size = static_cast<CCHAR>(device->LowerDevice->StackSize + 1);
  PIRP irp = IoAllocateIrp(stack_size, FALSE);
  if (irp != nullptr) IoInitializeIrp(irp, IoSizeOfIrp(stack_size), stack_size);
  return irp;
}

void UsbFreeTransferIrp(PIRP irp) {
  if (irp != nullptr) IoFreeIrp(irp);
}

// Any IRQL up to DISPATCH_LEVEL. Fills the next stack location of a transfer
// IRP the driver owns and sends it down. The completion routine runs on
// success, error and cancel, and always keeps the IRP.
NTSTATUS UsbSubmitTransfer(UsbDevice* device, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine,
                           PVOID context) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
  return IofCallDriver(device->LowerDevice, irp);
}

// PASSIVE_LEVEL (stops and recovery).
void UsbDrainPipe(UsbDevice* device, USBD_PIPE_HANDLE pipe, volatile LONG* outstanding) {
  for (;;) {
    (void)UsbAbortPipe(device, pipe);
    if (*outstanding == 0) return;
    UsbWait50ms();
    if (*outstanding == 0) return;
  }
}
