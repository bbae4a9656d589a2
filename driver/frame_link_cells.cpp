#include "driver/frame_link_cells.h"

#include <cstring>

namespace frame_cells {

namespace {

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
    std::memset(out, 0, room);
    out += room;
    cells->CellHeader[0] = static_cast<std::uint8_t>(kCellPayloadMax - room);
  }
  cells->CellHeader[1] = cells->TxSequence;
  cells->TxSequence = static_cast<std::uint8_t>((cells->TxSequence + 1) % kTxSequenceModulo);
  cells->CellRoom = 0;
  return out;
}

}  // namespace

std::uint8_t* CellWritePiece(TxCellState* cells, std::uint8_t* out,
                             const std::uint8_t* data, std::uint32_t length,
                             bool last) {
  bool open_new = cells->CellRoom == 0;
  std::uint32_t cap = open_new ? kCellPayloadMax : cells->CellRoom;

  while (length > 0) {
    if (open_new) {
      cells->CellHeader = out;
      out += kCellHeaderSize;
      open_new = false;
    }
    if (length > cap) {
      std::memcpy(out, data, cap);
      out += cap;
      data += cap;
      length -= cap;
      CloseFullCell(cells);
      cap = kCellPayloadMax;
      open_new = true;
      continue;
    }
    std::memcpy(out, data, length);
    out += length;
    const std::uint32_t room = cap - length;
    length = 0;
    if (last) {
      return CloseLastCell(cells, out, room);
    }
    cells->CellRoom = static_cast<std::uint8_t>(room);
    if (room == 0) {
      CloseFullCell(cells);
    }
    return out;
  }

  // An empty last piece still has to end a cell left open by the previous
  // piece, or the frame would leave with a header never written.
  if (last && !open_new) {
    out = CloseLastCell(cells, out, cap);
  }
  return out;
}

std::uint32_t CellReadTransfer(const std::uint8_t* data, std::uint32_t length,
                               std::uint8_t* frame, std::uint32_t capacity,
                               std::uint8_t* rx_sequence) {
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
    std::memcpy(frame + frame_length, cell + kCellHeaderSize, n);
    frame_length += n;
    *rx_sequence = static_cast<std::uint8_t>(*rx_sequence + 1);
  }
  return frame_length;
}

}  // namespace frame_cells
