// The adapter through NDIS, the I/O manager and the simulated modem: driver
// entry, Initialize and its failures (Halt undoing exactly what was done),
// the send and receive paths with the software filter and TransferData,
// media state, Reset and Halt.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/control_device.h"
#include "driver/tests/adapter_fixture.h"

namespace {

using namespace adapter_test;

// ---- driver entry ---------------------------------------------------------------------

TEST(AdapterEntry, RegistersTheEightHandlersAsNdis50AndSavesNdisDispatchRoutines) {
  UbethMachine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  const NDIS_MINIPORT_CHARACTERISTICS& c = machine.ndis.Characteristics();
  EXPECT_EQ(c.MajorNdisVersion, 5);
  EXPECT_EQ(c.MinorNdisVersion, 0);
  EXPECT_TRUE(c.CheckForHangHandler && c.HaltHandler && c.InitializeHandler &&
              c.QueryInformationHandler && c.ResetHandler && c.SendHandler &&
              c.SetInformationHandler && c.TransferDataHandler);
  const PVOID absent[] = {c.DisableInterruptHandler, c.EnableInterruptHandler,
                          c.HandleInterruptHandler,  c.ISRHandler,
                          c.ReconfigureHandler,      c.ReturnPacketHandler,
                          c.SendPacketsHandler,      c.AllocateCompleteHandler,
                          c.CoCreateVcHandler,       c.CoDeleteVcHandler,
                          c.CoActivateVcHandler,     c.CoDeactivateVcHandler,
                          c.CoSendPacketsHandler,    c.CoRequestHandler};
  for (PVOID handler : absent) EXPECT_EQ(handler, nullptr);
  // What the table held once NDIS had filled it: NDIS's routines, and the
  // I/O manager's default where NDIS has none (IRP_MJ_SHUTDOWN).
  for (UCHAR major : kControlHookedMajors) {
    EXPECT_EQ(g_driver.NdisDispatch[major], machine.ndis.DriverObject()->MajorFunction[major])
        << int{major};
    if (major != IRP_MJ_SHUTDOWN) {
      EXPECT_EQ(g_driver.NdisDispatch[major], machine.ndis.NdisDispatchRoutine(major));
    }
  }
  EXPECT_EQ(machine.Report(), "");
}

TEST(AdapterEntry, RefusedByNdisReturnsUnsuccessful) {
  {
    UbethMachine machine;
    machine.ndis.FailInitializeWrapper(true);
    EXPECT_EQ(machine.LoadDriver(), STATUS_UNSUCCESSFUL);
  }
  UbethMachine machine;
  machine.ndis.FailRegisterMiniport(true);
  EXPECT_EQ(machine.LoadDriver(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(machine.ndis.WrapperTerminated()) << "the refused wrapper is given back";
  EXPECT_EQ(machine.Report(), "");
}

// ---- Initialize -------------------------------------------------------------------------

TEST(AdapterInitialize, SearchesTheMediumArrayFromItsEnd) {
  UbethMachine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  EXPECT_EQ(machine.AddAdapter({NdisMedium802_5, NdisMedium802_3, NdisMediumWan, NdisMedium802_3}),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(machine.Adapter().SelectedMediumIndex(), 3u);
  EXPECT_EQ(machine.Adapter().OpenErrorStatus(), 0);
  EXPECT_EQ(machine.Adapter().AttributeFlags(), NDIS_ATTRIBUTE_DESERIALIZE);
  EXPECT_EQ(machine.Adapter().CheckForHangSeconds(), 0u) << "NDIS's default interval";
  HaltAndExpectClean(machine);
}

TEST(AdapterInitialize, WithoutEthernetInTheMediumArrayAllocatesNothing) {
  UbethMachine machine;
  ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
  const ULONGLONG allocations = machine.world.Pool().AllocationCount();
  EXPECT_EQ(machine.AddAdapter({NdisMedium802_5, NdisMediumFddi}), NDIS_STATUS_UNSUPPORTED_MEDIA);
  // The host's device object is the only block that came and went.
  EXPECT_EQ(machine.world.Pool().AllocationCount(), allocations + 1);
  EXPECT_EQ(machine.stack.counters().control_requests, 0u);
  EXPECT_EQ(machine.Report(), "");
}

// On the isochronous pipe frames come in as soon as the USB start has
// begun, here while a slow hub draws Initialize out; they wait in the
// deferred queue. Another CPU must not hand any of them on (the deferred
// timer's routine) before Initialize has returned.
TEST(AdapterInitialize, FramesThatComeInDuringInitializeWaitUntilItHasReturned) {
  const int named = EmuCpusFromEnvironment(0);
  const std::vector<int> cpu_counts = named > 1 ? std::vector<int>{named} : std::vector<int>{2, 4};
  int runs_with_frames_waiting = 0;
  for (int cpus : cpu_counts) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(testing::Message() << "reproduce with seed=" << seed << " cpus=" << cpus);
      UbethMachineOptions options;
      options.seed = seed;
      options.cpus = cpus;
      options.faults.switch_ppm = 950000;
      options.modem.isochronous_in = true;
      options.modem.release = DEVICE_RELEASE_BARE_FRAMES;
      UbethMachine machine(options);
      ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
      machine.stack.SetControlLatency(EmuMs(5 * static_cast<LONGLONG>(1 + seed % 4)));
      FeedIsochronousFramesDuringInitialize(machine, 400, EmuMs(1));
      size_t waiting = 0;
      bool handed_on_early = false;
      bool frames_waited = false;
      machine.world.Scheduler().SetStepHook([&] {
        if (machine.ndis.AdapterCount() == 0) return;
        const EmuNdisAdapter& host_side = machine.ndis.Adapter(0);
        if (host_side.Running() || host_side.Context() == nullptr) return;
        const size_t now_waiting =
            DeferredFrames(static_cast<const AdapterContext*>(host_side.Context()));
        handed_on_early = handed_on_early || now_waiting < waiting;
        frames_waited = frames_waited || now_waiting > 0;
        waiting = now_waiting;
      });
      ASSERT_EQ(machine.AddAdapter(), NDIS_STATUS_SUCCESS);
      machine.world.Scheduler().SetStepHook(nullptr);
      machine.stack.SetControlLatency(0);
      EXPECT_FALSE(handed_on_early) << "a frame was handed on before Initialize returned";
      if (frames_waited) ++runs_with_frames_waiting;
      HaltAndExpectClean(machine);
    }
  }
  EXPECT_GT(runs_with_frames_waiting, 0) << "no frame came in while Initialize ran";
}

// Initialize failing at each of its steps: the status, and afterwards
// nothing left — no block, no name, no hook, no adapter on the driver's list.
TEST(AdapterInitialize, FailureAtEachStepLeavesNothingBehind) {
  struct Case {
    const char* step;
    NDIS_STATUS expected;
    void (*arrange)(UbethMachine&);
    bool no_physical_device;
    bool isochronous = false;  // the modem's data IN pipe is isochronous
  };
  const Case cases[] = {
      // Allocation 1 is NDIS's own device object for the adapter.
      {"context allocation", NDIS_STATUS_RESOURCES,
       [](UbethMachine& m) { m.world.Pool().FailNthAllocation(2); }, false},
      {"configuration cannot be opened", NDIS_STATUS_FAILURE,
       [](UbethMachine& m) { m.configuration.FailOpen(true); }, false},
      {"no physical device object", NDIS_STATUS_FAILURE, [](UbethMachine&) {}, true},
      {"frame layer allocation", NDIS_STATUS_FAILURE,
       [](UbethMachine& m) { m.world.Pool().FailNthAllocation(3); }, false},
      {"USB start (the port cannot be reset)", NDIS_STATUS_FAILURE,
       [](UbethMachine& m) {
         m.modem.SetPortStatus(0);
         m.modem.FailPortResets(1);
       },
       false},
      // The isochronous transfers run before the interrupt reads start: a
      // slow hub lets frames come in first, which the failure must not keep.
      {"USB start (interrupt reads refused, isochronous frames already in)", NDIS_STATUS_FAILURE,
       [](UbethMachine& m) {
         m.stack.SetControlLatency(EmuMs(10));
         FeedIsochronousFramesDuringInitialize(m, 400, EmuMs(1));
         m.stack.FailNextSubmissions(sim_usb::kInterruptEndpoint, 1);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    UbethMachineOptions options;
    if (c.isochronous) {
      options.modem.isochronous_in = true;
      options.modem.release = DEVICE_RELEASE_BARE_FRAMES;
    }
    UbethMachine machine(options);
    ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
    std::vector<PDRIVER_DISPATCH> table(std::begin(machine.ndis.DriverObject()->MajorFunction),
                                        std::end(machine.ndis.DriverObject()->MajorFunction));
    c.arrange(machine);
    EmuNdisHost::AdapterSetup setup;
    setup.physical_device = c.no_physical_device ? nullptr : machine.stack.LowerDevice();
    setup.configuration = &machine.configuration;
    EmuNdisAdapter& adapter = machine.ndis.AddAdapter(setup);
    machine.Run();
    EXPECT_EQ(adapter.InitializeStatus(), c.expected);
    EXPECT_EQ(machine.configuration.OpenHandles(), 0);
    EXPECT_TRUE(IsListEmpty(&g_driver.Adapters));
    EXPECT_EQ(g_driver.ControlAdapter, nullptr);
    EXPECT_EQ(machine.stack.InFlightCount(), 0u) << "no USB transfer left behind";
    if (c.isochronous) {
      EXPECT_GT(machine.stack.counters().completed, 0u) << "frames came in before the failure";
    }
    EXPECT_EQ(std::vector<PDRIVER_DISPATCH>(std::begin(machine.ndis.DriverObject()->MajorFunction),
                                            std::end(machine.ndis.DriverObject()->MajorFunction)),
              table);
    EXPECT_EQ(machine.Report(), "");
    EXPECT_FALSE(machine.ControlNamePresent());
  }
}

// The allocations Initialize makes, failed in turn: Initialize fails
// cleanly, or — when the control device is what failed — succeeds without
// it; either way Halt leaves nothing behind. Every allocation of the
// adapter, the frame layer and the device's set-up is failed; the long run
// of identical receive-ring slots in the middle is sampled.
TEST(AdapterInitialize, EveryAllocationFailedInTurnLeavesNothingBehind) {
  UbethMachineOptions options;
  options.parameters = {{"TxBufferCount", 2}, {"RxBufferCount", 2}};
  ULONGLONG total = 0;
  {
    UbethMachine machine(options);
    ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
    const ULONGLONG before = machine.world.Pool().AllocationCount();
    ASSERT_EQ(machine.AddAdapter(), NDIS_STATUS_SUCCESS);
    total = machine.world.Pool().AllocationCount() - before;
    HaltAndExpectClean(machine);
  }
  int failed = 0;
  int without_control_device = 0;
  // Allocation 1 is NDIS's own device object for the adapter.
  for (ULONGLONG n = 2; n <= total; n += (n < 200 || n + 200 > total) ? 1 : 13) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << total);
    UbethMachine machine(options);
    ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
    machine.world.Pool().FailNthAllocation(static_cast<ULONG>(n));
    const NDIS_STATUS status = machine.AddAdapter();
    machine.world.Pool().FailNthAllocation(0);
    if (status != NDIS_STATUS_SUCCESS) {
      EXPECT_TRUE(status == NDIS_STATUS_RESOURCES || status == NDIS_STATUS_FAILURE) << status;
      ++failed;
      EXPECT_EQ(machine.Report(), "");
      EXPECT_FALSE(machine.ControlNamePresent());
      continue;
    }
    if (!machine.ControlNamePresent()) ++without_control_device;
    HaltAndExpectClean(machine);
  }
  EXPECT_GT(failed, 300);
  EXPECT_GE(without_control_device, 1);
}

// Halt must end whatever allocation fails on its way (the requests that
// abort the device's pipes among them): each allocation of a Halt fails in
// turn.
TEST(AdapterHalt, EndsWhenAnAllocationFailsOnItsWay) {
  ULONGLONG total = 0;
  {
    auto machine = StartedMachine();
    const ULONGLONG before = machine->world.Pool().AllocationCount();
    HaltAndExpectClean(*machine);
    total = machine->world.Pool().AllocationCount() - before;
  }
  ASSERT_GE(total, 3u);  // at least the aborts of the three pipes
  for (ULONGLONG n = 1; n <= total; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << total);
    auto machine = StartedMachine();
    machine->world.Pool().FailNthAllocation(static_cast<ULONG>(n));
    HaltAndExpectClean(*machine);
  }
}

// Halt finds the deferred timer expired and its routine queued, not yet
// run: the cancel cannot stop it any more, so Halt waits for it before the
// context goes, and the frame it held is handed back unseen.
TEST(AdapterHalt, WaitsForADeferredRoutineThatExpiredBeforeTheCancel) {
  UbethMachineOptions options;
  options.cpus = 1;  // events one at a time, to stop between expiry and routine
  auto machine = StartedMachine(options);
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);
  const AdapterContext* adapter = Context(*machine);
  machine->ModemSend(Frame(kModemAddress, 60));
  for (int step = 0; step < 1000 && adapter->DeferredTimer.Dpc.Inserted == FALSE; ++step)
    ASSERT_TRUE(machine->world.Scheduler().Step());
  ASSERT_TRUE(adapter->DeferredTimer.Dpc.Inserted) << "the timer expired, its routine queued";
  ASSERT_FALSE(adapter->DeferredIdle);
  machine->Halt();
  EXPECT_TRUE(machine->Adapter().Receives().empty());
  HaltAndExpectClean(*machine);
}

// ---- receive ------------------------------------------------------------------------------

TEST(AdapterReceive, AFrameShorterThanTheHeaderIsHandedBackUnseen) {
  auto machine = StartedMachine();
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);
  machine->ModemSend(Frame(kModemAddress, 13));
  machine->ModemSend(Frame(kModemAddress, 14));
  machine->Run();
  const auto& receives = machine->Adapter().Receives();
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].frame, Frame(kModemAddress, 14));
  EXPECT_EQ(receives[0].lookahead_size, 0u);
  EXPECT_EQ(receives[0].packet_size, 0u);
  EXPECT_EQ(Statistics(*machine).FramesReceived, 2u);
  HaltAndExpectClean(*machine);  // a buffer not handed back would leak
}

// The software filter on frames to each kind of address, with the filter
// combinations the Parts single out. Expected acceptance is written per
// frame kind: a set of filter bits any of which lets it through.
TEST(AdapterReceive, SoftwareFilterAcceptsWhatTheFilterAsksFor) {
  const ULONG D = NDIS_PACKET_TYPE_DIRECTED, M = NDIS_PACKET_TYPE_MULTICAST,
              A = NDIS_PACKET_TYPE_ALL_MULTICAST, B = NDIS_PACKET_TYPE_BROADCAST,
              P = NDIS_PACKET_TYPE_PROMISCUOUS;
  const Bytes broadcast_like = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
  struct Kind {
    const char* name;
    Bytes destination;
    bool (*accepted)(ULONG filter);
  };
  const Kind kinds[] = {
      {"to us", kModemAddress, [](ULONG f) { return (f & (D | A | P)) != 0; }},
      {"foreign individual", kForeignAddress,
       [](ULONG f) { return (f & P) != 0 || ((f & D) == 0 && (f & A) != 0); }},
      {"broadcast", kBroadcast, [](ULONG f) { return (f & (B | P)) != 0; }},
      {"FF-FF-00-00-00-01", broadcast_like, [](ULONG f) { return (f & (B | P)) != 0; }},
      {"listed multicast", kGroupListed, [](ULONG f) { return (f & (M | A | P)) != 0; }},
      {"unlisted multicast", kGroupUnlisted, [](ULONG f) { return (f & (A | P)) != 0; }},
  };
  auto machine = StartedMachine();
  ASSERT_EQ(machine->Set(OID_802_3_MULTICAST_LIST, kGroupListed).status, NDIS_STATUS_SUCCESS);
  UCHAR tag = 0;
  for (ULONG filter = 0; filter < 64; ++filter) {
    if ((filter & NDIS_PACKET_TYPE_SOURCE_ROUTING) != 0) continue;
    ASSERT_EQ(machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, filter).status, NDIS_STATUS_SUCCESS);
    for (const Kind& kind : kinds) {
      machine->Adapter().ClearReceives();
      const Bytes frame = Frame(kind.destination, 60, ++tag);
      machine->ModemSend(frame);
      machine->Run();
      const auto& receives = machine->Adapter().Receives();
      EXPECT_EQ(receives.size(), kind.accepted(filter) ? 1u : 0u)
          << kind.name << " with filter 0x" << std::hex << filter;
      if (!receives.empty()) {
        EXPECT_EQ(receives[0].frame, frame);
      }
    }
  }
  HaltAndExpectClean(*machine);
}

// Frames the modem sent before the link came up wait in the device's ring;
// the first tick lets them up at once, without waiting for another frame.
TEST(AdapterReceive, FramesThatArrivedBeforeTheLinkCameUpAreIndicatedAtTheFirstTick) {
  auto machine = StartedMachine({}, false);
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
  const Bytes first = Frame(kModemAddress, 100, 1);
  const Bytes second = Frame(kModemAddress, 1514, 2);
  machine->ModemSend(first);
  machine->ModemSend(second);
  machine->Advance(LINK_TICK_PERIOD_MS - 1);
  EXPECT_TRUE(machine->Adapter().Receives().empty());
  machine->Advance(1);
  const auto& receives = machine->Adapter().Receives();
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[0].frame, first);
  EXPECT_EQ(receives[1].frame, second);
  HaltAndExpectClean(*machine);
}

TEST(AdapterReceive, TransferDataFillsRandomBufferChainsDuringTheIndication) {
  auto machine = StartedMachine();
  machine->ndis.SetTransferDataPolicy(EmuTransferDataPolicy::kAlways);
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);
  EmuRandom random(7);
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(Frame(kModemAddress, 14 + random.Below(1501), static_cast<UCHAR>(i)));
    machine->ModemSend(sent.back());
    machine->Run();
  }
  const auto& receives = machine->Adapter().Receives();
  ASSERT_EQ(receives.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(receives[i].transferred);
    EXPECT_EQ(receives[i].frame, sent[i]) << i;
  }
  HaltAndExpectClean(*machine);  // the host checks each transfer against the lookahead
}

TEST(AdapterReceive, TransferDataIsBoundedByTheFrameBeingIndicated) {
  auto machine = StartedMachine();
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);
  struct Call {
    UINT offset, count, buffer;
    NDIS_STATUS status;
    UINT transferred;
  };
  // The frame has 40 bytes after its header.
  const Call calls[] = {
      {0, 0, 16, NDIS_STATUS_SUCCESS, 0},    {0, 40, 64, NDIS_STATUS_SUCCESS, 40},
      {30, 20, 64, NDIS_STATUS_SUCCESS, 10}, {40, 5, 64, NDIS_STATUS_SUCCESS, 0},
      {1000, 5, 64, NDIS_STATUS_SUCCESS, 0}, {0, 40, 16, NDIS_STATUS_SUCCESS, 16},
      {0, 40, 0, NDIS_STATUS_FAILURE, 0},
  };
  const Bytes frame = Frame(kModemAddress, 54);
  NDIS_HANDLE stale_context = nullptr;
  int checked = 0;
  machine->ndis.SetProtocolHook([&](EmuNdisAdapter& adapter, NDIS_HANDLE context, UINT) {
    stale_context = context;
    for (const Call& call : calls) {
      Bytes storage(call.buffer + 8, 0xEE);
      NDIS_PACKET packet;
      NDIS_BUFFER buffer;
      EmuNdisPacketInit(&packet);
      if (call.buffer != 0) {
        EmuNdisBufferInit(&buffer, storage.data(), call.buffer);
        EmuNdisChainBufferAtBack(&packet, &buffer);
      }
      UINT transferred = 99;
      const NDIS_STATUS status = MiniportTransferData(&packet, &transferred, adapter.Context(),
                                                      context, call.offset, call.count);
      EXPECT_EQ(status, call.status) << call.offset << "+" << call.count;
      EXPECT_EQ(transferred, call.transferred) << call.offset << "+" << call.count;
      for (UINT i = 0; i < storage.size(); ++i) {
        const UCHAR expected = i < call.transferred ? frame[14 + call.offset + i] : 0xEE;
        EXPECT_EQ(storage[i], expected) << "byte " << i << " of " << call.offset;
      }
      ++checked;
    }
  });
  machine->ModemSend(frame);
  machine->Run();
  EXPECT_EQ(checked, 7);
  machine->ndis.SetProtocolHook(nullptr);

  // After the indication its context is no longer valid.
  Bytes storage(16);
  NDIS_PACKET packet;
  NDIS_BUFFER buffer;
  EmuNdisPacketInit(&packet);
  EmuNdisBufferInit(&buffer, storage.data(), 16);
  EmuNdisChainBufferAtBack(&packet, &buffer);
  UINT transferred = 99;
  EXPECT_EQ(MiniportTransferData(&packet, &transferred, machine->Adapter().Context(), stale_context,
                                 0, 8),
            NDIS_STATUS_FAILURE);
  EXPECT_EQ(transferred, 0u);
  HaltAndExpectClean(*machine);
}

// ---- send -----------------------------------------------------------------------------

TEST(AdapterSend, FramesReachTheModemWholeAndInOrderAndWaitingPacketsCompleteOnce) {
  UbethMachineOptions options;
  options.parameters = {{"TxBufferCount", 1}};
  options.modem.pace_full_speed = true;  // the bulk-out pipe takes bus time
  auto machine = StartedMachine(options);
  std::vector<Bytes> frames;
  int pended = 0;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(Frame(kForeignAddress, 60 + 250 * i, static_cast<UCHAR>(i)));
    const NDIS_STATUS status = machine->Send(frames.back(), {6, 14, 20});
    ASSERT_TRUE(status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING);
    if (status == NDIS_STATUS_PENDING) ++pended;
  }
  EXPECT_GE(pended, 4) << "one buffer: the packets after the first wait";
  machine->Advance(20);
  EXPECT_EQ(machine->Adapter().PendingSends(), 0u);
  EXPECT_EQ(machine->Adapter().CompletedSends(), static_cast<size_t>(pended));
  EXPECT_EQ(machine->FramesAtModem(), frames);
  EXPECT_TRUE(machine->modem.CellErrors().empty());
  HaltAndExpectClean(*machine);
}

TEST(AdapterSend, HaltCompletesThePacketsStillWaiting) {
  UbethMachineOptions options;
  options.parameters = {{"TxBufferCount", 1}};
  options.modem.pace_full_speed = true;
  auto machine = StartedMachine(options);
  for (int i = 0; i < 5; ++i) machine->Send(Frame(kForeignAddress, 1514, static_cast<UCHAR>(i)));
  EXPECT_GT(machine->Adapter().PendingSends(), 0u);
  HaltAndExpectClean(*machine);  // the host checks none is left pending
}

// ---- power, reset, media state -------------------------------------------------------------

TEST(AdapterPower, AfterD3SendsSucceedUnsentAndNothingIsIndicatedUntilD0) {
  auto machine = StartedMachine();
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(machine->Send(Frame(kForeignAddress, 100, static_cast<UCHAR>(i))),
              NDIS_STATUS_SUCCESS);
  }
  machine->Advance(5000);
  EXPECT_TRUE(machine->FramesAtModem().empty());
  EXPECT_TRUE(machine->Adapter().Receives().empty());

  ASSERT_EQ(machine->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  machine->Advance(LINK_TICK_PERIOD_MS);
  const Bytes after = Frame(kModemAddress, 90, 2);
  machine->ModemSend(after);
  machine->Send(Frame(kForeignAddress, 70, 9));
  machine->Run();
  ASSERT_EQ(machine->Adapter().Receives().size(), 1u);
  EXPECT_EQ(machine->Adapter().Receives()[0].frame, after);
  ASSERT_EQ(machine->FramesAtModem().size(), 1u);
  EXPECT_EQ(machine->FramesAtModem()[0], Frame(kForeignAddress, 70, 9));
  EXPECT_TRUE(machine->modem.CellErrors().empty()) << "sequence numbers restarted with the device";
  HaltAndExpectClean(*machine);
}

// Cells carry no frame boundary: only the numbering tells frames apart.
// What the modem had queued before D0 restarted it is numbered from before
// the restart; none of it may splice with what it numbers afresh into a
// frame that was never sent.
TEST(AdapterPower, NothingTheModemQueuedBeforeD0SplicesIntoAFrame) {
  auto machine = StartedMachine();
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  std::vector<Bytes> sent;
  auto modem_sends = [&](size_t length) {
    sent.push_back(Frame(kModemAddress, length, static_cast<UCHAR>(sent.size())));
    machine->ModemSend(sent.back());
  };
  modem_sends(1514);  // cells 0 to 24, queued while the adapter sleeps
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  machine->Advance(LINK_TICK_PERIOD_MS);
  for (size_t length : {600, 1514, 1514, 60}) modem_sends(length);
  machine->Run();
  const auto& receives = machine->Adapter().Receives();
  EXPECT_FALSE(receives.empty());
  for (const auto& r : receives) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), r.frame), sent.end())
        << "a " << r.frame.size() << "-byte frame the modem never sent";
  }
  HaltAndExpectClean(*machine);
}

TEST(AdapterReset, SucceedsAtOnceAndLeavesTheLinkAlone) {
  auto machine = StartedMachine();
  const size_t statuses = machine->Adapter().StatusIndications().size();
  BOOLEAN addressing = TRUE;
  EXPECT_EQ(machine->Adapter().Reset(&addressing), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(addressing, FALSE);
  machine->Run();
  EXPECT_EQ(machine->Adapter().StatusIndications().size(), statuses);
  machine->Send(Frame(kForeignAddress, 64));
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
  machine->ModemSend(Frame(kModemAddress, 64));
  machine->Run();
  EXPECT_EQ(machine->FramesAtModem().size(), 1u);
  EXPECT_EQ(machine->Adapter().Receives().size(), 1u);
  EXPECT_FALSE(MiniportCheckForHang(machine->Adapter().Context()));
  HaltAndExpectClean(*machine);
}

TEST(AdapterMedia, ConnectIsIndicatedOnceAtTheFirstTick) {
  auto machine = StartedMachine({}, false);
  machine->modem.SendConnectionSpeedChange(1000000, 800000);  // before the tick: still down
  machine->Advance(LINK_TICK_PERIOD_MS - 1);
  EXPECT_TRUE(machine->Adapter().StatusIndications().empty());
  machine->Advance(1);
  EXPECT_EQ(machine->Adapter().StatusIndications(),
            std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT});
  machine->modem.SendConnectionSpeedChange(2000000, 900000);
  machine->Advance(4 * LINK_TICK_PERIOD_MS);
  EXPECT_EQ(machine->Adapter().StatusIndications().size(), 1u);
  HaltAndExpectClean(*machine);
}

TEST(AdapterNetworkAddress, ReplacesTheCurrentAddressAndMakesTheDevicePromiscuous) {
  UbethMachineOptions options;
  options.network_address = "02-00-00-00-00-42";
  auto machine = StartedMachine(options);
  const Bytes configured = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  EXPECT_EQ(machine->Query(OID_802_3_CURRENT_ADDRESS, 6).output, configured);
  EXPECT_EQ(machine->Query(OID_802_3_PERMANENT_ADDRESS, 6).output, kModemAddress);
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER,
                    NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
  machine->Run();  // the device's worker sends the class request
  EXPECT_EQ(machine->modem.PacketFilters(), std::vector<USHORT>{0x0001});
  machine->ModemSend(Frame(configured, 60, 1));
  machine->ModemSend(Frame(kModemAddress, 60, 2));
  machine->Run();
  ASSERT_EQ(machine->Adapter().Receives().size(), 1u);
  EXPECT_EQ(machine->Adapter().Receives()[0].frame, Frame(configured, 60, 1));
  HaltAndExpectClean(*machine);
}

TEST(AdapterLifecycle, ShutdownHandlerIsRegisteredUntilHaltAndDoesNothing) {
  auto machine = StartedMachine();
  EXPECT_TRUE(machine->Adapter().ShutdownHandlerRegistered());
  EXPECT_TRUE(machine->Adapter().Shutdown());
  machine->Send(Frame(kForeignAddress, 64));
  machine->Run();
  EXPECT_EQ(machine->FramesAtModem().size(), 1u);
  HaltAndExpectClean(*machine);
  EXPECT_FALSE(machine->Adapter().ShutdownHandlerRegistered());
}

}  // namespace
