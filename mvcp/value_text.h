#pragma once

// The few value helpers the codec and the byte forms of the bindings share:
// hex text, timeticks text and IPv4 dotted text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Hex text to bytes: blanks removed, any non-hex character counts as the
// digit 0, digits in pairs high first; with an odd count the first digit
// alone forms the first byte.
std::vector<std::uint8_t> HexTextToBytes(std::string_view text);

// Two upper-case hex digits per byte, no separators.
std::string BytesToHexText(std::span<const std::uint8_t> bytes);

// Hundredths of a second as "h:mm:ss.cc", "1 day h:mm:ss.cc" or
// "d days, h:mm:ss.cc".
std::string TimeticksToText(std::uint32_t hundredths);

// Reads a timeticks text back; parts whose separator is missing count 0.
// Computed in 32-bit unsigned arithmetic.
std::uint32_t TextToTimeticks(std::string_view text);

// Four address bytes, network order, as dotted decimal.
std::string IpAddressToText(std::span<const std::uint8_t, 4> bytes);

// Dotted text by the inet_addr rules into network-order bytes; a text that
// is not an address yields 255.255.255.255.
void TextToIpAddress(std::string_view text, std::span<std::uint8_t, 4> bytes);
