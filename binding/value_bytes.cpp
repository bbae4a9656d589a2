/*
 * Converts value texts to bytes and back, with a switch on the type code in each direction.
 * Numbers pass through a pair of little-endian helpers, and doubles and date-times use the same
 * pair on their bit pattern. Going to bytes, the width comes from the integer type handed to the
 * helper; coming back, the reader is told the width and raises when the bytes are too few.
 * Signedness matters only on the way back.
 */
#include "binding/value_bytes.h"

#include <cstring>
#include <span>

#include "mvcp/value_text.h"
#include "mvcp/value_types.h"
#include "platform/conversions.h"
#include "platform/messages.h"

namespace {

// The result has sizeof(Number) bytes, so the cast at the call chooses the width on the wire side
// of the helper: a flag cast to 16 bits gives {1, 0}.
template <class Number>
std::vector<std::uint8_t> LittleEndian(Number value) {
  std::vector<std::uint8_t> bytes(sizeof(Number));
  for (std::size_t i = 0; i < sizeof(Number); ++i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
  return bytes;
}

// Bytes beyond size are ignored. The size must not exceed 8, or the shift would reach the width of
// the 64-bit result.
std::uint64_t ReadLittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  if (bytes.size() < size) RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
  std::uint64_t value = 0;
  // Each byte is widened before the shift; left as a promoted int it could not be shifted by 32 or
  // more.
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Copies the bit pattern, since passing the double to LittleEndian would convert its value and
// turn 1.5 into 1.
std::vector<std::uint8_t> DoubleBytes(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return LittleEndian(bits);
}

double ReadDouble(const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t bits = ReadLittleEndian(bytes, 8);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::uint8_t Flag(std::string_view text) {
  return text == "true" ? 1 : 0;
}

const char* FlagText(std::uint64_t value) {
  return value != 0 ? "true" : "false";
}

}  // namespace

std::vector<std::uint8_t> ValueBytes(std::string_view text, std::uint8_t type) {
  switch (type) {
    case MVCP_BOOL8:
      return {Flag(text)};
    case MVCP_INT8:
    case MVCP_UINT8:
      // Signed and unsigned share this path because the cast keeps the low byte either way: -2
      // becomes 0xFE and 258 becomes 2.
      return LittleEndian(static_cast<std::uint8_t>(Atol(text)));
    case MVCP_BOOL16:
      return LittleEndian(static_cast<std::uint16_t>(Flag(text)));
    case MVCP_INT16:
    case MVCP_UINT16:
      return LittleEndian(static_cast<std::uint16_t>(Atol(text)));
    case MVCP_BOOL32:
      return LittleEndian(static_cast<std::uint32_t>(Flag(text)));
    case MVCP_INT32:
    case MVCP_UINT32:
      return LittleEndian(static_cast<std::uint32_t>(Atol(text)));
    case MVCP_DOUBLE:
      return DoubleBytes(Strtod(text));
    case MVCP_TIMETICKS:
      return LittleEndian(TextToTimeticks(text));
    case MVCP_DATETIME:
      return DoubleBytes(StrToDateTime(text));
    case MVCP_IPADDRESS: {
      std::vector<std::uint8_t> bytes;
      std::size_t start = 0;
      for (;;) {
        const std::size_t dot = text.find('.', start);
        // For the last part dot is npos, and substr cuts the oversized count at the end of the
        // text. Each part keeps only its low byte.
        bytes.push_back(static_cast<std::uint8_t>(Atol(text.substr(start, dot - start))));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
      return bytes;
    }
    case MVCP_MACADDRESS:
    case MVCP_BITSTR:
    case MVCP_OCTETSTR:
      return HexTextToBytes(text);
    case MVCP_DISPLAYSTR:
      return std::vector<std::uint8_t>(text.begin(), text.end());
    default:
      RaiseMvcpError(MVCP_ERR_BAD_VALUE_TYPE);
  }
}

std::string BytesText(const std::vector<std::uint8_t>& bytes, std::uint8_t type) {
  switch (type) {
    case MVCP_BOOL8:
      return FlagText(ReadLittleEndian(bytes, 1));
    case MVCP_INT8:
      // The narrowing cast restores the sign: 0xFE is read as 254 and becomes -2.
      return IntToStr(static_cast<std::int8_t>(ReadLittleEndian(bytes, 1)));
    case MVCP_UINT8:
      return IntToStr(static_cast<std::uint8_t>(ReadLittleEndian(bytes, 1)));
    case MVCP_BOOL16:
      return FlagText(ReadLittleEndian(bytes, 2));
    case MVCP_INT16:
      return IntToStr(static_cast<std::int16_t>(ReadLittleEndian(bytes, 2)));
    case MVCP_UINT16:
      return IntToStr(static_cast<std::uint16_t>(ReadLittleEndian(bytes, 2)));
    case MVCP_BOOL32:
      return FlagText(ReadLittleEndian(bytes, 4));
    case MVCP_INT32:
      return IntToStr(static_cast<std::int32_t>(ReadLittleEndian(bytes, 4)));
    case MVCP_UINT32:
      return IntToStr(static_cast<std::uint32_t>(ReadLittleEndian(bytes, 4)));
    case MVCP_DOUBLE:
      return FloatToStr(ReadDouble(bytes));
    case MVCP_TIMETICKS:
      return TimeticksToText(static_cast<std::uint32_t>(ReadLittleEndian(bytes, 4)));
    case MVCP_DATETIME:
      return DateTimeToStr(ReadDouble(bytes));
    case MVCP_IPADDRESS:
      // A fixed-size span does not check the vector's length itself, so this must come first.
      if (bytes.size() < 4) RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
      return IpAddressToText(std::span<const std::uint8_t, 4>(bytes.data(), 4));
    case MVCP_MACADDRESS:
      if (bytes.size() < 6) RaiseMvcpError(MVCP_ERR_BAD_RESPONSE_INDEX);
      return BytesToHexText(std::span<const std::uint8_t>(bytes.data(), 6));
    case MVCP_BITSTR:
    case MVCP_OCTETSTR:
      return BytesToHexText(bytes);
    case MVCP_DISPLAYSTR: {
      std::string text;
      // Stops at the first zero byte, so {'a', 0, 'b'} gives "a"; without a zero the whole vector
      // is taken.
      for (std::uint8_t b : bytes) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
      }
      return text;
    }
    default:
      RaiseMvcpError(MVCP_ERR_BAD_VALUE_TYPE);
  }
}
