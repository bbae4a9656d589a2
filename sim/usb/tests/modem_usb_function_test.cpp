// The modem's USB function on the emulated stack: what its descriptors say,
// how its pipes carry cells, frames and notifications, and its fault knobs.
#include "sim/usb/modem_usb_function.h"

#include <numeric>
#include <set>

#include "sim/usb/tests/test_host.h"

namespace sim_usb {
namespace {

// Fixture that builds the emulated world, the stack, the modem function and a host in that order,
// each from the ones before it. The pointers stay empty until a test calls Start, so a test can
// pick its options and seed first.
class ModemFunctionTest : public ::testing::Test {
 protected:
  // Calling this again within one test needs a TearDown first: a new world_ would destroy the old
  // one while stack_, function_ and host_, built on it, still exist.
  void Start(ModemUsbOptions options = {}, std::uint64_t seed = 1) {
    world_ = std::make_unique<EmuWorld>(seed);
    stack_ = std::make_unique<EmuUsbStack>(*world_, 2);
    function_ = std::make_unique<ModemUsbFunction>(*world_, *stack_, options);
    host_ = std::make_unique<TestHost>(*stack_);
  }
  void TearDown() override {
    // Tests that loop over several setups call TearDown themselves, and GoogleTest calls it once
    // more at the end. The empty world_ turns that last call into nothing.
    if (!world_) return;
    // Destruction reverses the order in Start, so no object outlives one it was built from. The
    // world goes last because ExpectEmuClean inspects it once its users are gone.
    host_.reset();
    function_.reset();
    stack_.reset();
    ExpectEmuClean(*world_);
    world_.reset();
  }
  // The configuration the driver reads: index 1 (or 0 without a second one).
  std::vector<UCHAR> EthernetConfiguration(UCHAR index = 1) {
    return host_->Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0);
  }
  // Needs Start first. A failing ASSERT leaves only this helper, not the calling test. The bytes
  // stay in config_ so that a test can select the same configuration again.
  void Configure() {
    config_ = EthernetConfiguration();
    ASSERT_FALSE(config_.empty());
    ASSERT_TRUE(host_->Configure(config_));
  }
  // STATUS_PENDING only says that a transfer was accepted, so tests call this before they look at
  // lengths, statuses or buffers.
  void Run() { world_->Scheduler().RunUntilIdle(); }

  std::unique_ptr<EmuWorld> world_;
  std::unique_ptr<EmuUsbStack> stack_;
  std::unique_ptr<ModemUsbFunction> function_;
  std::unique_ptr<TestHost> host_;
  std::vector<UCHAR> config_;
};

// Each byte holds its own offset modulo 256, so a single value tells which part of a frame landed
// where.
std::vector<std::uint8_t> Frame(size_t length) {
  std::vector<std::uint8_t> frame(length);
  std::iota(frame.begin(), frame.end(), 0);
  return frame;
}

// ---- descriptors ----

TEST_F(ModemFunctionTest, DeviceDescriptorCarriesClassAndRelease) {
  Start();
  std::vector<UCHAR> device = host_->Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18);
  ASSERT_EQ(device.size(), 18u);
  auto* d = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device.data());
  EXPECT_EQ(d->bDeviceClass, 0x02);
  EXPECT_EQ(d->bDeviceSubClass, 0);
  EXPECT_EQ(d->bDeviceProtocol, 0);
  // The release also selects the bulk IN format: with 0x0014 frames arrive as cells, while the
  // tests that set 0x0012 receive them bare.
  EXPECT_EQ(d->bcdDevice, 0x0014);
  EXPECT_EQ(d->bNumConfigurations, 2);
}

TEST_F(ModemFunctionTest, SecondConfigurationIsTheEthernetOne) {
  Start();
  std::vector<UCHAR> header = host_->Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, 9);
  ASSERT_EQ(header.size(), 9u);
  auto* h = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(header.data());
  std::vector<UCHAR> config = EthernetConfiguration();
  ASSERT_EQ(config.size(), h->wTotalLength);
  auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  EXPECT_EQ(c->bNumInterfaces, 2);
  // Both interfaces are found as interface number 0.
  auto* comm = USBD_ParseConfigurationDescriptorEx(c, c, 0, -1, 0x02, -1, -1);
  auto* data = USBD_ParseConfigurationDescriptorEx(c, c, 0, -1, 0x0A, -1, -1);
  ASSERT_NE(comm, nullptr);
  ASSERT_NE(data, nullptr);
  // The communications interface has no endpoint of its own, so the interrupt pipe sits beside the
  // two bulk pipes in the data interface.
  EXPECT_EQ(comm->bNumEndpoints, 0);
  EXPECT_EQ(data->bNumEndpoints, 3);
  // Walks the class-specific descriptors to the CDC Ethernet one, known by its length of 13 and
  // the subtype 0x0F in byte 2. Each new search starts bLength bytes further on, since starting at
  // the current descriptor would find it again forever.
  auto* ethernet = USBD_ParseDescriptors(c, c->wTotalLength, c, USB_CS_INTERFACE_DESCRIPTOR_TYPE);
  while (ethernet != nullptr &&
         !(ethernet->bLength == 13 && reinterpret_cast<UCHAR*>(ethernet)[2] == 0x0F))
    ethernet = USBD_ParseDescriptors(c, c->wTotalLength,
                                     reinterpret_cast<UCHAR*>(ethernet) + ethernet->bLength,
                                     USB_CS_INTERFACE_DESCRIPTOR_TYPE);
  ASSERT_NE(ethernet, nullptr);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(ethernet)[3], function_->options().mac_string_index);
  // The first configuration is a vendor one.
  std::vector<UCHAR> first = host_->Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0);
  auto* f = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(first.data());
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(f, f, -1, -1, 0x0A, -1, -1), nullptr);
}

TEST_F(ModemFunctionTest, MacStringIsInTheLanguageOfStringZero) {
  Start();
  std::vector<UCHAR> languages = host_->Descriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 256);
  ASSERT_EQ(languages.size(), 4u);
  USHORT language = static_cast<USHORT>(languages[2] | (languages[3] << 8));
  EXPECT_EQ(language, 0x0409);
  // The string exists only under its language: asking with language 0 returns nothing, so a host
  // has to read string zero first.
  EXPECT_TRUE(host_->Descriptor(USB_STRING_DESCRIPTOR_TYPE, 4, 0, 256).empty());
  std::vector<UCHAR> mac = host_->Descriptor(USB_STRING_DESCRIPTOR_TYPE, 4, language, 256);
  // Twelve characters of two bytes each and the two-byte header: 2 + 12 * 2 = 26, repeated in the
  // first byte.
  ASSERT_EQ(mac.size(), 26u);
  EXPECT_EQ(mac[0], 26);
  std::string text;
  for (size_t i = 2; i < mac.size(); i += 2) text += static_cast<char>(mac[i]);
  EXPECT_EQ(text, "02AB34CD56EF");
}

TEST_F(ModemFunctionTest, KnobsChangeWhatTheDescriptorsSay) {
  struct Case {
    const char* name;
    ModemUsbOptions options;
  };
  // Each case departs from the defaults in one option, yet the loop runs its checks on all fields.
  // A knob that disturbed an unrelated one of them would fail here too.
  std::vector<Case> cases;
  cases.push_back({"wrong class", {}});
  cases.back().options.device_class = 0xFF;
  cases.push_back({"no second configuration", {}});
  cases.back().options.second_configuration = false;
  cases.push_back({"short MAC string", {}});
  cases.back().options.mac_string = u"02AB34CD56E";
  cases.push_back({"extra pipe", {}});
  cases.back().options.extra_pipe = true;
  cases.push_back({"isochronous", {}});
  cases.back().options.isochronous_in = true;
  cases.push_back({"single interface", {}});
  cases.back().options.communication_interface = false;
  cases.push_back({"data interface 1", {}});
  cases.back().options.data_interface_number = 1;
  cases.push_back({"release 0x0012", {}});
  cases.back().options.release = 0x0012;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.options);
    std::vector<UCHAR> device = host_->Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18);
    auto* d = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device.data());
    EXPECT_EQ(d->bDeviceClass, c.options.device_class);
    EXPECT_EQ(d->bcdDevice, c.options.release);
    std::vector<UCHAR> config = EthernetConfiguration();
    // With the second configuration off, index 1 returns nothing and the Ethernet interfaces are
    // at index 0, so the remaining checks run on that one.
    if (!c.options.second_configuration) {
      EXPECT_TRUE(config.empty());
      EXPECT_EQ(d->bNumConfigurations, 1);
      config = EthernetConfiguration(0);
    }
    ASSERT_FALSE(config.empty());
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    EXPECT_EQ(cd->bNumInterfaces, c.options.communication_interface ? 2 : 1);
    // The interface number is left open with -1 because one case moves the data interface to
    // number 1; the number found is checked afterwards.
    auto* data = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 0x0A, -1, -1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bInterfaceNumber, c.options.data_interface_number);
    EXPECT_EQ(data->bNumEndpoints, c.options.extra_pipe ? 4 : 3);
    std::vector<UCHAR> mac = host_->Descriptor(USB_STRING_DESCRIPTOR_TYPE, 4, 0x0409, 256);
    EXPECT_EQ(mac.size(), 2 + 2 * c.options.mac_string.size());
    ASSERT_TRUE(host_->Configure(config));
    UCHAR in_type = host_->pipes[kDataInEndpoint].PipeType;
    EXPECT_EQ(in_type, c.options.isochronous_in ? UsbdPipeTypeIsochronous : UsbdPipeTypeBulk);
    TearDown();
  }
}

// ---- data ----

TEST_F(ModemFunctionTest, BulkOutCellsBecomeFramesAndSequenceSlipsAreCounted) {
  Start();
  Configure();
  HostTransfer* t = host_->NewTransfer(256);
  // Two frames from the host: 60 bytes (sequence 0) and 63 bytes (1, 2).
  std::vector<UCHAR>& b = t->buffer;
  b.assign(256, 0);
  // A cell is 64 bytes: payload length, sequence number, then up to 62 bytes of payload. A length
  // below 62 ends the frame, so this cell carries a whole one.
  b[0] = 60;
  b[1] = 0;
  for (int i = 0; i < 60; ++i) b[2 + i] = static_cast<UCHAR>(i);
  ASSERT_EQ(host_->SubmitBulk(t, kBulkOutEndpoint, 64), STATUS_PENDING);
  Run();
  EXPECT_EQ(t->completions, 1);
  EXPECT_EQ(t->length, 64u);
  b.assign(256, 0);
  // A full cell does not end its frame. The cell at offset 64 adds one byte under sequence 2 and,
  // being short, closes the frame at 62 + 1 = 63 bytes.
  b[0] = 62;
  b[1] = 1;
  b[64] = 1;
  b[65] = 2;
  ASSERT_EQ(host_->SubmitBulk(t, kBulkOutEndpoint, 128), STATUS_PENDING);
  Run();
  ASSERT_EQ(function_->FramesFromHost().size(), 2u);
  EXPECT_EQ(function_->FramesFromHost()[0], Frame(60));
  EXPECT_EQ(function_->FramesFromHost()[1].size(), 63u);
  EXPECT_TRUE(function_->CellErrors().empty());
  b.assign(256, 0);
  b[0] = 5;
  b[1] = 9;  // 3 expected
  ASSERT_EQ(host_->SubmitBulk(t, kBulkOutEndpoint, 64), STATUS_PENDING);
  Run();
  // Cells 0, 1 and 2 came before. The jump from 3 to 9 counts as one slip, not as one per number
  // skipped.
  EXPECT_EQ(function_->SequenceErrors(), 1u);
}

TEST_F(ModemFunctionTest, ReceivedFramesWaitForAReadAndComeAsCells) {
  Start();
  Configure();
  function_->SendFrame(Frame(100));
  EXPECT_EQ(function_->PendingBulkIn(), 1u);
  HostTransfer* read = host_->NewTransfer(2048);
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  Run();
  ASSERT_EQ(read->completions, 1);
  // 100 bytes split into 62 + 38, and the second cell is still sent at its full 64 bytes: 2 * 64 =
  // 128. Its length byte tells where the data ends.
  ASSERT_EQ(read->length, 128u);
  EXPECT_EQ(read->buffer[0], 62);
  EXPECT_EQ(read->buffer[1], 0);
  EXPECT_EQ(read->buffer[64], 38);
  EXPECT_EQ(read->buffer[65], 1);
  EXPECT_EQ(read->buffer[66], 62);  // byte 62 of the frame
}

TEST_F(ModemFunctionTest, ReleaseTwelveSendsBareFrames) {
  ModemUsbOptions options;
  options.release = 0x0012;
  Start(options);
  Configure();
  HostTransfer* read = host_->NewTransfer(2048);
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  function_->SendFrame(Frame(100));
  Run();
  ASSERT_EQ(read->length, 100u);
  EXPECT_EQ(std::vector<std::uint8_t>(read->buffer.begin(), read->buffer.begin() + 100),
            Frame(100));
}

TEST_F(ModemFunctionTest, OutOfOrderReadsCompleteInAnotherOrderThanSubmitted) {
  // The order depends on the seed, so a single seed could give the submitted order by chance. Up
  // to six are tried, and the loop stops at the first that shows another order.
  bool saw_reordering = false;
  for (std::uint64_t seed = 1; seed <= 6 && !saw_reordering; ++seed) {
    ModemUsbOptions options;
    options.reads_out_of_order = true;
    Start(options, seed);
    Configure();
    std::vector<int> log;
    for (int i = 0; i < 6; ++i) {
      HostTransfer* read = host_->NewTransfer(2048);
      read->completion_log = &log;
      ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
    }
    for (int i = 0; i < 6; ++i) function_->SendFrame(Frame(64));
    Run();
    ASSERT_EQ(log.size(), 6u);
    // Transfer ids rise in the order of creation, here also the order of submission, so an
    // unsorted log means that one read overtook another.
    saw_reordering = !std::is_sorted(log.begin(), log.end());
    TearDown();
  }
  EXPECT_TRUE(saw_reordering);
}

TEST_F(ModemFunctionTest, ConnectionSpeedChangeIsSixteenBytesWithBothRates) {
  Start();
  Configure();
  HostTransfer* read = host_->NewTransfer(64);
  ASSERT_EQ(host_->SubmitBulk(read, kInterruptEndpoint, 64), STATUS_PENDING);
  function_->SendConnectionSpeedChange(8000000, 1000000);
  Run();
  // An 8-byte header is followed by two 4-byte rates, which puts them at offsets 8 and 12, in the
  // order of the arguments.
  ASSERT_EQ(read->length, 16u);
  EXPECT_EQ(read->buffer[1], kNotifyConnectionSpeedChange);
  ULONG rate1, rate2;
  std::memcpy(&rate1, &read->buffer[8], 4);
  std::memcpy(&rate2, &read->buffer[12], 4);
  EXPECT_EQ(rate1, 8000000u);
  EXPECT_EQ(rate2, 1000000u);
}

TEST_F(ModemFunctionTest, NotificationsWaitForInterruptReadsInOrder) {
  Start();
  Configure();
  function_->SendNetworkConnection(true);
  function_->SendConnectionSpeedChange(1, 2);
  EXPECT_EQ(function_->PendingNotifications(), 2u);
  HostTransfer* read = host_->NewTransfer(64);
  ASSERT_EQ(host_->SubmitBulk(read, kInterruptEndpoint, 64), STATUS_PENDING);
  Run();
  // One read takes one notification. The buffer had room for both, 8 + 16 = 24 bytes, yet the
  // second stays queued for the next read.
  ASSERT_EQ(read->length, 8u);
  EXPECT_EQ(read->buffer[1], kNotifyNetworkConnection);
  EXPECT_EQ(read->buffer[2], 1);
  ASSERT_EQ(host_->SubmitBulk(read, kInterruptEndpoint, 64), STATUS_PENDING);
  Run();
  EXPECT_EQ(read->length, 16u);
  EXPECT_EQ(function_->PendingNotifications(), 0u);
}

TEST_F(ModemFunctionTest, BareBulkOutTakesEachTransferAsAFrame) {
  ModemUsbOptions options;
  options.bulk_out_cells = false;
  Start(options);
  Configure();
  HostTransfer* t = host_->NewTransfer(100);
  // The buffer starts with 0 and 1, which a cell reader would take for a length and a sequence
  // number. Finding them in the frame shows that they were treated as data.
  for (int i = 0; i < 100; ++i) t->buffer[static_cast<size_t>(i)] = static_cast<UCHAR>(i);
  ASSERT_EQ(host_->SubmitBulk(t, kBulkOutEndpoint, 100), STATUS_PENDING);
  Run();
  ASSERT_EQ(function_->FramesFromHost().size(), 1u);
  EXPECT_EQ(function_->FramesFromHost()[0], Frame(100));
  EXPECT_TRUE(function_->CellErrors().empty());
}

TEST_F(ModemFunctionTest, PacketFilterRequestIsRecorded) {
  Start();
  Configure();
  URB urb{};
  // The flags argument is 0, host to device. With the class-interface function this gives the
  // bmRequestType 0x21 checked in the log.
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                        sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                        kSetEthernetPacketFilter, 0x000B, 0, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_SUCCESS);
  EXPECT_EQ(function_->PacketFilters(), std::vector<USHORT>{0x000B});
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                        sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0x44, 0x0102, 0,
                        nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_UNSUCCESSFUL);
  // Both are in the log of control requests, the stalled one too.
  const std::vector<EmuSetupPacket>& log = function_->ControlRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bmRequestType, 0x21);
  EXPECT_EQ(log[0].bRequest, kSetEthernetPacketFilter);
  EXPECT_EQ(log[0].wValue, 0x000B);
  EXPECT_EQ(log[1].bRequest, 0x44);
  EXPECT_EQ(log[1].wValue, 0x0102);
  EXPECT_EQ(function_->PacketFilters(), std::vector<USHORT>{0x000B});
}

TEST_F(ModemFunctionTest, IsochronousPacketsEndFramesWithAShortPacket) {
  ModemUsbOptions options;
  options.isochronous_in = true;
  Start(options);
  Configure();
  HostTransfer* t = host_->NewTransfer(10 * 64, 10);
  ASSERT_EQ(host_->SubmitIso(t, kDataInEndpoint, 10, 64), STATUS_PENDING);
  function_->SendIsochronousFrame(Frame(148));
  // This frame fills its packet exactly, so that packet cannot mark the end. An empty packet has
  // to follow it.
  function_->SendIsochronousFrame(Frame(64));
  world_->Scheduler().AdvanceBy(EmuMs(9));
  EXPECT_EQ(t->completions, 0);  // ten packets take ten 1 ms frames
  world_->Scheduler().AdvanceBy(EmuMs(1));
  ASSERT_EQ(t->completions, 1);
  auto& iso = t->urb()->UrbIsochronousTransfer;
  std::vector<ULONG> lengths;
  for (ULONG j = 0; j < iso.NumberOfPackets; ++j) lengths.push_back(iso.IsoPacket[j].Length);
  // The first frame is 64 + 64 + 20, ended by its short packet. The second is 64 and the
  // zero-length packet that ends it. The last five zeros are packets with no data to carry.
  EXPECT_EQ(lengths, (std::vector<ULONG>{64, 64, 20, 64, 0, 0, 0, 0, 0, 0}));
  // Packets keep fixed 64-byte slots in the buffer, so the third begins at 2 * 64 = 128, with byte
  // 128 of the frame.
  EXPECT_EQ(t->buffer[128], 128);
}

// ---- scripted by the test ----

TEST_F(ModemFunctionTest, HeldEndpointsLeaveTheirTransfersToTheTestUntilLetGo) {
  Start();
  Configure();
  for (UCHAR endpoint : {kDataInEndpoint, kBulkOutEndpoint, kInterruptEndpoint})
    function_->HoldTransfers(endpoint, true);
  HostTransfer* read = host_->NewTransfer(2048);
  HostTransfer* out = host_->NewTransfer(64);
  HostTransfer* notification = host_->NewTransfer(64);
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  ASSERT_EQ(host_->SubmitBulk(out, kBulkOutEndpoint, 64), STATUS_PENDING);
  ASSERT_EQ(host_->SubmitBulk(notification, kInterruptEndpoint, 64), STATUS_PENDING);
  // A read is already waiting, so without the hold this frame would complete it. The notification
  // below meets a waiting read in the same way.
  function_->SendFrame(Frame(10));
  function_->SendNetworkConnection(true);
  function_->StallNext(kDataInEndpoint, 1);  // waits too: the test owns the pipe
  Run();
  EXPECT_EQ(read->completions + out->completions + notification->completions, 0);
  EXPECT_EQ(stack_->QueuedCount(kDataInEndpoint), 1u);
  EXPECT_EQ(function_->BulkOutTransfers(), 0u);
  // The function is still told of submissions while it holds the pipes: one notice per transfer,
  // three in all.
  EXPECT_EQ(function_->QueuedNotices(kDataInEndpoint), 1u);
  EXPECT_EQ(function_->QueuedNotices(kBulkOutEndpoint), 1u);
  EXPECT_EQ(function_->QueuedNotices(), 3u);

  // The test ends the bulk OUT transfer itself; the modem never saw it.
  stack_->CompleteTransfer(stack_->QueuedTransfer(kBulkOutEndpoint), USBD_STATUS_SUCCESS, 64);
  Run();
  EXPECT_EQ(out->completions, 1);
  EXPECT_EQ(function_->BulkOutTransfers(), 0u);

  // Let go: the waiting read takes the stall; the frame waits for the next.
  function_->HoldTransfers(kDataInEndpoint, false);
  function_->HoldTransfers(kInterruptEndpoint, false);
  Run();
  EXPECT_TRUE(USBD_HALTED(read->urb_status));
  EXPECT_EQ(notification->length, 8u);
  EXPECT_EQ(function_->PendingBulkIn(), 1u);
  EXPECT_EQ(function_->QueuedNotices(), 3u);  // letting go is not the stack's notice
}

TEST_F(ModemFunctionTest, HeldIsochronousPipeRunsNoFramesUntilLetGo) {
  ModemUsbOptions options;
  options.isochronous_in = true;
  Start(options);
  Configure();
  function_->HoldTransfers(kDataInEndpoint, true);
  HostTransfer* t = host_->NewTransfer(10 * 64, 10);
  ASSERT_EQ(host_->SubmitIso(t, kDataInEndpoint, 10, 64), STATUS_PENDING);
  function_->SendIsochronousFrame(Frame(20));
  world_->Scheduler().AdvanceBy(EmuMs(50));
  EXPECT_EQ(t->completions, 0);
  function_->HoldTransfers(kDataInEndpoint, false);
  // The ten packets are timed from the release, not from the submission, so 10 ms complete the
  // transfer and the frame sits in packet 0.
  world_->Scheduler().AdvanceBy(EmuMs(10));
  ASSERT_EQ(t->completions, 1);
  EXPECT_EQ(t->urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 20u);
}

TEST_F(ModemFunctionTest, RawTransfersKeepTheirOrderWhetherQueuedOrFilledStraightAway) {
  ModemUsbOptions options;
  options.release = 0x0012;
  Start(options);
  Configure();
  std::vector<int> log;
  HostTransfer* first = host_->NewTransfer(2048);
  HostTransfer* second = host_->NewTransfer(2048);
  first->completion_log = second->completion_log = &log;
  // A read waits: the transfer goes straight into it and nothing is queued.
  ASSERT_EQ(host_->SubmitBulk(first, kDataInEndpoint, 2048), STATUS_PENDING);
  function_->SendRawTransfer(std::vector<std::uint8_t>(30, 1));
  // Checked before Run: whether to fill the waiting read or to queue is settled inside the send
  // call, although the completion is looked at later.
  EXPECT_EQ(function_->PendingBulkIn(), 0u);
  // No read: both wait, in order, for the next reads.
  function_->SendRawTransfer(std::vector<std::uint8_t>(40, 2));
  function_->SendRawTransfer(std::vector<std::uint8_t>(50, 3));
  EXPECT_EQ(function_->PendingBulkIn(), 2u);
  Run();
  ASSERT_EQ(first->length, 30u);
  ASSERT_EQ(host_->SubmitBulk(second, kDataInEndpoint, 2048), STATUS_PENDING);
  Run();
  // The read has room for both queued transfers, 40 + 50 = 90 bytes, but takes only the first,
  // which keeps transfer boundaries intact.
  EXPECT_EQ(second->length, 40u);
  EXPECT_EQ(second->buffer[0], 2);
  EXPECT_EQ(function_->PendingBulkIn(), 1u);
  EXPECT_EQ(log, (std::vector<int>{first->id, second->id}));
}

TEST_F(ModemFunctionTest, BulkOutCanBeCountedWithoutBeingKept) {
  ModemUsbOptions options;
  options.keep_frames_from_host = false;
  Start(options);
  Configure();
  HostTransfer* t = host_->NewTransfer(128);
  // A cell reader would take 0xEE, or 238, for a payload length, far above the 62 bytes a cell can
  // hold, so parsing could not leave CellErrors empty.
  t->buffer.assign(128, 0xEE);  // not cells: never read
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(host_->SubmitBulk(t, kBulkOutEndpoint, 128), STATUS_PENDING);
    Run();
  }
  EXPECT_EQ(t->completions, 3);
  EXPECT_EQ(t->urb_status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(function_->BulkOutTransfers(), 3u);
  EXPECT_EQ(function_->BulkOutBytes(), 384u);
  EXPECT_TRUE(function_->FramesFromHost().empty());
  EXPECT_TRUE(function_->CellErrors().empty());
}

TEST_F(ModemFunctionTest, StalledReadHaltsThePipeUntilReset) {
  Start();
  Configure();
  HostTransfer* read = host_->NewTransfer(2048);
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  // The read is already queued when the stall is armed, and this waiting read is the one that
  // takes it.
  function_->StallNext(kDataInEndpoint, 1);
  Run();
  EXPECT_TRUE(USBD_HALTED(read->urb_status));
  EXPECT_TRUE(stack_->EndpointHalted(kDataInEndpoint));
  URB reset{};
  reset.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  reset.UrbPipeRequest.Hdr.Function = URB_FUNCTION_RESET_PIPE;
  reset.UrbPipeRequest.PipeHandle = host_->pipes[kDataInEndpoint].PipeHandle;
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_SUBMIT_URB, &reset), STATUS_SUCCESS);
  EXPECT_EQ(function_->HaltsCleared(), std::vector<UCHAR>{kDataInEndpoint});
  function_->SendFrame(Frame(64));
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  Run();
  EXPECT_EQ(read->urb_status, USBD_STATUS_SUCCESS);
  // 64 bytes do not fit one cell: 62 + 2 makes two cells, so 128 bytes arrive.
  EXPECT_EQ(read->length, 128u);
}

TEST_F(ModemFunctionTest, PortResetFailuresAndPortStatusFollowTheKnobs) {
  Start();
  function_->FailPortResets(1);
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  // Only the successful reset is counted, not the one made to fail.
  EXPECT_EQ(function_->PortResets(), 1);
  // Replaces the whole status and so drops the enabled bit: connected but not enabled is what the
  // later reset has to change.
  function_->SetPortStatus(USBD_PORT_CONNECTED);
  ULONG status = 0;
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, static_cast<ULONG>(USBD_PORT_CONNECTED));
  // Resetting the port enables it again.
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(host_->Synchronous(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
}

TEST_F(ModemFunctionTest, SelectingTheConfigurationAgainRestartsTheCellCountsAndDropsTheQueue) {
  Start();
  Configure();
  // These two frames use up sequence numbers 0 and 1. If the count survived the new selection, the
  // next frame would start at 2 and the check for 0 below would fail.
  function_->SendFrame(Frame(10));
  function_->SendFrame(Frame(10));
  EXPECT_TRUE(host_->Configure(config_));
  // Numbered under the old count: gone with the reset.
  EXPECT_EQ(function_->PendingBulkIn(), 0u);
  function_->SendFrame(Frame(10));
  HostTransfer* read = host_->NewTransfer(2048);
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  Run();
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->length, 64u);
  EXPECT_EQ(read->buffer[1], 0);
  EXPECT_EQ(function_->PendingBulkIn(), 0u);
}

TEST_F(ModemFunctionTest, FullSpeedPacingSpreadsTransfersOverBusTime) {
  ModemUsbOptions options;
  options.pace_full_speed = true;
  options.release = 0x0012;
  Start(options);
  Configure();
  HostTransfer* read = host_->NewTransfer(2048);
  // 18 whole packets and the zero-length packet that ends them fill one
  // 1 ms frame; 19 packets, the last one short, the next.
  function_->SendRawTransfer(std::vector<std::uint8_t>(18 * 64, 1));
  // 19 * 64 - 10 = 1206 bytes are 18 full packets and one of 54. The first transfer is 1152 bytes
  // plus an empty packet, so both cost 19 packets and 1 ms.
  function_->SendRawTransfer(std::vector<std::uint8_t>(19 * 64 - 10, 2));
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  // Stops as soon as the read completes, so that Now gives the completion time. The one-second
  // limit only ends the wait when nothing completes.
  world_->Scheduler().RunUntil([&] { return read->completions == 1; }, EmuSeconds(1));
  EXPECT_EQ(world_->Scheduler().Now(), EmuMs(1));
  ASSERT_EQ(host_->SubmitBulk(read, kDataInEndpoint, 2048), STATUS_PENDING);
  world_->Scheduler().RunUntil([&] { return read->completions == 2; }, EmuSeconds(1));
  EXPECT_EQ(world_->Scheduler().Now(), EmuMs(2));
}

}  // namespace
}  // namespace sim_usb
