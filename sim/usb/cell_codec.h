// The modem's side of the 64-byte cell framing on the bulk pipes: one
// Ethernet frame per USB transfer, cut into cells of a length byte, a
// sequence byte and 62 payload bytes. A cell that is not the frame's last is
// full and says 62; the last says how many payload bytes it holds, 0 meaning
// a full 62. The modem numbers the cells it sends modulo 256 and expects the
// host's cells numbered modulo 16, both running on from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim_usb {

constexpr size_t kCellSize = 64;
constexpr size_t kCellPayload = 62;

// Cells the modem sends: sequence numbers modulo 256.
class CellEncoder {
 public:
  // Appends the cells of frame to out (nothing for an empty frame).
  void Encode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>* out);
  std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> frame);
  std::uint8_t next_sequence() const { return sequence_; }
  void set_next_sequence(std::uint8_t sequence) { sequence_ = sequence; }

 private:
  std::uint8_t sequence_ = 0;
};

// Cells the host sends on bulk OUT: checks the format and the modulo-16
// sequence and gives back the frame. On a sequence mismatch the error is
// recorded and the decoder follows the host's numbering from there on.
class CellDecoder {
 public:
  struct Result {
    std::vector<std::uint8_t> frame;
    std::vector<std::string> errors;  // empty when the transfer was well formed
    size_t cells = 0;
    size_t sequence_errors = 0;
  };
  Result Decode(std::span<const std::uint8_t> transfer);
  std::uint8_t expected_sequence() const { return expected_; }
  void Reset() { expected_ = 0; }

 private:
  std::uint8_t expected_ = 0;
};

}  // namespace sim_usb
