// The emulated I/O manager: IRP stack locations, completion routines,
// cancellation, I/O control requests, devices, names and I/O work items.
#include <cstring>

#include "emu/emu_internal.h"
#include "emu/io.h"

namespace {

// Looked up on each call instead of being kept, so a function works on whichever world is current
// when it runs.
EmuWorld& World() {
  return EmuWorld::Current();
}

// Handed out instead of a location outside the IRP, after the violation has
// been recorded, so a faulty caller does not also corrupt memory.
IO_STACK_LOCATION g_scratch_location;

// Location numbers start at 1 and the array at 0, so location 1 is EmuStack[0]. There is no range
// check here: callers must make sure that number lies in 1..StackCount.
IO_STACK_LOCATION* Location(PIRP irp, int number) {
  return &irp->EmuStack[number - 1];
}

}  // namespace

// The stack locations sit directly behind the IRP in one block, so three locations need
// sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION) bytes. IoInitializeIrp relies on the same layout.
USHORT IoSizeOfIrp(CCHAR stack_size) {
  return static_cast<USHORT>(sizeof(IRP) +
                             static_cast<size_t>(stack_size) * sizeof(IO_STACK_LOCATION));
}

void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size) {
  // Refused before anything is written, because the array of locations would otherwise reach past
  // the end of the packet.
  if (packet_size < IoSizeOfIrp(stack_size)) {
    World().ReportViolation("IoInitializeIrp: %u bytes are too few for %d stack locations",
                            packet_size, stack_size);
    return;
  }
  if (irp->EmuInLowerDriver)
    World().ReportViolation("IoInitializeIrp on an IRP that a lower driver still holds");
  // Clears the stack locations along with the IRP, so no completion routine or flag survives from
  // an earlier use. The fields below have to be filled in after this.
  std::memset(static_cast<void*>(irp), 0, packet_size);
  irp->Size = packet_size;
  irp->StackCount = stack_size;
  // One above the top: with two locations this is 3, so the next location is 2 and there is no
  // current one until the IRP moves down.
  irp->CurrentLocation = static_cast<CCHAR>(stack_size + 1);
  irp->EmuStack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
}

// Returns null both for a rejected stack size and for a failed allocation, so callers have to
// check. The count is tested before the size is computed from it.
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) {
  EmuWorld& world = World();
  if (stack_size < 1) {
    world.ReportViolation("IoAllocateIrp with %d stack locations", stack_size);
    return nullptr;
  }
  USHORT size = IoSizeOfIrp(stack_size);
  auto* irp = static_cast<PIRP>(world.Pool().AllocateSystem(size, EMU_TAG_IRP));
  if (irp == nullptr) return nullptr;
  IoInitializeIrp(irp, size, stack_size);
  return irp;
}

void IoFreeIrp(PIRP irp) {
  EmuWorld& world = World();
  if (irp == nullptr) {
    world.ReportViolation("IoFreeIrp(NULL)");
    return;
  }
  // The pool is asked before any field is read, since the contents of an IRP that was already
  // freed mean nothing. The two checks after this one only report; the IRP is still freed.
  if (!world.Pool().Owns(irp)) {
    world.ReportViolation("IoFreeIrp of %p, which is not an allocated IRP (freed twice?)",
                          static_cast<void*>(irp));
    return;
  }
  if (irp->EmuInLowerDriver)
    world.ReportViolation("IoFreeIrp of an IRP that a lower driver still holds");
  if (irp->EmuThreaded)
    world.ReportViolation(
        "IoFreeIrp of an IRP the I/O manager owns (it is freed when it completes)");
  std::memset(static_cast<void*>(irp), 0, irp->Size);
  world.Pool().Free(irp, EMU_TAG_IRP);
}

// Size and StackCount are passed by value, so they survive the clearing. The rest is lost,
// including EmuThreaded and the buffers, so the caller must set up the next location again. The
// status is stored last because the clearing would erase it.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
  IoInitializeIrp(irp, irp->Size, irp->StackCount);
  irp->IoStatus.Status = status;
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) {
    World().ReportViolation("IRP has no current stack location (location %d of %d)",
                            irp->CurrentLocation, irp->StackCount);
    return &g_scratch_location;
  }
  return Location(irp, irp->CurrentLocation);
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  // The next location is the one below the current one. A sender fills it in before IofCallDriver
  // makes it current for the lower driver.
  int next = irp->CurrentLocation - 1;
  if (next < 1 || next > irp->StackCount) {
    World().ReportViolation("IRP has no next stack location (location %d of %d)", next,
                            irp->StackCount);
    return &g_scratch_location;
  }
  return Location(irp, next);
}

// Moves down without calling a driver, which gives the caller a current location of its own.
// Unlike IofCallDriver, it doesn't fill in DeviceObject.
void IoSetNextIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation <= 1) {
    World().ReportViolation("IoSetNextIrpStackLocation past the last stack location");
    return;
  }
  --irp->CurrentLocation;
}

// Cancels out the decrement in IofCallDriver: from location 2 the skip goes to 3 and the call
// returns to 2, so the lower driver sees the same parameters. After a skip the next location is
// the caller's own, so IoSetCompletionRoutine would overwrite the routine the driver above stored
// there.
void IoSkipCurrentIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation > irp->StackCount) {
    World().ReportViolation("IoSkipCurrentIrpStackLocation on an IRP without a current location");
    return;
  }
  ++irp->CurrentLocation;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  if (current == &g_scratch_location || next == &g_scratch_location) return;
  *next = *current;
  // The routine belongs to the driver above; left in the copy, it would run a second time on the
  // way up. For the same reason IoSetCompletionRoutine must come after the copy, not before it.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

// The mark goes into the current location, where IofCompleteRequest turns it into PendingReturned.
// It has to be set before the IRP can complete, because completion moves past this location.
void IoMarkIrpPending(PIRP irp) {
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                            BOOLEAN invoke_on_cancel) {
  // The routine is kept in the lower driver's location, where IofCompleteRequest finds it when the
  // IRP leaves that driver.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  // Starts from zero so that the selection flags of an earlier call don't add to these.
  next->Control = 0;
  if (invoke_on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invoke_on_error) next->Control |= SL_INVOKE_ON_ERROR;
  if (invoke_on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  EmuWorld& world = World();
  world.Scheduler().SwitchPoint();
  if (world.Irql() > DISPATCH_LEVEL) world.ReportViolation("IoCallDriver above DISPATCH_LEVEL");
  if (irp->EmuInLowerDriver) {
    world.ReportViolation("IoCallDriver with an IRP that a lower driver still holds");
    return STATUS_INVALID_PARAMETER;
  }
  // Location 1 is the lowest, so an IRP already there can't be passed on. The check comes before
  // the decrement, and the caller keeps the IRP unchanged.
  if (irp->CurrentLocation <= 1) {
    world.ReportViolation(
        "IoCallDriver: the IRP has no stack location left for the lower driver "
        "(allocated with too small a stack size)");
    return STATUS_INVALID_PARAMETER;
  }
  --irp->CurrentLocation;
  PIO_STACK_LOCATION location = Location(irp, irp->CurrentLocation);
  // Recorded so that IoCancelIrp and IofCompleteRequest can later hand the right device to their
  // callbacks.
  location->DeviceObject = device;
  // The range is tested first because MajorFunction indexes a table whose last entry is
  // IRP_MJ_MAXIMUM_FUNCTION.
  PDRIVER_DISPATCH dispatch =
      location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION && device->DriverObject != nullptr
          ? device->DriverObject->MajorFunction[location->MajorFunction]
          : nullptr;
  if (dispatch == nullptr) {
    world.ReportViolation("IoCallDriver: no dispatch routine for major function 0x%02x",
                          location->MajorFunction);
    // Undoes the move, so the caller holds the IRP at its own location again. The IRP is not
    // completed and no completion routine runs.
    ++irp->CurrentLocation;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The result is kept in a local and the IRP is not touched again, because the dispatch routine
  // may have completed it and so freed it.
  const NTSTATUS status = dispatch(device, irp);
  // What the request started (a completion on another CPU) may run before
  // the caller sees the status.
  world.Scheduler().SwitchPoint();
  return status;
}

// Walks from the current location to the top. With two locations and the IRP at 1, the routine
// stored in location 1 runs with CurrentLocation 2 and the device of location 2; then the one in
// location 2 runs with CurrentLocation 3 and a null device, as it was set by the IRP's originator.
void IofCompleteRequest(PIRP irp, KPRIORITY) {
  EmuWorld& world = World();
  world.Scheduler().SwitchPoint();
  if (irp->IoStatus.Status == STATUS_PENDING)
    world.ReportViolation("IRP completed with STATUS_PENDING");
  if (irp->CurrentLocation > irp->StackCount) {
    world.ReportViolation("IoCompleteRequest on an IRP that no driver holds");
    return;
  }
  // Cleared before the walk, so a completion routine can resend, reuse or free the IRP without
  // tripping the checks on this flag.
  irp->EmuInLowerDriver = FALSE;
  while (irp->CurrentLocation <= irp->StackCount) {
    IO_STACK_LOCATION* location = Location(irp, irp->CurrentLocation);
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
    // Copied out and cleared before the call: the routine may reuse or free the IRP, and a
    // location used again must not start with an old routine.
    PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
    PVOID context = location->Context;
    UCHAR control = location->Control;
    location->CompletionRoutine = nullptr;
    location->Context = nullptr;
    location->Control = 0;
    // Moved up before the routine is called, so that the routine finds its own driver's location
    // as the current one.
    ++irp->CurrentLocation;
    PDEVICE_OBJECT upper = irp->CurrentLocation <= irp->StackCount
                               ? Location(irp, irp->CurrentLocation)->DeviceObject
                               : nullptr;
    // Read anew for each location, because a routine further down may have changed it.
    NTSTATUS status = irp->IoStatus.Status;
    // The cancel flag is matched against Cancel, not the status: a cancelled IRP that still
    // completes with success runs a routine registered only for cancellation.
    bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                         (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The IRP may already be freed or on its way down again, so nothing may touch it after this
      // return.
      if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // With no routine called, the pending mark is carried to the next location here. A routine
      // that is called has to look at PendingReturned and do this itself. The bound in the
      // condition keeps the mark from going above the top location.
      IoMarkIrpPending(irp);
    }
  }
  // The request has left every driver: it goes back to the I/O manager.
  if (!irp->EmuThreaded) {
    world.ReportViolation(
        "a driver-allocated IRP completed past its owner (its completion routine "
        "must return STATUS_MORE_PROCESSING_REQUIRED)");
    return;
  }
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  if (irp->AssociatedIrp.SystemBuffer != nullptr) {
    // Only a successful request copies its answer back; after an error the caller's output buffer
    // stays as it was.
    if (irp->UserBuffer != nullptr && NT_SUCCESS(irp->IoStatus.Status)) {
      ULONG_PTR length = irp->IoStatus.Information;
      // Information is the number of bytes to copy. If it says 10 for a 4-byte output buffer, the
      // violation is recorded and 4 bytes are copied.
      if (length > irp->EmuUserBufferLength) {
        world.ReportViolation(
            "request completed with %zu bytes of answer for a %u-byte output buffer",
            static_cast<size_t>(length), irp->EmuUserBufferLength);
        length = irp->EmuUserBufferLength;
      }
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, length);
    }
    world.Pool().Free(irp->AssociatedIrp.SystemBuffer, EMU_TAG_IRP);
  }
  // Fetched before the IRP is wiped and freed. The event is set last, so a woken waiter finds the
  // status block and the output filled in and may then release both.
  PKEVENT event = irp->UserEvent;
  std::memset(static_cast<void*>(irp), 0, irp->Size);
  world.Pool().Free(irp, EMU_TAG_IRP);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// One lock per world serves all its IRPs, so holding it holds up the cancellation of every other
// request too.
void IoAcquireCancelSpinLock(PKIRQL irql) {
  KeAcquireSpinLock(&World().internals().cancel_lock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  KeReleaseSpinLock(&World().internals().cancel_lock, irql);
}

// Returns the routine that was replaced. A driver that removes its routine and gets null back can
// tell that IoCancelIrp has already taken it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  PDRIVER_CANCEL previous = irp->CancelRoutine;
  irp->CancelRoutine = routine;
  return previous;
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  // Taken out under the lock, so a second IoCancelIrp finds null and returns FALSE instead of
  // running the routine again.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine needs this value to release the lock at the right IRQL, so it is stored
  // before the call. The IRP is not used afterwards, since the routine may complete it.
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                              ? Location(irp, irp->CurrentLocation)->DeviceObject
                              : nullptr;
  routine(device, irp);
  return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device, PVOID input_buffer,
                                   ULONG input_buffer_length, PVOID output_buffer,
                                   ULONG output_buffer_length, BOOLEAN internal_device_io_control,
                                   PKEVENT event, PIO_STATUS_BLOCK io_status) {
  EmuWorld& world = World();
  if (world.Irql() > PASSIVE_LEVEL)
    world.ReportViolation("IoBuildDeviceIoControlRequest at IRQL %d", world.Irql());
  // The device states how many locations its stack needs.
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  irp->EmuThreaded = TRUE;
  irp->UserIosb = io_status;
  irp->UserEvent = event;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction =
      internal_device_io_control ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = io_control_code;
  next->Parameters.DeviceIoControl.InputBufferLength = input_buffer_length;
  next->Parameters.DeviceIoControl.OutputBufferLength = output_buffer_length;
  // The low two bits of a control code are its transfer method. CTL_CODE(FILE_DEVICE_UNKNOWN,
  // 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) gives 0x222000, whose low bits are 0. With both
  // lengths zero no system buffer is needed.
  if ((io_control_code & 3) == METHOD_BUFFERED &&
      (input_buffer_length | output_buffer_length) != 0) {
    // One buffer carries the input down and the answer back, so it takes the larger length: 16
    // bytes in and 4 out need 16.
    ULONG size =
        input_buffer_length > output_buffer_length ? input_buffer_length : output_buffer_length;
    void* system_buffer = world.Pool().AllocateSystem(size, EMU_TAG_IRP);
    if (system_buffer == nullptr) {
      // IoFreeIrp reports an IRP with this flag set, so it is cleared before the IRP is given up
      // here.
      irp->EmuThreaded = FALSE;
      IoFreeIrp(irp);
      return nullptr;
    }
    if (input_buffer != nullptr) std::memcpy(system_buffer, input_buffer, input_buffer_length);
    irp->AssociatedIrp.SystemBuffer = system_buffer;
    irp->UserBuffer = output_buffer;
    irp->EmuUserBufferLength = output_buffer_length;
  } else {
    // The driver gets the caller's own pointers. SystemBuffer stays null, so completion copies
    // nothing back.
    next->Parameters.DeviceIoControl.Type3InputBuffer = input_buffer;
    irp->UserBuffer = output_buffer;
  }
  return irp;
}

PIRP EmuBuildIrp(UCHAR major_function, UCHAR minor_function, CCHAR stack_size, PKEVENT event,
                 PIO_STATUS_BLOCK io_status) {
  PIRP irp = IoAllocateIrp(stack_size, FALSE);
  if (irp == nullptr) return nullptr;
  irp->EmuThreaded = TRUE;
  irp->UserIosb = io_status;
  irp->UserEvent = event;
  // IoAllocateIrp leaves the status at zero, which counts as success, so a request that nobody
  // handles needs this value to show it.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major_function;
  next->MinorFunction = minor_function;
  return irp;
}

// ---- Devices and names ------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG device_extension_size,
                        PUNICODE_STRING device_name, ULONG device_type,
                        ULONG device_characteristics, BOOLEAN, PDEVICE_OBJECT* device_object) {
  EmuWorld& world = World();
  *device_object = nullptr;
  // An empty name means an unnamed device, which skips both the collision check and the
  // registration.
  std::u16string name = EmuUnicodeText(device_name);
  if (!name.empty() && world.internals().named_devices.count(name) != 0)
    return STATUS_OBJECT_NAME_COLLISION;
  // Rounds up to a multiple of 16 so the extension starts on a 16-byte boundary within the block:
  // 100 would become 112, and 112 stays 112.
  size_t header = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
  auto* device = static_cast<PDEVICE_OBJECT>(
      world.Pool().AllocateSystem(header + device_extension_size, EMU_TAG_DEVICE));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
  device->DriverObject = driver;
  device->DeviceExtension =
      device_extension_size != 0 ? reinterpret_cast<char*>(device) + header : nullptr;
  device->DeviceType = device_type;
  device->Characteristics = device_characteristics;
  device->StackSize = 1;
  device->Flags = DO_DEVICE_INITIALIZING;
  if (driver != nullptr) {
    // Put at the head, so the driver's list runs from the newest device to the oldest.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
  }
  if (!name.empty()) world.internals().named_devices[name] = device;
  *device_object = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  EmuWorld& world = World();
  auto& internals = world.internals();
  if (internals.deleted_while_open.count(device) != 0) {
    world.ReportViolation("IoDeleteDevice of a device object already deleted");
    return;
  }
  auto& named = internals.named_devices;
  // Searched by device because the object doesn't hold its name. erase returns the following
  // entry, which keeps the loop valid.
  for (auto it = named.begin(); it != named.end();) {
    if (it->second == device)
      it = named.erase(it);
    else
      ++it;
  }
  if (PDRIVER_OBJECT driver = device->DriverObject) {
    // Walks the links rather than the devices, so removing the first device needs no special case.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice) {
      if (*link == device) {
        *link = device->NextDevice;
        break;
      }
    }
  }
  // As on the platform, an open handle keeps the object: requests on it
  // still reach the driver's dispatch table until the handle is closed.
  if (internals.open_handles.count(device) != 0) {
    // The name and the list entry are gone by now, but the memory stays until
    // EmuGiveBackDeviceHandle drops the last handle.
    internals.deleted_while_open.insert(device);
    return;
  }
  world.Pool().Free(device, EMU_TAG_DEVICE);
}

void EmuTakeDeviceHandle(PDEVICE_OBJECT device) {
  // The first handle creates the entry with a count of zero before the increment.
  ++World().internals().open_handles[device];
}

void EmuGiveBackDeviceHandle(PDEVICE_OBJECT device) {
  EmuWorld& world = World();
  auto& internals = world.internals();
  auto it = internals.open_handles.find(device);
  if (it == internals.open_handles.end()) return;
  if (--it->second > 0) return;
  internals.open_handles.erase(it);
  // Frees the device only if IoDeleteDevice was called meanwhile; otherwise it lives on without
  // handles.
  if (internals.deleted_while_open.erase(device) != 0) world.Pool().Free(device, EMU_TAG_DEVICE);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
  auto& links = World().internals().symbolic_links;
  std::u16string link = EmuUnicodeText(link_name);
  if (links.count(link) != 0) return STATUS_OBJECT_NAME_COLLISION;
  // The target is stored as text and not checked, so a link can be made before its device exists.
  links[link] = EmuUnicodeText(device_name);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
  auto& links = World().internals().symbolic_links;
  return links.erase(EmuUnicodeText(link_name)) != 0 ? STATUS_SUCCESS
                                                     : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- I/O work items -----------------------------------------------------------------

struct IO_WORKITEM {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
  // TRUE from IoQueueWorkItem until just before the routine runs.
  BOOLEAN queued;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
  auto* item = static_cast<PIO_WORKITEM>(
      World().Pool().AllocateSystem(sizeof(IO_WORKITEM), EMU_TAG_WORK_ITEM));
  if (item != nullptr) item->device = device;
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  // Freeing a queued item would leave the scheduler with a pointer to released memory.
  if (item->queued) World().ReportViolation("IoFreeWorkItem of a queued work item");
  World().Pool().Free(item, EMU_TAG_WORK_ITEM);
}

namespace {
void RunIoWorkItem(void* context, void*) {
  auto* item = static_cast<PIO_WORKITEM>(context);
  // Cleared before the call, so the routine can queue the same item again or free it. The item
  // must not be touched after the routine returns.
  item->queued = FALSE;
  item->routine(item->device, item->context);
}
}  // namespace

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
  EmuWorld& world = World();
  // Rejected before the fields are written, so the routine and context of the pending run stay
  // intact.
  if (item->queued) {
    world.ReportViolation("I/O work item queued while still queued");
    return;
  }
  item->routine = routine;
  item->context = context;
  item->queued = TRUE;
  world.Scheduler().ScheduleAfter(0, PASSIVE_LEVEL, RunIoWorkItem, item, nullptr, "io work item");
}
