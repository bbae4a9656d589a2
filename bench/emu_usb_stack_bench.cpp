// What the emulation adds to every transfer the driver makes: one scheduler
// event, and one bulk-IN read round trip (submit, the modem fills it, the
// completion routine runs and submits again). Heap allocations are counted
// through a global operator new so that steady-state allocation shows up as
// a counter (it should be 0 per round trip apart from the modem's own data
// queue, which the second benchmark avoids by sending one preset transfer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "emu/emu.h"
#include "sim/usb/modem_usb_function.h"

namespace {
std::atomic<unsigned long long> g_allocations{0};
}  // namespace

// The replacement pair below uses malloc/free on purpose; GCC cannot see that
// both halves are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

void Nothing(void*, void*) {}

void BM_SchedulerEvent(benchmark::State& state) {
  EmuWorld world(1);
  EmuScheduler& scheduler = world.Scheduler();
  for (int i = 0; i < 64; ++i)
    scheduler.ScheduleAfter(0, DISPATCH_LEVEL, Nothing, nullptr, nullptr, "warm");
  scheduler.RunUntilIdle();
  unsigned long long before = g_allocations.load();
  for (auto _ : state) {
    scheduler.ScheduleAfter(EmuUs(1), DISPATCH_LEVEL, Nothing, nullptr, nullptr, "event");
    scheduler.Step();
  }
  state.counters["allocs_per_event"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SchedulerEvent);

struct Read {
  PIRP irp;
  URB urb;
  UCHAR buffer[2048];
  PDEVICE_OBJECT lower;
  USBD_PIPE_HANDLE pipe;
  unsigned long long completed = 0;
  unsigned long long bytes = 0;
};

unsigned long long g_reads_completed = 0;

NTSTATUS Submit(Read* read);

NTSTATUS ReadDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* read = static_cast<Read*>(context);
  ++read->completed;
  ++g_reads_completed;
  read->bytes += read->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
  // A failed read is not sent again, as the driver would not: a refusal
  // completes inside IoCallDriver and would recurse for ever.
  if (NT_SUCCESS(irp->IoStatus.Status)) Submit(read);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Submit(Read* read) {
  UsbBuildInterruptOrBulkTransferRequest(
      &read->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), read->pipe, read->buffer, nullptr,
      sizeof read->buffer, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(read->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = &read->urb;
  IoSetCompletionRoutine(read->irp, ReadDone, read, TRUE, TRUE, TRUE);
  return IoCallDriver(read->lower, read->irp);
}

NTSTATUS Synchronous(PDEVICE_OBJECT lower, PURB urb) {
  KEVENT event;
  IO_STATUS_BLOCK io_status{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0,
                                           nullptr, 0, TRUE, &event, &io_status);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = io_status.Status;
  }
  return status;
}

void BM_BulkReadRoundTrip(benchmark::State& state) {
  EmuWorld world(1);
  EmuUsbStack stack(world, 2);
  sim_usb::ModemUsbOptions options;
  sim_usb::ModemUsbFunction function(world, stack, options);
  const UCHAR* bytes = nullptr;
  ULONG length = 0;
  function.GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, &bytes, &length);
  std::vector<UCHAR> config(bytes, bytes + length);
  auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  // Both interfaces, as the driver selects them: a configuration request
  // that leaves one out is refused.
  USBD_INTERFACE_LIST_ENTRY list[3] = {};
  list[0].InterfaceDescriptor =
      USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, -1, 0x0A, -1, -1);
  if (descriptor->bNumInterfaces > 1) {
    list[1].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, -1, 0x02, -1, -1);
  }
  PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
  Synchronous(stack.LowerDevice(), select);
  USBD_PIPE_HANDLE pipe = nullptr;
  for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i)
    if (list[0].Interface->Pipes[i].EndpointAddress == sim_usb::kDataInEndpoint)
      pipe = list[0].Interface->Pipes[i].PipeHandle;
  RtlZeroMemory(select, select->UrbHeader.Length);
  ExFreePool(select);
  if (pipe == nullptr) {
    state.SkipWithError("the modem offered no bulk-IN pipe");
    return;
  }

  // Twenty reads out at once, as the driver keeps them.
  std::vector<Read> reads(20);
  for (Read& read : reads) {
    read.irp = IoAllocateIrp(static_cast<CCHAR>(stack.LowerDevice()->StackSize + 1), FALSE);
    read.lower = stack.LowerDevice();
    read.pipe = pipe;
    Submit(&read);
  }
  // The modem sends the same preset transfer each time: a read is waiting, so
  // it is filled at once and nothing is queued (or allocated) on its side.
  const std::vector<UCHAR> payload(1600, 0x5A);
  const auto round_trip = [&] {
    const unsigned long long before = g_reads_completed;
    function.SendRawTransfer(payload);
    while (g_reads_completed == before && world.Scheduler().Step()) {}
  };
  for (int i = 0; i < 1000; ++i) round_trip();  // warm up
  unsigned long long before = g_allocations.load();
  unsigned long long bytes_before = 0;
  for (const Read& read : reads) bytes_before += read.bytes;
  for (auto _ : state) round_trip();
  unsigned long long moved = 0;
  for (const Read& read : reads) moved += read.bytes;
  state.SetBytesProcessed(static_cast<int64_t>(moved - bytes_before));
  state.counters["allocs_per_read"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  for (Read& read : reads) IoCancelIrp(read.irp);
  stack.Unplug();
  world.Scheduler().RunUntilIdle();
  for (Read& read : reads) {
    read.irp->Cancel = FALSE;
    IoFreeIrp(read.irp);
  }
}
BENCHMARK(BM_BulkReadRoundTrip);

}  // namespace

BENCHMARK_MAIN();
