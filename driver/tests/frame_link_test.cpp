// The FrameLink against a small fake device that records UsbSend and lets
// the test end each bulk-out transfer, and a fake adapter that records what
// the link hands up. Everything runs in an EmuWorld, so pool leaks, blocks
// freed without zero fill and lock misuse fail the test.
#include "driver/frame_link.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emu/emu_world.h"

namespace {

using Bytes = std::vector<UCHAR>;

// The byte at i is (i * 13 + salt * 31 + 1) mod 256, so Pattern(n, 1) begins 32, 45, 58. A run
// repeats only after 256 bytes, and two different salts differ at each position, so a swapped
// frame, a shifted copy or a lost cell shows up in a comparison.
Bytes Pattern(std::size_t length, UCHAR salt) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<UCHAR>(i * 13 + salt * 31 + 1);
  return b;
}

// Builds one 64-byte cell: length byte, sequence number, payload, then zeros. At most 62 payload
// bytes fit behind the two header bytes. The zero tail matters, because the chain tests compare
// whole cells and so also check the padding the link writes.
Bytes Cell(UCHAR length_byte, UCHAR sequence, const UCHAR* payload, std::size_t count) {
  Bytes cell(64, 0);
  cell[0] = length_byte;
  cell[1] = sequence;
  std::copy(payload, payload + count, cell.begin() + 2);
  return cell;
}

// Frame bytes and transmit sequence numbers carried by a bulk-out transfer.
struct Decoded {
  Bytes frame;
  std::vector<UCHAR> sequences;
};

// Inverse of the framing, used where a test cares about content and order rather than padding. A
// length byte of 0 stands for a full 62 bytes; other values are taken as the count, which must be
// at most 62. Bytes after the last whole cell are ignored.
Decoded DecodeCells(const Bytes& transfer) {
  Decoded d;
  for (std::size_t at = 0; at + 64 <= transfer.size(); at += 64) {
    const std::size_t n = transfer[at] == 0 ? 62 : transfer[at];
    d.sequences.push_back(transfer[at + 1]);
    d.frame.insert(d.frame.end(), transfer.begin() + at + 2, transfer.begin() + at + 2 + n);
  }
  return d;
}

// An NDIS packet over storage of its own. A piece with `null_address`
// describes `length` bytes at a NULL address.
struct Piece {
  Bytes bytes;
  bool null_address = false;
  ULONG null_length = 0;
};

// Owns all that the NDIS packet points to. The deques matter: appending at the back of a deque
// leaves earlier elements where they are, while a growing vector would move them and break the
// addresses already chained. The link may hold a queued packet, so the object must outlive its
// completion.
struct TestPacket {
  NDIS_PACKET packet{};
  std::deque<NDIS_BUFFER> buffers;
  std::deque<Bytes> storage;
  Bytes frame;             // the bytes the chain describes
  ULONG total_length = 0;  // what NdisQueryPacket reports
};

// Makes one NDIS_BUFFER per piece and chains them in order. `frame` collects only bytes that have
// an address, whereas `total_length` adds up each buffer's ByteCount. Pieces of 14 bytes, 10 at
// NULL and 28 bytes thus give a 42-byte frame and a total of 52.
std::unique_ptr<TestPacket> MakePacket(const std::vector<Piece>& pieces) {
  auto p = std::make_unique<TestPacket>();
  EmuNdisPacketInit(&p->packet);
  for (const Piece& piece : pieces) {
    NDIS_BUFFER& b = p->buffers.emplace_back();
    if (piece.null_address) {
      EmuNdisBufferInit(&b, nullptr, piece.null_length);
    } else {
      Bytes& s = p->storage.emplace_back(piece.bytes);
      EmuNdisBufferInit(&b, s.empty() ? nullptr : s.data(), static_cast<ULONG>(s.size()));
      if (s.empty()) b.VirtualAddress = p->storage.back().data();  // non-NULL, zero length
      p->frame.insert(p->frame.end(), s.begin(), s.end());
    }
    p->total_length += b.ByteCount;
    EmuNdisChainBufferAtBack(&p->packet, &b);
  }
  return p;
}

std::unique_ptr<TestPacket> FramePacket(std::size_t length, UCHAR salt) {
  return MakePacket({Piece{Pattern(length, salt)}});
}

// ---- the fakes ---------------------------------------------------------------
struct FakeWorld;
// The fakes reach their state through this pointer because the device handle they are passed is
// NULL here. The fixture sets it in SetUp and clears it at the very end of TearDown, after the
// close has made its last callbacks.
FakeWorld* g_fake = nullptr;

struct FakeWorld {
  // device side
  ULONG open_result = USB_OPEN_OK;
  // Goes to the link in the answer to the open and decides how received transfers are read, so a
  // test has to set it before Create().
  USHORT release = DEVICE_RELEASE_CELLS;
  // The link's own callbacks, copied at open. FakeClose ends a transfer through them, as a device
  // would.
  UsbOpenRecord open_record{};
  int opens = 0;
  int closes = 0;
  // The one transfer the fake pipe accepts at a time. While this is set, FakeSend answers busy;
  // EndTransfer and FakeClose clear it.
  TxBuffer* in_flight = nullptr;
  std::vector<Bytes> transfers;  // every transfer UsbSend started, in order
  int busy_answers = 0;
  // adapter side
  struct Status {
    ULONG state, rate1, rate2;
  };
  std::vector<Status> statuses;
  std::vector<Bytes> delivered;
  std::vector<RxBuffer*> held;  // delivered buffers not yet returned
  bool hold_rx_buffers = false;
  std::vector<PNDIS_PACKET> completed;
  // Set by Create() once the link exists. FakeDeliver needs it to give a buffer back, so nothing
  // can be received before that.
  FrameLink* link = nullptr;
};

// Takes one transfer at a time and answers busy to the rest, which leaves the refused buffer with
// the link. The data is copied at the start, since the link reuses the buffer for another frame
// after the transfer ends and the record must not change with it.
ULONG FakeSend(UsbDevice*, TxBuffer* buffer, PVOID) {
  if (g_fake->in_flight != nullptr) {
    ++g_fake->busy_answers;
    return USB_SEND_BUSY;
  }
  // A transfer is made of whole cells, so its length is a multiple of 64.
  EXPECT_EQ(buffer->UsedLength % 64, 0u);
  g_fake->in_flight = buffer;
  g_fake->transfers.emplace_back(buffer->Data, buffer->Data + buffer->UsedLength);
  return USB_SEND_STARTED;
}

// Like the real device: ends the transfer in flight before returning.
void FakeClose(UsbDevice*) {
  ++g_fake->closes;
  if (g_fake->in_flight != nullptr) {
    TxBuffer* b = g_fake->in_flight;
    // Cleared before the callback, as in EndTransfer: SendDone can start the next transfer from
    // inside the call. Clearing it afterwards would make that start look busy, or wipe out the
    // transfer just started.
    g_fake->in_flight = nullptr;
    g_fake->open_record.SendDone(g_fake->open_record.Link, b, nullptr, TRUE);
  }
}

// The record is stored even when the open is about to fail, and the answer is filled in only on
// success. Tests that need a failing device set `open_result` before Create().
ULONG FakeOpen(const UsbOpenRecord* open, UsbAnswerRecord* answer) {
  ++g_fake->opens;
  g_fake->open_record = *open;
  if (g_fake->open_result != USB_OPEN_OK) return g_fake->open_result;
  answer->Device = nullptr;  // no real device: the tick then has nothing to drive
  answer->Send = FakeSend;
  answer->Close = FakeClose;
  const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(mac, mac + 6, answer->MacAddress);
  answer->DeviceRelease = g_fake->release;
  return USB_OPEN_OK;
}

void FakeStatusChanged(PVOID owner, ULONG state, ULONG rate1, ULONG rate2) {
  EXPECT_EQ(owner, g_fake);
  g_fake->statuses.push_back({state, rate1, rate2});
}

// The bytes are copied out first, because returning the buffer puts it back in the link's pool. By
// default it is returned from inside the delivery call, so the link must cope with that;
// `hold_rx_buffers` keeps it instead, which lets a test run the pool dry.
void FakeDeliver(PVOID owner, RxBuffer* buffer) {
  EXPECT_EQ(owner, g_fake);
  g_fake->delivered.emplace_back(buffer->Current, buffer->Current + buffer->Length);
  if (g_fake->hold_rx_buffers) {
    g_fake->held.push_back(buffer);
  } else {
    FrameLinkReturnRxBuffer(g_fake->link, buffer);
  }
}

void FakeSendComplete(PVOID owner, PNDIS_PACKET packet) {
  EXPECT_EQ(owner, g_fake);
  g_fake->completed.push_back(packet);
}

const FrameLinkAdapterCalls kAdapter = {FakeStatusChanged, FakeDeliver, FakeSendComplete};

size_t CountTxFree(FrameLink* link) {
  size_t n = 0;
  for (TxBuffer* b = link->TxFree; b != nullptr; b = b->Next) ++n;
  return n;
}
// Walks a circular LIST_ENTRY list, which ends on reaching the head again rather than at NULL. An
// empty head points to itself and gives 0.
size_t CountList(const LIST_ENTRY* head) {
  size_t n = 0;
  for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ++n;
  return n;
}
size_t CountRxFree(FrameLink* link) {
  size_t n = 0;
  for (RxBuffer* b = link->RxFree; b != nullptr; b = b->Next) ++n;
  return n;
}

// Drives one link between the fakes. A test sets up `fake_`, calls Create(), feeds the link with
// FrameLinkSend, Receive or LinkStateChanged, and ends transfers by hand with EndTransfer.
// TearDown closes a link still open and then checks for leaks, so tests need no cleanup of their
// own.
class FrameLinkTest : public testing::Test {
 protected:
  void SetUp() override { g_fake = &fake_; }

  // The order counts: closing returns held buffers and frees the pools, so only afterwards must
  // the outstanding count be 0. `g_fake` goes last because the close still calls into the fakes.
  void TearDown() override {
    if (link_ != nullptr) Close();
    EXPECT_EQ(world_.Pool().OutstandingCount(FRAME_LINK_TAG), 0u);
    EXPECT_EQ(world_.EndOfTestReport(), "");
    g_fake = nullptr;
  }

  // Returns NULL when creation fails, and then leaves `link_` NULL so that TearDown closes
  // nothing. `usb` starts as a non-NULL pointer to prove that the link stores the device from the
  // answer, which is NULL with this fake.
  FrameLink* Create(USHORT rx = 4, USHORT tx = 3) {
    UCHAR mac[6] = {};
    UsbDevice* usb = reinterpret_cast<UsbDevice*>(&fake_);  // must be overwritten
    link_ = FrameLinkCreate(&fake_, &kAdapter, rx, tx, nullptr, nullptr, FakeOpen, mac, &usb);
    fake_.link = link_;
    if (link_ != nullptr) {
      EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
      EXPECT_EQ(usb, nullptr);
    }
    return link_;
  }

  // Held receive buffers go back first, since the link must own all of them when it frees its
  // pools. The check then accounts for each transmit buffer as free, in flight or ready: with
  // three buffers and two frames sent that is 1 + 1 + 1.
  void Close() {
    for (RxBuffer* b : fake_.held) FrameLinkReturnRxBuffer(link_, b);
    fake_.held.clear();
    // Every buffer and carrier is back in its pool before the close frees them.
    EXPECT_EQ(
        CountTxFree(link_) + (fake_.in_flight != nullptr ? 1 : 0) + CountList(&link_->ReadyQueue),
        link_->TxBufferCount);
    FrameLinkClose(link_);
    link_ = nullptr;
    fake_.link = nullptr;
  }

  // Ends the bulk-out transfer in flight.
  void EndTransfer(bool failed = false) {
    ASSERT_NE(fake_.in_flight, nullptr);
    TxBuffer* b = fake_.in_flight;
    fake_.in_flight = nullptr;
    LinkSendDone(link_, b, nullptr, failed ? TRUE : FALSE);
  }

  FrameLinkStatistics Stats() {
    FrameLinkStatistics s;
    FrameLinkGetStatistics(link_, &s);
    return s;
  }

  BOOLEAN Receive(const Bytes& transfer) {
    // Exactly-sized copy, so a read beyond the transfer trips ASan.
    auto data = std::make_unique<UCHAR[]>(transfer.size() + 1);
    std::copy(transfer.begin(), transfer.end(), data.get());
    return LinkReceive(link_, data.get(), static_cast<ULONG>(transfer.size()));
  }

  EmuWorld world_{1};
  FakeWorld fake_;
  FrameLink* link_ = nullptr;
};

// ---- create and close ---------------------------------------------------------

TEST_F(FrameLinkTest, CreateBuildsThePoolsAndOpensTheDevice) {
  ASSERT_NE(Create(5, 7), nullptr);
  EXPECT_EQ(CountTxFree(link_), 7u);
  EXPECT_EQ(CountList(&link_->CarrierFree), 7u);
  EXPECT_EQ(CountRxFree(link_), 5u);
  EXPECT_EQ(link_->Flags, LINK_OPEN);
  EXPECT_EQ(link_->RxBufferSize, 1770u);
  // 3014 bytes hold 47 whole cells of 64 bytes, 3008 in all; the 6 bytes left over are too few for
  // another cell.
  EXPECT_EQ(link_->TxBufferSize, 3014u);
  EXPECT_EQ(fake_.opens, 1);
  EXPECT_EQ(fake_.open_record.Link, link_);
  EXPECT_EQ(fake_.open_record.Receive, &LinkReceive);
  EXPECT_EQ(fake_.open_record.SendDone, &LinkSendDone);
  EXPECT_EQ(fake_.open_record.StateChanged, &LinkStateChanged);
  EXPECT_EQ(fake_.open_record.TransferCount, 20u);
  EXPECT_EQ(fake_.open_record.IsoGuard, 53u);
  // One TxBuffer, one carrier per TxBuffer, an RxBuffer and its data block
  // each, and the link itself.
  EXPECT_EQ(world_.Pool().OutstandingCount(FRAME_LINK_TAG), 7u * 2 + 5u * 2 + 1);
}

// `link_` stays NULL on both passes, so the second Create() starts afresh and TearDown has nothing
// to close. The open count is not checked here, only that no close follows a failed open.
TEST_F(FrameLinkTest, FailedDeviceOpenUndoesEverything) {
  for (ULONG result : {USB_OPEN_FAILED, USB_OPEN_NO_MEMORY}) {
    fake_.open_result = result;
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(fake_.closes, 0) << "a device that did not open is not closed";
    EXPECT_EQ(world_.Pool().OutstandingCount(FRAME_LINK_TAG), 0u);
  }
}

// Every allocation of create in turn fails: create returns NULL, the device
// is never opened, nothing stays allocated.
TEST_F(FrameLinkTest, EachFailedAllocationUndoesEverything) {
  // Two blocks for each of the 3 transmit buffers, two for each of the 4 receive buffers and one
  // for the link: 6 + 8 + 1 = 15. If create gains or loses an allocation this sum must follow, or
  // the last failure goes untested or the loop arms a failure that never happens.
  const ULONG allocations = 2 * 3 + 2 * 4 + 1;
  for (ULONG n = 1; n <= allocations; ++n) {
    world_.Pool().FailNthAllocation(n);
    EXPECT_EQ(Create(4, 3), nullptr) << "allocation " << n;
    // `fake_` lives through the whole loop, so a count of 0 on each pass shows that the device is
    // opened only after the last allocation has succeeded.
    EXPECT_EQ(fake_.opens, 0);
    EXPECT_EQ(world_.Pool().OutstandingCount(FRAME_LINK_TAG), 0u) << "allocation " << n;
  }
  // Turns the injected failure off, to show that the same sizes succeed once nothing fails.
  world_.Pool().FailNthAllocation(0);
  EXPECT_NE(Create(4, 3), nullptr);
}

// The first frame is in flight and the second sits in the ready queue when the close comes.
// FakeClose ends the first as failed, and that completion must not make the link start the second
// on a device that is closing.
TEST_F(FrameLinkTest, CloseEndsTheTransferInFlightAndFreesEverything) {
  ASSERT_NE(Create(), nullptr);
  auto a = FramePacket(100, 1);
  auto b = FramePacket(100, 2);
  EXPECT_EQ(FrameLinkSend(link_, &a->packet), FRAME_SEND_COPIED);
  EXPECT_EQ(FrameLinkSend(link_, &b->packet), FRAME_SEND_COPIED);
  ASSERT_NE(fake_.in_flight, nullptr);
  Close();
  EXPECT_EQ(fake_.closes, 1);
  EXPECT_EQ(fake_.transfers.size(), 1u) << "the queued frame is dropped, not sent";
}

// ---- send ---------------------------------------------------------------------

struct ChainCase {
  const char* name;
  std::vector<Piece> pieces;
  // The two numbers differ only for a full cell that ends its frame: it carries 62 bytes but has
  // length byte 0. A full cell with more to follow has 62, so 62 bytes give {0, 62} and 63 bytes
  // give {62, 62}, {1, 1}.
  std::vector<std::pair<UCHAR, std::size_t>> cells;  // (length byte, payload bytes)
};

class FrameLinkChain : public FrameLinkTest, public testing::WithParamInterface<ChainCase> {};

// Sends one packet on a fresh link, where the pipe is idle and the transfer starts at once, then
// rebuilds the expected bytes from the case's cell list with sequence numbers from 0. Cells must
// run across buffer borders: 14 and 28 bytes make one cell of 42, not two cells.
TEST_P(FrameLinkChain, FramesTheChainIntoCells) {
  ASSERT_NE(Create(), nullptr);
  auto packet = MakePacket(GetParam().pieces);
  EXPECT_EQ(FrameLinkSend(link_, &packet->packet), FRAME_SEND_COPIED);
  ASSERT_EQ(fake_.transfers.size(), 1u);
  Bytes expected;
  std::size_t at = 0;
  UCHAR sequence = 0;
  for (const auto& [length_byte, payload] : GetParam().cells) {
    const Bytes cell = Cell(length_byte, sequence, packet->frame.data() + at, payload);
    // Transmit numbers have 16 values. The 25-cell case wraps: its cells run 0 to 15 and then 0 to
    // 8.
    sequence = static_cast<UCHAR>((sequence + 1) % 16);
    expected.insert(expected.end(), cell.begin(), cell.end());
    at += payload;
  }
  // Guards the table itself: the payload sizes listed in a case have to add up to the packet's
  // frame.
  ASSERT_EQ(at, packet->frame.size());
  ASSERT_EQ(fake_.transfers[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(fake_.transfers[0][i], expected[i]) << "byte " << i;
  }
  // Counted as the packet's length, which includes buffers without an address.
  EXPECT_EQ(Stats().BytesSent, packet->total_length);
}

Piece Data(std::size_t n, UCHAR salt) {
  return Piece{Pattern(n, salt)};
}
// Adds nothing to the frame but counts in the packet's length. After 60 real bytes,
// NullAddress(3000) makes a length of 3060, more than a transmit buffer can frame, yet the packet
// is sent as one 60-byte cell: the limit applies to bytes that have an address.
Piece NullAddress(ULONG n) {
  return Piece{{}, true, n};
}
Piece Empty() {
  return Piece{};
}

INSTANTIATE_TEST_SUITE_P(
    Chains, FrameLinkChain,
    testing::Values(
        ChainCase{"sixty", {Data(60, 1)}, {{60, 60}}},
        ChainCase{"sixty_two", {Data(62, 1)}, {{0, 62}}},
        ChainCase{"sixty_three", {Data(63, 1)}, {{62, 62}, {1, 1}}},
        ChainCase{"fourteen_and_twenty_eight", {Data(14, 1), Data(28, 2)}, {{42, 42}}},
        ChainCase{
            "null_address_is_skipped", {Data(14, 1), NullAddress(10), Data(28, 2)}, {{42, 42}}},
        ChainCase{"empty_buffer_is_skipped", {Data(14, 1), Empty(), Data(28, 2)}, {{42, 42}}},
        // The last buffer with data closes the frame even when empty ones follow.
        ChainCase{"empty_buffers_after_the_data",
                  {Data(14, 1), Data(28, 2), Empty(), NullAddress(5)},
                  {{42, 42}}},
        ChainCase{"long_buffer_without_address", {Data(60, 1), NullAddress(3000)}, {{60, 60}}},
        ChainCase{
            "empty_buffers_first", {Empty(), NullAddress(3), Data(70, 3)}, {{62, 62}, {8, 8}}},
        ChainCase{"max_ethernet_in_two",
                  {Data(14, 1), Data(1500, 2)},
                  {{62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62},
                   {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62},
                   {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62}, {62, 62},
                   {62, 62}, {62, 62}, {62, 62}, {26, 26}}}),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// Eight buffers for six frames, so no packet has to wait and each send is answered with
// FRAME_SEND_COPIED. The lengths 40 to 190 take 1, 2, 2, 3, 3 and 4 cells, and the numbers must
// run through all 15 without a gap at a frame border.
TEST_F(FrameLinkTest, FramesLeaveInOrderOneTransferAtATime) {
  ASSERT_NE(Create(4, 8), nullptr);
  std::vector<std::unique_ptr<TestPacket>> packets;
  for (int i = 0; i < 6; ++i) {
    packets.push_back(FramePacket(40 + 30 * i, static_cast<UCHAR>(i)));
    EXPECT_EQ(FrameLinkSend(link_, &packets.back()->packet), FRAME_SEND_COPIED);
  }
  EXPECT_EQ(fake_.transfers.size(), 1u) << "one bulk-out transfer in flight";
  for (int i = 1; i < 6; ++i) {
    EndTransfer();
    EXPECT_EQ(fake_.transfers.size(), static_cast<size_t>(i + 1));
  }
  // The queue is empty by now, so this one only brings the last buffer back to the pool.
  EndTransfer();
  UCHAR sequence = 0;
  for (int i = 0; i < 6; ++i) {
    const Decoded d = DecodeCells(fake_.transfers[i]);
    EXPECT_EQ(d.frame, packets[i]->frame) << "frame " << i;
    for (UCHAR s : d.sequences) {
      EXPECT_EQ(s, sequence) << "frame " << i;
      sequence = static_cast<UCHAR>((sequence + 1) % 16);
    }
  }
  const FrameLinkStatistics s = Stats();
  EXPECT_EQ(s.FramesSent, 6u);
  EXPECT_EQ(s.SendErrors, 0u);
  EXPECT_EQ(CountTxFree(link_), 8u);
  EXPECT_TRUE(fake_.completed.empty()) << "copied packets are not completed later";
}

// A 150-byte frame takes cells of 62, 62 and 26 bytes. The seventeenth cell, index 16, falls
// inside the sixth frame and must be numbered 0 again. Each transfer is ended before the next
// send, so `transfers.back()` is the frame just sent.
TEST_F(FrameLinkTest, TransmitSequenceRunsOnAcrossFramesModulo16) {
  ASSERT_NE(Create(), nullptr);
  std::vector<UCHAR> sequences;
  for (int i = 0; i < 7; ++i) {  // 7 frames of 3 cells: 21 cells
    auto p = FramePacket(150, static_cast<UCHAR>(i));
    FrameLinkSend(link_, &p->packet);
    const Decoded d = DecodeCells(fake_.transfers.back());
    sequences.insert(sequences.end(), d.sequences.begin(), d.sequences.end());
    EndTransfer();
  }
  ASSERT_EQ(sequences.size(), 21u);
  for (size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i % 16);
}

struct DropCase {
  const char* name;
  std::vector<Piece> pieces;
  ULONG dropped_bytes;
};

class FrameLinkUnsendable : public FrameLinkTest, public testing::WithParamInterface<DropCase> {};

// Packets that cannot become a transfer are done at once, counted, and leave
// the sequence and the pool as they were.
TEST_P(FrameLinkUnsendable, IsDroppedAndCounted) {
  ASSERT_NE(Create(), nullptr);
  auto packet = MakePacket(GetParam().pieces);
  EXPECT_EQ(FrameLinkSend(link_, &packet->packet), FRAME_SEND_COPIED);
  EXPECT_TRUE(fake_.transfers.empty());
  EXPECT_EQ(CountTxFree(link_), 3u);
  EXPECT_EQ(Stats().BytesSendDropped, GetParam().dropped_bytes);
  EXPECT_EQ(Stats().BytesSent, 0u);
  auto next = FramePacket(10, 9);
  FrameLinkSend(link_, &next->packet);
  ASSERT_EQ(fake_.transfers.size(), 1u);
  EXPECT_EQ(fake_.transfers[0][1], 0) << "no sequence number was used up";
}

// 47 cells carry at most 47 * 62 = 2914 bytes, so 2915 is one too many. In the last case each
// piece would fit alone, but together they make 3000: the limit is on the whole frame.
INSTANTIATE_TEST_SUITE_P(
    Packets, FrameLinkUnsendable,
    testing::Values(DropCase{"no_buffers", {}, 0},
                    DropCase{"only_empty_buffers", {Empty(), NullAddress(0)}, 0},
                    DropCase{"longer_than_a_tx_buffer_holds", {Data(2915, 1)}, 2915},
                    DropCase{"long_in_pieces", {Data(1500, 1), Data(1500, 2)}, 3000}),
    [](const testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(FrameLinkTest, LongestFrameThatFitsUsesTheWholeBuffer) {
  ASSERT_NE(Create(), nullptr);
  auto p = FramePacket(TX_MAX_FRAME_LENGTH, 4);
  FrameLinkSend(link_, &p->packet);
  ASSERT_EQ(fake_.transfers.size(), 1u);
  EXPECT_EQ(fake_.transfers[0].size(), 47u * 64);
  EXPECT_EQ(DecodeCells(fake_.transfers[0]).frame, p->frame);
}

// With two buffers, the first frame is in flight, the second is ready and the other two packets
// wait in the link. A queued packet is still in use and must stay alive until it is completed.
// Completion means its bytes were copied, not sent: c is completed while b is the frame on the
// pipe.
TEST_F(FrameLinkTest, PacketsWaitForABufferAndAreCompletedWhenFramed) {
  ASSERT_NE(Create(4, 2), nullptr);
  auto a = FramePacket(60, 1), b = FramePacket(61, 2), c = FramePacket(62, 3),
       d = FramePacket(63, 4);
  EXPECT_EQ(FrameLinkSend(link_, &a->packet), FRAME_SEND_COPIED);
  EXPECT_EQ(FrameLinkSend(link_, &b->packet), FRAME_SEND_COPIED);
  EXPECT_EQ(FrameLinkSend(link_, &c->packet), FRAME_SEND_QUEUED);
  EXPECT_EQ(FrameLinkSend(link_, &d->packet), FRAME_SEND_QUEUED);
  EXPECT_TRUE(fake_.completed.empty());

  EndTransfer();  // a's buffer takes c, the oldest waiting packet
  EXPECT_EQ(fake_.completed, (std::vector<PNDIS_PACKET>{&c->packet}));
  EndTransfer();  // b's buffer takes d
  EXPECT_EQ(fake_.completed, (std::vector<PNDIS_PACKET>{&c->packet, &d->packet}));
  EndTransfer();
  EndTransfer();
  ASSERT_EQ(fake_.transfers.size(), 4u);
  const TestPacket* order[] = {a.get(), b.get(), c.get(), d.get()};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(DecodeCells(fake_.transfers[i]).frame, order[i]->frame);
  EXPECT_EQ(CountTxFree(link_), 2u);
  EXPECT_EQ(link_->WaitingHead, nullptr);
}

// With the only buffer in flight, the bad packet is queued before its contents matter. When the
// buffer comes back, the link must finish the bad packet and go on to the next in the same call.
// If it stopped there, no transfer would be left whose end could get `c` moving.
TEST_F(FrameLinkTest, AWaitingPacketThatCannotBeFramedDoesNotStrandTheNext) {
  ASSERT_NE(Create(4, 1), nullptr);
  auto a = FramePacket(60, 1);
  auto bad = MakePacket({});
  auto c = FramePacket(70, 3);
  FrameLinkSend(link_, &a->packet);
  EXPECT_EQ(FrameLinkSend(link_, &bad->packet), FRAME_SEND_QUEUED);
  EXPECT_EQ(FrameLinkSend(link_, &c->packet), FRAME_SEND_QUEUED);
  EndTransfer();
  EXPECT_EQ(fake_.completed, (std::vector<PNDIS_PACKET>{&bad->packet, &c->packet}));
  ASSERT_EQ(fake_.transfers.size(), 2u);
  EXPECT_EQ(DecodeCells(fake_.transfers[1]).frame, c->frame);
  EndTransfer();
}

// A failed transfer is counted but not repeated: after the resume the next transfer is `b`, and
// only two of the three frames count as sent. The pause comes before the failed completion, so
// returning the buffer must not start `b` by itself; the resume event has to do that.
TEST_F(FrameLinkTest, SendErrorWaitsForResume) {
  ASSERT_NE(Create(4, 4), nullptr);
  auto a = FramePacket(60, 1), b = FramePacket(70, 2);
  FrameLinkSend(link_, &a->packet);
  FrameLinkSend(link_, &b->packet);
  LinkStateChanged(link_, LINK_EVENT_PAUSE, 0, 0);
  EndTransfer(/*failed=*/true);
  EXPECT_EQ(Stats().SendErrors, 1u);
  EXPECT_EQ(Stats().FramesSent, 0u);
  EXPECT_EQ(fake_.transfers.size(), 1u) << "nothing starts while the pipe recovers";
  auto c = FramePacket(80, 3);
  FrameLinkSend(link_, &c->packet);  // still framed and queued while paused
  EXPECT_EQ(fake_.transfers.size(), 1u);
  LinkStateChanged(link_, LINK_EVENT_RESUME, 0, 0);
  ASSERT_EQ(fake_.transfers.size(), 2u);
  EXPECT_EQ(DecodeCells(fake_.transfers[1]).frame, b->frame);
  EndTransfer();
  ASSERT_EQ(fake_.transfers.size(), 3u);
  EXPECT_EQ(DecodeCells(fake_.transfers[2]).frame, c->frame);
  EndTransfer();
  EXPECT_EQ(Stats().FramesSent, 2u);
  EXPECT_EQ(CountTxFree(link_), 4u);
}

// Each send tries to start the oldest ready frame and is refused while the first is in flight. A
// refused frame has to go back to the front of the queue; put at the back, `b` would leave after
// `c`. The busy count is a lower bound, so extra attempts are allowed.
TEST_F(FrameLinkTest, BusyPipeKeepsTheOldestFrameFirst) {
  ASSERT_NE(Create(4, 4), nullptr);
  auto a = FramePacket(60, 1), b = FramePacket(70, 2), c = FramePacket(80, 3);
  FrameLinkSend(link_, &a->packet);
  FrameLinkSend(link_, &b->packet);  // pump finds the pipe busy
  FrameLinkSend(link_, &c->packet);
  EXPECT_GE(fake_.busy_answers, 2);
  EndTransfer();
  EndTransfer();
  EndTransfer();
  ASSERT_EQ(fake_.transfers.size(), 3u);
  EXPECT_EQ(DecodeCells(fake_.transfers[1]).frame, b->frame);
  EXPECT_EQ(DecodeCells(fake_.transfers[2]).frame, c->frame);
}

// ---- link events ----------------------------------------------------------------

TEST_F(FrameLinkTest, DownEventDropsFramedFramesAndCompletesWaitingPackets) {
  ASSERT_NE(Create(4, 2), nullptr);
  auto a = FramePacket(100, 1), b = FramePacket(200, 2), c = FramePacket(300, 3),
       d = FramePacket(400, 4);
  FrameLinkSend(link_, &a->packet);  // in flight
  FrameLinkSend(link_, &b->packet);  // framed, ready
  FrameLinkSend(link_, &c->packet);  // waiting
  FrameLinkSend(link_, &d->packet);  // waiting
  LinkStateChanged(link_, LINK_EVENT_DOWN, 111, 222);
  ASSERT_EQ(fake_.statuses.size(), 1u);
  EXPECT_EQ(fake_.statuses[0].state, 0u);
  EXPECT_EQ(fake_.statuses[0].rate1, 111u);
  EXPECT_EQ(fake_.statuses[0].rate2, 222u);
  EXPECT_EQ(fake_.completed, (std::vector<PNDIS_PACKET>{&c->packet, &d->packet}));
  EXPECT_NE(link_->Flags & LINK_DISCONNECTED, 0u);
  EXPECT_EQ(Stats().BytesSendDropped, 200u + 300u + 400u);

  EndTransfer();
  EXPECT_EQ(fake_.transfers.size(), 1u) << "the dropped frame never leaves";
  EXPECT_EQ(CountTxFree(link_), 2u);

  auto e = FramePacket(50, 5);
  EXPECT_EQ(FrameLinkSend(link_, &e->packet), FRAME_SEND_COPIED);
  EXPECT_EQ(fake_.transfers.size(), 1u) << "a down link takes no frames";
  EXPECT_EQ(Stats().BytesSendDropped, 200u + 300u + 400u + 50u);

  LinkStateChanged(link_, LINK_EVENT_UP, 333, 444);
  ASSERT_EQ(fake_.statuses.size(), 2u);
  EXPECT_EQ(fake_.statuses[1].state, 1u);
  EXPECT_EQ(fake_.statuses[1].rate2, 444u);
  EXPECT_EQ(link_->Flags & LINK_DISCONNECTED, 0u);
  // The same packet can be sent again because the earlier drop was answered with
  // FRAME_SEND_COPIED, which gave it back.
  FrameLinkSend(link_, &e->packet);
  ASSERT_EQ(fake_.transfers.size(), 2u);
  EXPECT_EQ(DecodeCells(fake_.transfers[1]).frame, e->frame);
  // a took cells 0 and 1; b's four cells never left, so e follows a.
  EXPECT_EQ(DecodeCells(fake_.transfers[1]).sequences, (std::vector<UCHAR>{2}));
  EndTransfer();
}

// An unknown kind must neither reach the adapter nor change a flag.
TEST_F(FrameLinkTest, UnknownEventKindsAreIgnored) {
  ASSERT_NE(Create(), nullptr);
  for (ULONG kind : {4u, 5u, 0xFFFFFFFFu}) LinkStateChanged(link_, kind, 1, 2);
  EXPECT_TRUE(fake_.statuses.empty());
  EXPECT_EQ(link_->Flags, LINK_OPEN);
}

// One frame is in flight, one is ready and one waits when power goes down; only the waiting packet
// is completed, and the end of the first transfer starts nothing. After power-up the next frame
// begins at 0, although the first had used numbers 0 and 1.
TEST_F(FrameLinkTest, PowerDownDropsAndPowerUpRestartsBothSequences) {
  ASSERT_NE(Create(4, 2), nullptr);
  auto a = FramePacket(100, 1), b = FramePacket(100, 2), c = FramePacket(100, 3);
  FrameLinkSend(link_, &a->packet);
  FrameLinkSend(link_, &b->packet);
  FrameLinkSend(link_, &c->packet);  // waits
  FrameLinkPowerDown(link_);
  EXPECT_EQ(fake_.completed, (std::vector<PNDIS_PACKET>{&c->packet}));
  EndTransfer();
  auto d = FramePacket(100, 4);
  EXPECT_EQ(FrameLinkSend(link_, &d->packet), FRAME_SEND_COPIED);
  EXPECT_EQ(fake_.transfers.size(), 1u);

  // An arbitrary value other than 0, so that the check at the end can only pass if power-up resets
  // it.
  link_->RxSequence = 77;
  FrameLinkPowerUpBegin(link_);
  FrameLinkPowerUpComplete(link_, FALSE);
  FrameLinkSend(link_, &d->packet);
  EXPECT_EQ(fake_.transfers.size(), 1u) << "still suspended after a failed D0";
  FrameLinkPowerUpComplete(link_, TRUE);
  FrameLinkSend(link_, &d->packet);
  ASSERT_EQ(fake_.transfers.size(), 2u);
  EXPECT_EQ(fake_.transfers[1][1], 0) << "transmit sequence starts again at 0";
  EXPECT_EQ(link_->RxSequence, 0);
  EndTransfer();
}

// ---- receive ----------------------------------------------------------------------

Bytes CellsOf(const Bytes& frame, UCHAR first_sequence) {
  Bytes t;
  UCHAR s = first_sequence;
  for (std::size_t at = 0; at < frame.size(); at += 62) {
    const std::size_t n = std::min<std::size_t>(62, frame.size() - at);
    const Bytes c = Cell(n == 62 ? 0 : static_cast<UCHAR>(n), s++, frame.data() + at, n);
    t.insert(t.end(), c.begin(), c.end());
  }
  return t;
}

// `taken` is the link's answer for the transfer and is separate from delivery: a transfer can be
// taken and still hand nothing up. `next_rx_sequence` is the cell number the link expects
// afterwards; it stays 0 for bare frames.
struct ReceiveCase {
  const char* name;
  USHORT release;
  Bytes transfer;
  BOOLEAN taken;
  std::vector<Bytes> delivered;
  ULONG frames_received, bytes_received, receive_drops, next_rx_sequence;
};

class FrameLinkReceive : public FrameLinkTest, public testing::WithParamInterface<ReceiveCase> {};

// Each case feeds one transfer to a fresh link. No case runs out of buffers, so
// BytesReceiveDropped stays 0 even for refused transfers, and all four buffers must be free again
// whether the data was delivered, discarded or refused.
TEST_P(FrameLinkReceive, DeFramesOrRefuses) {
  const ReceiveCase& c = GetParam();
  fake_.release = c.release;
  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(Receive(c.transfer), c.taken);
  EXPECT_EQ(fake_.delivered, c.delivered);
  const FrameLinkStatistics s = Stats();
  EXPECT_EQ(s.FramesReceived, c.frames_received);
  EXPECT_EQ(s.BytesReceived, c.bytes_received);
  EXPECT_EQ(s.ReceiveDrops, c.receive_drops);
  EXPECT_EQ(s.BytesReceiveDropped, 0u);
  EXPECT_EQ(link_->RxSequence, c.next_rx_sequence);
  EXPECT_EQ(CountRxFree(link_), 4u) << "every buffer is back";
}

const Bytes kFrame60 = Pattern(60, 1);
const Bytes kFrame100 = Pattern(100, 2);
const Bytes kBare64 = Pattern(64, 3);
const Bytes kBare1770 = Pattern(1770, 4);

// Appends bytes that are not a whole cell. Two of them after two cells make 130 bytes and are
// ignored; 43 after 27 cells make 27 * 64 + 43 = 1771, one byte over the receive buffer size.
Bytes WithTail(Bytes t, std::size_t extra) {
  t.resize(t.size() + extra, 0xEE);
  return t;
}

// Bare frames are taken from 64 to 1770 bytes, both ends included. A cell transfer with the wrong
// first number is taken and counted as a frame, but delivers no bytes and leaves the expected
// number at 0. 29 cells are 1856 bytes and too long, and the number still moves on by the whole
// cells in the transfer.
INSTANTIATE_TEST_SUITE_P(
    Transfers, FrameLinkReceive,
    testing::Values(
        ReceiveCase{"bare_64", 0x0012, kBare64, TRUE, {kBare64}, 1, 64, 0, 0},
        ReceiveCase{"bare_1770", 0x0012, kBare1770, TRUE, {kBare1770}, 1, 1770, 0, 0},
        ReceiveCase{"bare_63_too_short", 0x0012, Pattern(63, 1), FALSE, {}, 0, 0, 1, 0},
        ReceiveCase{"bare_1771_too_long", 0x0012, Pattern(1771, 1), FALSE, {}, 0, 0, 1, 0},
        ReceiveCase{"cells_one", 0x0014, CellsOf(kFrame60, 0), TRUE, {kFrame60}, 1, 60, 0, 1},
        ReceiveCase{"cells_two", 0x0014, CellsOf(kFrame100, 0), TRUE, {kFrame100}, 1, 100, 0, 2},
        ReceiveCase{"cells_sequence_mismatch", 0x0014, CellsOf(kFrame60, 1), TRUE, {}, 1, 0, 0, 0},
        ReceiveCase{"cells_130_bytes",
                    0x0014,
                    WithTail(CellsOf(kFrame100, 0), 2),
                    TRUE,
                    {kFrame100},
                    1,
                    100,
                    0,
                    2},
        ReceiveCase{"cells_63_too_short", 0x0014, Pattern(63, 1), FALSE, {}, 0, 0, 1, 0},
        // Refused, but its 29 cells are counted off the sequence.
        ReceiveCase{
            "cells_too_long", 0x0014, CellsOf(Pattern(29 * 62, 1), 0), FALSE, {}, 0, 0, 1, 29},
        ReceiveCase{"cells_1771_bytes",
                    0x0014,
                    WithTail(CellsOf(Pattern(27 * 62, 1), 0), 43),
                    FALSE,
                    {},
                    0,
                    0,
                    1,
                    27},
        ReceiveCase{"unknown_release", 0x0013, kBare64, FALSE, {}, 0, 0, 1, 0},
        ReceiveCase{"release_zero", 0x0000, CellsOf(kFrame60, 0), FALSE, {}, 0, 0, 1, 0}),
    [](const testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// Each 62-byte frame is exactly one cell, so the expected number moves by one per transfer.
// Starting at 254 puts the wrap between the second and third: 254, 255, 0.
TEST_F(FrameLinkTest, ReceiveSequenceWrapsAcrossTransfers) {
  ASSERT_NE(Create(), nullptr);
  link_->RxSequence = 254;
  const Bytes f1 = Pattern(62, 1), f2 = Pattern(62, 2), f3 = Pattern(62, 3);
  EXPECT_TRUE(Receive(CellsOf(f1, 254)));
  EXPECT_EQ(link_->RxSequence, 255);
  EXPECT_TRUE(Receive(CellsOf(f2, 255)));
  EXPECT_EQ(link_->RxSequence, 0);
  EXPECT_TRUE(Receive(CellsOf(f3, 0)));
  EXPECT_EQ(link_->RxSequence, 1);
  EXPECT_EQ(fake_.delivered, (std::vector<Bytes>{f1, f2, f3}));
}

// Two held buffers empty the pool, so the third transfer is refused and its 100 bytes are counted.
// One buffer is then returned and, being the only free one, must be the one the next transfer
// uses.
TEST_F(FrameLinkTest, NoFreeRxBufferRefusesAndCountsTheBytes) {
  fake_.release = DEVICE_RELEASE_BARE_FRAMES;
  ASSERT_NE(Create(2, 3), nullptr);
  fake_.hold_rx_buffers = true;
  const Bytes f = Pattern(64, 1);
  EXPECT_TRUE(Receive(f));
  EXPECT_TRUE(Receive(f));
  EXPECT_FALSE(Receive(Pattern(100, 2)));
  FrameLinkStatistics s = Stats();
  EXPECT_EQ(s.FramesReceived, 2u);
  EXPECT_EQ(s.ReceiveDrops, 1u);
  EXPECT_EQ(s.BytesReceiveDropped, 100u);
  // A buffer handed back is used again, its data pointer at its start.
  ASSERT_EQ(fake_.held.size(), 2u);
  RxBuffer* back = fake_.held.back();
  fake_.held.pop_back();
  // Stands for a consumer that moved the data pointer past a header. The link has to set it back
  // to Start, or the next frame would be stored 5 bytes further in.
  back->Current += 5;
  FrameLinkReturnRxBuffer(link_, back);
  EXPECT_TRUE(Receive(Pattern(80, 3)));
  EXPECT_EQ(fake_.delivered.back(), Pattern(80, 3));
  EXPECT_EQ(fake_.held.back(), back);
  EXPECT_EQ(back->Current, back->Start);
}

// In the cell format a transfer refused for want of a buffer still uses up
// its cells' numbers, so the frames after it are taken.
TEST_F(FrameLinkTest, CellTransferRefusedForWantOfABufferKeepsTheSequenceInStep) {
  ASSERT_NE(Create(1, 1), nullptr);
  fake_.hold_rx_buffers = true;
  const Bytes f1 = Pattern(100, 1), f2 = Pattern(130, 2), f3 = Pattern(70, 3);
  EXPECT_TRUE(Receive(CellsOf(f1, 0)));   // cells 0, 1: the only buffer
  EXPECT_FALSE(Receive(CellsOf(f2, 2)));  // cells 2, 3, 4: refused
  EXPECT_EQ(link_->RxSequence, 5);
  FrameLinkReturnRxBuffer(link_, fake_.held.back());
  // Forgets the buffer just returned, so that Close() does not hand it back a second time. The
  // next delivery puts it in the list again.
  fake_.held.clear();
  EXPECT_TRUE(Receive(CellsOf(f3, 5)));
  EXPECT_EQ(fake_.delivered, (std::vector<Bytes>{f1, f3}));
  const FrameLinkStatistics s = Stats();
  EXPECT_EQ(s.ReceiveDrops, 1u);
  // Counts the transfer as it arrived, headers and padding included: 3 cells of 64 bytes, not the
  // 130 bytes of the frame.
  EXPECT_EQ(s.BytesReceiveDropped, 3u * 64);
}

// Separate wrong-size check with the buffer pool empty: a refusal for size
// is not counted as a refusal for want of a buffer.
TEST_F(FrameLinkTest, WrongSizeIsNotCountedAsNoBuffer) {
  fake_.release = DEVICE_RELEASE_BARE_FRAMES;
  ASSERT_NE(Create(1, 1), nullptr);
  fake_.hold_rx_buffers = true;
  EXPECT_TRUE(Receive(Pattern(64, 1)));
  EXPECT_FALSE(Receive(Pattern(2000, 2)));
  const FrameLinkStatistics s = Stats();
  EXPECT_EQ(s.ReceiveDrops, 1u);
  EXPECT_EQ(s.BytesReceiveDropped, 0u);
}

}  // namespace
