// The modem's cell encoder and its bulk-OUT cell checker.
#include "sim/usb/cell_codec.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sim_usb {
namespace {

std::vector<std::uint8_t> Frame(size_t length, std::uint8_t first = 1) {
  // Values wrap after 255, so the byte at index 255 of a default frame is 0. Long frames therefore
  // hold zeros as real data.
  std::vector<std::uint8_t> frame(length);
  std::iota(frame.begin(), frame.end(), first);
  return frame;
}

// Host-side cells written out by hand: (length byte, sequence, payload bytes).
struct HostCell {
  // Written as given and not derived from payload, so a case can make the two disagree.
  std::uint8_t length_byte;
  std::uint8_t sequence;
  size_t payload;
};

std::vector<std::uint8_t> HostCells(const std::vector<HostCell>& cells, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out;
  std::uint8_t value = first;
  for (const HostCell& c : cells) {
    size_t at = out.size();
    // The new cell starts as zeros, so whatever the payload leaves free is correct padding. Values
    // run on from cell to cell, which lets the decoded frame be compared with Frame() of the total
    // length.
    out.resize(at + kCellSize, 0);
    out[at] = c.length_byte;
    out[at + 1] = c.sequence;
    for (size_t i = 0; i < c.payload; ++i) out[at + 2 + i] = value++;
  }
  return out;
}

TEST(CellEncoder, FrameLengthsGiveTheDocumentedCells) {
  struct Case {
    size_t frame;
    size_t cells;
    std::uint8_t last_length_byte;
  } cases[] = {{60, 1, 60}, {62, 1, 0}, {63, 2, 1}, {124, 2, 0}, {1514, 25, 26}, {1, 1, 1}};
  for (const Case& c : cases) {
    CellEncoder encoder;
    std::vector<std::uint8_t> frame = Frame(c.frame);
    std::vector<std::uint8_t> cells = encoder.Encode(frame);
    ASSERT_EQ(cells.size(), c.cells * kCellSize) << c.frame;
    for (size_t i = 0; i + 1 < c.cells; ++i)
      EXPECT_EQ(cells[i * kCellSize], kCellPayload) << c.frame;
    size_t last = (c.cells - 1) * kCellSize;
    EXPECT_EQ(cells[last], c.last_length_byte) << c.frame;
    size_t in_last = c.frame - (c.cells - 1) * kCellPayload;
    for (size_t i = 2 + in_last; i < kCellSize; ++i)
      EXPECT_EQ(cells[last + i], 0) << c.frame << " byte " << i;
    std::vector<std::uint8_t> payload;
    for (size_t i = 0; i < c.cells; ++i)
      payload.insert(
          payload.end(), cells.begin() + static_cast<long>(i * kCellSize + 2),
          cells.begin() + static_cast<long>(i * kCellSize + 2 +
                                            std::min(kCellPayload, c.frame - i * kCellPayload)));
    EXPECT_EQ(payload, frame);
  }
}

TEST(CellEncoder, SequenceCountsModulo256AcrossFrames) {
  CellEncoder encoder;
  // Starting at 254 brings the wrap within three cells: 254 and 255 in the first frame, 0 in the
  // second.
  encoder.set_next_sequence(254);
  std::vector<std::uint8_t> a = encoder.Encode(Frame(63));  // two cells
  std::vector<std::uint8_t> b = encoder.Encode(Frame(10));
  EXPECT_EQ(a[1], 254);
  EXPECT_EQ(a[kCellSize + 1], 255);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(encoder.next_sequence(), 1);
  EXPECT_TRUE(encoder.Encode(std::vector<std::uint8_t>{}).empty());
}

TEST(CellDecoder, WellFormedTransfersGiveTheirFrames) {
  // One decoder serves all three transfers, so the sequence numbers 0 to 3 must carry on from one
  // to the next.
  CellDecoder decoder;
  auto one = decoder.Decode(HostCells({{60, 0, 60}}));
  EXPECT_TRUE(one.errors.empty());
  EXPECT_EQ(one.frame, Frame(60));
  auto two = decoder.Decode(HostCells({{62, 1, 62}, {1, 2, 1}}));
  EXPECT_TRUE(two.errors.empty());
  EXPECT_EQ(two.frame, Frame(63));
  auto full = decoder.Decode(HostCells({{0, 3, 62}}));
  EXPECT_TRUE(full.errors.empty());
  EXPECT_EQ(full.frame.size(), 62u);
}

TEST(CellDecoder, HostSequenceWrapsAtSixteen) {
  CellDecoder decoder;
  // These use up 0 to 13, so the next transfer crosses the wrap in its middle with 14, 15, 0, 1
  // and leaves 2 as the number expected.
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(decoder.Decode(HostCells({{10, static_cast<std::uint8_t>(i), 10}})).errors.empty());
  auto wrap = decoder.Decode(HostCells({{62, 14, 62}, {62, 15, 62}, {62, 0, 62}, {5, 1, 5}}));
  EXPECT_TRUE(wrap.errors.empty());
  EXPECT_EQ(wrap.frame.size(), 3 * 62u + 5);
  EXPECT_EQ(decoder.expected_sequence(), 2);
}

TEST(CellDecoder, MalformedTransfersAreReported) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> transfer;
    const char* fragment;
  };
  std::vector<std::uint8_t> dirty = HostCells({{10, 0, 10}});
  // Byte 40 lies beyond the two header bytes and ten payload bytes, so it is padding.
  dirty[40] = 7;
  std::vector<std::uint8_t> partial = HostCells({{10, 0, 10}});
  partial.pop_back();
  Case cases[] = {
      {"wrong sequence", HostCells({{10, 5, 10}}), "sequence 5 where 0"},
      {"length above 62", HostCells({{63, 0, 62}}), "length byte 63"},
      {"dirty padding", dirty, "non-zero bytes"},
      {"partial cell", partial, "not whole cells"},
      {"cell after the last", HostCells({{10, 0, 10}, {10, 1, 10}}), "follows the frame's last"},
      {"no last cell", HostCells({{62, 0, 62}}), "without a last cell"},
  };
  for (const Case& c : cases) {
    // A fresh decoder for each case, so that each starts by expecting sequence 0. Further errors
    // beside the one looked for are allowed.
    CellDecoder decoder;
    auto result = decoder.Decode(c.transfer);
    bool found = false;
    for (const std::string& e : result.errors) found |= e.find(c.fragment) != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(CellDecoder, FollowsTheHostAfterASequenceSlip) {
  CellDecoder decoder;
  // 9 comes where 0 is expected and is reported; 10 is then accepted. The decoder counts on from
  // the host's number, so one slip does not spoil every later transfer.
  EXPECT_FALSE(decoder.Decode(HostCells({{10, 9, 10}})).errors.empty());
  EXPECT_TRUE(decoder.Decode(HostCells({{10, 10, 10}})).errors.empty());
}

TEST(CellDecoder, EveryTruncatedPrefixIsHandled) {
  std::vector<std::uint8_t> whole = HostCells({{62, 0, 62}, {62, 1, 62}, {20, 2, 20}});
  // A cut inside a cell leaves a partial cell, and a cut between cells leaves the frame without
  // its last one, so every prefix must report an error. The whole frame is 62 + 62 + 20 = 144
  // bytes, which bounds what a prefix may yield.
  for (size_t length = 1; length < whole.size(); ++length) {
    CellDecoder decoder;
    auto result = decoder.Decode(std::span<const std::uint8_t>(whole.data(), length));
    EXPECT_FALSE(result.errors.empty()) << length;
    EXPECT_LE(result.frame.size(), 144u);
  }
}

}  // namespace
}  // namespace sim_usb
