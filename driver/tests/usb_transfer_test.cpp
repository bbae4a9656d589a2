// The pipe transfers: in-order bulk-in delivery through the ring, the
// ring's limit before the link is up, isochronous frame assembly, the
// connection-speed notification, bulk-out.

#include "driver/tests/usb_fixture.h"

namespace usbtest {
namespace {

std::vector<ULONG> Sequences(const RecordingLink& link) {
  std::vector<ULONG> out;
  // A corrupt payload turns into ~0u here, so comparing the whole list checks count, order and
  // content in one step.
  for (const auto& data : link.received) out.push_back(PayloadSequence(data));
  return out;
}

// ---------------------------------------------------------------------------
// Bulk in.

TEST_F(UsbDeviceTest, ReadsCompletingOutOfOrderAreDeliveredInSubmissionOrder) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  // Received data waits in the ring until the first tick. Without this call the empty check below
  // would hold whatever the order of completion.
  UsbTick(device_);
  // Reads 1 and 2 finish while read 0 is still out, so both must be held rather than delivered.
  CompleteRead(1, Payload(1, 300));
  CompleteRead(2, Payload(2, 1514));
  Run();
  EXPECT_TRUE(link_.received.empty());
  EXPECT_EQ(AuditDevice(device_).reads_held, 2u);

  // Read 0 closes the gap, and the two held reads follow it without any further completion.
  CompleteRead(0, Payload(0, 64));
  Run();
  EXPECT_EQ(Sequences(link_), (std::vector<ULONG>{0, 1, 2}));
  // The three lengths differ, so a length attached to the wrong read shows up here;
  // PayloadSequence would not notice it.
  EXPECT_EQ(link_.received[0].size(), 64u);
  EXPECT_EQ(link_.received[1].size(), 300u);
  EXPECT_EQ(link_.received[2].size(), 1514u);
  const UsbAudit audit = AuditDevice(device_);
  EXPECT_EQ(audit.problems, "");
  EXPECT_EQ(audit.reads_outstanding, 20u);
  EXPECT_EQ(audit.reads_held, 0u);
  // Next is the index of the read whose turn comes next: reads 0, 1 and 2 have been taken, so it
  // is 3.
  EXPECT_EQ(device_->BulkInOrder.Next, 3);
}

TEST_F(UsbDeviceTest, EmptyReadKeepsItsTurnAndIsResubmitted) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  UsbTick(device_);
  // Read 1 is held first, so its delivery later proves that the empty read 0 passed the turn on.
  CompleteRead(1, Payload(1, 100));
  Run();
  CompleteRead(0, {});
  Run();
  EXPECT_EQ(Sequences(link_), (std::vector<ULONG>{1}));
  // Both the empty read and the one with data are queued again, which makes the full 20.
  EXPECT_EQ(stack_.QueuedCount(kBulkIn), 20u);
  EXPECT_EQ(device_->BulkInOrder.Next, 2);
  EXPECT_EQ(AuditDevice(device_).ring_filled, 0u);
}

TEST_F(UsbDeviceTest, RingHoldsFiveHundredElevenUntilTheFirstTick) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  // The extra five payloads, 511 to 515, find the ring full and are dropped; what came first is
  // kept. The device has just 20 reads, so each must be queued again even when its data is
  // dropped, or the loop would run out of reads.
  for (ULONG s = 0; s < 511 + 5; ++s) {
    CompleteOldestRead(Payload(s, 80));
    Run();
  }
  EXPECT_TRUE(link_.received.empty());
  UsbAudit audit = AuditDevice(device_);
  EXPECT_EQ(audit.ring_filled, 511u);
  EXPECT_EQ(audit.problems, "");

  // The tick drains the ring at once: what waited goes up without waiting
  // for another completion, and later data finds room again.
  UsbTick(device_);
  Run();
  EXPECT_EQ(link_.received.size(), 511u);
  // The numbers jump to 1000 so that a dropped payload turning up late could not be taken for new
  // data.
  CompleteOldestRead(Payload(1000, 80));
  Run();
  CompleteOldestRead(Payload(1001, 80));
  Run();
  std::vector<ULONG> expected;
  for (ULONG s = 0; s < 511; ++s) expected.push_back(s);
  expected.push_back(1000);
  expected.push_back(1001);
  const std::vector<ULONG> got = Sequences(link_);
  // Equal sizes are required first, which keeps both indexes in the loop below within range.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "at " << i;
  EXPECT_EQ(AuditDevice(device_).ring_filled, 0u);
}

TEST_F(UsbDeviceTest, FailedResubmissionParksTheReadAndRecoveryRestoresOrder) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  UsbTick(device_);
  // Armed after Open, so the initial 20 submissions succeed and the one that fails is read 0 going
  // out again.
  stack_.FailNextSubmissions(kBulkIn, 1);
  CompleteRead(0, Payload(0, 70));
  // Stops at the passing recovery state, which the Run below would go straight through to
  // DEVICE_RUNNING.
  EXPECT_TRUE(RunUntilState(DEVICE_RECOVERING));
  Run();
  EXPECT_EQ(State(), DEVICE_RUNNING);
  EXPECT_EQ(AuditDevice(device_).reads_outstanding, 20u);
  // The turn is read from the device, so the test does not depend on which read recovery starts
  // with.
  const UCHAR next = device_->BulkInOrder.Next;
  // Completed out of order on purpose: the later read carries payload 2 and must wait for payload
  // 1. The modulo wraps the index, so if next is 19 the later read is 0.
  CompleteRead((next + 1) % 20, Payload(2, 70));
  CompleteRead(next, Payload(1, 70));
  Run();
  // Payload 0 is in the list too: its data is delivered although its read could not be submitted
  // again.
  EXPECT_EQ(Sequences(link_), (std::vector<ULONG>{0, 1, 2}));
}

// ---------------------------------------------------------------------------
// Isochronous in.

class IsoTest : public UsbDeviceTest {
 protected:
  void SetUp() override {
    sim_usb::ModemUsbOptions options = RigOptions();
    options.isochronous_in = true;
    ASSERT_EQ(Open(options), USB_OPEN_OK);
    // The frame sizes in these tests rest on 10 packets of 64 bytes, 640 bytes a transfer. If
    // either value differs, the fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(device_->PacketSize, 64u);
    ASSERT_EQ(device_->PacketsPerTransfer, 10u);
  }

  // Completes the oldest isochronous transfer with these packet lengths
  // (the rest of its packets empty); packet bytes count up from `first`.
  void CompleteIso(std::vector<ULONG> lengths, UCHAR first) {
    EmuTransfer* transfer = stack_.QueuedTransfer(kIsoIn, 0);
    // A failure here returns from this helper only; the calling test carries on.
    ASSERT_NE(transfer, nullptr);
    ULONG total = 0;
    UCHAR value = first;
    for (ULONG j = 0; j < transfer->packet_count; ++j) {
      // The empty packets matter: a zero-length packet ends a frame, so a list such as {64} would
      // still give a complete frame. Only a list of ten full packets leaves the frame open.
      const ULONG length = j < lengths.size() ? lengths[j] : 0;
      // Bytes go to each packet's own Offset, while value runs on across packets and wraps from
      // 255 to 0. A frame joined correctly therefore counts up without a break.
      for (ULONG b = 0; b < length; ++b)
        transfer->buffer[transfer->packets[j].Offset + b] = value++;
      transfer->packets[j].Length = length;
      // Each packet has its own status, apart from that of the whole transfer passed below;
      // PacketErrorDropsItsFrame relies on the difference.
      transfer->packets[j].Status = USBD_STATUS_SUCCESS;
      total += length;
    }
    stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, total);
    Run();
  }
};

// 64 + 64 + 20 = 148 bytes: the packet below 64 bytes closes the frame, and the seven empty
// packets after it must not produce frames of their own.
TEST_F(IsoTest, ShortPacketEndsTheFrame) {
  CompleteIso({64, 64, 20}, 0);
  ASSERT_EQ(link_.received.size(), 1u);
  ASSERT_EQ(link_.received[0].size(), 148u);
  for (ULONG i = 0; i < 148; ++i) ASSERT_EQ(link_.received[0][i], static_cast<UCHAR>(i));
  EXPECT_EQ(stack_.QueuedCount(kIsoIn), 20u);  // resubmitted
}

// A frame whose length is a multiple of 64 has no short packet to end it, so the empty packet has
// to.
TEST_F(IsoTest, ZeroLengthPacketEndsAFrameOfWholePackets) {
  CompleteIso({64, 0}, 0);
  ASSERT_EQ(link_.received.size(), 1u);
  EXPECT_EQ(link_.received[0].size(), 64u);
}

TEST_F(IsoTest, FrameSpansTransfers) {
  // Ten full packets fill the transfer without an end of frame, so the 640 bytes must be kept
  // until the next transfer.
  CompleteIso({64, 64, 64, 64, 64, 64, 64, 64, 64, 64}, 0);
  EXPECT_TRUE(link_.received.empty());
  // The pattern goes on where the first transfer stopped: 640 mod 256 is 128. The 10-byte packet
  // then ends the frame at 650 bytes.
  CompleteIso({10}, 128);  // 640 bytes so far, values wrap at 256
  ASSERT_EQ(link_.received.size(), 1u);
  EXPECT_EQ(link_.received[0].size(), 650u);
  for (ULONG i = 0; i < 650; ++i) ASSERT_EQ(link_.received[0][i], static_cast<UCHAR>(i));
}

TEST_F(IsoTest, FrameLargerThanEthernetIsDroppedWholly) {
  // 24 full packets = 1536 bytes > 1514, then a short packet: nothing of it
  // may come out, not even its tail.
  CompleteIso(std::vector<ULONG>(10, 64), 0);
  // After this transfer the frame has 1280 bytes and would still fit; the limit is passed at the
  // fourth packet of the next one, going from 1472 to 1536.
  CompleteIso(std::vector<ULONG>(10, 64), 0);
  CompleteIso({64, 64, 64, 64, 5}, 0);
  EXPECT_TRUE(link_.received.empty());
  // Shows that the dropping stopped at the 5-byte packet and left nothing behind in the assembly.
  CompleteIso({30}, 0);  // the next frame is whole
  ASSERT_EQ(link_.received.size(), 1u);
  EXPECT_EQ(link_.received[0].size(), 30u);
}

TEST_F(IsoTest, PacketErrorDropsItsFrame) {
  EmuTransfer* transfer = stack_.QueuedTransfer(kIsoIn, 0);
  // Two frames in one transfer: 64 + 64 + 20, then 64 + 10. The error is in packet 1, so only the
  // second frame, 74 bytes, may come out.
  const ULONG lengths[] = {64, 64, 20, 64, 10};
  for (ULONG j = 0; j < transfer->packet_count; ++j) {
    transfer->packets[j].Length = j < 5 ? lengths[j] : 0;
    transfer->packets[j].Status = j == 1 ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS;
  }
  // The transfer itself succeeds, with 222 bytes as the sum of the five lengths; the fault is
  // visible only in the packet's status.
  stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, 222);
  Run();
  // The first frame lost its second packet: dropped, not delivered with a hole.
  ASSERT_EQ(link_.received.size(), 1u);
  EXPECT_EQ(link_.received[0].size(), 74u);
}

TEST_F(IsoTest, TransfersAreTakenInSubmissionOrder) {
  // Transfer 1 completes before transfer 0: its packets wait their turn.
  EmuTransfer* first = stack_.QueuedTransfer(kIsoIn, 0);
  EmuTransfer* second = stack_.QueuedTransfer(kIsoIn, 1);
  ASSERT_NE(second, nullptr);
  auto fill = [&](EmuTransfer* t, ULONG length, UCHAR value) {
    for (ULONG j = 0; j < t->packet_count; ++j) {
      // Data in packet 0 alone makes each transfer one complete frame, so the order of the frames
      // shows the order of the transfers.
      t->packets[j].Length = j == 0 ? length : 0;
      t->packets[j].Status = USBD_STATUS_SUCCESS;
    }
    std::memset(t->buffer, value, length);
    stack_.CompleteTransfer(t, USBD_STATUS_SUCCESS, length);
  };
  fill(second, 10, 0xBB);
  Run();
  // The second transfer holds a whole frame already, yet it must not overtake the first.
  EXPECT_TRUE(link_.received.empty());
  fill(first, 20, 0xAA);
  Run();
  ASSERT_EQ(link_.received.size(), 2u);
  EXPECT_EQ(link_.received[0], std::vector<UCHAR>(20, 0xAA));
  EXPECT_EQ(link_.received[1], std::vector<UCHAR>(10, 0xBB));
}

TEST_F(IsoTest, ErrorFreesTheTransfersAndRecoveryRebuildsThem) {
  EmuTransfer* transfer = stack_.QueuedTransfer(kIsoIn, 0);
  // Here the whole transfer fails, not a single packet, and that sends the device into recovery.
  stack_.CompleteTransfer(transfer, USBD_STATUS_DEV_NOT_RESPONDING, 0);
  EXPECT_TRUE(RunUntilState(DEVICE_RECOVERING));
  Run();
  EXPECT_EQ(State(), DEVICE_RUNNING);
  EXPECT_EQ(stack_.QueuedCount(kIsoIn), 20u);
  EXPECT_EQ(AuditDevice(device_).iso_outstanding, 20u);
  // Recovery has to clear the halt at the device as well as rebuild the transfers; the count may
  // be higher than one.
  EXPECT_GE(function_->HaltsCleared().size(), 1u);
  // The stream resumes inside some frame: its rest, up to the first short
  // packet, is dropped; the frame after it is whole.
  CompleteIso({64, 5, 64, 3}, 0);
  ASSERT_EQ(link_.received.size(), 1u);
  EXPECT_EQ(link_.received[0].size(), 67u);
  // The dropped rest took 64 + 5 = 69 bytes, values 0 to 68, so a first byte of 69 proves that the
  // frame starts at the third packet.
  EXPECT_EQ(link_.received[0][0], 69);
}

// ---------------------------------------------------------------------------
// Interrupt notifications.

struct NotificationCase {
  const char* name;
  UCHAR code;
  // Bytes copied into the buffer and reported as transferred; at most 20, the size of the test
  // data.
  ULONG length;
  // Whether the notification must change the rates and raise an event.
  bool counts;
};

// Each case runs as a test of its own with a freshly opened device, so rates from one case cannot
// leak into another.
class NotificationTest : public UsbDeviceTest,
                         public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationTest, OnlyASixteenByteSpeedChangeCounts) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  EmuTransfer* transfer = stack_.QueuedTransfer(kInterruptIn, 0);
  ASSERT_NE(transfer, nullptr);
  // clang-format off
  const UCHAR data[20] = {0xA1, GetParam().code, 0, 0, 0, 0, 8, 0,
                          0x00, 0x24, 0xF4, 0x00, // 16,000,000
                          0x00, 0xE8, 0x03, 0x00, // 256,000
                          1, 2, 3, 4};
  // clang-format on
  std::memcpy(transfer->buffer, data, GetParam().length);
  stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, GetParam().length);
  Run();
  if (GetParam().counts) {
    ASSERT_EQ(link_.events.size(), 1u);
    // Before the first tick the rates travel with a down event.
    EXPECT_EQ(link_.events[0].kind, LINK_EVENT_DOWN);
    // The rates are little-endian at offsets 8 and 12: bytes 00 24 F4 00 read as 0x00F42400, which
    // is 16,000,000.
    EXPECT_EQ(link_.events[0].rate1, 16000000u);
    EXPECT_EQ(link_.events[0].rate2, 256000u);
    EXPECT_EQ(UsbRate1(device_), 16000000u);
    EXPECT_EQ(UsbRate2(device_), 256000u);
  } else {
    EXPECT_TRUE(link_.events.empty());
    EXPECT_EQ(UsbRate1(device_), 0u);
  }
  // A notification that is ignored must still give its read back to the pipe, or later ones would
  // find fewer reads waiting.
  EXPECT_EQ(stack_.QueuedCount(kInterruptIn), 2u);  // read again
}

// Lengths 15 and 20 lie on either side of the accepted 16, and the 16-byte case with code 0x00
// shows that the length alone is not enough.
INSTANTIATE_TEST_SUITE_P(Cases, NotificationTest,
                         ::testing::Values(NotificationCase{"SpeedChange16", 0x2A, 16, true},
                                           NotificationCase{"SpeedChange20", 0x2A, 20, false},
                                           NotificationCase{"SpeedChange15", 0x2A, 15, false},
                                           NotificationCase{"NetworkConnection", 0x00, 16, false},
                                           NotificationCase{"HeaderOnly", 0x2A, 8, false},
                                           NotificationCase{"Truncated", 0x2A, 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, SpeedChangeAfterTheFirstTickReportsUp) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  UsbTick(device_);
  EmuTransfer* transfer = stack_.QueuedTransfer(kInterruptIn, 0);
  // The two rates, 1 and 2, differ so that a swap would be seen.
  const UCHAR data[16] = {0xA1, 0x2A, 0, 0, 0, 0, 8, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  std::memcpy(transfer->buffer, data, sizeof(data));
  stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, sizeof(data));
  Run();
  // The first event comes from the tick itself; the speed change adds the second.
  ASSERT_EQ(link_.events.size(), 2u);
  EXPECT_EQ(link_.events[1].kind, LINK_EVENT_UP);
  EXPECT_EQ(link_.events[1].rate1, 1u);
  EXPECT_EQ(link_.events[1].rate2, 2u);
}

// The modem's word on its line (NETWORK_CONNECTION, 8 bytes, wValue 1 when
// connected) takes the link down and up again once the first tick has
// brought it up; before that tick the tick's own report stands.
TEST_F(UsbDeviceTest, NetworkConnectionAfterTheFirstTickTakesTheLinkDownAndUp) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  auto notify = [&](UCHAR connected) {
    EmuTransfer* transfer = stack_.QueuedTransfer(kInterruptIn, 0);
    ASSERT_NE(transfer, nullptr);
    // connected is the low byte of wValue, at offset 2 of the 8-byte header.
    const UCHAR data[8] = {0xA1, 0x00, connected, 0, 0, 0, 0, 0};
    std::memcpy(transfer->buffer, data, sizeof(data));
    stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, sizeof(data));
    Run();
  };
  notify(0);
  EXPECT_TRUE(link_.events.empty());
  UsbTick(device_);
  ASSERT_EQ(link_.events.size(), 1u);
  EXPECT_EQ(link_.events[0].kind, LINK_EVENT_UP);
  notify(0);
  // The exact count at each step shows that one notification raises one event, not several.
  ASSERT_EQ(link_.events.size(), 2u);
  EXPECT_EQ(link_.events[1].kind, LINK_EVENT_DOWN);
  notify(1);
  ASSERT_EQ(link_.events.size(), 3u);
  EXPECT_EQ(link_.events[2].kind, LINK_EVENT_UP);
}

// ---------------------------------------------------------------------------
// Bulk out.

TEST_F(UsbDeviceTest, OneBulkOutTransferAtATime) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  TxBuffer first{};
  first.UsedLength = 128;
  std::memset(first.Data, 0x5A, 128);
  TxBuffer second{};
  second.UsedLength = 64;
  // Holding the pipe keeps the first transfer queued, so the test can see the busy state and
  // complete the transfer itself.
  function_->HoldTransfers(kBulkOut, true);
  int argument = 0;
  EXPECT_EQ(UsbSend(device_, &first, &argument), USB_SEND_STARTED);
  // A refused send leaves the buffer with the caller, who can offer it again, as happens below
  // once the first is done.
  EXPECT_EQ(UsbSend(device_, &second, nullptr), USB_SEND_BUSY);
  Run();
  EmuTransfer* transfer = stack_.QueuedTransfer(kBulkOut, 0);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->length, 128u);
  EXPECT_FALSE(transfer->short_ok);
  EXPECT_EQ(std::vector<UCHAR>(transfer->buffer, transfer->buffer + 128),
            std::vector<UCHAR>(128, 0x5A));
  stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, 128);
  Run();
  ASSERT_EQ(link_.send_done.size(), 1u);
  EXPECT_EQ(link_.send_done[0].buffer, &first);
  // The argument comes back as the same pointer, which lets the sender match a completion to its
  // send.
  EXPECT_EQ(link_.send_done[0].argument, &argument);
  EXPECT_FALSE(link_.send_done[0].failed);
  EXPECT_EQ(UsbSend(device_, &second, nullptr), USB_SEND_STARTED);
  // The second send is let through and run before the test ends, because its buffer lives on this
  // stack frame.
  function_->HoldTransfers(kBulkOut, false);
  Run();
}

TEST_F(UsbDeviceTest, HaltedBulkOutReportsTheErrorAndRecovers) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  function_->HoldTransfers(kBulkOut, true);
  TxBuffer buffer{};
  buffer.UsedLength = 64;
  ASSERT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_STARTED);
  Run();
  EmuTransfer* transfer = stack_.QueuedTransfer(kBulkOut, 0);
  ASSERT_NE(transfer, nullptr);
  // A stall halts the endpoint, so failing the frame is not enough: the device has to recover
  // before it can send again.
  stack_.CompleteTransfer(transfer, USBD_STATUS_STALL_PID, 0);
  // Runs only until the failure is reported, for at most 10 ms of simulated time. A plain Run
  // would go on to the end of recovery, and the DEVICE_RECOVERING check below would come too late.
  ASSERT_TRUE(world_.Scheduler().RunUntil([&] { return !link_.send_done.empty(); },
                                          world_.Scheduler().Now() + EmuMs(10)));
  EXPECT_TRUE(link_.send_done[0].failed);
  EXPECT_EQ(State(), DEVICE_RECOVERING);
  function_->HoldTransfers(kBulkOut, false);
  Run();
  EXPECT_EQ(State(), DEVICE_RUNNING);
  // One recovery gives exactly one pause and one resume, so the frame layer is neither left
  // stopped nor started twice.
  EXPECT_EQ(link_.CountEvents(LINK_EVENT_PAUSE), 1u);
  EXPECT_EQ(link_.CountEvents(LINK_EVENT_RESUME), 1u);
}

TEST_F(UsbDeviceTest, NonHaltingBulkOutErrorFailsTheFrameOnly) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  function_->HoldTransfers(kBulkOut, true);
  TxBuffer buffer{};
  buffer.UsedLength = 64;
  ASSERT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_STARTED);
  Run();
  // This status does not halt the endpoint, so the frame is reported as failed while the device
  // stays in DEVICE_RUNNING.
  stack_.CompleteTransfer(stack_.QueuedTransfer(kBulkOut, 0), USBD_STATUS_ERROR_BUSY, 0);
  Run();
  ASSERT_EQ(link_.send_done.size(), 1u);
  EXPECT_TRUE(link_.send_done[0].failed);
  EXPECT_EQ(State(), DEVICE_RUNNING);
  function_->HoldTransfers(kBulkOut, false);
}

TEST_F(UsbDeviceTest, RefusedBulkOutIsReportedOutsideUsbSend) {
  ASSERT_EQ(Open(), USB_OPEN_OK);
  stack_.FailNextSubmissions(kBulkOut, 1);
  TxBuffer buffer{};
  buffer.UsedLength = 64;
  // The submission is refused, yet the result is still USB_SEND_STARTED: the caller learns of the
  // failure through SendDone alone, and must not treat the buffer as free before that.
  ASSERT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_STARTED);
  EXPECT_TRUE(link_.send_done.empty());  // never inside the caller's lock
  Run();
  ASSERT_EQ(link_.send_done.size(), 1u);
  EXPECT_TRUE(link_.send_done[0].failed);
  Run();
  // The frame layer resumes sending at the resume of the recovery.
  EXPECT_EQ(link_.CountEvents(LINK_EVENT_RESUME), 1u);
  // The failed send must not leave the pipe marked busy; the same buffer is accepted again after
  // the recovery.
  EXPECT_EQ(UsbSend(device_, &buffer, nullptr), USB_SEND_STARTED);
  Run();
}

}  // namespace
}  // namespace usbtest
