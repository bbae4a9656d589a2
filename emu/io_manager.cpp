// The emulated I/O manager's loader and its requests from outside a driver.
#include "emu/io_manager.h"

#include "emu/emu_internal.h"

namespace {

// What an empty slot of a driver's dispatch table does.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  // Completion may free the IRP, so the status is returned as a constant and not read back from
  // it. Both values must agree, because Send compares them.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

EmuIoManager::EmuIoManager(EmuWorld& world) : world_(world) {}

EmuIoManager::~EmuIoManager() = default;

PDRIVER_OBJECT EmuIoManager::CreateDriverObject(const char16_t* name) {
  // Each driver gets its own heap object, so the pointer returned below stays valid when drivers_
  // grows.
  auto owned = std::make_unique<OwnedDriver>();
  owned->name = name;
  DRIVER_OBJECT& driver = owned->object;
  driver.Size = static_cast<CSHORT>(sizeof(DRIVER_OBJECT));
  // The UNICODE_STRING only points at the characters, so the name is kept in the same object as
  // the driver and lives as long.
  RtlInitUnicodeString(&driver.DriverName, owned->name.c_str());
  // With each slot filled, IofCallDriver finds a routine even for requests the driver doesn't
  // handle. The driver's entry routine replaces the slots it needs.
  for (auto& entry : driver.MajorFunction) entry = InvalidDeviceRequest;
  drivers_.push_back(std::move(owned));
  return &driver;
}

NTSTATUS EmuIoManager::CallDriverEntry(PDRIVER_OBJECT driver,
                                       NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING),
                                       const char16_t* registry_path) {
  if (world_.Irql() != PASSIVE_LEVEL)
    world_.ReportViolation("a driver was loaded at IRQL %d", world_.Irql());
  // The path lives only for this call; an entry routine that wants to keep it has to copy the
  // text.
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, registry_path);
  return entry(driver, &path);
}

// Two lookups: the link gives a device name, and that name gives the device. Null means either
// that there is no such link or that its target names no registered device.
PDEVICE_OBJECT EmuIoManager::ResolveLink(const char16_t* dos_name) const {
  const std::u16string target = world_.SymbolicLinkTarget(dos_name);
  if (target.empty()) return nullptr;
  auto& named = world_.internals().named_devices;
  auto it = named.find(target);
  return it == named.end() ? nullptr : it->second;
}

bool EmuIoManager::DeviceExists(PDEVICE_OBJECT device) const {
  // An open handle keeps its device object, deleted or not (IoDeleteDevice
  // frees it with the last handle), so requests on it reach the driver.
  return device != nullptr && world_.Pool().Owns(device);
}

EmuIoResult EmuIoManager::Send(PDEVICE_OBJECT device, PIRP irp, PKEVENT event,
                               PIO_STATUS_BLOCK status) {
  if (world_.Irql() != PASSIVE_LEVEL)
    world_.ReportViolation("a request from outside the driver sent at IRQL %d", world_.Irql());
  // The IRP may be freed by the time this returns, so the outcome is read from the event and the
  // status block, which belong to the caller.
  const NTSTATUS returned = IoCallDriver(device, irp);
  if (returned == STATUS_PENDING) {
    // Waits without a timeout. If the request has already completed, the event is set and the wait
    // ends at once.
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  } else if (KeReadStateEvent(event) == 0) {
    world_.ReportViolation(
        "a dispatch routine returned 0x%08x without completing the request (it must return "
        "STATUS_PENDING for a request it keeps)",
        static_cast<unsigned>(returned));
    // The status block was never filled in, so the dispatch routine's own status is the only
    // result there is.
    return EmuIoResult{returned, 0};
  } else if (returned != status->Status) {
    world_.ReportViolation(
        "a dispatch routine returned 0x%08x but completed the request with 0x%08x",
        static_cast<unsigned>(returned), static_cast<unsigned>(status->Status));
  }
  return EmuIoResult{status->Status, status->Information};
}

EmuIoResult EmuIoManager::SendNew(PDEVICE_OBJECT device, UCHAR major_function, UCHAR minor_function,
                                  NTSTATUS initial_status, const IO_STACK_LOCATION* parameters) {
  // The event and the status block are on this stack frame while the IRP points at them. Send
  // therefore waits for a pending request before this function returns.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp = EmuBuildIrp(major_function, minor_function, device->StackSize, &event, &status);
  if (irp == nullptr) return EmuIoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
  // Replaces the status set by EmuBuildIrp; a driver that completes the IRP without setting a
  // status passes this one back.
  irp->IoStatus.Status = initial_status;
  // Only Parameters is copied, so the major and minor codes set by EmuBuildIrp stay.
  if (parameters != nullptr) IoGetNextIrpStackLocation(irp)->Parameters = parameters->Parameters;
  return Send(device, irp, &event, &status);
}

EmuIoResult EmuIoManager::Open(const char16_t* dos_name, EmuIoFile* file) {
  *file = EmuIoFile{};
  PDEVICE_OBJECT device = ResolveLink(dos_name);
  if (device == nullptr) return EmuIoResult{STATUS_OBJECT_NAME_NOT_FOUND, 0};
  const EmuIoResult result = SendNew(device, IRP_MJ_CREATE, 0, STATUS_SUCCESS, nullptr);
  if (NT_SUCCESS(result.status)) {
    file->device = device;
    file->open = true;
    // Counted only once the driver has accepted the create request, so a refused open has no
    // handle to give back.
    EmuTakeDeviceHandle(device);
  }
  return result;
}

EmuIoResult EmuIoManager::DeviceIoControl(const EmuIoFile& file, ULONG io_control_code,
                                          const void* input, ULONG input_length, void* output,
                                          ULONG output_length) {
  if (!file.open || !DeviceExists(file.device)) return EmuIoResult{STATUS_NO_SUCH_DEVICE, 0};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  // For a buffered code the input is copied and the caller's data stays untouched; for the other
  // methods the driver receives this very pointer.
  PIRP irp =
      IoBuildDeviceIoControlRequest(io_control_code, file.device, const_cast<void*>(input),
                                    input_length, output, output_length, FALSE, &event, &status);
  if (irp == nullptr) return EmuIoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
  return Send(file.device, irp, &event, &status);
}

// Builds a request whose lengths may be nonzero while SystemBuffer is null, even for a buffered
// code. DeviceIoControl can't produce that, as it allocates a buffer whenever a buffered code has
// a nonzero length.
EmuIoResult EmuIoManager::DeviceIoControlWithoutBuffer(const EmuIoFile& file, ULONG io_control_code,
                                                       ULONG input_length, ULONG output_length) {
  if (!file.open || !DeviceExists(file.device)) return EmuIoResult{STATUS_NO_SUCH_DEVICE, 0};
  IO_STACK_LOCATION parameters{};
  parameters.Parameters.DeviceIoControl.IoControlCode = io_control_code;
  parameters.Parameters.DeviceIoControl.InputBufferLength = input_length;
  parameters.Parameters.DeviceIoControl.OutputBufferLength = output_length;
  return SendNew(file.device, IRP_MJ_DEVICE_CONTROL, 0, STATUS_SUCCESS, &parameters);
}

EmuIoResult EmuIoManager::SendSimple(const EmuIoFile& file, UCHAR major_function) {
  if (!file.open || !DeviceExists(file.device)) return EmuIoResult{STATUS_NO_SUCH_DEVICE, 0};
  return SendNew(file.device, major_function, 0, STATUS_SUCCESS, nullptr);
}

EmuIoResult EmuIoManager::Close(EmuIoFile* file) {
  if (!file->open) return EmuIoResult{STATUS_INVALID_PARAMETER, 0};
  // Cleared first, so a second Close on the same file is turned away. The copy is marked open
  // again because SendSimple refuses a closed file.
  file->open = false;
  EmuIoFile closing = *file;
  closing.open = true;
  const EmuIoResult cleanup = SendSimple(closing, IRP_MJ_CLEANUP);
  if (cleanup.status == STATUS_NO_SUCH_DEVICE) return cleanup;
  // Cleanup goes before close, and the handle is given back only after both: if the device was
  // deleted meanwhile, dropping the last handle frees it. The caller gets the result of the close
  // request, not of the cleanup.
  const EmuIoResult close = SendSimple(closing, IRP_MJ_CLOSE);
  EmuGiveBackDeviceHandle(closing.device);
  return close;
}

// Needs no open file. The request starts as STATUS_NOT_SUPPORTED, so a driver that completes an
// unknown minor function without touching the status reports it as not handled.
EmuIoResult EmuIoManager::SendPnp(PDEVICE_OBJECT device, UCHAR minor_function) {
  if (device == nullptr) return EmuIoResult{STATUS_NO_SUCH_DEVICE, 0};
  return SendNew(device, IRP_MJ_PNP, minor_function, STATUS_NOT_SUPPORTED, nullptr);
}
