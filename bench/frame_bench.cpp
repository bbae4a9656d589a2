// Frame layer costs.
//
//   BM_Memcpy/N            memcpy of an N-byte frame: the floor for any copy
//   BM_CellWrite/N         framing an N-byte frame (14-byte header buffer
//                          plus the rest) into cells, as FrameLinkSend does
//   BM_CellRead/N          de-framing the N-byte frame's cells, as
//                          LinkReceive does for release 0x0014
//   BM_LinkRoundTrip/N     one frame sent and one received through the
//                          FrameLink, the UsbDevice, the emulated stack and
//                          the simulated modem (sim/usb), which counts what
//                          it takes and keeps nothing per frame
//   BM_FullSpeedReceive/R  the simulated modem (sim/usb) offering 1514-byte
//                          frames on its bus paced at USB full speed, 19
//                          packets of 64 bytes per 1 ms of virtual time; R is
//                          the release (0x12 bare frames, 0x14 cells)
//
// Counters: heap_allocs_per_frame counts every operator new of the process
// during the timed loop (the emulator's bookkeeping included);
// pool_allocs_per_frame counts the driver's own pool allocations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/frame_link.h"
#include "sim/usb/modem_usb_function.h"

namespace {
std::atomic<std::uint64_t> g_heap_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using Bytes = std::vector<UCHAR>;

Bytes PatternFrame(std::size_t length) {
  Bytes f(length);
  for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<UCHAR>(i * 7 + 3);
  return f;
}

// The modem side of the cell format, independent of the driver's writer.
Bytes CellsFor(const Bytes& frame) {
  Bytes t;
  UCHAR sequence = 0;
  for (std::size_t at = 0; at < frame.size(); at += 62) {
    const std::size_t n = std::min<std::size_t>(62, frame.size() - at);
    Bytes cell(64, 0);
    cell[0] = n == 62 ? 0 : static_cast<UCHAR>(n);
    cell[1] = sequence++;
    std::memcpy(cell.data() + 2, frame.data() + at, n);
    t.insert(t.end(), cell.begin(), cell.end());
  }
  return t;
}

void SetFrameCounters(benchmark::State& state, std::size_t length) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const Bytes frame = PatternFrame(length);
  Bytes out(TX_BUFFER_SIZE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    std::memcpy(out.data(), frame.data(), length);
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, length);
}

void BM_CellWrite(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const Bytes frame = PatternFrame(length);
  Bytes out(TX_BUFFER_SIZE);
  frame_cells::TxCellState cells{0, nullptr, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    UCHAR* at = frame_cells::CellWritePiece(&cells, out.data(), frame.data(), 14, false);
    at = frame_cells::CellWritePiece(&cells, at, frame.data() + 14,
                                     static_cast<std::uint32_t>(length - 14), true);
    benchmark::DoNotOptimize(at);
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, length);
}

void BM_CellRead(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const Bytes transfer = CellsFor(PatternFrame(length));
  Bytes out(RX_BUFFER_SIZE);
  for (auto _ : state) {
    UCHAR sequence = 0;
    benchmark::DoNotOptimize(transfer.data());
    const std::uint32_t n =
        frame_cells::CellReadTransfer(transfer.data(), static_cast<std::uint32_t>(transfer.size()),
                                      out.data(), RX_BUFFER_SIZE, &sequence);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, length);
}

// ---- through the emulation ---------------------------------------------------------

struct Bench {
  // paced: the modem's bus runs at full speed in virtual time; else every
  // transfer ends at once.
  Bench(USHORT release, bool paced)
      : world(1), stack(world), modem(world, stack, Modem(release, paced)) {
    link = FrameLinkCreate(this, &kAdapter, 50, 70, nullptr, stack.LowerDevice(), UsbDeviceOpen,
                           nullptr, nullptr);
    world.Scheduler().AdvanceBy(EmuMs(LINK_TICK_PERIOD_MS));  // the first tick: link up
    world.Scheduler().RunUntilIdle();
  }
  ~Bench() {
    FrameLinkClose(link);
    world.Scheduler().RunUntilIdle();
  }

  static sim_usb::ModemUsbOptions Modem(USHORT release, bool paced) {
    sim_usb::ModemUsbOptions options;
    options.release = release;
    options.pace_full_speed = paced;
    options.keep_frames_from_host = false;
    return options;
  }

  static void StatusChanged(PVOID, ULONG, ULONG, ULONG) {}
  static void Deliver(PVOID owner, RxBuffer* buffer) {
    Bench* bench = static_cast<Bench*>(owner);
    bench->frames_delivered += 1;
    bench->bytes_delivered += buffer->Length;
    FrameLinkReturnRxBuffer(bench->link, buffer);
  }
  static void SendComplete(PVOID, PNDIS_PACKET) {}
  static constexpr FrameLinkAdapterCalls kAdapter = {StatusChanged, Deliver, SendComplete};

  EmuWorld world;
  EmuUsbStack stack;
  sim_usb::ModemUsbFunction modem;
  FrameLink* link = nullptr;
  std::uint64_t frames_delivered = 0;
  std::uint64_t bytes_delivered = 0;
};

void BM_LinkRoundTrip(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  Bench bench(DEVICE_RELEASE_CELLS, false);
  Bytes frame = PatternFrame(length);
  NDIS_PACKET packet;
  NDIS_BUFFER header, payload;
  EmuNdisPacketInit(&packet);
  EmuNdisBufferInit(&header, frame.data(), 14);
  EmuNdisBufferInit(&payload, frame.data() + 14, static_cast<ULONG>(length - 14));
  EmuNdisChainBufferAtBack(&packet, &header);
  EmuNdisChainBufferAtBack(&packet, &payload);
  Bytes cells = CellsFor(frame);
  const std::size_t cell_count = cells.size() / 64;
  UCHAR modem_sequence = 0;

  const std::uint64_t heap_before = g_heap_allocations.load();
  const ULONGLONG pool_before = bench.world.Pool().AllocationCount();
  for (auto _ : state) {
    FrameLinkSend(bench.link, &packet);
    for (std::size_t c = 0; c < cell_count; ++c) cells[c * 64 + 1] = modem_sequence++;
    bench.modem.SendRawTransfer(cells);
    bench.world.Scheduler().RunUntilIdle();
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["heap_allocs_per_frame"] =
      static_cast<double>(g_heap_allocations.load() - heap_before) / frames;
  state.counters["pool_allocs_per_frame"] =
      static_cast<double>(bench.world.Pool().AllocationCount() - pool_before) / frames;
  FrameLinkStatistics s;
  FrameLinkGetStatistics(bench.link, &s);
  const auto iterations = static_cast<std::uint64_t>(state.iterations());
  if (s.FramesSent != iterations || bench.modem.BulkOutTransfers() != iterations ||
      bench.frames_delivered != iterations || bench.bytes_delivered != iterations * length) {
    state.SkipWithError("frames went missing");
  }
  SetFrameCounters(state, length);
}

// Receive throughput at USB full speed in virtual time: the simulated modem
// has every frame queued from the start and books the bus for each bulk-IN
// transfer it fills; the bus idles only while the driver has no read queued.
void BM_FullSpeedReceive(benchmark::State& state) {
  const USHORT release = static_cast<USHORT>(state.range(0));
  constexpr std::size_t kFrameLength = 1514;
  constexpr int kFrames = 4000;
  double mbit_per_s = 0, busy_percent = 0;
  for (auto _ : state) {
    Bench bench(release, true);
    const Bytes frame = PatternFrame(kFrameLength);
    const std::size_t transfer_bytes = release == DEVICE_RELEASE_CELLS
                                           ? frame_cells::CellBytesForFrame(kFrameLength)
                                           : kFrameLength;
    const double packets = static_cast<double>((transfer_bytes + 63) / 64) * kFrames;
    const EmuTime start = bench.world.Scheduler().Now();
    for (int i = 0; i < kFrames; ++i) bench.modem.SendFrame(frame);
    bench.world.Scheduler().RunUntil(
        [&bench] { return bench.frames_delivered == static_cast<std::uint64_t>(kFrames); },
        start + EmuSeconds(60));
    const double elapsed = static_cast<double>(bench.world.Scheduler().Now() - start);
    mbit_per_s = static_cast<double>(bench.bytes_delivered) * 8 / (elapsed / 1e7) / 1e6;
    busy_percent = 100.0 * packets * (10000.0 / 19.0) / elapsed;
    if (bench.frames_delivered != static_cast<std::uint64_t>(kFrames)) {
      state.SkipWithError("frames went missing");
    }
  }
  state.counters["frame_Mbit_per_s"] = mbit_per_s;
  state.counters["bus_busy_percent"] = busy_percent;
}

BENCHMARK(BM_Memcpy)->Arg(60)->Arg(590)->Arg(1514);
BENCHMARK(BM_CellWrite)->Arg(60)->Arg(590)->Arg(1514);
BENCHMARK(BM_CellRead)->Arg(60)->Arg(590)->Arg(1514);
BENCHMARK(BM_LinkRoundTrip)->Arg(60)->Arg(590)->Arg(1514);
BENCHMARK(BM_FullSpeedReceive)->Arg(0x12)->Arg(0x14)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
