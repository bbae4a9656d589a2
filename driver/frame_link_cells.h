// The 64-byte cell format the modem speaks on its bulk pipes, as pure
// functions over byte buffers. Kept apart from the FrameLink so that the
// writer and the reader can be checked byte for byte without a device, and
// so that the benchmark measures exactly the copy the data path makes.
//
// A cell: byte 0 the payload length (1..62, 0 stands for a full 62),
// byte 1 the sequence number, bytes 2..63 the payload, zero after it.
#pragma once

#include <cstdint>

namespace frame_cells {

inline constexpr std::uint32_t kCellSize = 64;
inline constexpr std::uint32_t kCellHeaderSize = 2;
inline constexpr std::uint32_t kCellPayloadMax = kCellSize - kCellHeaderSize;  // 62
// Transmit sequence numbers count cells modulo 16; receive ones modulo 256.
inline constexpr std::uint8_t kTxSequenceModulo = 16;

// Cells needed for a frame of `frame_length` bytes (ceil(L / 62)).
constexpr std::uint32_t CellsForFrame(std::uint32_t frame_length) {
  return (frame_length + kCellPayloadMax - 1) / kCellPayloadMax;
}

// Bytes on the wire for a frame of `frame_length` bytes.
constexpr std::uint32_t CellBytesForFrame(std::uint32_t frame_length) {
  return CellsForFrame(frame_length) * kCellSize;
}

// Largest frame whose cells fit into `buffer_size` bytes.
constexpr std::uint32_t MaxFrameForBuffer(std::uint32_t buffer_size) {
  return (buffer_size / kCellSize) * kCellPayloadMax;
}

// The transmit side's running cell state. A frame is written as one or more
// pieces (one per non-empty NDIS buffer); a cell may stay open between two
// pieces of the same frame. After the last piece no cell is open.
struct TxCellState {
  std::uint8_t CellRoom;     // payload bytes still free in the open cell; 0: none open
  std::uint8_t* CellHeader;  // header of the open cell
  std::uint8_t TxSequence;   // next sequence number, 0..15
};

// Appends one piece of a frame at `out` and returns the position after the
// bytes written (headers and zero fill included). With `last` the frame's
// final cell is closed and padded. The caller guarantees room: at most
// CellBytesForFrame(total frame length) bytes are written per frame.
std::uint8_t* CellWritePiece(TxCellState* cells, std::uint8_t* out, const std::uint8_t* data,
                             std::uint32_t length, bool last);

// Removes the cell framing of one received transfer (release 0x0014 format).
// Whole cells only: a trailing partial cell is ignored. A cell is taken only
// when its sequence byte equals *rx_sequence, which then advances modulo 256;
// other cells are skipped. A length byte above 62 is malformed: the cell is
// taken as a full one, so nothing is ever read beyond its own 64 bytes and
// the sequence stays in step with the modem. Stops before the frame would
// exceed `capacity`. Returns the frame length written at `frame`.
std::uint32_t CellReadTransfer(const std::uint8_t* data, std::uint32_t length, std::uint8_t* frame,
                               std::uint32_t capacity, std::uint8_t* rx_sequence);

// Steps *rx_sequence over the cells of a transfer that is not taken (no
// buffer, wrong size), exactly as CellReadTransfer would have consumed them,
// without copying anything. The modem counted those cells as sent; keeping
// in step with it confines the loss to this one frame.
void CellSkipTransfer(const std::uint8_t* data, std::uint32_t length, std::uint8_t* rx_sequence);

}  // namespace frame_cells
