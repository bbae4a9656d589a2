/*
 * Converts between the texts held in a variable list and the big-endian elements of an MVCP
 * datagram. An element is an id byte, a two-byte length that counts the whole element, and the
 * value bytes. A request is built header first, then its section, then sealed with the password;
 * an answer is judged by its status before its section is walked in list order. Protocol failures
 * inside a section come back as negative codes, while text conversion errors are raised, so
 * callers must handle both. No state is kept between calls.
 */
#include "mvcp/codec.h"

#include <array>
#include <bit>
#include <cstring>

#include "mvcp/packet_frame.h"
#include "mvcp/value_text.h"
#include "mvcp/value_types.h"
#include "mvcp/var_list.h"
#include "platform/conversions.h"
#include "platform/exception.h"
#include "platform/messages.h"
#include "values/qx_option_list.h"

namespace {

// The length field has two bytes and also counts the three head bytes, which leaves at most 65532
// bytes for a value.
constexpr std::size_t kMaxElementLength = 0xFFFF;

// Appends the low `size` bytes of the value, highest first, and drops the bits above them: 0x1234
// with size 2 is shifted by 8, then by 0, and gives 12 34.
void PutBigEndian(std::uint64_t value, int size, std::vector<std::uint8_t>& out) {
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The caller must have checked that `size` bytes are there. The result is never sign-extended; a
// signed type gets its sign from the caller's cast.
std::uint64_t GetBigEndian(const std::uint8_t* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// A double travels as two big-endian words, the low-order word first.
void PutSplitDouble(double value, std::vector<std::uint8_t>& out) {
  // For example, 1.0 has the bits 0x3FF0000000000000 and travels as 00 00 00 00 3F F0 00 00.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  PutBigEndian(bits & 0xFFFFFFFFu, 4, out);
  PutBigEndian(bits >> 32, 4, out);
}

double GetSplitDouble(const std::uint8_t* bytes) {
  const std::uint64_t low = GetBigEndian(bytes, 4);
  const std::uint64_t high = GetBigEndian(bytes + 4, 4);
  return std::bit_cast<double>(high << 32 | low);
}

// The value bytes of a text, or a negative code. Conversion errors raise.
int EncodeValueBytes(std::uint8_t type, const std::string& text, std::vector<std::uint8_t>& out) {
  switch (type) {
    case MVCP_BOOL8:
    case MVCP_BOOL16:
    case MVCP_BOOL32: {
      // Only the exact text "false" is false. Wider booleans carry the 1
      // in their first byte; readers test only for non-zero.
      out.push_back(text == "false" ? 0 : 1);
      const int size = ValueTypeSize(type);
      out.insert(out.end(), static_cast<std::size_t>(size - 1), 0);
      return 0;
    }
    case MVCP_INT8:
    case MVCP_UINT8:
    case MVCP_INT16:
    case MVCP_UINT16:
    case MVCP_INT32:
    case MVCP_UINT32:
      // The cast keeps the two's complement bits, so signed and unsigned types share this path: -2
      // as a 16-bit integer becomes 0xFFFFFFFE, of which the low two bytes FF FE are sent.
      PutBigEndian(static_cast<std::uint32_t>(StrToInt(text)), ValueTypeSize(type), out);
      return 0;
    case MVCP_DOUBLE:
      PutSplitDouble(StrToFloat(text), out);
      return 0;
    case MVCP_TIMETICKS:
      PutBigEndian(TextToTimeticks(text), 4, out);
      return 0;
    case MVCP_DATETIME:
      PutSplitDouble(StrToDateTime(text), out);
      return 0;
    case MVCP_IPADDRESS: {
      std::array<std::uint8_t, 4> address{};
      TextToIpAddress(text, address);
      out.insert(out.end(), address.begin(), address.end());
      return 0;
    }
    case MVCP_MACADDRESS: {
      const std::vector<std::uint8_t> bytes = HexTextToBytes(text);
      // A short address would either travel with a wrong size or be
      // padded into some other device's address; refuse it instead.
      if (bytes.size() < 6) return MVCP_ERR_BAD_MAC;
      // Bytes after the sixth are left out here, unlike in MacTextToBytes, which refuses any size
      // but six.
      out.insert(out.end(), bytes.begin(), bytes.begin() + 6);
      return 0;
    }
    case MVCP_BITSTR:
    case MVCP_OCTETSTR: {
      const std::vector<std::uint8_t> bytes = HexTextToBytes(text);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return 0;
    }
    case MVCP_DISPLAYSTR:
      out.insert(out.end(), text.begin(), text.end());
      return 0;
    default:
      return MVCP_ERR_BAD_VALUE_TYPE;
  }
}

// Numbers and addresses are read at their own width without looking at `size`, so this relies on
// DecodeValue having compared the size with the type first. `representable` turns false only for a
// date that cannot be written as text.
std::string DecodeValueText(std::uint8_t type, const std::uint8_t* value, std::size_t size,
                            bool& representable) {
  representable = true;
  switch (type) {
    case MVCP_BOOL8:
    case MVCP_BOOL16:
    case MVCP_BOOL32:
      for (std::size_t i = 0; i < size; ++i) {
        if (value[i] != 0) return "true";
      }
      return "false";
    case MVCP_INT8:
      return std::to_string(static_cast<std::int8_t>(value[0]));
    case MVCP_UINT8:
      return std::to_string(value[0]);
    case MVCP_INT16:
      // The narrowing cast restores the sign: FF FE is read as 65534 and becomes -2.
      return std::to_string(static_cast<std::int16_t>(GetBigEndian(value, 2)));
    case MVCP_UINT16:
      return std::to_string(static_cast<std::uint16_t>(GetBigEndian(value, 2)));
    case MVCP_INT32:
      return std::to_string(static_cast<std::int32_t>(GetBigEndian(value, 4)));
    case MVCP_UINT32:
      return std::to_string(static_cast<std::uint32_t>(GetBigEndian(value, 4)));
    case MVCP_DOUBLE:
      return FloatToStr(GetSplitDouble(value));
    case MVCP_TIMETICKS:
      return TimeticksToText(static_cast<std::uint32_t>(GetBigEndian(value, 4)));
    case MVCP_DATETIME:
      try {
        return DateTimeToStr(GetSplitDouble(value));
      } catch (const Exception&) {
        // Not a date of the calendar (NaN, or beyond year 9999): the
        // element is as unusable as one of a wrong size.
        representable = false;
        return {};
      }
    case MVCP_IPADDRESS:
      return IpAddressToText(std::span<const std::uint8_t, 4>(value, 4));
    case MVCP_MACADDRESS:
    case MVCP_BITSTR:
    case MVCP_OCTETSTR:
      return BytesToHexText(std::span<const std::uint8_t>(value, size));
    case MVCP_DISPLAYSTR: {
      // The text ends at the first zero byte, or with the value when there is none, so a padded
      // string loses its padding and an empty value gives an empty text.
      const void* zero = std::memchr(value, 0, size);
      const std::size_t length =
          zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - value)
                          : size;
      return std::string(reinterpret_cast<const char*>(value), length);
    }
    default:
      return {};
  }
}

// Decodes into `text` and maps through the option list when there is one.
int DecodeInto(std::uint8_t id, std::uint8_t type, const QxOptionList* options,
               std::span<const std::uint8_t> bytes, std::string& text) {
  const int result = DecodeValue(id, type, bytes, text);
  // A failed decode leaves `text` as it was, so mapping it then would translate an old value a
  // second time.
  if (result >= 0 && options != nullptr) {
    text = options->ValueToText(text);
  }
  return result;
}

}  // namespace

// Appends one element and returns its whole length. On a negative code or an exception `out` is
// cut back to its former size, so a caller never sees half an element.
int EncodeValue(std::uint8_t id, std::uint8_t type, const std::string& text,
                std::vector<std::uint8_t>& out) {
  if (type == MVCP_GROUP || type > MVCP_LAST_VALUE_TYPE) {
    return MVCP_ERR_BAD_VALUE_TYPE;
  }
  const std::size_t start = out.size();
  out.push_back(id);
  // The length is known only after the value is encoded, so two zero bytes hold its place. They
  // are found again by index, because the vector may move its storage as it grows.
  out.push_back(0);
  out.push_back(0);
  int code = 0;
  try {
    code = EncodeValueBytes(type, text, out);
  } catch (...) {
    out.resize(start);
    throw;
  }
  const std::size_t length = out.size() - start;
  // Checked before the length is narrowed to two bytes: 65536 would otherwise be written as 0.
  if (code == 0 && length > kMaxElementLength) {
    code = MVCP_ERR_BAD_PACKET;
  }
  if (code < 0) {
    out.resize(start);
    return code;
  }
  // A display string of 300 characters makes an element of 303 bytes, 0x012F, written as 01 2F.
  out[start + 1] = static_cast<std::uint8_t>(length >> 8);
  out[start + 2] = static_cast<std::uint8_t>(length);
  return static_cast<int>(length);
}

// Returns the number of bytes the element takes, by which ParseVariableSection moves on, or a
// negative code. `text` is assigned only once the value has been decoded in full.
int DecodeValue(std::uint8_t expected_id, std::uint8_t type, std::span<const std::uint8_t> bytes,
                std::string& text) {
  // Bounded by the datagram itself: an element that is cut short or whose
  // length runs past the end is a bad packet, and nothing beyond is read.
  if (bytes.empty()) return MVCP_ERR_BAD_PACKET;
  // The id is compared before the head is known to be complete, so a lone byte with another id
  // reports the wrong id and not a bad packet.
  if (bytes[0] != expected_id) return MVCP_ERR_BAD_VARIABLE_ID;
  if (bytes.size() < MVCP_ELEMENT_HEAD_SIZE) return MVCP_ERR_BAD_PACKET;
  // A type without a value of its own consumes just the head; its length field is not read and
  // `text` stays unchanged.
  if (type == MVCP_GROUP || type > MVCP_LAST_VALUE_TYPE) {
    return static_cast<int>(MVCP_ELEMENT_HEAD_SIZE);
  }
  const std::uint16_t length = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  // A length smaller than the head wraps round: 2 becomes 65535. The checks below then refuse it,
  // as an IPv4 UDP datagram carries at most 65507 bytes.
  const std::uint16_t size = static_cast<std::uint16_t>(length - MVCP_ELEMENT_HEAD_SIZE);
  const int fixed_size = ValueTypeSize(type);
  // A type without a fixed size passes here and is bounded only by the bytes that remain.
  if (fixed_size > 0 && size != fixed_size) return MVCP_ERR_BAD_PACKET;
  if (size > bytes.size() - MVCP_ELEMENT_HEAD_SIZE) return MVCP_ERR_BAD_PACKET;
  bool representable = true;
  std::string decoded =
      DecodeValueText(type, bytes.data() + MVCP_ELEMENT_HEAD_SIZE, size, representable);
  if (!representable) return MVCP_ERR_BAD_PACKET;
  text = std::move(decoded);
  return static_cast<int>(MVCP_ELEMENT_HEAD_SIZE + size);
}

// Appends the section for the command and returns its size in bytes, which is 0 for a discovery. A
// get sends bare heads without values, so two readable variables take six bytes.
int BuildVariableSection(const QxMVCPVarList& list, std::uint8_t command,
                         std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  switch (command) {
    case MVCP_CMD_DISCOVER:
      return 0;
    case MVCP_CMD_GET:
      // A group is asked for by its own id; the answer lists its members.
      for (int i = 0; i < list.Count(); ++i) {
        const QxMVCPVariable& variable = list.Item(i);
        if (!IsReadable(variable.access)) continue;
        out.push_back(variable.id);
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(MVCP_ELEMENT_HEAD_SIZE));
      }
      return static_cast<int>(out.size() - start);
    case MVCP_CMD_SET:
      for (int i = 0; i < list.Count(); ++i) {
        const QxMVCPVariable& variable = list.Item(i);
        // Variables that cannot be written are passed over without an error, so one list can serve
        // both get and set.
        if (!IsWritable(variable.access)) continue;
        int result = 0;
        try {
          if (variable.option_list != nullptr) {
            result = EncodeValue(variable.id, variable.type,
                                 variable.option_list->TextToValue(variable.value), out);
          } else {
            result = EncodeValue(variable.id, variable.type, variable.value, out);
          }
        } catch (...) {
          // EncodeValue has taken back only the element that failed; this also removes the ones
          // encoded before it.
          out.resize(start);
          throw;
        }
        if (result < 0) {
          out.resize(start);
          return result;
        }
      }
      return static_cast<int>(out.size() - start);
    default:
      return MVCP_ERR_BAD_COMMAND;
  }
}

// Matches elements to variables purely by position: an element out of order fails on its id, and
// nothing is searched for. Variables decoded before a failure keep their new values, so a list
// returned with a negative code may be partly updated. Bytes after the last expected element are
// ignored; the return value tells how many were used.
int ParseVariableSection(QxMVCPVarList& list, std::span<const std::uint8_t> section) {
  std::size_t pos = 0;
  for (int i = 0; i < list.Count(); ++i) {
    QxMVCPVariable& variable = list.Item(i);
    // The same test as in BuildVariableSection for a get, so the elements are expected in the
    // order they were asked for.
    if (!IsReadable(variable.access)) continue;
    if (variable.IsGroup()) {
      // The members' elements are expected one after another, with no element for the group itself
      // before them.
      QxMVCPResponseVarList& members = *variable.response_list;
      for (int m = 0; m < members.Count(); ++m) {
        QxMVCPMember& member = members.Member(m);
        // DecodeValue never reports more bytes than it was given, so `pos` stays within the
        // section. When the section ends too early, the empty span yields MVCP_ERR_BAD_PACKET.
        const int result = DecodeInto(member.id, member.type, member.option_list,
                                      section.subspan(pos), member.value);
        if (result < 0) return result;
        pos += static_cast<std::size_t>(result);
      }
    } else {
      const int result = DecodeInto(variable.id, variable.type, variable.option_list,
                                    section.subspan(pos), variable.value);
      if (result < 0) return result;
      pos += static_cast<std::size_t>(result);
    }
  }
  return static_cast<int>(pos);
}

// Raises instead of returning a code; SendRequest calls it before anything is sent or registered,
// so a bad address leaves no pending record.
MacAddress MacTextToBytes(const std::string& text) {
  const std::vector<std::uint8_t> bytes = HexTextToBytes(text);
  if (bytes.size() != 6) {
    RaiseMvcpError(MVCP_ERR_BAD_MAC);
  }
  MacAddress mac{};
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

std::string MacBytesToText(const MacAddress& mac) {
  return BytesToHexText(mac);
}

std::vector<std::uint8_t> BuildRequestDatagram(std::uint8_t command, std::uint8_t sequence,
                                               const MacAddress& mac, const QxMVCPVarList& list,
                                               const std::string& password) {
  std::vector<std::uint8_t> datagram;
  // Eight bytes per variable is only a guess to save reallocations; longer values make the vector
  // grow.
  datagram.reserve(MVCP_HEADER_SIZE + static_cast<std::size_t>(list.Count()) * 8);
  AppendHeader(datagram, command, sequence, /*status=*/0, mac);

  const int section = BuildVariableSection(list, command, datagram);
  if (section < 0) {
    RaiseMvcpError(section);
  }
  // The old sender built request and password in one fixed buffer; a set
  // that does not fit is refused rather than written past its end.
  if (datagram.size() + password.size() > MVCP_REQUEST_LIMIT) {
    RaiseMvcpError(MVCP_ERR_BAD_PACKET);
  }
  SealDatagram(datagram, password);
  return datagram;
}

std::optional<MVCPAnswerHeader> CheckAnswerHeader(std::span<const std::uint8_t> datagram) {
  return ReadHeader(datagram);
}

// Only the low four bits of the status count: 0x53 is judged like 0x03.
int AnswerStatusCode(std::uint8_t status) {
  switch (status & 0x0F) {
    case MVCP_STATUS_DONE:
      return MVCP_OK;
    case MVCP_STATUS_PASSWORD:
      return MVCP_ERR_PASSWORD;
    case MVCP_STATUS_NOT_DONE:
      return MVCP_ERR_NOT_DONE;
    case MVCP_STATUS_BAD_COMMAND:
      return MVCP_ERR_BAD_COMMAND;
    default:
      return MVCP_ERR_UNKNOWN;
  }
}

// After a refusal, or for a set, the section is not read and the list stays as it was passed in.
// Otherwise the byte count from the parser is reduced to MVCP_OK, so callers need to tell only
// zero from negative.
int DecodeAnswerSection(std::uint8_t command, std::uint8_t status,
                        std::span<const std::uint8_t> section, QxMVCPVarList& list) {
  const int code = AnswerStatusCode(status);
  if (code != MVCP_OK || command == MVCP_CMD_SET) {
    return code;
  }
  const int parsed = ParseVariableSection(list, section);
  return parsed < 0 ? parsed : MVCP_OK;
}

int DecodeAnswer(std::uint8_t command, std::span<const std::uint8_t> datagram,
                 QxMVCPVarList& list) {
  // Only the length is checked, which reading the status byte depends on; the rest of the header
  // is left to CheckAnswerHeader.
  if (datagram.size() < MVCP_HEADER_SIZE) {
    return MVCP_ERR_BAD_PACKET;
  }
  return DecodeAnswerSection(command, datagram[MVCP_OFF_STATUS], datagram.subspan(MVCP_OFF_SECTION),
                             list);
}
