#include "driver/frame_link_cells.h"

#include <cstring>

namespace frame_cells {

namespace {

// Copies n <= 64 bytes with fixed-size moves that may overlap, so that the
// short pieces of a cell cost no call into the library's memcpy.
inline void CopyShort(std::uint8_t* to, const std::uint8_t* from, std::uint32_t n) {
  if (n >= 32) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::uint32_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

inline void ZeroShort(std::uint8_t* to, std::uint32_t n) {
  static constexpr std::uint8_t kZeros[64] = {};
  CopyShort(to, kZeros, n);
}

void CloseFullCell(TxCellState* cells) {
  cells->CellHeader[0] = static_cast<std::uint8_t>(kCellPayloadMax);
  cells->CellHeader[1] = cells->TxSequence;
  cells->TxSequence = static_cast<std::uint8_t>((cells->TxSequence + 1) % kTxSequenceModulo);
  cells->CellRoom = 0;
}

// Ends the frame's open cell holding `room` free payload bytes at `out`.
std::uint8_t* CloseLastCell(TxCellState* cells, std::uint8_t* out, std::uint32_t room) {
  if (room == 0) {
    cells->CellHeader[0] = 0;  // exactly full: 0 stands for 62
  } else {
    ZeroShort(out, room);
    out += room;
    cells->CellHeader[0] = static_cast<std::uint8_t>(kCellPayloadMax - room);
  }
  cells->CellHeader[1] = cells->TxSequence;
  cells->TxSequence = static_cast<std::uint8_t>((cells->TxSequence + 1) % kTxSequenceModulo);
  cells->CellRoom = 0;
  return out;
}

// Ends one piece of a frame inside the open cell, `room` payload bytes of it
// still free: the frame's last piece closes the cell, any other leaves it open
// for the next buffer of the chain (or closes it when it is exactly full).
std::uint8_t* EndPiece(TxCellState* cells, std::uint8_t* out, std::uint32_t room, bool last) {
  if (last) {
    return CloseLastCell(cells, out, room);
  }
  cells->CellRoom = static_cast<std::uint8_t>(room);
  if (room == 0) {
    CloseFullCell(cells);
  }
  return out;
}

}  // namespace

std::uint8_t* CellWritePiece(TxCellState* cells, std::uint8_t* out, const std::uint8_t* data,
                             std::uint32_t length, bool last) {
  // Finish a cell left open by the previous piece of this frame.
  if (cells->CellRoom != 0) {
    const std::uint32_t cap = cells->CellRoom;
    if (length > cap) {
      CopyShort(out, data, cap);
      out += cap;
      data += cap;
      length -= cap;
      CloseFullCell(cells);
    } else {
      CopyShort(out, data, length);
      out += length;
      return EndPiece(cells, out, cap - length, last);
    }
  } else if (length == 0) {
    return out;  // nothing open, nothing to write
  }

  // Whole cells while more than one cell's payload is left. The fixed-size
  // copy is what keeps framing close to the cost of a plain copy.
  // The sequence lives in a local: stores through `out` could otherwise
  // alias the cell state and force a reload per cell.
  std::uint8_t sequence = cells->TxSequence;
  while (length > kCellPayloadMax) {
    out[0] = static_cast<std::uint8_t>(kCellPayloadMax);
    out[1] = sequence;
    sequence = static_cast<std::uint8_t>((sequence + 1) % kTxSequenceModulo);
    std::memcpy(out + kCellHeaderSize, data, kCellPayloadMax);
    out += kCellSize;
    data += kCellPayloadMax;
    length -= kCellPayloadMax;
  }
  cells->TxSequence = sequence;

  // 1 to 62 bytes left: they open a new cell.
  cells->CellHeader = out;
  out += kCellHeaderSize;
  CopyShort(out, data, length);
  out += length;
  return EndPiece(cells, out, kCellPayloadMax - length, last);
}

std::uint32_t CellReadTransfer(const std::uint8_t* data, std::uint32_t length, std::uint8_t* frame,
                               std::uint32_t capacity, std::uint8_t* rx_sequence) {
  std::uint32_t frame_length = 0;
  const std::uint32_t cell_count = length / kCellSize;
  for (std::uint32_t i = 0; i < cell_count; ++i) {
    const std::uint8_t* cell = data + i * kCellSize;
    std::uint32_t n = cell[0];
    if (n == 0 || n > kCellPayloadMax) {
      n = kCellPayloadMax;
    }
    if (frame_length + n > capacity) {
      break;
    }
    if (cell[1] != *rx_sequence) {
      continue;
    }
    if (n == kCellPayloadMax) {
      std::memcpy(frame + frame_length, cell + kCellHeaderSize, kCellPayloadMax);
    } else {
      CopyShort(frame + frame_length, cell + kCellHeaderSize, n);
    }
    frame_length += n;
    *rx_sequence = static_cast<std::uint8_t>(*rx_sequence + 1);
  }
  return frame_length;
}

void CellSkipTransfer(const std::uint8_t* data, std::uint32_t length, std::uint8_t* rx_sequence) {
  const std::uint32_t cell_count = length / kCellSize;
  for (std::uint32_t i = 0; i < cell_count; ++i) {
    if (data[i * kCellSize + 1] == *rx_sequence) {
      *rx_sequence = static_cast<std::uint8_t>(*rx_sequence + 1);
    }
  }
}

}  // namespace frame_cells
