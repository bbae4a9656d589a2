#pragma once

// The byte form of a variable's value that the multi-edit layouts and the
// write-back of several field bindings work on. It is not the wire form:
// numbers are little-endian, as the processor holds them, and strings are
// their characters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bytes of a value text of the given type (codes 1 to 17). Numbers read as
// C atol / strtod do; a date-time text that does not read raises the
// conversion error (code 0); any other type code raises -1007.
std::vector<std::uint8_t> ValueBytes(std::string_view text, std::uint8_t type);

// The value text of bytes of the given type. Fewer bytes than the type
// needs raise -1016; any other type code raises -1007.
std::string BytesText(const std::vector<std::uint8_t>& bytes, std::uint8_t type);
