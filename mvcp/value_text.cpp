/*
 * Converts between raw values and their text for hex strings, timeticks and IPv4 addresses. The
 * functions keep no state, and the readers report no errors: bad hex digits count as 0, missing
 * time parts add nothing, and a bad address becomes 255.255.255.255. A caller that must reject bad
 * text therefore has to check it beforehand.
 */
#include "mvcp/value_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "platform/conversions.h"

namespace {

int HexDigitOrZero(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // the reading rule takes any other character as the digit 0
}

constexpr std::uint32_t kTicksPerDay = 8640000;
constexpr std::uint32_t kTicksPerHour = 360000;
constexpr std::uint32_t kTicksPerMinute = 6000;
constexpr std::uint32_t kTicksPerSecond = 100;

// Keeps the low 32 bits of the signed result, so "-1" becomes 0xFFFFFFFF and later sums wrap
// modulo 2^32.
std::uint32_t AtolBits(std::string_view text) {
  return static_cast<std::uint32_t>(static_cast<unsigned long>(Atol(text)));
}

}  // namespace

std::vector<std::uint8_t> HexTextToBytes(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t') digits.push_back(c);
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2 + 1);
  std::size_t pos = 0;
  // The lone digit comes first, so the remaining digits pair up evenly and pos + 1 below stays in
  // range: "abc" gives 0A, then BC.
  if (digits.size() % 2 != 0) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigitOrZero(digits[0])));
    pos = 1;
  }
  for (; pos < digits.size(); pos += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigitOrZero(digits[pos]) << 4 |
                                              HexDigitOrZero(digits[pos + 1])));
  }
  return bytes;
}

std::string BytesToHexText(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string TimeticksToText(std::uint32_t hundredths) {
  // Each unit is the remainder of the next larger one divided by its own size: 8646101 gives 1
  // day, 0 hours, 1 minute, 1 second and 1 hundredth.
  const unsigned long d = hundredths / kTicksPerDay;
  const unsigned long h = (hundredths % kTicksPerDay) / kTicksPerHour;
  const unsigned long m = (hundredths % kTicksPerHour) / kTicksPerMinute;
  const unsigned long s = (hundredths % kTicksPerMinute) / kTicksPerSecond;
  const unsigned long c = hundredths % kTicksPerSecond;
  char buffer[64];
  if (d == 0) {
    std::snprintf(buffer, sizeof buffer, "%lu:%02lu:%02lu.%02lu", h, m, s, c);
  } else if (d == 1) {
    std::snprintf(buffer, sizeof buffer, "1 day %lu:%02lu:%02lu.%02lu", h, m, s, c);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lu days, %lu:%02lu:%02lu.%02lu", d, h, m, s, c);
  }
  return buffer;
}

std::uint32_t TextToTimeticks(std::string_view text) {
  std::uint32_t days = 0, hours = 0, minutes = 0, seconds = 0, hundredths = 0;
  std::size_t pos = 0;
  // The plural is tried first. Matching "day" inside "days" would leave an "s" in front of the
  // hours, and they would read as 0.
  std::size_t word = text.find("days");
  std::size_t word_size = 4;
  if (word == std::string_view::npos) {
    word = text.find("day");
    word_size = 3;
  }
  if (word != std::string_view::npos) {
    days = AtolBits(text.substr(0, word));
    pos = word + word_size;
    // Looks past blanks for an optional comma. Without one, pos stays right after the word and the
    // blanks are left to the number reader.
    std::size_t after = pos;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && text[after] == ',') pos = after + 1;
  }
  std::size_t colon = text.find(':', pos);
  if (colon != std::string_view::npos) {
    hours = AtolBits(text.substr(pos, colon - pos));
    pos = colon + 1;
    // When there is no second colon, pos already stands after the first, so the number there can
    // only become seconds, and only if a dot follows.
    colon = text.find(':', pos);
    if (colon != std::string_view::npos) {
      minutes = AtolBits(text.substr(pos, colon - pos));
      pos = colon + 1;
    }
  }
  const std::size_t dot = text.find('.', pos);
  if (dot != std::string_view::npos) {
    seconds = AtolBits(text.substr(pos, dot - pos));
    // The digits after the dot are a whole number of hundredths, not a decimal fraction: "5.25"
    // gives 525 and "5.5" gives 505.
    hundredths = AtolBits(text.substr(dot + 1));
  }
  return days * kTicksPerDay + hours * kTicksPerHour + minutes * kTicksPerMinute +
         seconds * kTicksPerSecond + hundredths;
}

std::string IpAddressToText(std::span<const std::uint8_t, 4> bytes) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return buffer;
}

void TextToIpAddress(std::string_view text, std::span<std::uint8_t, 4> bytes) {
  // The C library's inet_addr is the rule itself, and it answers
  // INADDR_NONE (255.255.255.255) for a text that is not an address.
  const std::string terminated(text);
  // inet_addr needs a null-terminated string, which a string_view does not promise, hence the
  // copy.
  const in_addr_t address = inet_addr(terminated.c_str());
  // The result is already in network order in memory, so copying its bytes unswapped puts the
  // first number of the text in bytes[0].
  std::memcpy(bytes.data(), &address, 4);
}
