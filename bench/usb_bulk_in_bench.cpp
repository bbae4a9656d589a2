// Bulk-in delivery through the USB device layer on the emulated stack:
// the modem fills the twenty outstanding reads, their completions arrive in
// a shuffled order, the device puts them back in order into its ring by
// swapping buffers and its DPC hands each one to the frame layer. Measured
// in frames per second of CPU beside memcpy of the same bytes, with the heap
// allocations (operator new) and pool allocations counted per frame.
//
// The emulated USB stack and scheduler are part of what is measured: they
// stand where the host controller driver and the kernel's DPC queue stand.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver/usb_device.h"
#include "emu/emu.h"
#include "sim/usb/modem_usb_function.h"

namespace {

std::atomic<unsigned long long> g_heap_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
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

struct Sink {
  unsigned long long frames = 0;
  unsigned long long bytes = 0;
  unsigned checksum = 0;
  static BOOLEAN Receive(FrameLink* link, const UCHAR* data, ULONG length) {
    auto* self = reinterpret_cast<Sink*>(link);
    ++self->frames;
    self->bytes += length;
    self->checksum += data[0] + data[length - 1];
    return TRUE;
  }
  static void SendDone(FrameLink*, TxBuffer*, PVOID, BOOLEAN) {}
  static void StateChanged(FrameLink*, ULONG, ULONG, ULONG) {}
};

void BM_BulkInDelivery(benchmark::State& state) {
  const ULONG length = static_cast<ULONG>(state.range(0));
  EmuWorld world(1);
  EmuUsbStack stack(world);
  sim_usb::ModemUsbOptions options;
  options.release = 0x0012;
  sim_usb::ModemUsbFunction modem(world, stack, options);
  Sink sink;
  const UsbOpenRecord open{reinterpret_cast<FrameLink*>(&sink),
                           Sink::Receive,
                           Sink::SendDone,
                           Sink::StateChanged,
                           stack.LowerDevice(),
                           20,
                           53};
  UsbAnswerRecord answer{};
  if (UsbDeviceOpen(&open, &answer) != USB_OPEN_OK) {
    state.SkipWithError("open failed");
    return;
  }
  UsbTick(answer.Device);  // the link is up: the DPC hands slots over
  world.Scheduler().RunUntilIdle();

  // A fixed table of shuffled orders, made before timing.
  EmuRandom random(42);
  constexpr int kOrders = 64;
  std::vector<std::vector<int>> orders(kOrders, std::vector<int>(20));
  for (auto& order : orders) {
    for (int i = 0; i < 20; ++i) order[i] = i;
    for (int i = 19; i > 0; --i) std::swap(order[i], order[random.Below(i + 1)]);
  }
  std::vector<EmuTransfer*> queued(20);

  world.Scheduler().RunUntilIdle();
  const unsigned long long heap_before = g_heap_allocations.load();
  const ULONGLONG pool_before = world.Pool().AllocationCount();
  const unsigned long long frames_before = sink.frames;
  int batch = 0;
  for (auto _ : state) {
    // The modem fills the twenty reads in the order they were queued (as a
    // host controller does); their completions are delivered shuffled.
    const size_t count = stack.QueuedCount(sim_usb::kDataInEndpoint);
    for (size_t k = 0; k < count; ++k) {
      queued[k] = stack.QueuedTransfer(sim_usb::kDataInEndpoint, k);
      queued[k]->buffer[0] = static_cast<UCHAR>(k);
      queued[k]->buffer[length - 1] = static_cast<UCHAR>(batch);
    }
    const std::vector<int>& order = orders[batch++ % kOrders];
    for (int k : order) {
      if (static_cast<size_t>(k) < count) {
        stack.CompleteTransfer(queued[static_cast<size_t>(k)], USBD_STATUS_SUCCESS, length);
      }
    }
    world.Scheduler().RunUntilIdle();
  }
  const unsigned long long frames = sink.frames - frames_before;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(frames) * length);
  state.counters["heap_allocs_per_frame"] =
      frames == 0 ? 0.0 : double(g_heap_allocations.load() - heap_before) / double(frames);
  state.counters["pool_allocs_per_frame"] =
      frames == 0 ? 0.0 : double(world.Pool().AllocationCount() - pool_before) / double(frames);
  benchmark::DoNotOptimize(sink.checksum);
  UsbDeviceClose(answer.Device);
  world.Scheduler().RunUntilIdle();
  if (!world.EndOfTestReport().empty()) state.SkipWithError(world.EndOfTestReport().c_str());
}
// Twenty frames per iteration.
BENCHMARK(BM_BulkInDelivery)->Arg(64)->Arg(590)->Arg(1514)->Unit(benchmark::kMicrosecond);

// The same bytes copied once each: what delivering by copying would cost at
// the least.
void BM_MemcpySameBytes(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<UCHAR> source(2048 * 20, 0x5A);
  std::vector<UCHAR> destination(2048 * 20);
  for (auto _ : state) {
    for (int k = 0; k < 20; ++k) {
      std::memcpy(destination.data() + 2048 * k, source.data() + 2048 * k, length);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 20);
  state.SetBytesProcessed(state.iterations() * 20 * static_cast<int64_t>(length));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(64)->Arg(590)->Arg(1514)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
