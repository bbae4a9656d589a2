/*
 * Cuts frames into cells for the modem's sending side and rebuilds frames from the cells the host
 * sends. Each side keeps its sequence number between calls, so transfers must pass through in
 * order. The decoder collects problems as text and reads on, so a result can hold both a frame and
 * errors.
 */
#include "sim/usb/cell_codec.h"

#include <algorithm>
#include <cstdio>

namespace sim_usb {

void CellEncoder::Encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>* out) {
  size_t offset = 0;
  while (offset < frame.size()) {
    size_t take = std::min(kCellPayload, frame.size() - offset);
    bool last = offset + take == frame.size();
    // A frame of 100 bytes gives cells marked 62 and 38; one of 124 gives 62 and 0, as a full last
    // cell must differ from a full one in the middle.
    std::uint8_t length_byte =
        static_cast<std::uint8_t>(take == kCellPayload ? (last ? 0 : kCellPayload) : take);
    size_t cell = out->size();
    // The zero fill is also the padding behind a short payload, which the decoder checks for.
    out->resize(cell + kCellSize, 0);
    (*out)[cell] = length_byte;
    (*out)[cell + 1] = sequence_++;
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), take,
                out->begin() + static_cast<std::ptrdiff_t>(cell + 2));
    offset += take;
  }
}

std::vector<std::uint8_t> CellEncoder::Encode(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out;
  Encode(frame, &out);
  return out;
}

CellDecoder::Result CellDecoder::Decode(std::span<const std::uint8_t> transfer) {
  Result result;
  auto error = [&result](const char* format, size_t a, size_t b) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    result.errors.emplace_back(text);
  };
  if (transfer.size() % kCellSize != 0)
    error("transfer of %zu bytes is not whole cells (%zu)", transfer.size(), kCellSize);
  size_t cells = transfer.size() / kCellSize;
  bool ended = false;
  for (size_t i = 0; i < cells; ++i) {
    const std::uint8_t* cell = transfer.data() + i * kCellSize;
    ++result.cells;
    if (ended) {
      error("cell %zu follows the frame's last cell (of %zu)", i, cells);
      continue;
    }
    std::uint8_t length_byte = cell[0];
    if (cell[1] != expected_) {
      error("cell sequence %zu where %zu was expected", cell[1], expected_);
      ++result.sequence_errors;
      // Taking over the host's number limits one gap to one error: 5 where 3 was expected is
      // reported once, and 6 is expected next.
      expected_ = cell[1];
    }
    expected_ = static_cast<std::uint8_t>((expected_ + 1) % 16);
    if (length_byte > kCellPayload) {
      error("cell %zu has length byte %zu", i, length_byte);
      ended = true;
      continue;
    }
    size_t payload = length_byte == 0 ? kCellPayload : length_byte;
    result.frame.insert(result.frame.end(), cell + 2, cell + 2 + payload);
    if (std::any_of(cell + 2 + payload, cell + kCellSize, [](std::uint8_t b) { return b != 0; }))
      error("cell %zu has non-zero bytes after its %zu payload bytes", i, payload);
    if (length_byte != kCellPayload) ended = true;
  }
  if (cells > 0 && !ended)
    error("the transfer's %zu cells end without a last cell (%zu)", cells, cells);
  return result;
}

}  // namespace sim_usb
