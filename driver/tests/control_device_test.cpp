// The control device \Device\IADUSB as a program meets it: opened by its
// link, asked with its one I/O control, its name gone between D3 and D0, a
// handle held across D3 or Halt;
// the shared dispatch routine passing NDIS's requests on and four PnP
// queries past NDIS; and a second adapter, which gets no control device and
// whose device the first one's never shows.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/control_device.h"
#include "driver/tests/adapter_fixture.h"

namespace {

using namespace adapter_test;

ULONG DataUlong(const ControlAnswer& a) {
  return AsUlong(a.Data());
}

TEST(ControlDevice, GetItemsAnswerWithTheirData) {
  auto machine = StartedMachine({}, false);
  const char version[] = "1.02.0004Q (Varnok)";
  ControlAnswer a = machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_DRIVER_VERSION);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.Result(), CONTROL_RESULT_ANSWERED);
  EXPECT_EQ(a.DataLength(), 20);
  EXPECT_EQ(a.information, 28u);
  EXPECT_EQ(a.Data(), Bytes(version, version + sizeof version));

  EXPECT_EQ(DataUlong(machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_CONNECTION)), 0u)
      << "before the first tick";
  machine->LinkUp();
  EXPECT_EQ(DataUlong(machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_CONNECTION)), 2u);

  machine->modem.SendConnectionSpeedChange(8128000, 800000);
  machine->Run();
  EXPECT_EQ(DataUlong(machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_RATE1_KBPS)),
            8128u);
  EXPECT_EQ(DataUlong(machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_RATE2_KBPS)), 800u);
  HaltAndExpectClean(*machine);
}

TEST(ControlDevice, CountersAreTheFrameLayersAfterTraffic) {
  auto machine = StartedMachine();
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
  // A 1771-byte transfer is longer than a receive buffer.
  const FrameLinkStatistics s = MixedTraffic(*machine, 4, 3, Bytes(1771, 0));
  const std::pair<USHORT, ULONG> items[] = {
      {CONTROL_ITEM_FRAMES_SENT, s.FramesSent},
      {CONTROL_ITEM_FRAMES_RECEIVED, s.FramesReceived},
      {CONTROL_ITEM_RECEIVE_DROPS, s.ReceiveDrops},
      {CONTROL_ITEM_SEND_ERRORS, s.SendErrors},
  };
  for (const auto& [item, value] : items) {
    const ControlAnswer a = machine->ControlRequest(CONTROL_COMMAND_GET, item);
    EXPECT_EQ(a.Result(), CONTROL_RESULT_ANSWERED) << item;
    EXPECT_EQ(a.information, 12u) << item;
    EXPECT_EQ(DataUlong(a), value) << item;
  }
  HaltAndExpectClean(*machine);
}

TEST(ControlDevice, UnlistedItemsSetAndUnknownCommands) {
  auto machine = StartedMachine();
  struct Case {
    UCHAR command;
    USHORT item;
    ULONG_PTR information;
    bool answered;  // Result and DataLength written
  };
  const Case cases[] = {
      {CONTROL_COMMAND_GET, 0x0002, 8, true},
      {CONTROL_COMMAND_GET, 0xFFFF, 8, true},
      {CONTROL_COMMAND_SET, CONTROL_ITEM_DRIVER_VERSION, 8, true},
      {CONTROL_COMMAND_SET, 0x0503, 8, true},
      {3, CONTROL_ITEM_DRIVER_VERSION, 0, false},
      {0, CONTROL_ITEM_DRIVER_VERSION, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int{c.command} << " item " << c.item);
    const ControlAnswer a = machine->ControlRequest(c.command, c.item);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.information, c.information);
    if (c.answered) {
      EXPECT_EQ(a.Result(), CONTROL_RESULT_NOT_LISTED);
      EXPECT_EQ(a.DataLength(), 0);
    } else {
      Bytes untouched(4096, 0);
      untouched[1] = c.command;
      untouched[4] = static_cast<UCHAR>(c.item);
      untouched[5] = static_cast<UCHAR>(c.item >> 8);
      EXPECT_EQ(a.buffer, untouched);
    }
  }
  HaltAndExpectClean(*machine);
}

TEST(ControlDevice, ShortBuffersMissingBuffersAndForeignCodes) {
  auto machine = StartedMachine();
  EmuIoFile file;
  ASSERT_EQ(machine->io.Open(CONTROL_LINK_NAME, &file).status, STATUS_SUCCESS);
  struct Case {
    ULONG code, in, out;
    NTSTATUS status;
  };
  const Case cases[] = {
      {IOCTL_IADUSB_REQUEST, 4095, 4095, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_IADUSB_REQUEST, 4095, 4096, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_IADUSB_REQUEST, 4096, 4095, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_IADUSB_REQUEST, 0, 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_IADUSB_REQUEST, 4096, 8192, STATUS_SUCCESS},
      {CTL_CODE(0xCBFD, 0x8FE, METHOD_BUFFERED, FILE_ANY_ACCESS), 4096, 4096, STATUS_SUCCESS},
      {CTL_CODE(0x0012, 0x001, METHOD_BUFFERED, FILE_ANY_ACCESS), 16, 16, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.code << std::dec << " " << c.in << "/" << c.out);
    Bytes in(c.in, 0);
    if (c.in > 5) {
      in[1] = CONTROL_COMMAND_GET;
      in[4] = CONTROL_ITEM_DRIVER_VERSION;
    }
    Bytes out(c.out, 0xA5);
    const EmuIoResult r =
        machine->io.DeviceIoControl(file, c.code, in.data(), c.in, out.data(), c.out);
    EXPECT_EQ(r.status, c.status);
    const bool answered = c.code == IOCTL_IADUSB_REQUEST && c.status == STATUS_SUCCESS;
    EXPECT_EQ(r.information, answered ? 28u : 0u);
    if (!answered) {
      EXPECT_EQ(out, Bytes(c.out, 0xA5));
    }
  }
  const EmuIoResult r =
      machine->io.DeviceIoControlWithoutBuffer(file, IOCTL_IADUSB_REQUEST, 4096, 4096);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine->io.Close(&file).status, STATUS_SUCCESS);
  HaltAndExpectClean(*machine);
}

TEST(ControlDevice, OtherRequestsToTheControlDevice) {
  auto machine = StartedMachine();
  EmuIoFile file;
  ASSERT_EQ(machine->io.Open(CONTROL_LINK_NAME, &file).status, STATUS_SUCCESS);
  EXPECT_EQ(machine->io.SendSimple(file, IRP_MJ_SHUTDOWN).status, STATUS_SUCCESS);
  EXPECT_EQ(machine->io.SendPnp(file.device, IRP_MN_QUERY_ID).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(machine->io.Close(&file).status, STATUS_SUCCESS);
  EXPECT_TRUE(machine->ndis.NdisDispatched().empty()) << "NDIS never sees the control device";
  HaltAndExpectClean(*machine);
}

// A program that opened the device before a D3 keeps its handle: its
// requests still come to the driver's routine, never to NDIS's (which
// would take the device for one of its own), and are refused until the D0.
TEST(ControlDevice, TheNameIsGoneFromD3UntilD0CompletesAndAnOpenHandleIsRefusedMeanwhile) {
  auto machine = StartedMachine();
  EmuIoFile held;
  ASSERT_EQ(machine->io.Open(CONTROL_LINK_NAME, &held).status, STATUS_SUCCESS);
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(machine->ControlNamePresent());
  EXPECT_EQ(machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_DRIVER_VERSION).status,
            STATUS_OBJECT_NAME_NOT_FOUND);

  Bytes in(4096, 0), out(4096, 0);
  in[1] = CONTROL_COMMAND_GET;
  in[4] = 1;
  EmuIoResult r =
      machine->io.DeviceIoControl(held, IOCTL_IADUSB_REQUEST, in.data(), 4096, out.data(), 4096);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(machine->io.SendSimple(held, IRP_MJ_SHUTDOWN).status, STATUS_UNSUCCESSFUL);

  ASSERT_EQ(machine->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(machine->ControlNamePresent());
  r = machine->io.DeviceIoControl(held, IOCTL_IADUSB_REQUEST, in.data(), 4096, out.data(), 4096);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 28u);
  EXPECT_EQ(machine->io.Close(&held).status, STATUS_SUCCESS);
  EXPECT_TRUE(machine->ndis.NdisDispatched().empty()) << "NDIS never sees the control device";
  HaltAndExpectClean(*machine);
}

// A handle still open when the adapter halts: the device, deleted, lives on
// with it. Its requests are refused and its close completes in the driver's
// routine; with the close NDIS gets its routines back and the device goes.
TEST(ControlDevice, AHandleHeldAcrossHaltIsRefusedAndItsCloseGivesNdisItsRoutinesBack) {
  for (bool powered_down : {false, true}) {
    SCOPED_TRACE(powered_down ? "halted in D3" : "halted running");
    auto machine = StartedMachine();
    EmuIoFile held;
    ASSERT_EQ(machine->io.Open(CONTROL_LINK_NAME, &held).status, STATUS_SUCCESS);
    if (powered_down) {
      ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
    }
    machine->Halt();
    EXPECT_FALSE(machine->ControlNamePresent());
    EXPECT_EQ(g_driver.ControlAdapter, nullptr);

    Bytes in(4096, 0), out(4096, 0xA5);
    in[1] = CONTROL_COMMAND_GET;
    in[4] = 1;
    const EmuIoResult r =
        machine->io.DeviceIoControl(held, IOCTL_IADUSB_REQUEST, in.data(), 4096, out.data(), 4096);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(out, Bytes(4096, 0xA5));
    EXPECT_EQ(machine->io.Close(&held).status, STATUS_SUCCESS);
    EXPECT_TRUE(machine->ndis.NdisDispatched().empty()) << "NDIS never sees the control device";
    HaltAndExpectClean(*machine);  // the deleted device went with the handle
  }
}

// While the adapter does not run, a request that reaches the shared routine
// is answered without touching the adapter.
TEST(ControlDevice, WhileNotRunningRequestsAreAnsweredWithoutAction) {
  auto machine = StartedMachine();
  AdapterSetFlags(Context(*machine), ADAPTER_POWERED_DOWN);
  const ControlAnswer a = machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_DRIVER_VERSION);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.information, 0u);
  AdapterClearFlags(Context(*machine), ADAPTER_POWERED_DOWN);
  EXPECT_EQ(machine->ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_DRIVER_VERSION).information,
            28u);
  HaltAndExpectClean(*machine);
}

TEST(ControlDevice, FourPnpQueriesPassNdisByWhileTheHookIsIn) {
  auto machine = StartedMachine();
  PDEVICE_OBJECT adapter_device = machine->Adapter().FunctionalDevice();
  const UCHAR past_ndis[] = {IRP_MN_QUERY_DEVICE_RELATIONS, IRP_MN_QUERY_CAPABILITIES,
                             IRP_MN_QUERY_ID, IRP_MN_QUERY_PNP_DEVICE_STATE};
  for (UCHAR minor : past_ndis) machine->io.SendPnp(adapter_device, minor);
  const UCHAR start_device = 0x00;
  machine->io.SendPnp(adapter_device, start_device);
  EXPECT_EQ(machine->stack.PnpMinorCodes(),
            (std::vector<UCHAR>{IRP_MN_QUERY_DEVICE_RELATIONS, IRP_MN_QUERY_CAPABILITIES,
                                IRP_MN_QUERY_ID, IRP_MN_QUERY_PNP_DEVICE_STATE, start_device}));
  EXPECT_EQ(machine->ndis.NdisDispatched(),
            (std::vector<std::pair<UCHAR, UCHAR>>{{IRP_MJ_PNP, start_device}}));

  // Without the hook (D3), NDIS sees them all.
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  machine->io.SendPnp(adapter_device, IRP_MN_QUERY_ID);
  EXPECT_EQ(machine->ndis.NdisDispatched().back(),
            (std::pair<UCHAR, UCHAR>{IRP_MJ_PNP, IRP_MN_QUERY_ID}));
  EXPECT_EQ(machine->stack.PnpMinorCodes().back(), IRP_MN_QUERY_ID);
  HaltAndExpectClean(*machine);
}

// A second adapter on a second modem: it finds the name taken and goes
// without a control device; the control device keeps reporting the first
// adapter's own device, and PnP queries reach each adapter's own stack.
TEST(ControlDevice, ASecondAdapterNeverSeesTheFirstsDeviceNorTheOtherWayRound) {
  UbethMachine machine;
  ASSERT_EQ(machine.Start(), NDIS_STATUS_SUCCESS);
  EmuUsbStack second_stack(machine.world);
  sim_usb::ModemUsbOptions second_options;
  second_options.mac_string = u"02000000BEEF";
  sim_usb::ModemUsbFunction second_modem(machine.world, second_stack, second_options);
  EmuNdisConfiguration second_configuration;
  EmuNdisHost::AdapterSetup setup;
  setup.physical_device = second_stack.LowerDevice();
  setup.configuration = &second_configuration;
  EmuNdisAdapter& second = machine.ndis.AddAdapter(setup);
  machine.Run();
  ASSERT_EQ(second.InitializeStatus(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_driver.ControlAdapter, Context(machine));
  machine.Advance(LINK_TICK_PERIOD_MS);

  // Traffic on the second adapter only.
  for (int i = 0; i < 3; ++i) {
    Bytes frame = Frame(kForeignAddress, 80, static_cast<UCHAR>(i));
    NDIS_PACKET packet;
    NDIS_BUFFER buffer;
    EmuNdisPacketInit(&packet);
    EmuNdisBufferInit(&buffer, frame.data(), static_cast<ULONG>(frame.size()));
    EmuNdisChainBufferAtBack(&packet, &buffer);
    ASSERT_EQ(second.Send(&packet), NDIS_STATUS_SUCCESS);
    machine.Run();
  }
  EXPECT_EQ(second_modem.FramesFromHost().size(), 3u);
  second_modem.SendConnectionSpeedChange(4096000, 512000);
  machine.Run();
  EXPECT_EQ(AsUlong(second.Query(OID_GEN_LINK_SPEED, 4).output), 5120u);
  EXPECT_EQ(DataUlong(machine.ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_FRAMES_SENT)), 0u)
      << "the control device reports the first adapter";
  EXPECT_EQ(DataUlong(machine.ControlRequest(CONTROL_COMMAND_GET, CONTROL_ITEM_RATE1_KBPS)), 0u)
      << "the control device reports the first adapter";

  machine.io.SendPnp(second.FunctionalDevice(), IRP_MN_QUERY_ID);
  EXPECT_EQ(second_stack.PnpMinorCodes(), std::vector<UCHAR>{IRP_MN_QUERY_ID});
  EXPECT_TRUE(machine.stack.PnpMinorCodes().empty());
  machine.io.SendPnp(machine.Adapter().FunctionalDevice(), IRP_MN_QUERY_CAPABILITIES);
  EXPECT_EQ(machine.stack.PnpMinorCodes(), std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES});
  EXPECT_EQ(second_stack.PnpMinorCodes().size(), 1u);

  // The first adapter goes, a program still holding its control device; the
  // second keeps running, with no control device, and NDIS serves it alone.
  EmuIoFile held;
  ASSERT_EQ(machine.io.Open(CONTROL_LINK_NAME, &held).status, STATUS_SUCCESS);
  machine.Halt();
  EXPECT_FALSE(machine.ControlNamePresent());
  EXPECT_EQ(g_driver.ControlAdapter, nullptr);
  const size_t seen_by_ndis = machine.ndis.NdisDispatched().size();
  machine.io.SendPnp(second.FunctionalDevice(), IRP_MN_QUERY_ID);
  EXPECT_EQ(second_stack.PnpMinorCodes().size(), 2u) << "NDIS passes it down itself";
  EXPECT_EQ(machine.ndis.NdisDispatched().size(), seen_by_ndis + 1);
  EXPECT_EQ(machine.io.Close(&held).status, STATUS_SUCCESS);
  ExpectNdisDispatchBack(machine);
  second.Halt();
  machine.Run();
  EXPECT_EQ(machine.Report(), "");
}

}  // namespace
