// A frame's whole path through the driver on the emulated machine:
//
//   BM_SendPath/N     MiniportSend of an N-byte packet (a 14-byte header
//                     buffer and the rest), framed into cells, over the
//                     bulk-out pipe, until the simulated modem has taken
//                     it; NDIS's send call included
//   BM_ReceivePath/N  the modem's N-byte frame as cells on bulk IN, the
//                     in-order ring and DPC, the frame layer, the deferred
//                     queue and timer, the software filter, until the
//                     protocols have seen the indication
//
// Both run through the emulated NDIS, kernel and USB stack and the modem
// model, so the time includes theirs. Counters: pool_allocs_per_frame is
// every allocation the driver made from the pool per frame (the driver
// allocates nowhere else); frames checks that every frame arrived.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "driver/frame_link.h"
#include "driver/harness/ubeth_machine.h"

namespace {

Bytes PatternFrame(const Bytes& destination, std::size_t length) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<UCHAR>(i * 7 + 3);
  std::copy(destination.begin(), destination.end(), frame.begin());
  return frame;
}

const Bytes kModemAddress = {0x02, 0xAB, 0x34, 0xCD, 0x56, 0xEF};
const Bytes kOtherAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The modem model keeps every frame it was sent; left to grow, its
// bookkeeping (fresh memory for each frame) would swamp the driver's cost.
// Each machine therefore carries a bounded number of frames, and a new one
// is set up, outside the timed region, when that is used up.
constexpr int kFramesPerMachine = 2000;

class Bench {
 public:
  explicit Bench(std::size_t length) : length_(length) { Restart(); }
  ~Bench() { machine_->Halt(); }

  UbethMachine& machine() { return *machine_; }

  // Sends one frame and lets the machine run; FALSE if it did not arrive.
  bool SendOne(benchmark::State& state) {
    if (++carried_ == kFramesPerMachine) Rotate(state);
    if (machine_->Adapter().Send(&packet_) != NDIS_STATUS_SUCCESS) return false;
    machine_->Run();
    return true;
  }

  // The modem sends one frame and the machine runs.
  void ReceiveOne(benchmark::State& state) {
    if (++carried_ == kFramesPerMachine) Rotate(state);
    machine_->ModemSend(frame_);
    machine_->Run();
  }

  ULONGLONG PoolAllocations() const { return pool_allocations_ + Pool(); }
  ULONGLONG FramesAtModem() const { return at_modem_ + machine_->FramesAtModem().size(); }
  ULONGLONG Indications() const { return indicated_ + machine_->Adapter().ReceiveIndications(); }

 private:
  ULONGLONG Pool() const { return machine_->world.Pool().AllocationCount() - pool_start_; }

  void Rotate(benchmark::State& state) {
    state.PauseTiming();
    pool_allocations_ += Pool();
    at_modem_ += machine_->FramesAtModem().size();
    indicated_ += machine_->Adapter().ReceiveIndications();
    machine_->Halt();
    Restart();
    carried_ = 0;
    state.ResumeTiming();
  }

  void Restart() {
    machine_.reset();
    // One CPU unless QBX_EMU_CPUS names more: the figure is the driver's
    // path, not the cost of switching between virtual CPUs.
    UbethMachineOptions options;
    options.cpus = EmuCpusFromEnvironment(1);
    machine_ = std::make_unique<UbethMachine>(options);
    if (machine_->Start() != NDIS_STATUS_SUCCESS) std::abort();
    machine_->LinkUp();
    machine_->ndis.SetRecording(false);
    machine_->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
    machine_->Run();  // the device's class request, before anything is counted
    frame_ = PatternFrame(kModemAddress, length_);
    outgoing_ = PatternFrame(kOtherAddress, length_);
    EmuNdisPacketInit(&packet_);
    EmuNdisBufferInit(&buffers_[0], outgoing_.data(), 14);
    EmuNdisBufferInit(&buffers_[1], outgoing_.data() + 14, static_cast<ULONG>(length_ - 14));
    EmuNdisChainBufferAtBack(&packet_, &buffers_[0]);
    EmuNdisChainBufferAtBack(&packet_, &buffers_[1]);
    pool_start_ = machine_->world.Pool().AllocationCount();
  }

  std::size_t length_;
  std::unique_ptr<UbethMachine> machine_;
  Bytes frame_;
  Bytes outgoing_;
  NDIS_PACKET packet_{};
  NDIS_BUFFER buffers_[2]{};
  int carried_ = 0;
  ULONGLONG pool_start_ = 0;
  ULONGLONG pool_allocations_ = 0;
  ULONGLONG at_modem_ = 0;
  ULONGLONG indicated_ = 0;
};

void Report(benchmark::State& state, ULONGLONG pool_allocations, ULONGLONG arrived) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["pool_allocs_per_frame"] = static_cast<double>(pool_allocations) / frames;
  state.counters["frames"] = static_cast<double>(arrived);
  if (arrived != static_cast<ULONGLONG>(state.iterations()))
    state.SkipWithError("a frame was lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SendPath(benchmark::State& state) {
  Bench bench(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!bench.SendOne(state)) state.SkipWithError("the send did not copy");
  }
  Report(state, bench.PoolAllocations(), bench.FramesAtModem());
}
BENCHMARK(BM_SendPath)->Arg(60)->Arg(590)->Arg(1514);

void BM_ReceivePath(benchmark::State& state) {
  Bench bench(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) bench.ReceiveOne(state);
  Report(state, bench.PoolAllocations(), bench.Indications());
}
BENCHMARK(BM_ReceivePath)->Arg(60)->Arg(590)->Arg(1514);

}  // namespace

// The modem model allocates for every frame it decodes; memory handed back
// to the system would be faulted in again for the next frames, and those
// page faults would count as the path's cost. The process keeps it instead.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
