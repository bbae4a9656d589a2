// The whole driver under seeded schedules: frames of random sizes in random
// buffer chains both ways, TransferData into random chains, D3/D0 cycles,
// control requests racing D3 and Halt (some on a handle held through both),
// and Halt in the middle of traffic.
// Each seed also switches on a mix of the emulator's faults (refused
// submissions, stalls, errors, failed resets, completion latency). A quarter
// of the seeds use the modem's isochronous IN pipe, whose frames come in
// while Initialize still runs.
//
// What must hold for every seed: every frame that arrives — at the modem or
// at the protocols — is one that was sent, whole, in order and once;
// every packet whose Send pended is completed exactly once; every control
// request gets one of the answers its moment allows; nothing leaks and no
// kernel or NDIS rule is broken. Seeds without faults or power cycles must
// also lose nothing.
//
// Every seed runs on 2 and on 4 virtual CPUs (QBX_EMU_CPUS=N: on N only;
// 1 lets every event run to its end). The seed also decides where one CPU
// overtakes another (at every spin lock, interlocked call, IoCallDriver,
// completion, DPC, event, timer and pool free), so a control request, a
// completion or a DPC runs in the middle of Send, D3 or Halt on another CPU.
// "reproduce with seed=N cpus=M": QBX_EMU_SEED=N QBX_EMU_CPUS=M.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/control_device.h"
#include "driver/tests/adapter_fixture.h"

namespace {

using namespace adapter_test;

constexpr int kSteps = 300;

// Frames sent one way, checked as they arrive: each must be the next of the
// sent ones or a later one (frames may be lost under faults, never reordered,
// duplicated or damaged).
class Subsequence {
 public:
  void Sent(const Bytes& frame) { sent_.push_back(frame); }
  // FALSE when frame is not a later sent frame.
  bool Arrived(const Bytes& frame) {
    for (size_t i = next_; i < sent_.size(); ++i) {
      if (sent_[i] == frame) {
        next_ = i + 1;
        ++arrived_;
        return true;
      }
    }
    return false;
  }
  size_t SentCount() const { return sent_.size(); }
  // Where a frame stands among the sent ones (its first match), or -1; and
  // the index the next arrival must reach at least.
  long IndexOf(const Bytes& frame) const {
    for (size_t i = 0; i < sent_.size(); ++i)
      if (sent_[i] == frame) return static_cast<long>(i);
    return -1;
  }
  size_t Next() const { return next_; }
  size_t ArrivedCount() const { return arrived_; }

 private:
  std::vector<Bytes> sent_;
  size_t next_ = 0;
  size_t arrived_ = 0;
};

Bytes RandomFrame(EmuRandom& random, const Bytes& destination, ULONG number) {
  Bytes frame = Frame(destination, 14 + random.Below(1501), static_cast<UCHAR>(number));
  // A frame long enough carries its number, so equal-looking frames differ.
  for (size_t i = 0; i < 4 && 14 + i < frame.size(); ++i)
    frame[14 + i] = static_cast<UCHAR>(number >> (8 * i));
  return frame;
}

std::vector<size_t> RandomCuts(EmuRandom& random, size_t length) {
  std::vector<size_t> cuts;
  const size_t pieces = random.Below(5);
  for (size_t i = 0; i < pieces; ++i) cuts.push_back(random.Below(length + 1));
  return cuts;
}

struct StressRun {
  std::uint64_t seed;
  int cpus;
  bool clean;  // no faults and no power cycles: nothing may be lost
  bool cells;  // the modem's release 0x0014 (cells on bulk IN), else bare frames
  bool iso;    // bare frames on an isochronous IN pipe, frames coming in from the start

  std::string Reproduce() const {
    return "reproduce with seed=" + std::to_string(seed) + " cpus=" + std::to_string(cpus);
  }
};

void ExpectControlAnswer(const ControlAnswer& a, std::vector<std::string>* problems) {
  const char version[] = "1.02.0004Q (Varnok)";
  const bool answered = a.status == STATUS_SUCCESS && a.information == 28 &&
                        a.Data() == Bytes(version, version + sizeof version);
  const bool not_running = a.status == STATUS_SUCCESS && a.information == 0;
  // The name gone, or opened just before D3 or Halt took the device off
  // and refused by the driver.
  const bool gone = a.status == STATUS_OBJECT_NAME_NOT_FOUND || a.status == STATUS_UNSUCCESSFUL;
  if (!answered && !not_running && !gone) {
    problems->push_back("control request answered 0x" + std::to_string(a.status) + " with " +
                        std::to_string(a.information) + " bytes");
  }
}

// Returns how many of the modem's frames were indicated.
size_t StressOneSeed(const StressRun& run) {
  SCOPED_TRACE(run.Reproduce());
  UbethMachineOptions options;
  options.seed = run.seed;
  options.cpus = run.cpus;
  options.faults = run.clean ? EmuFaultOptions::None() : EmuFaultOptions::FromSeed(run.seed);
  options.parameters = {{"TxBufferCount", 4}, {"RxBufferCount", 6}};
  options.modem.release = run.cells ? 0x0014 : 0x0012;
  options.modem.isochronous_in = run.iso;
  UbethMachine machine(options);
  // Cells carry no frame boundary of their own: when a bulk-in transfer is
  // lost below the frame layer, the receive sequence can splice the cells of
  // two frames into one. Bare frames cannot be damaged that way, and a D0
  // restarts both counts with nothing left over, so only cell seeds with
  // transfer faults count such frames instead of failing on them.
  const EmuFaultOptions& faults = machine.world.Faults();
  const bool tolerate_damage =
      run.cells && (faults.transfer_halt_ppm != 0 || faults.transfer_error_ppm != 0 ||
                    faults.submit_fail_ppm != 0);
  size_t damaged = 0;
  EmuRandom random = machine.world.NewStream(0xAD);
  machine.ndis.SetTransferDataPolicy(random.Below(2) == 0 ? EmuTransferDataPolicy::kAlways
                                                          : EmuTransferDataPolicy::kLookahead);
  // The start itself is not what is under test: faults begin after it.
  // Isochronous frames come in during Initialize, behind a slow hub.
  machine.world.SetFaultsEnabled(false);
  EXPECT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  if (run.iso) {
    machine.stack.SetControlLatency(EmuMs(static_cast<LONGLONG>(random.Below(16))));
    FeedIsochronousFramesDuringInitialize(machine, 400, EmuMs(1));
  }
  const NDIS_STATUS initialized = machine.AddAdapter();
  EXPECT_EQ(initialized, NDIS_STATUS_SUCCESS);
  if (initialized != NDIS_STATUS_SUCCESS) return 0;
  machine.stack.SetControlLatency(0);
  machine.LinkUp();
  machine.world.SetFaultsEnabled(true);
  machine.SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);

  EmuNdisAdapter& adapter = machine.Adapter();
  Subsequence outbound;
  Subsequence inbound;
  std::vector<std::string> problems;
  size_t frames_checked = 0;
  size_t receives_checked = 0;
  auto check_arrivals = [&] {
    const auto& at_modem = machine.FramesAtModem();
    for (; frames_checked < at_modem.size(); ++frames_checked) {
      if (!outbound.Arrived(at_modem[frames_checked]))
        problems.push_back("frame " + std::to_string(frames_checked) + " at the modem (sent as " +
                           std::to_string(outbound.IndexOf(at_modem[frames_checked])) +
                           ") was not sent, or came out of order or twice; next expected " +
                           std::to_string(outbound.Next()));
    }
    const auto& receives = adapter.Receives();
    for (; receives_checked < receives.size(); ++receives_checked) {
      if (!inbound.Arrived(receives[receives_checked].frame)) {
        if (tolerate_damage) {
          ++damaged;
        } else {
          problems.push_back(
              "indication " + std::to_string(receives_checked) + " (" +
              std::to_string(receives[receives_checked].frame.size()) +
              " bytes, the modem's frame " +
              std::to_string(inbound.IndexOf(receives[receives_checked].frame)) +
              ") was not sent by the modem, or came out of order or twice; next expected " +
              std::to_string(inbound.Next()));
        }
      }
    }
  };
  auto control_request_at = [&](EmuTime when) {
    machine.world.Scheduler().ScheduleAt(
        when, PASSIVE_LEVEL,
        [&machine, &problems] {
          ExpectControlAnswer(
              machine.ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_DRIVER_VERSION), &problems);
        },
        "control request");
  };

  // A program that keeps the control device open through everything, D3
  // and Halt included, asking now and then.
  EmuIoFile held;
  bool holding = false;
  auto held_request_at = [&](EmuTime when) {
    machine.world.Scheduler().ScheduleAt(
        when, PASSIVE_LEVEL,
        [&machine, &problems, &held, &holding] {
          if (!holding) return;
          ControlAnswer a;
          a.buffer.assign(4096, 0);
          Bytes in(4096, 0);
          in[1] = CONTROL_COMMAND_GET;
          in[4] = static_cast<UCHAR>(CONTROL_ITEM_DRIVER_VERSION);
          const EmuIoResult r = machine.io.DeviceIoControl(held, IOCTL_IADUSB_REQUEST, in.data(),
                                                           4096, a.buffer.data(), 4096);
          a.status = r.status;
          a.information = r.information;
          ExpectControlAnswer(a, &problems);
        },
        "held control request");
  };

  ULONG number = 0;
  bool powered_down = false;
  for (int step = 0; step < kSteps; ++step) {
    const std::uint64_t action = random.Below(100);
    if (action < 35) {
      const Bytes frame = RandomFrame(random, kForeignAddress, ++number);
      const NDIS_STATUS status = machine.Send(frame, RandomCuts(random, frame.size()));
      if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING)
        problems.push_back("Send returned " + std::to_string(status));
      outbound.Sent(frame);
    } else if (action < 70) {
      const Bytes frame = RandomFrame(random, kModemAddress, ++number);
      inbound.Sent(frame);
      machine.ModemSend(frame);
    } else if (action < 88) {
      // The isochronous pipe takes a packet per millisecond: its sessions
      // let more time pass, so that frames come in during the run.
      machine.Advance(static_cast<ULONG>(random.Below(run.iso ? 60 : 12)));
    } else if (action < 93) {
      adapter.StartQuery(random.Below(2) == 0 ? OID_GEN_XMIT_OK : OID_GEN_RCV_OK, 4);
    } else if (action < 98) {
      control_request_at(machine.world.Scheduler().Now() + EmuUs(random.Below(5000)));
      if (!holding && !powered_down && random.Below(4) == 0)
        holding = NT_SUCCESS(machine.io.Open(CONTROL_LINK_NAME, &held).status);
      held_request_at(machine.world.Scheduler().Now() + EmuUs(random.Below(5000)));
    } else if (!run.clean) {
      // A power transition, with control requests racing it.
      control_request_at(machine.world.Scheduler().Now());
      adapter.StartSet(OID_PNP_SET_POWER,
                       Ulong(powered_down ? NdisDeviceStateD0 : NdisDeviceStateD3));
      powered_down = !powered_down;
      control_request_at(machine.world.Scheduler().Now() + EmuUs(random.Below(2000)));
    }
    machine.Run();
    check_arrivals();
  }
  if (run.clean) {
    machine.Advance(200);
    check_arrivals();
  }

  // Halt in the middle of whatever is still going on, with control
  // requests falling into its waits.
  for (int i = 0; i < 4; ++i) {
    control_request_at(machine.world.Scheduler().Now() + EmuMs(static_cast<LONGLONG>(i * 40)));
    held_request_at(machine.world.Scheduler().Now() + EmuMs(static_cast<LONGLONG>(i * 30)));
  }
  machine.Halt();
  check_arrivals();
  machine.world.Scheduler().AdvanceBy(EmuSeconds(1));  // nothing may run after Halt
  if (holding) {
    held_request_at(machine.world.Scheduler().Now());
    machine.Run();
    holding = false;
    if (machine.io.Close(&held).status != STATUS_SUCCESS)
      problems.push_back("closing the held control device failed");
  }
  ExpectNdisDispatchBack(machine);

  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_LE(damaged * 4, inbound.SentCount()) << damaged << " damaged frames";
  EXPECT_EQ(adapter.PendingSends(), 0u);
  EXPECT_EQ(machine.Report(), "");
  EXPECT_FALSE(machine.ControlNamePresent());
  if (run.clean) {
    EXPECT_EQ(outbound.ArrivedCount(), outbound.SentCount()) << "nothing lost without faults";
    EXPECT_EQ(inbound.ArrivedCount(), inbound.SentCount()) << "nothing lost without faults";
    EXPECT_TRUE(machine.modem.CellErrors().empty());
  }
  return inbound.ArrivedCount();
}

// Every seed on 2 and on 4 virtual CPUs, or on the count QBX_EMU_CPUS names.
TEST(AdapterStress, SeededSchedules) {
  const int named = EmuCpusFromEnvironment(0);
  const std::vector<int> cpu_counts = named != 0 ? std::vector<int>{named} : std::vector<int>{2, 4};
  // A seed may spend its run powered down; most isochronous ones must not.
  int iso_runs = 0;
  int iso_runs_with_frames = 0;
  for (int cpus : cpu_counts) {
    for (std::uint64_t seed : EmuSeedsFromEnvironment(100)) {
      const bool clean = seed % 4 == 0;
      const bool cells = clean || seed % 2 == 0;
      const bool iso = !cells && seed % 4 == 3;
      const size_t indicated = StressOneSeed(StressRun{seed, cpus, clean, cells, iso});
      if (HasFailure()) return;
      iso_runs += iso ? 1 : 0;
      iso_runs_with_frames += iso && indicated > 0 ? 1 : 0;
    }
  }
  if (iso_runs >= 8) {
    EXPECT_GT(iso_runs_with_frames * 2, iso_runs)
        << "frames on the isochronous pipe rarely came in";
  }
}

}  // namespace
