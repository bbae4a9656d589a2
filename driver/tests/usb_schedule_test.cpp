// Randomised schedules: the simulated modem on the emulated stack, a seed
// choosing the completion order and the faults (refused submissions, halts,
// errors, failed port resets), the test choosing sends, received frames,
// notifications, ticks, filters, suspend/resume and close at random. After
// every event the device's books must balance; at the end everything is
// freed and zeroed, nothing arrived out of order or twice, and nothing
// completed after an abort.
//
// QBX_EMU_SEED=N replays one seed; QBX_EMU_SEEDS=count runs more (see
// driver/tests/run_seeds.sh); QBX_USB_SCHEDULE_TRANSFERS sets the transfers
// per seed.

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "driver/tests/usb_test_support.h"
#include "sim/usb/modem_usb_function.h"

namespace usbtest {
namespace {

ULONG TransfersPerSeed() {
  const char* text = std::getenv("QBX_USB_SCHEDULE_TRANSFERS");
  return text != nullptr ? static_cast<ULONG>(std::strtoul(text, nullptr, 10)) : 1000;
}

// The frame layer's part, as far as the device sees it, with the checks.
struct ScheduleLink {
  ULONG last_received = 0;
  bool any_received = false;
  ULONG received = 0;
  ULONG sent_done = 0;
  ULONG send_failures = 0;
  bool closed = false;
  bool paused = false;
  bool up = false;
  std::vector<std::string> problems;
  TxBuffer buffer{};
  bool buffer_in_flight = false;
  // Power.
  int power_pending = -1;  // device state owed, -1 none
  int suspended = 0;       // 1 after D3 completed, until D0 completes
  ULONG power_completions = 0;

  static ScheduleLink* From(FrameLink* link) { return reinterpret_cast<ScheduleLink*>(link); }
  static ScheduleLink* From(PVOID context) { return static_cast<ScheduleLink*>(context); }

  static BOOLEAN Receive(FrameLink* link, const UCHAR* data, ULONG length) {
    ScheduleLink* self = From(link);
    if (self->closed) self->problems.push_back("frame delivered after close");
    const ULONG sequence = PayloadSequence(std::vector<UCHAR>(data, data + length));
    if (sequence == ~0u) {
      self->problems.push_back("corrupt frame of " + std::to_string(length) + " bytes after " +
                               std::to_string(self->last_received) + " (first bytes " +
                               std::to_string(data[0]) + "," + std::to_string(data[1]) + ")");
    } else if (self->any_received && sequence <= self->last_received) {
      self->problems.push_back("frame " + std::to_string(sequence) + " after frame " +
                               std::to_string(self->last_received));
    }
    self->any_received = true;
    self->last_received = sequence;
    ++self->received;
    return TRUE;
  }
  static void SendDone(FrameLink* link, TxBuffer* buffer, PVOID, BOOLEAN failed) {
    ScheduleLink* self = From(link);
    if (buffer != &self->buffer || !self->buffer_in_flight) {
      self->problems.push_back("send completion for a buffer not in flight");
    }
    self->buffer_in_flight = false;
    ++self->sent_done;
    if (failed) ++self->send_failures;
  }
  static void StateChanged(FrameLink* link, ULONG kind, ULONG, ULONG) {
    ScheduleLink* self = From(link);
    if (kind == LINK_EVENT_PAUSE) {
      if (self->paused) self->problems.push_back("pause while paused");
      self->paused = true;
    }
    if (kind == LINK_EVENT_RESUME) {
      if (!self->paused) self->problems.push_back("resume without pause");
      self->paused = false;
    }
    if (kind == LINK_EVENT_UP) self->up = true;
  }
  static void PowerComplete(PVOID context, ULONG state, BOOLEAN succeeded) {
    ScheduleLink* self = From(context);
    if (self->power_pending != static_cast<int>(state)) {
      self->problems.push_back("power completion for a request not pending");
    }
    self->power_pending = -1;
    ++self->power_completions;
    if (state == USB_POWER_D3) self->suspended = 1;
    if (state == USB_POWER_D0 && succeeded) self->suspended = 0;
  }
};

struct SeedRun {
  explicit SeedRun(std::uint64_t seed)
      : world(seed, Faults(seed)), stack(world), random(world.NewStream(0x5eed)) {}

  static EmuFaultOptions Faults(std::uint64_t seed) {
    EmuFaultOptions faults = EmuFaultOptions::FromSeed(seed);
    // Reads complete in random order: the data goes to them in the order
    // they were queued, the completions arrive shuffled.
    EmuRandom r(seed ^ 0xC0FFEE);
    faults.completion_latency_max = EmuUs(static_cast<LONGLONG>(r.Below(3000)));
    return faults;
  }

  void CheckBooks() {
    if (device == nullptr) return;
    // Transfers and slots are being made or freed: nothing to count yet.
    if (device->Reconfiguring) {
      slots_ring = nullptr;
      slots_reads = nullptr;
      return;
    }
    // With several CPUs the others are stopped in the middle of completion
    // routines: counts are checked against bounds, not exactly.
    const bool exact = world.CpuCount() == 1;
    // The full slot check (a sort) when the slots are new and every 128th
    // event; in between the fingerprint of the slot set must not change.
    const bool new_slots = device->Ring != slots_ring || device->Reads != slots_reads;
    const bool full = new_slots || (++events_checked % 128) == 0;
    const UsbAudit audit = AuditDevice(device, full, exact);
    std::string problems = audit.problems;
    if (device->Ring == nullptr || device->Reads == nullptr || device->Reconfiguring) {
      // Slots are being made or freed; new ones may reuse the old blocks'
      // addresses, so the fingerprint is taken afresh afterwards.
      slots_ring = nullptr;
      slots_reads = nullptr;
    } else {
      if (new_slots) {
        slots_ring = device->Ring;
        slots_reads = device->Reads;
        slot_sum = audit.slot_sum;
        slot_square_sum = audit.slot_square_sum;
      } else if (audit.slot_sum != slot_sum || audit.slot_square_sum != slot_square_sum) {
        problems += "the set of receive slots changed; ";
      }
    }
    if (exact) {
      if (audit.reads_other != 0) problems += "a read in no place; ";
      if (audit.iso_other != 0) problems += "an isochronous transfer in no place; ";
      if (audit.int_other != 0) problems += "an interrupt read in no place; ";
    }
    // The stack stops counting a transfer as it hands it back, before its
    // routine has run; the device counts it from before it goes down.
    auto stack_agrees = [exact](size_t in_stack, ULONG outstanding) {
      return exact ? in_stack == outstanding : in_stack <= outstanding;
    };
    if (device->Reads != nullptr &&
        !stack_agrees(stack.InFlightCount(sim_usb::kDataInEndpoint), audit.reads_outstanding)) {
      problems += "stack holds " + std::to_string(stack.InFlightCount(sim_usb::kDataInEndpoint)) +
                  " reads, device counts " + std::to_string(audit.reads_outstanding) + "; ";
    }
    if (device->IntReads != nullptr &&
        !stack_agrees(stack.InFlightCount(sim_usb::kInterruptEndpoint), audit.int_outstanding)) {
      problems += "interrupt reads in the stack and the device differ; ";
    }
    if (!problems.empty()) world.ReportViolation("books: %s", problems.c_str());
  }

  EmuWorld world;
  EmuUsbStack stack;
  EmuRandom random;
  RxSlot** slots_ring = nullptr;
  UsbTransfer* slots_reads = nullptr;
  std::uint64_t slot_sum = 0, slot_square_sum = 0;
  ULONGLONG events_checked = 0;
  std::unique_ptr<sim_usb::ModemUsbFunction> modem;
  ScheduleLink link;
  UsbDevice* device = nullptr;
};

std::string RunSeed(std::uint64_t seed, ULONG transfers) {
  SeedRun run(seed);
  // For replays under a debugger: stop at the first broken rule.
  if (std::getenv("QBX_USB_ABORT_ON_VIOLATION") != nullptr) run.world.SetAbortOnViolation(true);
  EmuRandom& r = run.random;
  sim_usb::ModemUsbOptions options;
  options.release = 0x0012;  // bare frames: the payload is the transfer
  options.isochronous_in = r.Chance(250000);
  run.modem = std::make_unique<sim_usb::ModemUsbFunction>(run.world, run.stack, options);

  run.world.SetFaultsEnabled(false);
  const UsbOpenRecord open{reinterpret_cast<FrameLink*>(&run.link),
                           ScheduleLink::Receive,
                           ScheduleLink::SendDone,
                           ScheduleLink::StateChanged,
                           run.stack.LowerDevice(),
                           20,
                           53};
  UsbAnswerRecord answer{};
  if (UsbDeviceOpen(&open, &answer) != USB_OPEN_OK)
    return "open failed; " + run.world.ReproduceLine();
  run.device = answer.Device;
  const UsbPowerCallbacks power{&run.link, nullptr, ScheduleLink::PowerComplete, nullptr};
  UsbSetPowerCallbacks(run.device, &power);
  run.world.SetFaultsEnabled(true);
  run.world.Scheduler().SetStepHook([&run] { run.CheckBooks(); });

  if (r.Chance(900000)) UsbTick(run.device);  // mostly the link comes up at once
  const ULONG close_at = r.Chance(300000) ? static_cast<ULONG>(r.Below(transfers)) : transfers;
  ULONG sequence = 0;
  ULONG offered = 0;
  while (offered < close_at) {
    const auto action = r.Below(1000);
    if (action < 430) {
      const ULONG length = 16 + static_cast<ULONG>(r.Below(1499));
      const std::vector<UCHAR> frame = Payload(sequence++, length);
      if (options.isochronous_in) {
        run.modem->SendIsochronousFrame(frame);
      } else {
        run.modem->SendFrame(frame);
      }
      ++offered;
    } else if (action < 630) {
      if (!run.link.buffer_in_flight && run.link.suspended == 0) {
        sim_usb::CellEncoder encoder;
        const std::vector<UCHAR> cells = encoder.Encode(Payload(sequence, 60 + r.Below(1400)));
        std::memcpy(run.link.buffer.Data, cells.data(), cells.size());
        run.link.buffer.UsedLength = static_cast<ULONG>(cells.size());
        run.link.buffer_in_flight = true;
        if (UsbSend(run.device, &run.link.buffer, nullptr) != USB_SEND_STARTED) {
          run.link.buffer_in_flight = false;
        }
        ++offered;
      }
    } else if (action < 660) {
      run.modem->SendConnectionSpeedChange(static_cast<ULONG>(r.Below(24000000)),
                                           static_cast<ULONG>(r.Below(1000000)));
    } else if (action < 680) {
      const UCHAR endpoints[] = {sim_usb::kDataInEndpoint, sim_usb::kBulkOutEndpoint,
                                 sim_usb::kInterruptEndpoint};
      run.modem->StallNext(endpoints[r.Below(3)], 1);
    } else if (action < 720) {
      UsbTick(run.device);
    } else if (action < 740) {
      UsbRequestFilter(run.device, static_cast<ULONG>(r.Below(32)));
    } else if (run.link.power_pending < 0 && (run.link.suspended ? action < 800 : action < 742)) {
      // Suspended for a short while now and then.
      const ULONG state = run.link.suspended ? USB_POWER_D0 : USB_POWER_D3;
      run.link.power_pending = static_cast<int>(state);
      const ULONG result = UsbSetPower(run.device, state);
      if (result != USB_POWER_PENDING) run.link.power_pending = -1;
    } else if (action < 900) {
      run.world.Scheduler().RunSteps(1 + r.Below(40));
    } else {
      run.world.Scheduler().AdvanceBy(EmuUs(static_cast<LONGLONG>(r.Below(5000))));
    }
    if (!run.link.problems.empty()) break;
  }
  bool stop_requested = true;
  if (r.Chance(500000)) {
    // Close asked for while the worker may be busy: the stop request
    // arrives as an event of its own, inside whatever runs then (a
    // recovery's retries, a resume).
    stop_requested = false;
    UsbDevice* device = run.device;
    run.world.Scheduler().ScheduleAt(
        run.world.Scheduler().Now() + EmuUs(static_cast<LONGLONG>(r.Below(200000))), PASSIVE_LEVEL,
        [device, &stop_requested] {
          UsbRequestState(device, DEVICE_STOP_REQUESTED);
          stop_requested = true;
        },
        "stop request");
  }
  run.world.Scheduler().AdvanceBy(EmuMs(static_cast<LONGLONG>(r.Below(300))));
  // The request is the test's own caller of the device: like any caller it
  // must be out before close frees the device (its CPU may be held up).
  run.world.Scheduler().RunUntil([&stop_requested] { return stop_requested; },
                                 run.world.Scheduler().Now() + EmuSeconds(10));
  // The books stop here: on another CPU the hook could run while close
  // frees the device under it. The end of the run checks what is left.
  UsbDevice* closing = run.device;
  if (run.world.CpuCount() > 1) run.device = nullptr;
  UsbDeviceClose(closing);
  run.device = nullptr;
  run.link.closed = true;
  run.world.Scheduler().RunUntilIdle();
  run.world.Scheduler().SetStepHook(nullptr);

  std::ostringstream report;
  for (const std::string& p : run.link.problems) report << p << "; ";
  if (run.link.buffer_in_flight) report << "a send never completed; ";
  if (run.link.power_pending >= 0) report << "a power request never completed; ";
  if (run.stack.CompletionsAfterAbort() != 0) report << "completion after abort; ";
  if (run.stack.InFlightCount() != 0) report << "transfers left in the stack; ";
  std::string end = run.world.EndOfTestReport();
  if (!end.empty()) report << end;
  if (std::getenv("QBX_USB_SCHEDULE_VERBOSE") != nullptr) {
    std::printf(
        "seed %llu: %s, %lu offered, %lu received, %lu sends (%lu failed), %llu halts, %llu port "
        "resets\n",
        static_cast<unsigned long long>(seed), options.isochronous_in ? "iso" : "bulk",
        static_cast<unsigned long>(offered), static_cast<unsigned long>(run.link.received),
        static_cast<unsigned long>(run.link.sent_done),
        static_cast<unsigned long>(run.link.send_failures),
        static_cast<unsigned long long>(run.stack.counters().halts),
        static_cast<unsigned long long>(run.stack.counters().port_resets));
  }
  const std::string text = report.str();
  if (text.empty()) return "";
  return text + (options.isochronous_in ? " isochronous" : " bulk") +
         (end.empty() ? " " + run.world.ReproduceLine() : "") + " [" +
         run.world.Faults().Describe() + "]";
}

TEST(UsbSchedule, RandomSchedulesKeepOrderAndBooks) {
  const ULONG transfers = TransfersPerSeed();
  // Each seed runs on the default CPUs (2, or QBX_EMU_CPUS); the CTest run
  // takes a share, driver/tests/run_seeds.sh the thousands on 2 and 4.
  for (std::uint64_t seed : EmuSeedsFromEnvironment(50)) {
    const std::string failure = RunSeed(seed, transfers);
    ASSERT_EQ(failure, "") << "reproduce with seed=" << seed;
  }
}

}  // namespace
}  // namespace usbtest
