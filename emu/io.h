// I/O manager of the emulated kernel: IRPs with stack locations and
// completion routines, driver and device objects, I/O control requests,
// named devices and symbolic links, and I/O work items.
#pragma once

#include "emu/ke.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);

// Major and minor function codes.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;

// Stack location control bits (set by IoSetCompletionRoutine).
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// I/O control codes.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_DEVICE_NETWORK = 0x12;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;
constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// Device object flags.
constexpr ULONG DO_BUFFERED_IO = 0x04;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;

// One level of an IRP. Parameters keeps the I/O control fields and the four
// free arguments apart (not overlaid), so setting Argument1 leaves the
// control code readable.
struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  struct {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PVOID FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// An I/O request. Stack locations are numbered 1..StackCount; a new IRP has
// CurrentLocation = StackCount + 1 (no current location; the next one is the
// last). IoCallDriver moves one location down, completion moves back up.
struct IRP {
  CSHORT Type;
  USHORT Size;
  IO_STATUS_BLOCK IoStatus;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  CCHAR CurrentLocation;
  struct {
    PVOID SystemBuffer;
  } AssociatedIrp;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PVOID UserBuffer;
  PDRIVER_CANCEL CancelRoutine;
  // Emulator bookkeeping.
  BOOLEAN EmuThreaded;          // built by IoBuildDeviceIoControlRequest: freed at completion
  BOOLEAN EmuInLowerDriver;     // between IoCallDriver and IoCompleteRequest
  PVOID EmuLowerContext;        // the emulated lower driver's record of the request
  ULONG EmuUserBufferLength;    // room in UserBuffer for a buffered answer
  IO_STACK_LOCATION* EmuStack;  // StackCount entries, index 0 = location 1
};

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  PIRP CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
};

// ---- IRPs ----------------------------------------------------------------------
// IoAllocateIrp takes its memory from the tracked pool (an IRP not freed by
// the end of a test is a leak) and may fail under injected allocation faults.
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size);
void IoReuseIrp(PIRP irp, NTSTATUS status);
USHORT IoSizeOfIrp(CCHAR stack_size);

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoSetNextIrpStackLocation(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoMarkIrpPending(PIRP irp);

// Sets the routine in the next stack location; it runs when the lower driver
// completes the IRP with a success, error or cancelled status as selected.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                            BOOLEAN invoke_on_cancel);

// Passes the IRP to the driver of device through its next stack location.
// Running out of stack locations, or passing an IRP that a lower driver
// still holds, is a violation.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  return IofCallDriver(device, irp);
}

// Completes the IRP: walks the stack locations upward calling completion
// routines; STATUS_MORE_PROCESSING_REQUIRED stops the walk and leaves the IRP
// with its owner. An IRP the driver allocated itself that reaches the top is
// a violation (its routine must return STATUS_MORE_PROCESSING_REQUIRED); an
// IRP from IoBuildDeviceIoControlRequest copies its status to the caller's
// status block, sets the caller's event and is freed.
void IofCompleteRequest(PIRP irp, KPRIORITY priority_boost);
inline void IoCompleteRequest(PIRP irp, KPRIORITY priority_boost) {
  IofCompleteRequest(irp, priority_boost);
}

// Requests cancellation: sets Cancel and calls the cancel routine, if any,
// with the cancel spin lock held (the routine releases it).
BOOLEAN IoCancelIrp(PIRP irp);
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// Builds an IRP for device's stack with its next location set for the
// control code; internal selects IRP_MJ_INTERNAL_DEVICE_CONTROL. The IRP is
// the I/O manager's: when it completes, io_status receives the status and
// event is set, then the IRP is freed. NULL under an injected allocation
// fault.
PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device, PVOID input_buffer,
                                   ULONG input_buffer_length, PVOID output_buffer,
                                   ULONG output_buffer_length, BOOLEAN internal_device_io_control,
                                   PKEVENT event, PIO_STATUS_BLOCK io_status);

// For tests standing in for the I/O manager: an IRP of any major function,
// owned by the I/O manager like the one above (status into io_status, event
// set, IRP freed at completion), with its next location holding major and
// minor and stack_size locations. NULL under an injected allocation fault.
PIRP EmuBuildIrp(UCHAR major_function, UCHAR minor_function, CCHAR stack_size, PKEVENT event,
                 PIO_STATUS_BLOCK io_status);

// ---- Devices and names ------------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG device_extension_size,
                        PUNICODE_STRING device_name, ULONG device_type,
                        ULONG device_characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device_object);
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name);

// ---- I/O work items ------------------------------------------------------------
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT device, PVOID context);
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
void IoFreeWorkItem(PIO_WORKITEM item);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue_type,
                     PVOID context);
