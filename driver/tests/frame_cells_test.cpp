// Byte-level checks of the cell writer and reader, independent of any
// device: every expected transfer is built cell by cell from (length byte,
// sequence, payload) so a fault in padding, length byte or sequence shows.
#include "driver/frame_link_cells.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using frame_cells::CellReadTransfer;
using frame_cells::CellWritePiece;
using frame_cells::TxCellState;

// Seven is odd, so the values repeat only after 256 bytes, which is no multiple of 62: a lost,
// repeated or swapped cell changes the bytes a test compares. Byte 0 is salt + 1, so frames with
// different salts differ from the start.
Bytes PatternFrame(std::size_t length, std::uint8_t salt = 0) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) {
    frame[i] = static_cast<std::uint8_t>((i * 7 + salt + 1) & 0xFF);
  }
  return frame;
}

// One 64-byte cell: header, `payload`, zero fill.
Bytes Cell(std::uint8_t length_byte, std::uint8_t sequence, const std::uint8_t* payload,
           std::size_t count) {
  // The cell is zeroed first, so bytes past the payload are the padding the writer is held to.
  // `count` must be at most 62, since two of the 64 bytes are the header and nothing here checks
  // the bound.
  Bytes cell(64, 0);
  cell[0] = length_byte;
  cell[1] = sequence;
  for (std::size_t i = 0; i < count; ++i) {
    cell[2 + i] = payload[i];
  }
  return cell;
}

// `more` must not be `*to` itself, as the insertion may move the bytes being copied.
void Append(Bytes* to, const Bytes& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// Writes `pieces` as one frame starting at transmit sequence `sequence`;
// the buffer is exactly as large as the cells need so any overrun trips ASan.
Bytes WriteFrame(const std::vector<Bytes>& pieces, TxCellState* cells) {
  std::size_t total = 0;
  for (const Bytes& p : pieces) total += p.size();
  // The room is worked out from the whole frame, not piece by piece, because neighbouring pieces
  // may share a cell: 14 and 28 bytes need one cell, not two.
  const std::size_t room = frame_cells::CellBytesForFrame(static_cast<std::uint32_t>(total));
  auto buffer = std::make_unique<std::uint8_t[]>(room == 0 ? 1 : room);
  std::uint8_t* out = buffer.get();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Each call resumes where the one before stopped, so the returned pointer has to be carried
    // along. Only the final piece is flagged as last; that flag closes the frame, and it must
    // happen here because the buffer is freed on return while `cells` lives on into the next
    // frame.
    out = CellWritePiece(cells, out, pieces[i].data(), static_cast<std::uint32_t>(pieces[i].size()),
                         i + 1 == pieces.size());
  }
  return Bytes(buffer.get(), out);
}

// One row of the layout table. The payload counts in `cells` must add up to the sum of
// `piece_lengths`, or the test stops before it calls the writer.
struct LayoutCase {
  const char* name;
  std::vector<std::size_t> piece_lengths;
  std::uint8_t first_sequence;
  // Expected cells as (length byte, payload bytes from the frame).
  std::vector<std::pair<std::uint8_t, std::size_t>> cells;
};

class CellLayout : public testing::TestWithParam<LayoutCase> {};

// The expected transfer comes from the table row and `Cell` alone, never from the writer's own
// arithmetic, so an error in the writer cannot cancel itself out.
TEST_P(CellLayout, WritesTheExpectedCells) {
  const LayoutCase& c = GetParam();
  std::vector<Bytes> pieces;
  Bytes frame;
  std::uint8_t salt = 0;
  for (std::size_t length : c.piece_lengths) {
    pieces.push_back(PatternFrame(length, salt));
    // Each piece gets its own salt, so pieces written in the wrong order or read from the wrong
    // buffer do not pass for the right ones.
    salt = static_cast<std::uint8_t>(salt + 40);
    Append(&frame, pieces.back());
  }

  Bytes expected;
  std::size_t offset = 0;
  std::uint8_t sequence = c.first_sequence;
  for (const auto& [length_byte, payload] : c.cells) {
    Append(&expected, Cell(length_byte, sequence, frame.data() + offset, payload));
    offset += payload;
    // Transmit sequences run from 0 to 15: the row that starts at 15 expects its second cell to
    // carry 0.
    sequence = static_cast<std::uint8_t>((sequence + 1) % 16);
  }
  ASSERT_EQ(offset, frame.size()) << "fixture covers the whole frame";

  TxCellState cells{0, nullptr, c.first_sequence};
  const Bytes written = WriteFrame(pieces, &cells);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(cells.TxSequence, sequence);
  EXPECT_EQ(cells.CellRoom, 0) << "no cell stays open after a frame";
}

// Builds rows for long frames. 1514 bytes are 24 full cells, 24 * 62 = 1488, and a last cell of
// 26.
std::vector<std::pair<std::uint8_t, std::size_t>> FullCellsThen(std::size_t full,
                                                                std::uint8_t last_byte,
                                                                std::size_t last_payload) {
  std::vector<std::pair<std::uint8_t, std::size_t>> cells(full, {62, 62});
  cells.emplace_back(last_byte, last_payload);
  return cells;
}

// Length byte 62 marks a full cell with more of the frame behind it, while a full cell that ends
// the frame carries 0. So 62 bytes give {0}, 63 give {62, 1} and 124 give {62, 0}. How the frame
// is cut into pieces must not matter: 14 + 60 + 50 is laid out just like a single 124.
INSTANTIATE_TEST_SUITE_P(
    Frames, CellLayout,
    testing::Values(
        LayoutCase{"one_byte", {1}, 0, {{1, 1}}}, LayoutCase{"sixty", {60}, 3, {{60, 60}}},
        LayoutCase{"sixty_one", {61}, 0, {{61, 61}}},
        LayoutCase{"sixty_two_is_length_zero", {62}, 5, {{0, 62}}},
        LayoutCase{"sixty_three_is_two_cells", {63}, 9, {{62, 62}, {1, 1}}},
        LayoutCase{"one_twenty_four", {124}, 0, {{62, 62}, {0, 62}}},
        LayoutCase{"max_ethernet", {1514}, 0, FullCellsThen(24, 26, 26)},
        LayoutCase{"two_buffers_share_a_cell", {14, 28}, 0, {{42, 42}}},
        LayoutCase{"first_buffer_fills_a_cell", {62, 10}, 15, {{62, 62}, {10, 10}}},
        LayoutCase{"buffers_end_on_a_cell_boundary", {14, 60, 50}, 2, {{62, 62}, {0, 62}}},
        LayoutCase{"buffers_straddle_cells", {14, 60, 51}, 2, {{62, 62}, {62, 62}, {1, 1}}},
        LayoutCase{"many_small_buffers", {1, 1, 1, 59}, 7, {{0, 62}}},
        LayoutCase{"header_then_max_payload", {14, 1500}, 0, FullCellsThen(24, 26, 26)}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(CellSequence, TransmitSequenceWrapsModulo16AcrossFrames) {
  TxCellState cells{0, nullptr, 14};
  std::vector<std::uint8_t> seen;
  for (int frame = 0; frame < 2; ++frame) {
    const Bytes written = WriteFrame({PatternFrame(100)}, &cells);  // two cells each
    ASSERT_EQ(written.size(), 128u);
    // Offsets 1 and 65 are the sequence bytes of the first and second 64-byte cell.
    seen.push_back(written[1]);
    seen.push_back(written[65]);
  }
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{14, 15, 0, 1}));
  EXPECT_EQ(cells.TxSequence, 2);
}

TEST(CellWriter, EmptyLastPieceClosesTheOpenCell) {
  TxCellState cells{0, nullptr, 0};
  // The 0xEE fill shows that the writer zeroes the padding itself and does not rely on a cleared
  // buffer.
  Bytes buffer(64, 0xEE);
  const Bytes piece = PatternFrame(20);
  // Twenty of 62 payload bytes are used, so 42 stay free and the cell is left open for the next
  // piece.
  std::uint8_t* out = CellWritePiece(&cells, buffer.data(), piece.data(), 20, false);
  EXPECT_EQ(cells.CellRoom, 42);
  // With no bytes to add, this call still has to pad the cell, set its length byte and move the
  // pointer to the cell's end.
  out = CellWritePiece(&cells, out, nullptr, 0, true);
  EXPECT_EQ(out, buffer.data() + 64);
  EXPECT_EQ(buffer, Cell(20, 0, piece.data(), 20));
  EXPECT_EQ(cells.CellRoom, 0);
  EXPECT_EQ(cells.TxSequence, 1);
}

// Random frames cut into random pieces: the written cells decode back to the
// frame, take exactly ceil(L/62) cells and advance the sequence by as many.
TEST(CellWriter, RandomPieceSplitsDecodeToTheFrame) {
  // The fixed seed makes every run cut the same frames, so a failure can be repeated.
  std::mt19937 rng(20261216);
  // The state is shared by all rounds, so frames begin at varying sequences and wrap many times.
  TxCellState cells{0, nullptr, 0};
  for (int round = 0; round < 400; ++round) {
    // Lengths run from 1 to 2914, which is 47 full cells; an empty frame never occurs.
    const std::size_t length = 1 + rng() % 2914;
    const Bytes frame = PatternFrame(length, static_cast<std::uint8_t>(round));
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    while (at < length) {
      const std::size_t take = std::min<std::size_t>(length - at, 1 + rng() % 200);
      pieces.emplace_back(frame.begin() + at, frame.begin() + at + take);
      at += take;
    }
    const std::uint8_t start = cells.TxSequence;
    const Bytes written = WriteFrame(pieces, &cells);
    // Rounds up: 125 bytes give 186 / 62 = 3 cells.
    const std::size_t cell_count = (length + 61) / 62;
    ASSERT_EQ(written.size(), cell_count * 64) << "length " << length;
    Bytes decoded;
    for (std::size_t i = 0; i < cell_count; ++i) {
      const std::uint8_t* cell = written.data() + i * 64;
      ASSERT_EQ(cell[1], (start + i) % 16);
      const std::size_t n = cell[0] == 0 ? 62 : cell[0];
      // Only the last cell may carry 0 or a short length.
      if (i + 1 < cell_count) {
        ASSERT_EQ(cell[0], 62);
      }
      for (std::size_t k = 2 + n; k < 64; ++k) ASSERT_EQ(cell[k], 0) << "padding";
      decoded.insert(decoded.end(), cell + 2, cell + 2 + n);
    }
    ASSERT_EQ(decoded, frame);
    ASSERT_EQ(cells.TxSequence, (start + cell_count) % 16);
  }
}

// ---- reader ----

Bytes Cells(std::initializer_list<Bytes> cells) {
  Bytes all;
  for (const Bytes& c : cells) Append(&all, c);
  return all;
}

std::uint32_t Read(const Bytes& transfer, std::uint8_t* rx_sequence, Bytes* frame,
                   std::uint32_t capacity = 1770) {
  // Exactly-sized heap copy so that reading past the transfer trips ASan.
  auto data = std::make_unique<std::uint8_t[]>(transfer.size());
  std::copy(transfer.begin(), transfer.end(), data.get());
  frame->assign(capacity, 0);
  const std::uint32_t n = CellReadTransfer(data.get(), static_cast<std::uint32_t>(transfer.size()),
                                           frame->data(), capacity, rx_sequence);
  // Cuts the buffer to the count the reader returned, so comparing `frame` checks count and
  // content together.
  frame->resize(n);
  return n;
}

TEST(CellReader, ConcatenatesCellsInSequence) {
  const Bytes a = PatternFrame(62, 1), b = PatternFrame(30, 2);
  // Starting at 40 shows that the receive side does not count modulo 16 as the transmit side does.
  // The leading cell's length byte 0 means 62 bytes and does not end the transfer.
  std::uint8_t seq = 40;
  Bytes frame;
  Read(Cells({Cell(0, 40, a.data(), 62), Cell(30, 41, b.data(), 30)}), &seq, &frame);
  Bytes expected = a;
  Append(&expected, b);
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(seq, 42);
}

TEST(CellReader, MismatchedSequenceIsSkippedAndLeavesTheExpectedValue) {
  const Bytes a = PatternFrame(60);
  std::uint8_t seq = 7;
  Bytes frame;
  EXPECT_EQ(Read(Cell(60, 8, a.data(), 60), &seq, &frame), 0u);
  EXPECT_EQ(seq, 7);
}

TEST(CellReader, SkipsOnlyTheCellsOutOfSequence) {
  const Bytes a = PatternFrame(10, 1), b = PatternFrame(11, 2), c = PatternFrame(12, 3);
  std::uint8_t seq = 5;
  Bytes frame;
  // The stray 9 neither adds bytes nor moves the expectation, so 6 is still accepted after it and
  // 7 is expected next.
  Read(Cells({Cell(10, 5, a.data(), 10), Cell(11, 9, b.data(), 11), Cell(12, 6, c.data(), 12)}),
       &seq, &frame);
  Bytes expected = a;
  Append(&expected, c);
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(seq, 7);
}

// Skipping a refused transfer moves the sequence exactly as reading it
// would have, over every prefix of a transfer with a stray cell inside.
TEST(CellReader, SkippingConsumesTheSameCellsAsReading) {
  const Bytes a = PatternFrame(62, 1), b = PatternFrame(62, 2), c = PatternFrame(40, 3);
  Bytes transfer = Cells({Cell(0, 254, a.data(), 62), Cell(0, 9, b.data(), 62),
                          Cell(0, 255, b.data(), 62), Cell(40, 0, c.data(), 40)});
  // The 257th byte adds a fragment of a fifth cell. The loop compares the two functions only with
  // each other; the tests around it pin the actual values.
  transfer.push_back(1);
  for (std::size_t length = 0; length <= transfer.size(); ++length) {
    const Bytes prefix(transfer.begin(), transfer.begin() + length);
    std::uint8_t read_sequence = 254, skip_sequence = 254;
    Bytes frame;
    Read(prefix, &read_sequence, &frame);
    frame_cells::CellSkipTransfer(prefix.data(), static_cast<std::uint32_t>(prefix.size()),
                                  &skip_sequence);
    EXPECT_EQ(skip_sequence, read_sequence) << "prefix of " << length << " bytes";
  }
}

TEST(CellReader, ReceiveSequenceWrapsModulo256) {
  const Bytes p = PatternFrame(3);
  std::uint8_t seq = 254;
  Bytes frame;
  Read(Cells({Cell(3, 254, p.data(), 3), Cell(3, 255, p.data(), 3), Cell(3, 0, p.data(), 3)}), &seq,
       &frame);
  EXPECT_EQ(frame.size(), 9u);
  EXPECT_EQ(seq, 1);
}

TEST(CellReader, TrailingPartialCellIsIgnored) {
  const Bytes a = PatternFrame(62, 1), b = PatternFrame(62, 2);
  Bytes transfer = Cells({Cell(0, 0, a.data(), 62), Cell(0, 1, b.data(), 62)});
  transfer.push_back(5);  // 130 bytes: a header fragment of a third cell
  // Two is the very sequence expected next, so the fragment is dropped for its size and not for
  // its number.
  transfer.push_back(2);
  std::uint8_t seq = 0;
  Bytes frame;
  EXPECT_EQ(Read(transfer, &seq, &frame), 124u);
  EXPECT_EQ(seq, 2);
}

TEST(CellReader, LengthByteAboveSixtyTwoNeverReadsBeyondItsCell) {
  for (int length_byte : {63, 64, 100, 255}) {
    const Bytes p = PatternFrame(62, static_cast<std::uint8_t>(length_byte));
    std::uint8_t seq = 0;
    Bytes frame;
    Read(Cell(static_cast<std::uint8_t>(length_byte), 0, p.data(), 62), &seq, &frame);
    EXPECT_EQ(frame, p) << "length byte " << length_byte << " is taken as a full cell";
    EXPECT_EQ(seq, 1);
  }
}

TEST(CellReader, StopsBeforeExceedingTheCapacity) {
  const Bytes p = PatternFrame(62);
  std::uint8_t seq = 0;
  Bytes frame;
  // The second cell would make 124 bytes against a capacity of 100. It is left out whole, not cut
  // to the 38 bytes that remain, and its sequence is not consumed.
  EXPECT_EQ(Read(Cells({Cell(0, 0, p.data(), 62), Cell(0, 1, p.data(), 62)}), &seq, &frame, 100),
            62u);
  EXPECT_EQ(seq, 1);
}

}  // namespace
