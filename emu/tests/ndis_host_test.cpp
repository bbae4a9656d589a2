// The emulated NDIS library against a small scripted miniport: registration,
// the dispatch table, Initialize, requests and their completions, sends,
// indications, Halt — and every rule the host enforces, each shown caught.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/emu_gtest.h"
#include "emu/io_manager.h"
#include "emu/ndis_host.h"

namespace {

// What the scripted miniport does; each test sets what it needs.
struct Script {
  // FakeEntry copies this into the registration characteristics. With 4 the host refuses the
  // miniport with NDIS_STATUS_BAD_VERSION; 5 is accepted.
  UCHAR major_version = 5;
  bool set_attributes = true;
  bool register_shutdown = false;
  // True by default although `register_shutdown` is false, so with an untouched script FakeHalt
  // calls the deregister routine with nothing registered.
  bool deregister_shutdown_at_halt = true;
  NDIS_STATUS initialize_status = NDIS_STATUS_SUCCESS;
  // Query: answer bytes; written as reported, plus `overwrite` bytes beyond.
  std::vector<UCHAR> answer = {1, 2, 3, 4};
  // FakeQuery does not compare this with the buffer length, so a test must pass a buffer of at
  // least answer.size() + overwrite bytes. With 4 answer bytes and 2 extra, a buffer of 8 leaves
  // room.
  ULONG overwrite = 0;
  // Read when a handler runs, not when a request is started, so clearing it also changes how a
  // request that is still queued will be answered.
  bool pend_requests = false;
  bool complete_inside_handler = false;
  NDIS_STATUS send_status = NDIS_STATUS_SUCCESS;
  // Filled in by FakeInitialize and null before that. Tests pass it to the NdisM completion and
  // indication calls to play the miniport's part from outside its handlers.
  NDIS_HANDLE handle = nullptr;
  PNDIS_PACKET last_packet = nullptr;
  int halts = 0;
  BOOLEAN hangs = FALSE;
  int hang_checks = 0;
  int resets = 0;
};
// The miniport's handlers are plain function pointers and cannot capture a fixture, so they reach
// the running test's script through this pointer.
Script* g_script = nullptr;
// Its address alone matters: it gives the adapter a context that is not null.
int g_context_tag = 0;

// Selects entry 0 of the offered media without looking at the list. The script's status is
// returned last, so a scripted failure comes after the handle is saved and the attributes are set.
NDIS_STATUS FakeInitialize(PNDIS_STATUS open_error, PUINT selected, PNDIS_MEDIUM, UINT,
                           NDIS_HANDLE handle, NDIS_HANDLE) {
  *open_error = 0;
  *selected = 0;
  g_script->handle = handle;
  if (g_script->set_attributes)
    NdisMSetAttributesEx(handle, &g_context_tag, 0, NDIS_ATTRIBUTE_DESERIALIZE,
                         NdisInterfaceInternal);
  // The handler is a lambda without captures, which converts to the plain function pointer NDIS
  // takes. It does nothing, because the tests look at the registration and not at its effect.
  if (g_script->register_shutdown)
    NdisMRegisterAdapterShutdownHandler(handle, nullptr, [](PVOID) {});
  return g_script->initialize_status;
}

void FakeHalt(NDIS_HANDLE) {
  ++g_script->halts;
  // The handler's own argument is the miniport's context, so the adapter handle that deregistering
  // needs comes from the script.
  if (g_script->deregister_shutdown_at_halt)
    NdisMDeregisterAdapterShutdownHandler(g_script->handle);
}

// Answers in one of three ways: it pends, reports the length it needs, or copies the scripted
// answer. Both counts are zeroed first, so the pending path leaves them at 0 and the buffer
// untouched.
NDIS_STATUS FakeQuery(NDIS_HANDLE, NDIS_OID, PVOID buffer, ULONG length, PULONG written,
                      PULONG needed) {
  *written = 0;
  *needed = 0;
  if (g_script->pend_requests) {
    // The completion arrives before NDIS_STATUS_PENDING is returned, so the host has to accept one
    // for a request whose handler is still on the stack.
    if (g_script->complete_inside_handler)
      NdisMQueryInformationComplete(g_script->handle, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_PENDING;
  }
  const ULONG n = static_cast<ULONG>(g_script->answer.size());
  // With the default 4-byte answer and a 3-byte buffer, `needed` becomes 4, `written` stays 0 and
  // nothing is copied.
  if (n > length) {
    *needed = n;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
  }
  std::memcpy(buffer, g_script->answer.data(), n);
  // With n = 4 and `overwrite` = 2 this zeroes bytes 4 and 5 while `written` still says 4, which
  // is the mismatch the host must notice. With `overwrite` = 0 it does nothing.
  std::memset(static_cast<UCHAR*>(buffer) + n, 0, g_script->overwrite);
  *written = n;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FakeSet(NDIS_HANDLE, NDIS_OID, PVOID, ULONG length, PULONG read, PULONG needed) {
  *read = length;
  *needed = 0;
  return g_script->pend_requests ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}

// TRUE tells NDIS that the adapter hangs, and NDIS answers with a call to the reset handler.
BOOLEAN FakeCheckForHang(NDIS_HANDLE) {
  ++g_script->hang_checks;
  return g_script->hangs;
}

// Finishes the reset synchronously. FALSE in `addressing` says that NDIS need not set the packet
// filter and addresses again.
NDIS_STATUS FakeReset(PBOOLEAN addressing, NDIS_HANDLE) {
  ++g_script->resets;
  *addressing = FALSE;
  return NDIS_STATUS_SUCCESS;
}

// When the script returns NDIS_STATUS_PENDING the packet stays with the miniport until the test
// calls NdisMSendComplete for it. Any other status ends the send here.
NDIS_STATUS FakeSend(NDIS_HANDLE, PNDIS_PACKET packet, UINT) {
  g_script->last_packet = packet;
  return g_script->send_status;
}

// Reports the full count as transferred without copying any data.
NDIS_STATUS FakeTransfer(PNDIS_PACKET, PUINT transferred, NDIS_HANDLE, NDIS_HANDLE, UINT,
                         UINT count) {
  *transferred = count;
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NDIS_HANDLE wrapper = nullptr;
  NdisInitializeWrapper(&wrapper, driver, path, nullptr);
  // NdisInitializeWrapper returns no status, so a handle still null is the sign of failure. This
  // is why the handle must start out null.
  if (wrapper == nullptr) return STATUS_UNSUCCESSFUL;
  // Zeroed so that the handlers not set below are null and not stray pointers.
  NDIS_MINIPORT_CHARACTERISTICS c{};
  c.MajorNdisVersion = g_script->major_version;
  c.CheckForHangHandler = FakeCheckForHang;
  c.InitializeHandler = FakeInitialize;
  c.HaltHandler = FakeHalt;
  c.QueryInformationHandler = FakeQuery;
  c.SetInformationHandler = FakeSet;
  c.ResetHandler = FakeReset;
  c.SendHandler = FakeSend;
  c.TransferDataHandler = FakeTransfer;
  const NDIS_STATUS status = NdisMRegisterMiniport(wrapper, &c, sizeof c);
  // A driver whose registration fails must give its wrapper back before its entry routine returns;
  // the test of the version check looks for this through WrapperTerminated().
  if (status != NDIS_STATUS_SUCCESS) {
    NdisTerminateWrapper(wrapper, nullptr);
    return static_cast<NTSTATUS>(status);
  }
  return STATUS_SUCCESS;
}

// Members are built in the order declared, which matters here: `host_` takes a reference to `io_`,
// so `io_` must come before it and outlive it. The script is built first and published in the
// constructor's body, before a test can load the driver.
class NdisHostTest : public EmuTest {
 protected:
  NdisHostTest() : stack_(world()), io_(world()), host_(world(), io_) { g_script = &script_; }
  // This body runs before the members are destroyed, so no miniport handler may be called from
  // their destructors: the script pointer is null by then.
  ~NdisHostTest() override { g_script = nullptr; }

  // Loads the driver and adds one adapter, which runs FakeInitialize. Script fields read at
  // registration or Initialize must therefore be set before this call; those read by later
  // handlers may change afterwards. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  EmuNdisAdapter& Start() {
    EXPECT_EQ(host_.LoadDriver(FakeEntry), STATUS_SUCCESS);
    EmuNdisHost::AdapterSetup setup;
    setup.physical_device = stack_.LowerDevice();
    setup.configuration = &configuration_;
    return host_.AddAdapter(setup);
  }

  Script script_;
  EmuUsbStack stack_;
  EmuIoManager io_;
  EmuNdisHost host_;
  EmuNdisConfiguration configuration_;
};

TEST_F(NdisHostTest, RegistrationChecksTheCharacteristicsAndFillsTheDispatchTable) {
  script_.major_version = 4;
  EXPECT_EQ(host_.LoadDriver(FakeEntry), static_cast<NTSTATUS>(NDIS_STATUS_BAD_VERSION));
  EXPECT_FALSE(host_.MiniportRegistered());
  EXPECT_TRUE(host_.WrapperTerminated());

  script_.major_version = 5;
  EXPECT_EQ(host_.LoadDriver(FakeEntry), STATUS_SUCCESS);
  PDRIVER_OBJECT driver = host_.DriverObject();
  // The table entries must be the very routines the host reports, so that IRPs sent to the driver
  // object pass through NDIS.
  for (UCHAR major :
       {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_PNP}) {
    EXPECT_NE(host_.NdisDispatchRoutine(major), nullptr);
    EXPECT_EQ(driver->MajorFunction[major], host_.NdisDispatchRoutine(major));
  }
  EXPECT_EQ(host_.NdisDispatchRoutine(IRP_MJ_SHUTDOWN), nullptr);
}

TEST_F(NdisHostTest, WrapperAndRegistrationFailuresAreReported) {
  host_.FailInitializeWrapper(true);
  EXPECT_EQ(host_.LoadDriver(FakeEntry), STATUS_UNSUCCESSFUL);
  // The wrapper must work again here, or FakeEntry would return before it reached the registration
  // that is to fail.
  host_.FailInitializeWrapper(false);
  host_.FailRegisterMiniport(true);
  EXPECT_EQ(host_.LoadDriver(FakeEntry), static_cast<NTSTATUS>(NDIS_STATUS_FAILURE));
  EXPECT_FALSE(host_.MiniportRegistered());
}

TEST_F(NdisHostTest, InitializeWithoutAttributesIsCaught) {
  script_.set_attributes = false;
  EmuNdisAdapter& adapter = Start();
  // The missing call is reported as a violation but does not stop the adapter from starting, so
  // the test still halts it.
  EXPECT_TRUE(adapter.Running());
  ExpectViolation("without NdisMSetAttributesEx");
  adapter.Halt();
}

TEST_F(NdisHostTest, FailedInitializeDeletesTheDeviceObjectAndNeverHalts) {
  script_.initialize_status = NDIS_STATUS_FAILURE;
  EmuNdisAdapter& adapter = Start();
  EXPECT_FALSE(adapter.Running());
  EXPECT_EQ(adapter.FunctionalDevice(), nullptr);
  EXPECT_EQ(script_.halts, 0);
}

TEST_F(NdisHostTest, QueryResultsAreCheckedAgainstTheBuffer) {
  EmuNdisAdapter& adapter = Start();
  const EmuNdisRequest ok = adapter.Query(OID_GEN_LINK_SPEED, 8);
  EXPECT_EQ(ok.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ok.output, (std::vector<UCHAR>{1, 2, 3, 4}));

  const EmuNdisRequest short_buffer = adapter.Query(OID_GEN_LINK_SPEED, 3);
  EXPECT_EQ(short_buffer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(short_buffer.bytes_needed, 4u);

  script_.overwrite = 2;  // two bytes past what it reports
  adapter.Query(OID_GEN_LINK_SPEED, 8);
  ExpectViolation("wrote byte 4 beyond the 4 bytes it reports");
  adapter.Halt();
}

TEST_F(NdisHostTest, RequestsQueueBehindOneThatPendsAndCompletionsAreChecked) {
  EmuNdisAdapter& adapter = Start();
  // Set after Start(), so that it affects the requests made below.
  script_.pend_requests = true;
  const EmuNdisRequestId first = adapter.StartSet(OID_PNP_SET_POWER, {4, 0, 0, 0});
  const EmuNdisRequestId second = adapter.StartQuery(OID_GEN_LINK_SPEED, 4);
  EXPECT_TRUE(adapter.Request(first).pended);
  EXPECT_FALSE(adapter.Request(second).done) << "one request outstanding at a time";

  // The outstanding request is a set, so a query completion is the wrong kind. It is reported and
  // leaves the set outstanding, which the proper completion below then finishes.
  NdisMQueryInformationComplete(script_.handle, NDIS_STATUS_SUCCESS);
  ExpectViolation("for a set request");
  // Cleared before the set completes because the queued query reaches FakeQuery after that. If it
  // were still set, the query would pend in its turn and `second` would not be done.
  script_.pend_requests = false;
  NdisMSetInformationComplete(script_.handle, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(adapter.Request(first).done);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(adapter.Request(second).done);

  NdisMSetInformationComplete(script_.handle, NDIS_STATUS_SUCCESS);
  ExpectViolation("with no request outstanding");
  adapter.Halt();
}

// `pended` records what the handler returned and `done` that a completion came, so both are true
// here, although the completion came first.
TEST_F(NdisHostTest, ACompletionInsideAPendingHandlerCounts) {
  EmuNdisAdapter& adapter = Start();
  script_.pend_requests = true;
  script_.complete_inside_handler = true;
  const EmuNdisRequest r = adapter.Query(OID_GEN_LINK_SPEED, 4);
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.pended);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  adapter.Halt();
}

TEST_F(NdisHostTest, SendCompletionsOncePerPendingPacket) {
  EmuNdisAdapter& adapter = Start();
  NDIS_PACKET packet;
  EmuNdisPacketInit(&packet);

  // A send that returns success has already given its packet back, so a later completion for it is
  // a fault.
  script_.send_status = NDIS_STATUS_SUCCESS;
  EXPECT_EQ(adapter.Send(&packet), NDIS_STATUS_SUCCESS);
  NdisMSendComplete(script_.handle, &packet, NDIS_STATUS_SUCCESS);
  ExpectViolation("not pending");

  script_.send_status = NDIS_STATUS_PENDING;
  EXPECT_EQ(adapter.Send(&packet), NDIS_STATUS_PENDING);
  EXPECT_EQ(adapter.PendingSends(), 1u);
  NdisMSendComplete(script_.handle, &packet, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter.PendingSends(), 0u);
  NdisMSendComplete(script_.handle, &packet, NDIS_STATUS_SUCCESS);
  ExpectViolation("not pending (or twice)");

  // Left pending on purpose, so that Halt finds a send outstanding.
  EXPECT_EQ(adapter.Send(&packet), NDIS_STATUS_PENDING);
  adapter.Halt();
  ExpectViolation("send(s) never completed");
}

TEST_F(NdisHostTest, IndicationsAreCheckedAndNoneAcceptedAfterHalt) {
  EmuNdisAdapter& adapter = Start();
  // Twenty bytes: a 14-byte Ethernet header (6 of destination, here broadcast, 6 of source, 2 of
  // type) and then 6 of payload. This is why the calls below pass `frame + 14` with lengths 14 and
  // 6.
  UCHAR frame[20] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 8, 0, 1, 2, 3, 4, 5, 6};
  KIRQL old;
  // Receive indications belong at DISPATCH_LEVEL. Raising first keeps the IRQL rule out of the way
  // while the length checks are tried.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NdisMEthIndicateReceive(script_.handle, frame + 14, frame, 14, frame + 14, 6, 6);
  NdisMEthIndicateReceiveComplete(script_.handle);
  NdisMEthIndicateReceive(script_.handle, frame + 14, frame, 13, frame + 14, 6, 6);
  ExpectViolation("13-byte header");
  NdisMEthIndicateReceive(script_.handle, frame + 14, frame, 14, frame + 14, 6, 5);
  ExpectViolation("6 lookahead bytes of a 5-byte packet");
  KeLowerIrql(old);
  NdisMEthIndicateReceive(script_.handle, frame + 14, frame, 14, frame + 14, 6, 6);
  ExpectViolation("at IRQL 0");
  // Of the four indications two are recorded, and just the first was without a violation, so a
  // reported one can still be kept. Entry 0 is the good one, header and payload joined again to 20
  // bytes.
  ASSERT_EQ(adapter.Receives().size(), 2u);
  EXPECT_EQ(adapter.Receives()[0].frame, std::vector<UCHAR>(frame, frame + 20));

  adapter.Halt();
  NdisMIndicateStatus(script_.handle, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0);
  ExpectViolation("after Halt returned");
}

TEST_F(NdisHostTest, HaltChecksTheShutdownHandlerWasDeregistered) {
  script_.register_shutdown = true;
  script_.deregister_shutdown_at_halt = false;
  EmuNdisAdapter& adapter = Start();
  EXPECT_TRUE(adapter.ShutdownHandlerRegistered());
  // Running the shutdown handler does not deregister it, so Halt still has something to report.
  EXPECT_TRUE(adapter.Shutdown());
  adapter.Halt();
  ExpectViolation("shutdown handler still registered");
}

TEST_F(NdisHostTest, CheckForHangRunsOnItsDefaultPeriodAndAHangResets) {
  EmuNdisAdapter& adapter = Start();
  // The default period is 2 s. Nothing has run at 1999 ms; the next step goes to 6000 ms and takes
  // in the checks at 2000, 4000 and 6000.
  scheduler().AdvanceBy(EmuMs(1999));
  EXPECT_EQ(script_.hang_checks, 0);
  scheduler().AdvanceBy(EmuMs(1) + EmuSeconds(4));
  EXPECT_EQ(script_.hang_checks, 3);
  EXPECT_EQ(adapter.CheckForHangCalls(), 3u);
  EXPECT_EQ(script_.resets, 0);
  // The fourth check, at 8000 ms, returns TRUE and brings one reset. The count then stays at 4
  // through the 10 s after Halt.
  script_.hangs = TRUE;
  scheduler().AdvanceBy(EmuSeconds(2));
  EXPECT_EQ(script_.resets, 1);
  adapter.Halt();
  scheduler().AdvanceBy(EmuSeconds(10));
  EXPECT_EQ(script_.hang_checks, 4) << "no check after Halt";
}

TEST_F(NdisHostTest, PnpToTheAdapterGoesThroughNdisDownToTheUsbDevice) {
  EmuNdisAdapter& adapter = Start();
  EXPECT_EQ(io_.SendPnp(adapter.FunctionalDevice(), IRP_MN_QUERY_ID).status, STATUS_NOT_SUPPORTED);
  // A count of one also shows that starting the adapter sent nothing through NDIS's dispatch
  // routines.
  ASSERT_EQ(host_.NdisDispatched().size(), 1u);
  EXPECT_EQ(host_.NdisDispatched()[0], (std::pair<UCHAR, UCHAR>{IRP_MJ_PNP, IRP_MN_QUERY_ID}));
  EXPECT_EQ(stack_.PnpMinorCodes(), std::vector<UCHAR>{IRP_MN_QUERY_ID});
  adapter.Halt();
}

// ---- the I/O manager ---------------------------------------------------------------------

NTSTATUS EchoDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // METHOD_BUFFERED codes; the function number is the answer's length.
  const ULONG answer = (location->Parameters.DeviceIoControl.IoControlCode >> 2) & 0xFF;
  NTSTATUS status = STATUS_SUCCESS;
  // DeviceIoControlWithoutBuffer brings the request here with no system buffer, and the handler
  // must not touch it then.
  if (buffer == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    buffer[0] = static_cast<UCHAR>(buffer[0] + 1);
    irp->IoStatus.Information = answer;
  }
  // The buffer has been changed and Information set to 2 by now, so the request fails with an
  // answer in place. It is the status alone that must keep the answer from the caller.
  if (location->Parameters.DeviceIoControl.IoControlCode == 0x8) status = STATUS_BUFFER_TOO_SMALL;
  // The status goes into the IRP before completion, since the IRP may not be touched after
  // IoCompleteRequest. The return value therefore comes from the local variable.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// NDIS takes any device object of the miniport's driver for one of its
// adapters'; one it does not own (the driver's own device, here with a
// handle open after the driver gave NDIS its routines back) is a fault.
TEST_F(NdisHostTest, NdisDispatchGivenADeviceItDoesNotOwnIsAViolation) {
  EmuNdisAdapter& adapter = Start();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Own");
  PDEVICE_OBJECT own = nullptr;
  // Made on the miniport's own driver object, so its IRPs go to the dispatch routines NDIS filled
  // in, though no adapter has this device.
  ASSERT_EQ(IoCreateDevice(host_.DriverObject(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &own),
            STATUS_SUCCESS);
  EXPECT_EQ(io_.SendPnp(own, IRP_MN_QUERY_ID).status, STATUS_INVALID_DEVICE_REQUEST);
  ExpectViolation("NDIS's dispatch routine got a device object that is none of its adapters'");
  EXPECT_EQ(io_.SendPnp(adapter.FunctionalDevice(), IRP_MN_QUERY_ID).status, STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(world().Violations().empty()) << "its own adapter's device is no fault";
  IoDeleteDevice(own);
  adapter.Halt();
}

TEST_F(NdisHostTest, IoManagerOpensByLinkAndCopiesAnswersOnlyOnSuccess) {
  PDRIVER_OBJECT driver = io_.CreateDriverObject(u"\\Driver\\echo");
  driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
  driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDeviceControl;
  UNICODE_STRING name;
  UNICODE_STRING link;
  RtlInitUnicodeString(&name, u"\\Device\\Echo");
  RtlInitUnicodeString(&link, u"\\DosDevices\\Echo");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);

  EmuIoFile file;
  // The device exists but its link does not yet, so opening by the link name must fail.
  EXPECT_EQ(io_.Open(u"\\DosDevices\\Echo", &file).status, STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  ASSERT_EQ(io_.Open(u"\\DosDevices\\Echo", &file).status, STATUS_SUCCESS);

  UCHAR in[4] = {41, 0, 0, 0};
  UCHAR out[4] = {9, 9, 9, 9};
  // 0x4 >> 2 is 1, so one byte is copied back: 41 + 1 = 42 lands in out[0] and the other bytes
  // keep their 9.
  EmuIoResult r = io_.DeviceIoControl(file, 0x4, in, 4, out, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 1u);
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(out[1], 9) << "only Information bytes come back";

  // The call before left 42 here. Putting the 9 back makes a wrongly copied answer visible.
  out[0] = 9;
  r = io_.DeviceIoControl(file, 0x8, in, 4, out, 4);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 9) << "nothing comes back from a failed request";

  // 0x20 >> 2 is 8, so the driver claims more bytes than the 4 the caller has room for.
  r = io_.DeviceIoControl(file, 0x20, in, 4, out, 4);
  ExpectViolation("8 bytes of answer for a 4-byte output buffer");

  EXPECT_EQ(io_.DeviceIoControlWithoutBuffer(file, 0x4, 4, 4).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(io_.Close(&file).status, STATUS_SUCCESS);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(device);
}

// A handle keeps its device object, as on the platform: deleted, the device
// loses its name at once, but requests on the handle still reach the driver,
// and the object goes with the last close.
TEST_F(NdisHostTest, ADeviceDeletedWhileAHandleIsOpenServesItUntilItIsClosed) {
  PDRIVER_OBJECT driver = io_.CreateDriverObject(u"\\Driver\\echo");
  driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
  driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDeviceControl;
  UNICODE_STRING name;
  UNICODE_STRING link;
  RtlInitUnicodeString(&name, u"\\Device\\Echo");
  RtlInitUnicodeString(&link, u"\\DosDevices\\Echo");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  EmuIoFile first;
  EmuIoFile second;
  ASSERT_EQ(io_.Open(u"\\DosDevices\\Echo", &first).status, STATUS_SUCCESS);
  ASSERT_EQ(io_.Open(u"\\DosDevices\\Echo", &second).status, STATUS_SUCCESS);
  // Taken while the device still exists, so the count includes it. It must hold until the last
  // close and then drop by one.
  const size_t devices = world().Pool().OutstandingCount(EmuTag('D', 'e', 'v', ' '));
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(device);
  EXPECT_EQ(driver->DeviceObject, nullptr) << "off its driver's list";

  EmuIoFile third;
  EXPECT_EQ(io_.Open(u"\\DosDevices\\Echo", &third).status, STATUS_OBJECT_NAME_NOT_FOUND);
  PDEVICE_OBJECT successor = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &successor),
            STATUS_SUCCESS)
      << "the name is free again";
  // No handle is open on this one, so it goes at once and the pool count is back at `devices` for
  // the checks below.
  IoDeleteDevice(successor);
  UCHAR in[4] = {41, 0, 0, 0};
  UCHAR out[4] = {};
  const EmuIoResult r = io_.DeviceIoControl(first, 0x4, in, 4, out, 4);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(out[0], 42) << "the driver still answers the handle";

  EXPECT_EQ(io_.Close(&first).status, STATUS_SUCCESS);
  // The second handle still holds the deleted device, so closing the first frees nothing.
  EXPECT_EQ(world().Pool().OutstandingCount(EmuTag('D', 'e', 'v', ' ')), devices);
  EXPECT_EQ(io_.Close(&second).status, STATUS_SUCCESS);
  EXPECT_EQ(world().Pool().OutstandingCount(EmuTag('D', 'e', 'v', ' ')), devices - 1)
      << "gone with the last handle";
}

}  // namespace
