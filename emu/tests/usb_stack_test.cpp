// The emulated USB stack and I/O manager together: descriptor helpers,
// configuration, transfers with completion routines, halts, aborts,
// refusals, cancellation and port requests.
#include <cstring>
#include <vector>

#include "emu/emu_gtest.h"
#include "sim/usb/modem_usb_function.h"

namespace {

// Plays both ends of an emulated USB stack: the driver, which sends IRPs and URBs down, and the
// modem function, which receives them. In UsbStackTest, Configure has to come before Submit and
// PipeRequest, because those take their pipe handles from the table it fills. A transfer goes down
// through Submit, waits on its endpoint until the test ends it with CompleteTransfer or a cancel,
// and comes back through TransferDone once the scheduler runs. Requests that are simply waited for
// go through Synchronous. The tests without the fixture cover the descriptor helpers, completion
// inside the call and halts drawn from a seed.
constexpr UCHAR kBulkIn = sim_usb::kDataInEndpoint;
constexpr UCHAR kBulkOut = sim_usb::kBulkOutEndpoint;
constexpr UCHAR kInterruptIn = sim_usb::kInterruptEndpoint;

// The modem as the stack's tests want it: one configuration with a single
// data interface (class 0x0A) carrying interrupt IN (16 bytes), bulk OUT
// and bulk IN (64 bytes). The tests end every transfer themselves, so each
// of its endpoints is held.
sim_usb::ModemUsbOptions ScriptedModem() {
  sim_usb::ModemUsbOptions options;
  options.second_configuration = false;
  options.communication_interface = false;
  return options;
}

// Must run before the first submission. A held transfer stays queued, so that a test can find it
// with QueuedTransfer and choose its status and length.
void HoldEveryEndpoint(sim_usb::ModemUsbFunction& function) {
  for (UCHAR endpoint : {kBulkIn, kBulkOut, kInterruptIn}) function.HoldTransfers(endpoint, true);
}

// Interface 0 in two alternate settings: communication (class 2, with a
// class-specific descriptor) and data (class 0x0A).
// clang-format off
const std::vector<UCHAR> kTwoSettings = {
    9, 2, 41, 0, 2, 1, 0, 0x80, 50,
    9, 4, 0, 0, 0, 0x02, 6, 0, 0,
    13, 0x24, 0x0F, 4, 0, 0, 0, 0, 0xEA, 5, 0, 0, 0,
    9, 4, 0, 1, 0, 0x0A, 0, 0, 0,
    1, 0,  // padding that USBD_ParseDescriptors must not walk past wrongly
};
// clang-format on

// A transfer as the driver keeps one: its own IRP and URB, resubmitted from
// the completion routine's owner.
struct DriverTransfer {
  PIRP irp = nullptr;
  URB urb{};
  // The largest transfer in these tests asks for 200 bytes, so a longer request needs a larger
  // buffer.
  UCHAR buffer[256]{};
  int completions = 0;
  NTSTATUS last_status = 0;
  USBD_STATUS last_urb_status = 0;
  ULONG last_length = 0;
  BOOLEAN cancel_flag = FALSE;
  // Becomes the return value of TransferDone. The default stops completion and leaves the IRP with
  // the driver, which can then send it again or free it.
  NTSTATUS routine_result = STATUS_MORE_PROCESSING_REQUIRED;
};

// Copies the outcome out of the IRP and the URB, because the next Submit rebuilds the URB and
// would overwrite it. The count lets a test tell a missing completion from a repeated one.
NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<DriverTransfer*>(context);
  ++t->completions;
  t->last_status = irp->IoStatus.Status;
  t->last_urb_status = t->urb.UrbHeader.Status;
  // On the way down this field holds the size asked for, on the way back the bytes really moved: a
  // read of 200 that is answered with 5 leaves 5 here.
  t->last_length = t->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
  t->cancel_flag = irp->Cancel;
  return t->routine_result;
}

class UsbStackTest : public EmuTest {
 protected:
  // The initialisers depend on each other in the order of the member declarations: the function
  // attaches to the stack, and the descriptor bytes come from the function. Reordering the members
  // would use one before it is built.
  UsbStackTest()
      : stack_(world(), 2),
        function_(world(), stack_, ScriptedModem()),
        configuration_(function_.EthernetConfiguration()) {
    HoldEveryEndpoint(function_);
  }
  void TearDown() override {
    // The IRPs are the driver's own, so nobody else frees them. They go back before the base
    // class's teardown and before the stack they were sent to is destroyed.
    for (DriverTransfer* t : transfers_) {
      if (t->irp != nullptr) IoFreeIrp(t->irp);
      delete t;
    }
    transfers_.clear();
    EmuTest::TearDown();
  }

  // Sends an internal request and waits for it, as the device layer does.
  NTSTATUS Synchronous(ULONG code, PVOID argument1) {
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // TRUE makes this an internal device control request, the kind that carries URBs and port
    // requests. An IRP built this way is released by the I/O manager when it completes, so it is
    // not freed here.
    PIRP irp = IoBuildDeviceIoControlRequest(code, stack_.LowerDevice(), nullptr, 0, nullptr, 0,
                                             TRUE, &event, &io_status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The next stack location is the one the lower device will read. The request has no ordinary
    // buffers; a URB or the address of a result travels in this argument.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    NTSTATUS status = IoCallDriver(stack_.LowerDevice(), irp);
    // The final status arrives in io_status when the request is pending. The event and the status
    // block are locals that completion writes to, so returning before the wait ends would leave
    // the IRP pointing at a dead stack frame.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = io_status.Status;
    }
    return status;
  }

  // Selects the modem's configuration and records its pipes for the other methods. It returns void
  // because the fatal ASSERT macros require that.
  void Configure() {
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
    // The second entry stays zero, and its null descriptor marks the end of the list. The -1
    // arguments below match anything, so the interface is chosen by number 0 and class 0x0A.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, 0x0A, -1, -1);
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, urb), STATUS_SUCCESS);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    ASSERT_EQ(list[0].Interface->NumberOfPipes, 3u);
    // The table is indexed by endpoint address, direction bit included, so an IN and an OUT
    // endpoint with the same number get separate entries.
    for (ULONG i = 0; i < 3; ++i)
      pipes_[list[0].Interface->Pipes[i].EndpointAddress] = list[0].Interface->Pipes[i];
    // The interface information lies inside the URB, so the pipes had to be copied out before it
    // is wiped and freed.
    RtlZeroMemory(urb, urb->UrbHeader.Length);
    ExFreePool(urb);
  }

  // Gives the IRP the stack's own number of locations plus extra_locations; passing -1
  // deliberately makes it one too small. The transfer belongs to the fixture and is released in
  // TearDown, so tests do not delete it.
  DriverTransfer* NewTransfer(CCHAR extra_locations = 1) {
    auto* t = new DriverTransfer;
    t->irp =
        IoAllocateIrp(static_cast<CCHAR>(stack_.LowerDevice()->StackSize + extra_locations), FALSE);
    transfers_.push_back(t);
    return t;
  }

  // Sends a transfer down with TransferDone as its completion routine. The three flags choose the
  // outcomes for which that routine is called. It can be used again for the same transfer once the
  // IRP has come back.
  NTSTATUS Submit(DriverTransfer* t, UCHAR endpoint, ULONG length, bool on_success = true,
                  bool on_error = true, bool on_cancel = true) {
    // Reads also accept a short answer, so a 200-byte read that gets 5 bytes counts as a success.
    // Writes need neither flag.
    ULONG flags = USB_ENDPOINT_DIRECTION_IN(endpoint)
                      ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                      : 0;
    // The URB is rebuilt for each submission because completion has overwritten its status and
    // length.
    UsbBuildInterruptOrBulkTransferRequest(&t->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipes_[endpoint].PipeHandle, t->buffer, nullptr, length,
                                           flags, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &t->urb;
    // The routine is stored in the next stack location as well, so it has to be set before
    // IoCallDriver moves to that location.
    IoSetCompletionRoutine(t->irp, TransferDone, t, on_success, on_error, on_cancel);
    return IoCallDriver(stack_.LowerDevice(), t->irp);
  }

  // Returns the URB's own status, which tells a refusal such as USBD_STATUS_ERROR_BUSY apart from
  // other failures. The URB may live on this stack because Synchronous returns after the request
  // has ended.
  USBD_STATUS PipeRequest(USHORT function, UCHAR endpoint) {
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipes_[endpoint].PipeHandle;
    Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
    return urb.UrbHeader.Status;
  }

  EmuUsbStack stack_;
  sim_usb::ModemUsbFunction function_;
  std::vector<UCHAR> configuration_;  // the modem's, for the USBD helpers to parse
  // Has a slot for each value a UCHAR address can take. The handles stay zero until Configure
  // fills them.
  USBD_PIPE_INFORMATION pipes_[256]{};
  // Owning pointers. The transfers are allocated one by one so that their addresses stay fixed
  // when the vector grows, since the IRPs refer to them.
  std::vector<DriverTransfer*> transfers_;
};

// ---- descriptor helpers ----

TEST(UsbdHelpers, ParseConfigurationDescriptorExMatchesEveryGivenCriterion) {
  auto* configuration =
      reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<UCHAR*>(kTwoSettings.data()));
  // -1 in a criterion means that it is not checked. For example, {0, -1, 0x0A} skips the
  // communication setting and finds alternate 1, while {1, -1, -1} finds nothing because both
  // settings belong to interface 0.
  struct Case {
    LONG number, alternate, interface_class;
    int expected_alternate;  // -1: not found
  } cases[] = {
      {0, -1, 0x02, 0}, {0, -1, 0x0A, 1},   {0, 1, -1, 1},
      {1, -1, -1, -1},  {-1, -1, 0xFF, -1}, {-1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
        configuration, configuration, c.number, c.alternate, c.interface_class, -1, -1);
    if (c.expected_alternate < 0) {
      EXPECT_EQ(found, nullptr) << c.number << "/" << c.alternate << "/" << c.interface_class;
    } else {
      ASSERT_NE(found, nullptr) << c.number << "/" << c.alternate << "/" << c.interface_class;
      EXPECT_EQ(found->bAlternateSetting, c.expected_alternate);
    }
  }
}

TEST(UsbdHelpers, ParseDescriptorsFindsClassSpecificDescriptorsAndStopsAtBadLengths) {
  // A copy, because a length byte is changed further down and the table is shared with other
  // tests.
  std::vector<UCHAR> bytes = kTwoSettings;
  // The four descriptors take 9 + 9 + 13 + 9 = 40 bytes. The total of 41 leaves one stray byte at
  // the end, too little for a descriptor's length and type.
  auto* found =
      USBD_ParseDescriptors(bytes.data(), 41, bytes.data(), USB_CS_INTERFACE_DESCRIPTOR_TYPE);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bLength, 13);
  // The configuration and the first interface descriptor come before it, 9 + 9 = 18 bytes. It ends
  // at offset 31, so a total of 30 cuts off its last byte.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(found) - bytes.data(), 18);
  // Starting after it, there is no other.
  EXPECT_EQ(USBD_ParseDescriptors(bytes.data(), 41, reinterpret_cast<UCHAR*>(found) + 13,
                                  USB_CS_INTERFACE_DESCRIPTOR_TYPE),
            nullptr);
  // A total length that cuts the descriptor short hides it.
  EXPECT_EQ(USBD_ParseDescriptors(bytes.data(), 30, bytes.data(), USB_CS_INTERFACE_DESCRIPTOR_TYPE),
            nullptr);
  // A zero length ends the walk instead of looping.
  bytes[9] = 0;
  // The walk starts at offset 9, on the interface descriptor whose length byte has just been
  // zeroed. The wanted descriptor lies behind it and stays out of reach.
  EXPECT_EQ(
      USBD_ParseDescriptors(bytes.data(), 41, bytes.data() + 9, USB_CS_INTERFACE_DESCRIPTOR_TYPE),
      nullptr);
}

TEST(UsbdHelpers, CreateConfigurationRequestSizesTheInterfacesAndPointsTheListIntoIt) {
  // There is no fixture here, so the test makes its own world and checks it at the end, after the
  // URB has been freed.
  EmuWorld world(1);
  auto* configuration =
      reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<UCHAR*>(kTwoSettings.data()));
  // Two entries are filled and the third stays zero to end the list. The data setting goes in
  // first although it comes second in the descriptor bytes, which shows that the URB follows the
  // order of the list.
  USBD_INTERFACE_LIST_ENTRY list[3] = {};
  list[0].InterfaceDescriptor =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, 0x0A, -1, -1);
  list[1].InterfaceDescriptor =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, 0x02, -1, -1);
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // Both settings have no endpoints, so each needs an interface block with room for zero pipes,
  // and the two blocks follow the fixed part of the request.
  EXPECT_EQ(urb->UrbHeader.Length,
            offsetof(_URB_SELECT_CONFIGURATION, Interface) + 2 * EmuInterfaceInformationSize(0));
  EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
  // The blocks have variable length, so the second is found by adding the first one's Length, not
  // by array indexing.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface),
            reinterpret_cast<UCHAR*>(list[0].Interface) + list[0].Interface->Length);
  EXPECT_EQ(list[1].Interface->AlternateSetting, 0);
  RtlZeroMemory(urb, urb->UrbHeader.Length);
  ExFreePool(urb);
  ExpectEmuClean(world);
}

// ---- configuration and transfers ----

TEST_F(UsbStackTest, SelectConfigurationOpensAPipePerEndpoint) {
  Configure();
  EXPECT_EQ(function_.Configuration(), 1);
  EXPECT_EQ(pipes_[kInterruptIn].PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(pipes_[kInterruptIn].MaximumPacketSize, 16);
  EXPECT_EQ(pipes_[kBulkOut].PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(pipes_[kBulkIn].PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(pipes_[kBulkIn].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  // The two bulk pipes are alike in type, so the handle is what tells the stack which one a
  // transfer is for.
  EXPECT_NE(pipes_[kBulkIn].PipeHandle, pipes_[kBulkOut].PipeHandle);
}

TEST_F(UsbStackTest, ABulkReadCompletesLaterThroughItsRoutineAndStaysTheDrivers) {
  Configure();
  DriverTransfer* t = NewTransfer();
  ASSERT_EQ(Submit(t, kBulkIn, 200), STATUS_PENDING);
  EXPECT_EQ(t->completions, 0);
  // The function heard of it on its endpoint, and of nothing else.
  EXPECT_EQ(function_.QueuedNotices(kBulkIn), 1u);
  EXPECT_EQ(function_.QueuedNotices(), 1u);
  // This is the function's view of the same transfer. Its buffer leads to the driver's memory, as
  // the comparison with t->buffer below shows.
  EmuTransfer* queued = stack_.QueuedTransfer(kBulkIn);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->length, 200u);
  std::memcpy(queued->buffer, "frame", 5);
  stack_.CompleteTransfer(queued, USBD_STATUS_SUCCESS, 5);
  EXPECT_EQ(t->completions, 0);  // never inside the function's call either
  // CompleteTransfer merely queues the result; the routine runs from the scheduler. Without this
  // call the completion count would stay 0.
  scheduler().RunUntilIdle();
  EXPECT_EQ(t->completions, 1);
  EXPECT_EQ(t->last_status, STATUS_SUCCESS);
  EXPECT_EQ(t->last_urb_status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t->last_length, 5u);
  EXPECT_EQ(std::memcmp(t->buffer, "frame", 5), 0);
  // STATUS_MORE_PROCESSING_REQUIRED kept the IRP: it can go again.
  ASSERT_EQ(Submit(t, kBulkIn, 200), STATUS_PENDING);
  stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkIn), USBD_STATUS_SUCCESS, 0);
  scheduler().RunUntilIdle();
  EXPECT_EQ(t->completions, 2);
  EXPECT_EQ(stack_.InFlightCount(), 0u);
}

TEST_F(UsbStackTest, CompletionRoutineRunsOnlyForTheSelectedOutcomes) {
  Configure();
  struct Case {
    bool on_success, on_error, on_cancel;
    int outcome;  // 0 success, 1 error, 2 cancel
    bool expect_call;
  } cases[] = {
      {true, false, false, 0, true}, {false, true, false, 1, true}, {false, false, true, 2, true},
      {true, true, true, 2, true},   {false, true, true, 0, false}, {true, false, false, 1, false},
  };
  // Each round uses a new transfer, so its count is 0 or 1 and needs no reset. In {false, true,
  // true, 0, false}, for example, the transfer succeeds but success was not selected, so the
  // routine is skipped.
  for (const Case& c : cases) {
    DriverTransfer* t = NewTransfer();
    ASSERT_EQ(Submit(t, kBulkIn, 64, c.on_success, c.on_error, c.on_cancel), STATUS_PENDING);
    // IoCancelIrp returns true because the stack is holding the IRP at this point and can be asked
    // to give it up. The cancelled IRP still comes back through the scheduler.
    if (c.outcome == 2)
      EXPECT_TRUE(IoCancelIrp(t->irp));
    else
      stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkIn),
                              c.outcome == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_REQUEST_FAILED, 0);
    scheduler().RunUntilIdle();
    EXPECT_EQ(t->completions, c.expect_call ? 1 : 0)
        << c.on_success << c.on_error << c.on_cancel << c.outcome;
    if (c.expect_call && c.outcome == 2) {
      EXPECT_EQ(t->last_status, STATUS_CANCELLED);
      EXPECT_TRUE(t->cancel_flag);
    }
    if (!c.expect_call) {
      // Without its routine the driver's IRP ran on past its owner.
      ExpectViolation("completed past its owner");
    }
  }
}

TEST_F(UsbStackTest, RoutineThatGivesTheIrpBackIsReported) {
  Configure();
  DriverTransfer* t = NewTransfer();
  // With STATUS_SUCCESS the completion goes on past the driver's routine, although the driver
  // allocated the IRP itself and means to keep it.
  t->routine_result = STATUS_SUCCESS;
  ASSERT_EQ(Submit(t, kBulkOut, 64), STATUS_PENDING);
  stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkOut), USBD_STATUS_SUCCESS, 64);
  scheduler().RunUntilIdle();
  ExpectViolation("STATUS_MORE_PROCESSING_REQUIRED");
}

TEST_F(UsbStackTest, IrpWithoutRoomForTheStackBelowIsReported) {
  Configure();
  DriverTransfer* t = NewTransfer(-1);  // StackSize - 1 locations
  // The shortage is reported as a violation, yet the submission is accepted, so the test can carry
  // on and look at the report.
  ASSERT_EQ(Submit(t, kBulkIn, 64), STATUS_PENDING);
  ExpectViolation("stack location(s) left");
  // The transfer is still in flight, so it is cancelled and brought back before TearDown frees its
  // IRP.
  IoCancelIrp(t->irp);
  scheduler().RunUntilIdle();
}

TEST_F(UsbStackTest, HaltedEndpointHoldsItsQueueUntilAbortAndReset) {
  Configure();
  DriverTransfer* first = NewTransfer();
  DriverTransfer* second = NewTransfer();
  ASSERT_EQ(Submit(first, kBulkIn, 64), STATUS_PENDING);
  stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkIn), USBD_STATUS_STALL_PID, 0);
  // The second transfer is sent before the scheduler delivers the first one's stall, and it is
  // still accepted as pending. It becomes the queue that the halted endpoint holds back.
  ASSERT_EQ(Submit(second, kBulkIn, 64), STATUS_PENDING);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(USBD_HALTED(first->last_urb_status));
  EXPECT_FALSE(NT_SUCCESS(first->last_status));
  EXPECT_TRUE(stack_.EndpointHalted(kBulkIn));
  EXPECT_EQ(stack_.QueuedCount(kBulkIn), 0u);  // hidden from the function
  // The second transfer is in flight for the driver although the function sees an empty queue.
  // This is the difference between InFlightCount and QueuedCount.
  EXPECT_EQ(stack_.InFlightCount(kBulkIn), 1u);
  // Resetting with a transfer still queued is refused.
  EXPECT_EQ(PipeRequest(URB_FUNCTION_RESET_PIPE, kBulkIn), USBD_STATUS_ERROR_BUSY);
  EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, kBulkIn), USBD_STATUS_SUCCESS);
  // The abort has returned only after the pipe's transfer came back.
  EXPECT_EQ(second->completions, 1);
  EXPECT_EQ(second->last_status, STATUS_CANCELLED);
  EXPECT_EQ(second->last_urb_status, USBD_STATUS_CANCELED);
  EXPECT_EQ(PipeRequest(URB_FUNCTION_RESET_PIPE, kBulkIn), USBD_STATUS_SUCCESS);
  EXPECT_FALSE(stack_.EndpointHalted(kBulkIn));
  // One entry shows that the refused reset did not reach the function and that the later one did.
  EXPECT_EQ(function_.HaltsCleared(), std::vector<UCHAR>{kBulkIn});
  EXPECT_EQ(stack_.CompletionsAfterAbort(), 0u);
  EXPECT_EQ(stack_.counters().halts, 1u);
}

TEST_F(UsbStackTest, RefusedSubmissionCompletesTheIrpBeforeIoCallDriverReturns) {
  Configure();
  stack_.FailNextSubmissions(kBulkOut, 1);
  DriverTransfer* t = NewTransfer();
  // The returned status must be the same one the routine saw in the IRP. A driver that handled
  // both the error return and the completion would deal with this failure twice.
  NTSTATUS status = Submit(t, kBulkOut, 64);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(t->completions, 1) << "the routine ran inside IoCallDriver";
  EXPECT_EQ(t->last_status, status);
  EXPECT_TRUE(USBD_ERROR(t->last_urb_status));
  scheduler().RunUntilIdle();
  // Running the scheduler adds no second completion: the refusal was finished inside the call and
  // left nothing queued.
  EXPECT_EQ(t->completions, 1);
  EXPECT_EQ(stack_.counters().refused, 1u);
  // The IRP is the driver's again and goes through next time.
  ASSERT_EQ(Submit(t, kBulkOut, 64), STATUS_PENDING);
  stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkOut), USBD_STATUS_SUCCESS, 64);
  scheduler().RunUntilIdle();
  EXPECT_EQ(t->completions, 2);
}

TEST_F(UsbStackTest, IrpCancelledBeforeSubmissionComesBackCancelledUntilReinitialised) {
  Configure();
  DriverTransfer* t = NewTransfer();
  EXPECT_FALSE(IoCancelIrp(t->irp));  // nobody holds it: just the flag
  // Submission still answers STATUS_PENDING for an IRP whose cancel flag is already set. The
  // cancellation arrives through the completion routine, and the function does not get to see the
  // transfer.
  ASSERT_EQ(Submit(t, kBulkIn, 64), STATUS_PENDING);
  EXPECT_EQ(stack_.QueuedTransfer(kBulkIn), nullptr);
  scheduler().RunUntilIdle();
  EXPECT_EQ(t->completions, 1);
  EXPECT_EQ(t->last_status, STATUS_CANCELLED);
  // IoReuseIrp clears the cancel flag, which would otherwise end the next submission in the same
  // way. It also resets the stack locations, which Submit fills in again.
  IoReuseIrp(t->irp, STATUS_SUCCESS);
  ASSERT_EQ(Submit(t, kBulkIn, 64), STATUS_PENDING);
  EXPECT_NE(stack_.QueuedTransfer(kBulkIn), nullptr);
  stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkIn), USBD_STATUS_SUCCESS, 3);
  scheduler().RunUntilIdle();
  EXPECT_EQ(t->completions, 2);
  EXPECT_EQ(t->last_status, STATUS_SUCCESS);
}

TEST_F(UsbStackTest, ScriptedHaltTurnsTheNextSuccessIntoAStall) {
  Configure();
  stack_.HaltNextCompletions(kInterruptIn, 1);
  DriverTransfer* t = NewTransfer();
  ASSERT_EQ(Submit(t, kInterruptIn, 16), STATUS_PENDING);
  // The function reports 16 good bytes, but the scripted halt replaces the result, so the driver
  // sees a stall with length 0.
  stack_.CompleteTransfer(stack_.QueuedTransfer(kInterruptIn), USBD_STATUS_SUCCESS, 16);
  scheduler().RunUntilIdle();
  EXPECT_TRUE(USBD_HALTED(t->last_urb_status));
  EXPECT_EQ(t->last_length, 0u);
}

TEST_F(UsbStackTest, PortStatusAndScriptedPortResetFailure) {
  ULONG port_status = 0;
  // Port requests concern the device and not a pipe, so this test does not need Configure.
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status), STATUS_SUCCESS);
  EXPECT_EQ(port_status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  function_.SetPortStatus(USBD_PORT_CONNECTED);
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status), STATUS_SUCCESS);
  EXPECT_EQ(port_status, static_cast<ULONG>(USBD_PORT_CONNECTED));
  stack_.FailNextPortResets(2);
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_UNSUCCESSFUL);
  // The two scripted failures are answered by the stack itself, so the function has counted no
  // reset yet. The third request gets through and makes the count 1.
  EXPECT_EQ(function_.PortResets(), 0);
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(function_.PortResets(), 1);
  EXPECT_EQ(stack_.counters().port_reset_failures, 2u);
}

TEST_F(UsbStackTest, ControlLatencyDelaysEveryControlRequestAndZeroTakesItAway) {
  stack_.SetControlLatency(EmuMs(30));
  ULONG port_status = 0;
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status), STATUS_SUCCESS);
  EXPECT_EQ(port_status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  // Time moves because Synchronous waits for the delayed answer. Configure and the pipe reset send
  // one control request each, which gives 30, 60 and then 90 ms.
  EXPECT_EQ(scheduler().Now(), EmuMs(30));
  Configure();
  EXPECT_EQ(scheduler().Now(), EmuMs(60));
  EXPECT_EQ(PipeRequest(URB_FUNCTION_RESET_PIPE, 0x02), USBD_STATUS_SUCCESS);
  EXPECT_EQ(scheduler().Now(), EmuMs(90));
  // With no latency the port reset finishes at the current time, so the clock stays at 90 ms.
  stack_.SetControlLatency(0);
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(scheduler().Now(), EmuMs(90));
}

TEST_F(UsbStackTest, ClassRequestReachesTheFunctionAsASetupPacket) {
  Configure();
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                        sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0x43, 0x000F, 0,
                        nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_SUCCESS);
  // Configure ran first, yet one request is recorded, so selecting the configuration is not part
  // of this list.
  ASSERT_EQ(function_.ControlRequests().size(), 1u);
  const EmuSetupPacket& setup = function_.ControlRequests().back();
  // 0x21 is made of 0x20 for a class request and 0x01 for an interface as recipient. The direction
  // bit 0x80 is clear because the transfer flags did not ask for input.
  EXPECT_EQ(setup.bmRequestType, 0x21);
  EXPECT_EQ(setup.bRequest, 0x43);
  EXPECT_EQ(setup.wValue, 0x000F);
  EXPECT_EQ(setup.wLength, 0);
}

TEST_F(UsbStackTest, StalledDescriptorRequestFails) {
  // A second configuration, which this modem does not have.
  UCHAR buffer[18];
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, buffer, nullptr,
                               sizeof buffer, nullptr);
  // The NTSTATUS gives a general failure; the URB status tells that the cause was a stall.
  EXPECT_EQ(Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
}

TEST_F(UsbStackTest, PnpRequestsReachTheDeviceAndComeBackToTheSender) {
  KEVENT event;
  IO_STATUS_BLOCK io_status{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp =
      EmuBuildIrp(IRP_MJ_PNP, IRP_MN_QUERY_ID, stack_.LowerDevice()->StackSize, &event, &io_status);
  ASSERT_NE(irp, nullptr);
  // The device answers before IoCallDriver returns, so the event is already set and no wait is
  // needed. The status is the same in the return value and in the status block.
  EXPECT_EQ(IoCallDriver(stack_.LowerDevice(), irp), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(io_status.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(stack_.PnpMinorCodes(), std::vector<UCHAR>{IRP_MN_QUERY_ID});
}

TEST_F(UsbStackTest, BufferedControlRequestCopiesTheAnswerBack) {
  // A device of our own whose dispatch answers in the system buffer.
  DRIVER_OBJECT driver{};
  // Handles the request in place. With METHOD_BUFFERED, input and output share one system buffer,
  // so the byte is read and overwritten in the same spot.
  driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    buffer[0] = static_cast<UCHAR>(buffer[0] + 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Information is the number of bytes to copy back to the caller, so one byte of the four-byte
    // output buffer is filled.
    irp->IoStatus.Information = 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  PDEVICE_OBJECT device = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\IADUSB");
  ASSERT_EQ(IoCreateDevice(&driver, 16, &name, FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE,
                           &device),
            STATUS_SUCCESS);
  PDEVICE_OBJECT again = nullptr;
  // The name is still taken by the first device, so creation fails even though the same driver
  // object asks for it.
  EXPECT_EQ(IoCreateDevice(&driver, 16, &name, FILE_DEVICE_NETWORK, 0, FALSE, &again),
            STATUS_OBJECT_NAME_COLLISION);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\IADUSB");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  EXPECT_TRUE(world().HasSymbolicLink(u"\\DosDevices\\IADUSB"));
  EXPECT_EQ(world().SymbolicLinkTarget(u"\\DosDevices\\IADUSB"), u"\\Device\\IADUSB");

  UCHAR in[4] = {41, 0, 0, 0};
  UCHAR out[4] = {};
  KEVENT event;
  IO_STATUS_BLOCK io_status{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  ULONG code = CTL_CODE(0xCBFD, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);
  // The device type fills the upper 16 bits and the function number is shifted left by 2: 0x8FF
  // becomes 0x23FC. The buffered method and the access value add 0.
  EXPECT_EQ(code, 0xCBFD23FCu);
  // FALSE asks for an ordinary device control request, so the call lands in the dispatch entry set
  // above and not in the internal one.
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, sizeof in, out, sizeof out, FALSE,
                                           &event, &io_status);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  EXPECT_EQ(io_status.Information, 1u);
  EXPECT_EQ(out[0], 42);
  // An answer longer than the caller's buffer is a driver fault.
  UCHAR small_out[1] = {};
  driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Claims four bytes of answer while the request below offers one. The count from the driver,
    // not the caller's size, is what the check is about.
    irp->IoStatus.Information = 4;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  irp = IoBuildDeviceIoControlRequest(code, device, in, sizeof in, small_out, sizeof small_out,
                                      FALSE, &event, &io_status);
  ASSERT_NE(irp, nullptr);
  IoCallDriver(device, irp);
  ExpectViolation("4 bytes of answer for a 1-byte output buffer");

  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_FALSE(world().HasSymbolicLink(u"\\DosDevices\\IADUSB"));
  // A second deletion finds no link, which confirms that the first one removed it.
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  IoDeleteDevice(device);
  // The driver's device list is empty again once its single device is gone. The device must be
  // deleted while the driver object, a local here, still exists.
  EXPECT_EQ(driver.DeviceObject, nullptr);
}

TEST(UsbStackInline, ControlRequestsMayCompleteInsideIoCallDriver) {
  EmuFaultOptions faults = EmuFaultOptions::None();
  faults.inline_control_completion = true;
  EmuWorld world(1, faults);
  {
    // The inner block destroys the function and the stack before the world is checked for
    // leftovers.
    EmuUsbStack stack(world, 2);
    sim_usb::ModemUsbFunction function(world, stack, ScriptedModem());
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ULONG port_status = 0;
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, stack.LowerDevice(),
                                      nullptr, 0, nullptr, 0, TRUE, &event, &io_status);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &port_status;
    // Success comes back directly and the event is already set, with no scheduler run in between.
    // Callers must therefore accept a finished request as well as STATUS_PENDING, as Synchronous
    // does.
    EXPECT_EQ(IoCallDriver(stack.LowerDevice(), irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(io_status.Status, STATUS_SUCCESS);
    EXPECT_EQ(port_status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  }
  ExpectEmuClean(world);
}

TEST(UsbStackFaults, SeededHaltsAreReproducible) {
  // Plays one whole session for a seed and returns a letter per round: a dot for a good transfer,
  // h for one that came back halted and a for one that had to be aborted. Comparing two strings
  // then compares the whole histories.
  auto run = [](std::uint64_t seed) {
    EmuFaultOptions faults = EmuFaultOptions::None();
    // The rate is in parts per million, so 250000 is a chance of one in four for a transfer.
    faults.transfer_halt_ppm = 250000;
    EmuWorld world(seed, faults);
    std::string outcome;
    {
      EmuUsbStack stack(world, 2);
      sim_usb::ModemUsbFunction function(world, stack, ScriptedModem());
      HoldEveryEndpoint(function);
      std::vector<UCHAR> configuration_bytes = function.EthernetConfiguration();
      auto* configuration =
          reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_bytes.data());
      USBD_INTERFACE_LIST_ENTRY list[2] = {};
      list[0].InterfaceDescriptor =
          USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, -1, -1, -1);
      PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
      KEVENT event;
      IO_STATUS_BLOCK io_status{};
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, stack.LowerDevice(),
                                               nullptr, 0, nullptr, 0, TRUE, &event, &io_status);
      IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
      IoCallDriver(stack.LowerDevice(), irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      // The handle is copied out before the URB that holds the interface information is wiped and
      // freed.
      USBD_PIPE_HANDLE pipe = list[0].Interface->Pipes[1].PipeHandle;  // bulk OUT
      RtlZeroMemory(urb, urb->UrbHeader.Length);
      ExFreePool(urb);
      // One transfer serves all 30 rounds. TransferDone returns its default result, so the IRP is
      // back in the test's hands when a round ends.
      DriverTransfer t;
      t.irp = IoAllocateIrp(3, FALSE);
      for (int i = 0; i < 30; ++i) {
        UsbBuildInterruptOrBulkTransferRequest(&t.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                               pipe, t.buffer, nullptr, 64, 0, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &t.urb;
        IoSetCompletionRoutine(t.irp, TransferDone, &t, TRUE, TRUE, TRUE);
        IoCallDriver(stack.LowerDevice(), t.irp);
        // A halted pipe hides the transfer; the test clears the halt as the
        // driver's recovery would, after aborting.
        if (stack.QueuedTransfer(kBulkOut) == nullptr) {
          URB abort{};
          abort.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
          abort.UrbPipeRequest.PipeHandle = pipe;
          PIRP a = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, stack.LowerDevice(),
                                                 nullptr, 0, nullptr, 0, TRUE, &event, &io_status);
          // This is a notification event, still set from the previous request. Unless it is
          // cleared before the abort is sent, the wait below would return at once and the round
          // could end before the transfer was back.
          KeClearEvent(&event);
          IoGetNextIrpStackLocation(a)->Parameters.Others.Argument1 = &abort;
          IoCallDriver(stack.LowerDevice(), a);
          KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
          outcome += 'a';
          // The abort has already brought the transfer back, so there is nothing left to complete
          // in this round.
          continue;
        }
        stack.CompleteTransfer(stack.QueuedTransfer(kBulkOut), USBD_STATUS_SUCCESS, 64);
        // Delivers the completion before the URB status is read; until then t holds the result of
        // an earlier round.
        world.Scheduler().RunUntilIdle();
        outcome += USBD_HALTED(t.last_urb_status) ? 'h' : '.';
      }
      IoFreeIrp(t.irp);
    }
    return outcome;
  };
  std::string a = run(11);
  EXPECT_EQ(a, run(11));
  EXPECT_NE(a, run(12));
  // At least one halt must have occurred. Otherwise the equal strings above could just be runs in
  // which no fault was drawn.
  EXPECT_NE(a.find('h'), std::string::npos) << a;
}

}  // namespace
