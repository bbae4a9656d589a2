// Randomised schedules over the emulated USB stack and the modem function,
// with the seed's faults: a host keeps reads and writes going, recovers from
// halts by aborting and resetting, and cancels at random. After every event
// the stack's books must match the host's; at the end everything must be
// back and freed. A failure names the seed that replays it.
#include <numeric>
#include <string>

#include "sim/usb/tests/test_host.h"

namespace sim_usb {
namespace {

constexpr int kReads = 6;

// State shared by the test body, its lambdas and RandomisedDone. The stack's own count is compared
// with outstanding, so an entry must be true from just before a submission until its completion
// routine has run.
struct Pipeline {
  EmuUsbStack* stack = nullptr;
  TestHost* host = nullptr;
  std::vector<HostTransfer*> reads;
  HostTransfer* write = nullptr;
  HostTransfer* notify = nullptr;
  std::vector<bool> outstanding;  // per transfer id
  bool stopping = false;
  bool halted = false;
  int errors = 0;
};

// The completion routine's context is already the transfer, so it finds the pipeline through this
// pointer. It must be set before the first submission and stay valid until nothing is outstanding.
Pipeline* g_pipeline = nullptr;

// Completion: like the driver, resubmit reads at once unless something
// failed; a failure parks the transfer until the recovery below.
NTSTATUS RandomisedDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  HostTransferDone(device, irp, context);
  auto* t = static_cast<HostTransfer*>(context);
  Pipeline& p = *g_pipeline;
  p.outstanding[static_cast<size_t>(t->id)] = false;
  if (t->urb_status != USBD_STATUS_SUCCESS) {
    ++p.errors;
    // USBD_HALTED looks only at the top two bits of the status, which USBD_STATUS_CANCELED has set
    // too. Without the second test a cancelled read would look like a halt and start a recovery.
    if (USBD_HALTED(t->urb_status) && t->urb_status != USBD_STATUS_CANCELED) p.halted = true;
  }
  // Stops the I/O manager from completing the IRP any further, so the host keeps it and can submit
  // it again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(RandomisedStack, BooksBalanceUnderSeededFaults) {
  ULONGLONG halts = 0, cancelled = 0, refused = 0;
  std::vector<std::uint64_t> seeds = EmuSeedsFromEnvironment(40);
  for (std::uint64_t seed : seeds) {
    EmuFaultOptions faults = EmuFaultOptions::FromSeed(seed);
    faults.port_reset_fail_ppm = 0;
    EmuWorld world(seed, faults);
    SCOPED_TRACE(world.ReproduceLine() + " (" + faults.Describe() + ")");
    EmuRandom random = world.NewStream(99);
    {
      EmuUsbStack stack(world, 2);
      ModemUsbOptions options;
      options.reads_out_of_order = random.Below(2) == 1;
      options.release = random.Below(2) == 1 ? 0x0012 : 0x0014;
      ModemUsbFunction function(world, stack, options);
      TestHost host(stack);
      // Faults are off during setup, since a refused descriptor read or selection would end the
      // test before it began.
      world.SetFaultsEnabled(false);
      std::vector<UCHAR> config = host.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0);
      ASSERT_TRUE(host.Configure(config));
      world.SetFaultsEnabled(true);

      Pipeline p;
      p.stack = &stack;
      p.host = &host;
      g_pipeline = &p;
      for (int i = 0; i < kReads; ++i) p.reads.push_back(host.NewTransfer(2048));
      p.write = host.NewTransfer(256);
      p.notify = host.NewTransfer(64);
      // The entries are indexed by transfer id: six reads take 0 to 5, the write 6 and the
      // notification read 7, so 6 + 2 = 8. A further transfer would need a larger vector.
      p.outstanding.assign(kReads + 2, false);

      auto submit = [&](HostTransfer* t, UCHAR endpoint, ULONG length) {
        UsbBuildInterruptOrBulkTransferRequest(
            t->urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), host.pipes[endpoint].PipeHandle,
            t->buffer.data(), nullptr, length,
            USB_ENDPOINT_DIRECTION_IN(endpoint)
                ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                : 0,
            nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t->urb();
        IoSetCompletionRoutine(t->irp, RandomisedDone, t, TRUE, TRUE, TRUE);
        // Set before the call because the completion routine may run inside IoCallDriver. Setting
        // it afterwards would mark a finished transfer as outstanding for good.
        p.outstanding[static_cast<size_t>(t->id)] = true;
        if (IoCallDriver(stack.LowerDevice(), t->irp) != STATUS_PENDING)
          p.outstanding[static_cast<size_t>(t->id)] = false;
      };
      auto submit_idle = [&] {
        for (HostTransfer* r : p.reads)
          if (!p.outstanding[static_cast<size_t>(r->id)]) submit(r, kDataInEndpoint, 2048);
        if (!p.outstanding[static_cast<size_t>(p.notify->id)])
          submit(p.notify, kInterruptEndpoint, 64);
      };
      auto pipe_request = [&](USHORT function_code, UCHAR endpoint) {
        URB urb{};
        urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
        urb.UrbPipeRequest.Hdr.Function = function_code;
        urb.UrbPipeRequest.PipeHandle = host.pipes[endpoint].PipeHandle;
        return host.Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
      };
      auto none_outstanding = [&] {
        return std::count(p.outstanding.begin(), p.outstanding.end(), true) == 0;
      };
      // Aborts all three pipes, waits for late completion routines and only then resets, so that
      // no old transfer is left on a pipe when it restarts.
      auto recover = [&] {
        for (UCHAR endpoint : {kInterruptEndpoint, kBulkOutEndpoint, kDataInEndpoint})
          EXPECT_EQ(pipe_request(URB_FUNCTION_ABORT_PIPE, endpoint), STATUS_SUCCESS);
        // The abort has returned: nothing of those pipes is out any more,
        // though on another CPU the last completion routine may still be
        // on its way.
        EXPECT_EQ(stack.InFlightCount(), 0u);
        world.Scheduler().RunUntil(none_outstanding, world.Scheduler().Now() + EmuMs(1));
        for (size_t i = 0; i < p.outstanding.size(); ++i)
          EXPECT_FALSE(p.outstanding[i]) << "transfer " << i;
        for (UCHAR endpoint : {kInterruptEndpoint, kBulkOutEndpoint, kDataInEndpoint}) {
          int tries = 0;
          // A reset may be refused by a seeded fault, so it is repeated. Success at the first call
          // leaves tries at 0; after 100 refusals in a row it is 100 and the check below fails.
          while (pipe_request(URB_FUNCTION_RESET_PIPE, endpoint) != STATUS_SUCCESS &&
                 ++tries < 100) {}
          EXPECT_LT(tries, 100);
        }
        p.halted = false;
      };

      // The invariant, checked after every event (at every switch with
      // several CPUs): the stack stops counting a transfer when it hands it
      // back, the host when its completion routine has run.
      world.Scheduler().SetStepHook([&] {
        size_t out =
            static_cast<size_t>(std::count(p.outstanding.begin(), p.outstanding.end(), true));
        // With one CPU the two counts must be equal. With several, a transfer may have left the
        // stack while its routine is still on its way: 3 in the stack against 4 at the host is
        // allowed, 4 against 3 is not.
        if (stack.InFlightCount() > out || (world.CpuCount() == 1 && stack.InFlightCount() != out))
          world.ReportViolation("stack holds %zu transfers, host has %zu out",
                                stack.InFlightCount(), out);
        if (stack.CompletionsAfterAbort() != 0)
          world.ReportViolation("a transfer completed after its abort");
      });

      submit_idle();
      for (int step = 0; step < 400; ++step) {
        // Values 4 and 5 share the default, so about a third of the steps run one to five events;
        // the others pile up work in between.
        switch (random.Below(6)) {
          case 0:
            function.SendFrame(std::vector<std::uint8_t>(60 + random.Below(1400), 0x5A));
            break;
          case 1:
            function.SendConnectionSpeedChange(static_cast<ULONG>(random.Below(8000000)), 640000);
            break;
          case 2:
            if (!p.outstanding[static_cast<size_t>(p.write->id)]) {
              std::fill(p.write->buffer.begin(), p.write->buffer.end(), 0);
              submit(p.write, kBulkOutEndpoint, 64);
            }
            break;
          case 3:
            if (random.Below(8) == 0) IoCancelIrp(p.reads[random.Below(kReads)]->irp);
            break;
          default:
            world.Scheduler().RunSteps(1 + random.Below(5));
            break;
        }
        // Recovery also runs without a halt, about once in 50 steps, so that aborts hit working
        // pipes with transfers still out.
        if (p.halted || random.Below(50) == 0) recover();
        if (!p.halted) submit_idle();
      }
      p.stopping = true;
      // Nothing is submitted after this, so the transfers it brings back stay back.
      recover();
      world.Scheduler().RunUntilIdle();
      // The hook refers to locals of this block by reference, so it has to go before they are
      // destroyed.
      world.Scheduler().SetStepHook(nullptr);
      g_pipeline = nullptr;
      EXPECT_GT(stack.counters().completed, 0u);
      halts += stack.counters().halts;
      cancelled += stack.counters().cancelled;
      refused += stack.counters().refused;
    }
    // Taken after the block, when stack, function and host are destroyed, so that the report
    // covers their clean-up as well.
    std::string report = world.EndOfTestReport();
    EXPECT_TRUE(report.empty()) << report;
    if (HasFailure()) {
      std::fprintf(stderr, "%s\n", world.ReproduceLine().c_str());
      return;
    }
  }
  // The seeds between them must have reached the fault paths.
  if (seeds.size() >= 20) {
    EXPECT_GT(halts, 0u);
    EXPECT_GT(cancelled, 0u);
    EXPECT_GT(refused, 0u);
  }
}

// A seed replays exactly: the same events in the same order, the same bytes
// delivered, even with faults, out-of-order reads and random latency.
struct ReplayOutcome {
  std::vector<std::string> trace;
  std::vector<int> completion_order;
  std::vector<USBD_STATUS> statuses;
  EmuTime end = 0;
};

ReplayOutcome RunReplayScenario(std::uint64_t seed) {
  ReplayOutcome outcome;
  EmuWorld world(seed, EmuFaultOptions::FromSeed(seed));
  world.Scheduler().SetTraceEnabled(true);
  {
    EmuUsbStack stack(world, 2);
    ModemUsbOptions options;
    options.reads_out_of_order = true;
    ModemUsbFunction function(world, stack, options);
    TestHost host(stack);
    world.SetFaultsEnabled(false);
    std::vector<UCHAR> config = host.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0);
    host.Configure(config);
    world.SetFaultsEnabled(true);
    std::vector<HostTransfer*> reads;
    for (int i = 0; i < 8; ++i) {
      HostTransfer* read = host.NewTransfer(2048);
      read->completion_log = &outcome.completion_order;
      host.SubmitBulk(read, kDataInEndpoint, 2048);
      reads.push_back(read);
    }
    for (int i = 0; i < 8; ++i)
      function.SendFrame(std::vector<std::uint8_t>(100 + static_cast<size_t>(i), 1));
    world.Scheduler().AdvanceBy(EmuMs(20));
    for (HostTransfer* read : reads) {
      // Recorded before the cancel, so the list shows the state after 20 ms and not the effect of
      // the clean-up.
      outcome.statuses.push_back(read->urb_status);
      if (read->completions == 0) IoCancelIrp(read->irp);
    }
    // Gives the cancelled reads time to come back before host and stack are destroyed.
    world.Scheduler().AdvanceBy(EmuMs(20));
  }
  outcome.trace = world.Scheduler().Trace();
  outcome.end = world.Scheduler().Now();
  EXPECT_TRUE(world.EndOfTestReport().empty()) << world.EndOfTestReport();
  return outcome;
}

TEST(RandomisedStack, ASeedReplaysTheSameRun) {
  for (std::uint64_t seed : {3u, 8u, 21u}) {
    ReplayOutcome first = RunReplayScenario(seed);
    ReplayOutcome second = RunReplayScenario(seed);
    EXPECT_EQ(first.trace, second.trace) << "seed " << seed;
    EXPECT_EQ(first.completion_order, second.completion_order) << "seed " << seed;
    EXPECT_EQ(first.statuses, second.statuses) << "seed " << seed;
    // Two empty traces would compare equal and prove nothing.
    EXPECT_FALSE(first.trace.empty());
  }
  // Guards the other way: if the seed were ignored, the comparisons above would still pass, but
  // two different seeds would then give the same order.
  EXPECT_NE(RunReplayScenario(3).completion_order, RunReplayScenario(4).completion_order);
}

}  // namespace
}  // namespace sim_usb
