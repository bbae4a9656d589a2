// The device layer: checking and configuring the modem's USB function, the
// MAC string, the worker and its request queue, recovery, suspend and
// resume, close.

#include "driver/tests/usb_fixture.h"

namespace usbtest {
namespace {

// ---------------------------------------------------------------------------
// The MAC address string.

struct MacCase {
  const char16_t* text;
  UCHAR mac[6];
};

class MacStringTest : public ::testing::TestWithParam<MacCase> {};

// Builds a USB string descriptor: total length, type, then each character as two bytes, low byte
// first. Twelve characters give 2 + 24 = 26 bytes. The length field is a single byte, so a text
// may have at most 126 characters (254 bytes).
std::vector<UCHAR> MacDescriptor(std::u16string text) {
  std::vector<UCHAR> out = {static_cast<UCHAR>(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
  for (char16_t c : text) {
    out.push_back(static_cast<UCHAR>(c));
    out.push_back(static_cast<UCHAR>(c >> 8));
  }
  return out;
}

TEST_P(MacStringTest, DigitsAreUpperCaseHexOnly) {
  const std::vector<UCHAR> descriptor = MacDescriptor(GetParam().text);
  // No case expects 0xEE, so a byte the parser left unwritten would show.
  UCHAR mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_TRUE(UsbParseMacString(descriptor.data(), static_cast<ULONG>(descriptor.size()), mac));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mac[i], GetParam().mac[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacStringTest,
    ::testing::Values(MacCase{u"02AB34CD56EF", {0x02, 0xAB, 0x34, 0xCD, 0x56, 0xEF}},
                      // lower-case letters are not digits: the byte becomes 0
                      MacCase{u"02ab34cd56ef", {0x02, 0x00, 0x34, 0x00, 0x56, 0x00}},
                      // a non-digit first character gives a high nibble of 0
                      MacCase{u"G1zFx9000000", {0x01, 0x0F, 0x09, 0x00, 0x00, 0x00}},
                      MacCase{u"FFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      // only the low byte of each UTF-16 character counts
                      MacCase{u"\u013010203040506", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}));

TEST(MacString, LengthOtherThanTwelveCharactersIsRefused) {
  UCHAR mac[6] = {};
  // Eleven, thirteen and zero characters give descriptors of 24, 28 and 2 bytes; the size printed
  // on failure tells which text was accepted.
  for (std::u16string text : {u"02AB34CD56E", u"02AB34CD56EF0", u""}) {
    const std::vector<UCHAR> descriptor = MacDescriptor(text);
    EXPECT_FALSE(UsbParseMacString(descriptor.data(), static_cast<ULONG>(descriptor.size()), mac))
        << descriptor.size();
  }
}

// ---------------------------------------------------------------------------
// Checks at start.

TEST_F(UsbDeviceTest, OpensTheModemAndAnswersWithMacAndRelease) {
  sim_usb::ModemUsbOptions options = RigOptions();
  // Options must be complete before Open, which builds the simulated modem from them.
  options.release = 0x0014;
  ASSERT_EQ(Open(options), USB_OPEN_OK);
  const UCHAR expected[6] = {0x02, 0xAB, 0x34, 0xCD, 0x56, 0xEF};
  EXPECT_EQ(std::memcmp(answer_.MacAddress, expected, 6), 0);
  EXPECT_EQ(answer_.DeviceRelease, 0x0014);
  EXPECT_EQ(answer_.Send, &UsbSend);
  EXPECT_EQ(answer_.Close, &UsbDeviceClose);
  EXPECT_EQ(UsbCurrentDevice(), device_);
  EXPECT_EQ(State(), DEVICE_RUNNING);
  // Every read and both interrupt reads are out; the modem took configuration 2.
  EXPECT_EQ(stack_.QueuedCount(kBulkIn), 20u);
  EXPECT_EQ(stack_.QueuedCount(kInterruptIn), 2u);
  EXPECT_EQ(stack_.ConfigurationValue(), 2);
  const UsbAudit audit = AuditDevice(device_);
  EXPECT_EQ(audit.problems, "");
  EXPECT_EQ(audit.reads_outstanding, 20u);
  // Closing here instead of leaving it to TearDown allows the two checks below. Close clears
  // device_, so the call in TearDown then does nothing.
  Close();
  EXPECT_EQ(UsbCurrentDevice(), nullptr);
  EXPECT_EQ(stack_.InFlightCount(), 0u);
}

TEST_F(UsbDeviceTest, LowerCaseMacStringGivesZeroBytes) {
  sim_usb::ModemUsbOptions options = RigOptions();
  options.mac_string = u"02ab34cd56ef";
  ASSERT_EQ(Open(options), USB_OPEN_OK);
  const UCHAR expected[6] = {0x02, 0x00, 0x34, 0x00, 0x56, 0x00};
  EXPECT_EQ(std::memcmp(answer_.MacAddress, expected, 6), 0);
}

struct ShapeCase {
  const char* name;
  // Changes the options before the modem is built from them. A plain function pointer is enough
  // because the lambdas in the table capture nothing.
  void (*shape)(sim_usb::ModemUsbOptions&);
  ULONG result;
};

// WithParamInterface is used instead of TestWithParam because UsbDeviceTest already derives from
// ::testing::Test, and TestWithParam would bring in a second Test base.
class StartShapeTest : public UsbDeviceTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(StartShapeTest, StartsOrFailsCleanly) {
  sim_usb::ModemUsbOptions options = RigOptions();
  GetParam().shape(options);
  // The fixture's world and stack exist already, so blocks they may hold are part of the baseline
  // and only what the open leaves behind counts as a difference.
  const ULONG used_before = static_cast<ULONG>(world_.Pool().OutstandingCount());
  ASSERT_EQ(Open(options), GetParam().result);
  // Successful opens need no check here: TearDown closes the device and demands a clean
  // end-of-test report.
  if (GetParam().result != USB_OPEN_OK) {
    // A failed open leaves nothing behind: no block, no transfer.
    EXPECT_EQ(world_.Pool().OutstandingCount(), used_before);
    EXPECT_EQ(stack_.InFlightCount(), 0u);
    EXPECT_EQ(UsbCurrentDevice(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StartShapeTest,
    ::testing::Values(
        ShapeCase{"TwoInterfaces", [](sim_usb::ModemUsbOptions&) {}, USB_OPEN_OK},
        ShapeCase{"DataInterfaceOnly",
                  [](sim_usb::ModemUsbOptions& s) { s.communication_interface = false; },
                  USB_OPEN_OK},
        ShapeCase{"Isochronous", [](sim_usb::ModemUsbOptions& s) { s.isochronous_in = true; },
                  USB_OPEN_OK},
        ShapeCase{"PortNotConnectedIsReset", [](sim_usb::ModemUsbOptions& s) { s.port_status = 0; },
                  USB_OPEN_OK},
        // Only configuration index 1 is read, even when index 0 is the CDC one.
        ShapeCase{"NoSecondConfiguration",
                  [](sim_usb::ModemUsbOptions& s) { s.second_configuration = false; },
                  USB_OPEN_FAILED},
        ShapeCase{"FourthPipe",
                  [](sim_usb::ModemUsbOptions& s) {
                    // The DataInterfaceOnly case shows that this change alone still opens, so the
                    // refusal comes from the extra pipe.
                    s.communication_interface = false;
                    s.extra_pipe = true;
                  },
                  USB_OPEN_FAILED},
        ShapeCase{"CommunicationInterfaceWithPipe",
                  [](sim_usb::ModemUsbOptions& s) { s.communication_pipes = 1; }, USB_OPEN_FAILED},
        // The data interface is searched as interface number 0 too.
        ShapeCase{"DataInterfaceNumberedOne",
                  [](sim_usb::ModemUsbOptions& s) { s.data_interface_number = 1; },
                  USB_OPEN_FAILED},
        ShapeCase{"WrongDeviceClass", [](sim_usb::ModemUsbOptions& s) { s.device_class = 0xFF; },
                  USB_OPEN_FAILED},
        ShapeCase{"WrongDeviceSubClass",
                  [](sim_usb::ModemUsbOptions& s) { s.device_sub_class = 1; }, USB_OPEN_FAILED},
        ShapeCase{"WrongDeviceProtocol", [](sim_usb::ModemUsbOptions& s) { s.device_protocol = 1; },
                  USB_OPEN_FAILED},
        ShapeCase{"NoEthernetDescriptor",
                  [](sim_usb::ModemUsbOptions& s) { s.ethernet_descriptor = false; },
                  USB_OPEN_FAILED},
        ShapeCase{"MacStringTooShort",
                  [](sim_usb::ModemUsbOptions& s) { s.mac_string = u"02AB34CD56E"; },
                  USB_OPEN_FAILED},
        ShapeCase{"MacStringTooLong",
                  [](sim_usb::ModemUsbOptions& s) { s.mac_string = u"02AB34CD56EF1"; },
                  USB_OPEN_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

// Every allocation of the open can fail; each failure must leave nothing
// behind and answer 3 only for the device itself.
TEST(UsbDeviceOpenAllocation, EveryFailedAllocationIsUndone) {
  // Count the allocations of one good open first.
  ULONGLONG total = 0;
  {
    // The seed and options match those of the failing runs below, so the allocations counted here
    // correspond to theirs.
    EmuWorld world(7);
    EmuUsbStack stack(world);
    sim_usb::ModemUsbFunction function(world, stack, RigOptions());
    RecordingLink link;
    const UsbOpenRecord open = link.OpenRecord(stack.LowerDevice());
    UsbAnswerRecord answer{};
    const ULONGLONG before = world.Pool().AllocationCount();
    ASSERT_EQ(UsbDeviceOpen(&open, &answer), USB_OPEN_OK);
    total = world.Pool().AllocationCount() - before;
    UsbDeviceClose(answer.Device);
    world.Scheduler().RunUntilIdle();
    ASSERT_EQ(world.EndOfTestReport(), "");
  }
  ASSERT_GT(total, 1000u);  // the ring alone is 1024 blocks
  // n runs from 1 to 40 one by one, then on to 137, 234 and so forth in steps of 97, and returns
  // to single steps wherever it lands above total - 80.
  for (ULONGLONG n = 1; n <= total; n += (n < 40 || n > total - 80) ? 1 : 97) {
    EmuWorld world(7);
    EmuUsbStack stack(world);
    sim_usb::ModemUsbFunction function(world, stack, RigOptions());
    RecordingLink link;
    const UsbOpenRecord open = link.OpenRecord(stack.LowerDevice());
    UsbAnswerRecord answer{};
    // Armed only once the world, stack, modem and link exist, so that n = 1 means the open's first
    // allocation, the one answered with USB_OPEN_NO_MEMORY.
    world.Pool().FailNthAllocation(static_cast<ULONG>(n));
    const ULONG result = UsbDeviceOpen(&open, &answer);
    // Lets work that the failed open had already started run out before the books are checked.
    // There is no device to close after a failure.
    world.Scheduler().RunUntilIdle();
    if (n == 1) {
      EXPECT_EQ(result, USB_OPEN_NO_MEMORY);
    } else {
      EXPECT_EQ(result, USB_OPEN_FAILED) << "allocation " << n;
    }
    EXPECT_EQ(stack.InFlightCount(), 0u) << "allocation " << n;
    EXPECT_EQ(world.EndOfTestReport(), "") << "allocation " << n;
  }
}

// ---------------------------------------------------------------------------
// Worker requests.

TEST_F(UsbDeviceTest, PacketFilterGoesToTheInterfaceAsClassRequest) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  // Only the growth is checked, so control requests recorded during the open do not matter.
  const size_t before = function_->ControlRequests().size();
  // TRUE only says that the request was accepted; the control transfer goes out when the worker
  // runs, inside Run().
  EXPECT_TRUE(UsbRequestFilter(device_, 0x0000000F));
  Run();
  ASSERT_EQ(function_->ControlRequests().size(), before + 1);
  const EmuSetupPacket& setup = function_->ControlRequests().back();
  EXPECT_EQ(setup.bmRequestType, 0x21);  // host to device, class, interface
  // 0x43 is the CDC request that sets the Ethernet packet filter. The mask travels in the 16-bit
  // wValue, so there is no data stage and wLength stays 0.
  EXPECT_EQ(setup.bRequest, 0x43);
  EXPECT_EQ(setup.wValue, 0x000F);
  EXPECT_EQ(setup.wIndex, 0);
  EXPECT_EQ(setup.wLength, 0);
}

TEST_F(UsbDeviceTest, FirstTickReportsUpThenTicksOnlyPoll) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  EXPECT_EQ(UsbConnectionState(device_), 0u);
  UsbTick(device_);
  // There is no Run() before this check: the up event must have been recorded by the time UsbTick
  // returns.
  ASSERT_EQ(link_.events.size(), 1u);
  EXPECT_EQ(link_.events[0].kind, LINK_EVENT_UP);
  EXPECT_EQ(UsbConnectionState(device_), 1u);
  UsbTick(device_);
  UsbTick(device_);
  // The two later ticks post polls to the worker, which has to drain them before the pending count
  // can be 0.
  Run();
  EXPECT_EQ(link_.events.size(), 1u);  // never reported again, up or down
  EXPECT_EQ(AuditDevice(device_).requests_pending, 0u);
}

TEST_F(UsbDeviceTest, PostsBeyondTwentyWhileTheWorkerIsStoppedAreDropped) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  UsbTick(device_);  // from now on a tick posts a poll
  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D3), USB_POWER_PENDING);
  Run();
  ASSERT_EQ(State(), DEVICE_SUSPENDED);
  ASSERT_TRUE(device_->WorkerStopped);
  // With 20 request nodes, 27 ticks fill the queue and the last 7 find no free node and are
  // dropped.
  for (int i = 0; i < 27; ++i) UsbTick(device_);
  UsbAudit audit = AuditDevice(device_);
  EXPECT_EQ(audit.requests_pending, 20u);
  EXPECT_EQ(audit.requests_free, 0u);
  // Not usable while suspended: the filter is refused, not queued.
  EXPECT_FALSE(UsbRequestFilter(device_, 1));
  // Resuming starts the worker again; it works off the 20 waiting polls and returns their nodes to
  // the free list.
  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D0), USB_POWER_PENDING);
  Run();
  EXPECT_EQ(State(), DEVICE_RUNNING);
  audit = AuditDevice(device_);
  EXPECT_EQ(audit.requests_pending, 0u);
  EXPECT_EQ(audit.requests_free, 20u);
  EXPECT_EQ(audit.problems, "");
}

// ---------------------------------------------------------------------------
// Recovery.

TEST_F(UsbDeviceTest, HaltedReadPausesResetsEverythingAndResumes) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  UsbTick(device_);
  // Read 0 uses up the first turn, so the read halted below is the one whose turn comes next.
  CompleteRead(0, Payload(0, 100));
  Run();
  ASSERT_EQ(link_.received.size(), 1u);
  // Counters are compared as differences, which keeps resets made during the open out of the
  // result.
  const auto resets_before = stack_.counters().pipe_resets;
  const auto port_resets_before = stack_.counters().port_resets;

  CompleteRead(1, {}, USBD_STATUS_STALL_PID);
  // Stops as soon as the state changes. The 5 ms limit is shorter than one of the worker's 50 ms
  // waits, so the change must come promptly from the failed completion.
  ASSERT_TRUE(world_.Scheduler().RunUntil([&] { return State() == DEVICE_RECOVERING; },
                                          world_.Scheduler().Now() + EmuMs(5)));
  Run();  // the worker recovers, its 50 ms waits moving virtual time

  // The first of the three events is the up event from the tick above; recovery itself adds just
  // the pause and the resume.
  ASSERT_EQ(link_.events.size(), 3u);
  EXPECT_EQ(link_.events[1].kind, LINK_EVENT_PAUSE);
  EXPECT_EQ(link_.events[2].kind, LINK_EVENT_RESUME);
  EXPECT_EQ(State(), DEVICE_RUNNING);
  // Interrupt, bulk-out and bulk-in pipes, then the port.
  EXPECT_GE(stack_.counters().pipe_resets - resets_before, 3u);
  EXPECT_EQ(stack_.counters().port_resets - port_resets_before, 1u);
  UsbAudit audit = AuditDevice(device_);
  EXPECT_EQ(audit.problems, "");
  EXPECT_EQ(audit.reads_outstanding, 20u);
  EXPECT_EQ(audit.int_outstanding, 2u);

  // Data flows again, in order, starting with the read whose turn was next.
  const UCHAR next = device_->BulkInOrder.Next;
  // The index wraps at the 20 reads: with next = 19 the reads completed are 19, 0 and 1.
  for (ULONG k = 0; k < 3; ++k) CompleteRead((next + k) % 20, Payload(10 + k, 64));
  Run();
  ASSERT_EQ(link_.received.size(), 4u);
  // Entry 0 is the frame from before the halt, hence the offset of 1.
  for (ULONG k = 0; k < 3; ++k) EXPECT_EQ(PayloadSequence(link_.received[1 + k]), 10 + k);

  // And sending works after the resume.
  TxBuffer buffer{};
  buffer.UsedLength = 64;
  EXPECT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_STARTED);
  Run();
  ASSERT_EQ(link_.send_done.size(), 1u);
  EXPECT_FALSE(link_.send_done[0].failed);
}

TEST_F(UsbDeviceTest, CloseWhileRecoveryRetriesEndsTheRecovery) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  // Far more failures than the retries can use up before the stop arrives, so the recovery cannot
  // end by succeeding.
  stack_.FailNextPortResets(1000);
  // Close asks for the stop while the worker is inside its retry loop (an
  // event that runs during one of its 50 ms waits); UsbDeviceClose's own
  // wait then finds the worker stopped.
  world_.Scheduler().ScheduleAt(
      world_.Scheduler().Now() + EmuMs(300), PASSIVE_LEVEL,
      [this] {
        EXPECT_EQ(State(), DEVICE_RECOVERING);
        UsbRequestState(device_, DEVICE_STOP_REQUESTED);
      },
      "close during recovery");
  CompleteRead(0, {}, USBD_STATUS_STALL_PID);
  Run();
  // State and WorkerStopped have to be read before Close(), which releases the device and clears
  // device_.
  EXPECT_EQ(State(), DEVICE_STOPPED);
  EXPECT_TRUE(device_->WorkerStopped);
  // The lower bound shows that recovery really retried; the upper one, far below the 1000 failures
  // on offer, shows that the stop ended the loop.
  EXPECT_GE(stack_.counters().port_reset_failures, 3u);
  EXPECT_LT(stack_.counters().port_reset_failures, 20u);
  Close();
  EXPECT_EQ(link_.CountEvents(LINK_EVENT_PAUSE), 1u);
  // A recovery cut short by the stop must not tell the link that it may carry on.
  EXPECT_EQ(link_.CountEvents(LINK_EVENT_RESUME), 0u);
  EXPECT_EQ(stack_.InFlightCount(), 0u);
}

// ---------------------------------------------------------------------------
// Suspend and resume.

struct PowerLog {
  int unhooks = 0;
  int resumes = 0;
  std::vector<std::pair<ULONG, BOOLEAN>> completions;
  static PowerLog* From(PVOID context) { return static_cast<PowerLog*>(context); }
  // Passes this object as the context that From() turns back into a PowerLog, so the log has to
  // stay in place while the device may still call back.
  UsbPowerCallbacks Callbacks() {
    return UsbPowerCallbacks{
        this, [](PVOID c) { ++From(c)->unhooks; },
        [](PVOID c, ULONG state, BOOLEAN ok) { From(c)->completions.emplace_back(state, ok); },
        [](PVOID c) { ++From(c)->resumes; }};
  }
};

TEST_F(UsbDeviceTest, SuspendStopsThePipesAndResumeStartsThemAgain) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  PowerLog power;
  const UsbPowerCallbacks callbacks = power.Callbacks();
  UsbSetPowerCallbacks(device_, &callbacks);

  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D3), USB_POWER_PENDING);
  // The call only records the request; the pipes are stopped and the completion callback comes
  // when the worker runs in Run().
  EXPECT_EQ(State(), DEVICE_SUSPEND_REQUESTED);
  Run();
  EXPECT_EQ(State(), DEVICE_SUSPENDED);
  EXPECT_EQ(power.unhooks, 1);
  ASSERT_EQ(power.completions.size(), 1u);
  EXPECT_EQ(power.completions[0], std::make_pair(USB_POWER_D3, BOOLEAN{TRUE}));
  EXPECT_EQ(stack_.InFlightCount(), 0u);
  // Suspend gives up the read array, so fixture helpers that index Reads, such as CompleteRead,
  // can be used again only after the resume.
  EXPECT_EQ(device_->Reads, nullptr);
  TxBuffer buffer{};
  buffer.UsedLength = 64;
  EXPECT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_BUSY);  // bulk-out stopped

  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D0), USB_POWER_PENDING);
  Run();
  EXPECT_EQ(State(), DEVICE_RUNNING);
  ASSERT_EQ(power.completions.size(), 2u);
  EXPECT_EQ(power.completions[1], std::make_pair(USB_POWER_D0, BOOLEAN{TRUE}));
  EXPECT_EQ(power.resumes, 1);
  EXPECT_EQ(stack_.QueuedCount(kBulkIn), 20u);
  EXPECT_EQ(AuditDevice(device_).problems, "");
  // The same buffer is accepted now: the earlier USB_SEND_BUSY left it with the caller, with no
  // completion owed.
  EXPECT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_STARTED);
  // The send has to complete before the local buffer goes out of scope.
  Run();
}

TEST_F(UsbDeviceTest, FailedResumeStopsTheDeviceAndLaterPowerRequestsStillGetAnswers) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  PowerLog power;
  const UsbPowerCallbacks callbacks = power.Callbacks();
  UsbSetPowerCallbacks(device_, &callbacks);
  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D3), USB_POWER_PENDING);
  Run();
  // Armed after the suspend has finished so that it hits the port reset of the resume. One failure
  // is enough here, whereas recovery keeps retrying.
  stack_.FailNextPortResets(1);
  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D0), USB_POWER_PENDING);
  Run();
  EXPECT_EQ(State(), DEVICE_STOPPED);
  ASSERT_EQ(power.completions.size(), 2u);
  // The request still gets its completion, with FALSE, so whoever waits for the power change is
  // not left hanging.
  EXPECT_EQ(power.completions[1], std::make_pair(USB_POWER_D0, BOOLEAN{FALSE}));
  EXPECT_EQ(power.resumes, 0);
  // The stopped worker would never complete another request: it is failed
  // at once instead of hanging.
  EXPECT_EQ(UsbSetPower(device_, USB_POWER_D3), USB_POWER_FAILED);
  EXPECT_EQ(UsbSetPower(device_, USB_POWER_D0), USB_POWER_FAILED);
  EXPECT_FALSE(UsbRequestFilter(device_, 1));
}

TEST_F(UsbDeviceTest, CloseWhileSuspendedFreesEverything) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  // The first tick only reports the link as up; without it, the first of the five ticks below
  // would do that instead of posting a poll.
  UsbTick(device_);
  ASSERT_EQ(UsbSetPower(device_, USB_POWER_D3), USB_POWER_PENDING);
  Run();
  for (int i = 0; i < 5; ++i) UsbTick(device_);  // nodes left queued for a stopped worker
  Close();
  // Counts only blocks with the driver's tag, straight after the close, so the five queued nodes
  // must have been freed although no worker ever took them.
  EXPECT_EQ(world_.Pool().OutstandingCount(POOL_TAG_WDM), 0u);
}

}  // namespace
}  // namespace usbtest
