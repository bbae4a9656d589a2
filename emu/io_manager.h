// The emulated I/O manager's outer side: it loads drivers (a driver object
// with a dispatch table, then the driver's entry point) and sends the
// requests that reach a driver from outside — a program opening a device
// by its symbolic link and sending it I/O controls, and the PnP manager
// querying a device stack. Requests are built as the real I/O manager
// builds them (METHOD_BUFFERED copies through a system buffer, answers of
// Information bytes are copied back only on success) and sent with
// IoCallDriver to the top of the stack; a request that pends is waited for.
//
// Everything here runs at PASSIVE_LEVEL, as a user thread or the PnP
// manager would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/emu_world.h"
#include "emu/io.h"

// What a request came back with.
struct EmuIoResult {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

// An open handle: the device object a name led to when it was opened.
struct EmuIoFile {
  PDEVICE_OBJECT device = nullptr;
  bool open = false;
};

class EmuIoManager {
 public:
  explicit EmuIoManager(EmuWorld& world);
  ~EmuIoManager();
  EmuIoManager(const EmuIoManager&) = delete;
  EmuIoManager& operator=(const EmuIoManager&) = delete;

  // ---- drivers ----
  // A driver object named name (e.g. u"\\Driver\\ubeth") whose dispatch
  // table answers every request with STATUS_INVALID_DEVICE_REQUEST until the
  // driver fills it. Owned by the I/O manager.
  PDRIVER_OBJECT CreateDriverObject(const char16_t* name);
  // Runs entry(driver, registry_path) at PASSIVE_LEVEL and returns its status.
  NTSTATUS CallDriverEntry(PDRIVER_OBJECT driver,
                           NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING),
                           const char16_t* registry_path);

  // ---- a program's handle ----
  // Opens dos_name (e.g. u"\\DosDevices\\IADUSB") through its symbolic link
  // with IRP_MJ_CREATE. STATUS_OBJECT_NAME_NOT_FOUND when the link or its
  // device does not exist.
  EmuIoResult Open(const char16_t* dos_name, EmuIoFile* file);
  // IRP_MJ_DEVICE_CONTROL with METHOD_BUFFERED copying: input_length bytes of
  // input go in, and on success Information bytes of the answer come back
  // into output. A device deleted since the open still gets the request:
  // the handle keeps the object until it is closed.
  EmuIoResult DeviceIoControl(const EmuIoFile& file, ULONG io_control_code, const void* input,
                              ULONG input_length, void* output, ULONG output_length);
  // A malformed request as only a faulty caller could send it: the stated
  // buffer lengths with no system buffer behind them.
  EmuIoResult DeviceIoControlWithoutBuffer(const EmuIoFile& file, ULONG io_control_code,
                                           ULONG input_length, ULONG output_length);
  // IRP_MJ_CLEANUP then IRP_MJ_CLOSE; the status of the close. The last
  // handle of a deleted device frees it.
  EmuIoResult Close(EmuIoFile* file);
  // Any other request with no buffers (IRP_MJ_SHUTDOWN, ...), to a file's device.
  EmuIoResult SendSimple(const EmuIoFile& file, UCHAR major_function);

  // ---- the PnP manager ----
  // IRP_MJ_PNP with the minor code to the top of device's stack; the status
  // starts as STATUS_NOT_SUPPORTED, as the PnP manager sends it.
  EmuIoResult SendPnp(PDEVICE_OBJECT device, UCHAR minor_function);

  // The device a symbolic link leads to now, or NULL.
  PDEVICE_OBJECT ResolveLink(const char16_t* dos_name) const;

 private:
  EmuIoResult Send(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK status);
  // A new IRP without buffers: major and minor function, the status it
  // starts with, and (when given) the parameters of its stack location.
  EmuIoResult SendNew(PDEVICE_OBJECT device, UCHAR major_function, UCHAR minor_function,
                      NTSTATUS initial_status, const IO_STACK_LOCATION* parameters);
  bool DeviceExists(PDEVICE_OBJECT device) const;

  EmuWorld& world_;
  struct OwnedDriver {
    DRIVER_OBJECT object{};
    std::u16string name;
  };
  std::vector<std::unique_ptr<OwnedDriver>> drivers_;
};
