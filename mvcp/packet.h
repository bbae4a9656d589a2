#pragma once

// MVCP packet layout: a 36-byte header followed by the variable section.

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t MVCP_PORT = 64512;
inline constexpr std::size_t MVCP_HEADER_SIZE = 36;
// An answer is read into a buffer of this size; a larger datagram is not received.
inline constexpr std::size_t MVCP_RECEIVE_BUFFER_SIZE = 8912;
// Header, section and the password appended for the digest must fit in this.
inline constexpr std::size_t MVCP_REQUEST_LIMIT = 8192;

inline constexpr std::array<std::uint8_t, 4> MVCP_MAGIC = {0x09, 0x2B, 0x13, 0x38};

inline constexpr std::uint8_t MVCP_CMD_DISCOVER = 1;
inline constexpr std::uint8_t MVCP_CMD_SET = 3;
inline constexpr std::uint8_t MVCP_CMD_GET = 5;

inline constexpr std::uint16_t MVCP_STATUS_WORD = 0x1000;
inline constexpr std::uint8_t MVCP_FLAG = 1;

// Answer statuses (low four bits of header byte 10).
inline constexpr std::uint8_t MVCP_STATUS_DONE = 0;
inline constexpr std::uint8_t MVCP_STATUS_PASSWORD = 1;
inline constexpr std::uint8_t MVCP_STATUS_NOT_DONE = 2;
inline constexpr std::uint8_t MVCP_STATUS_BAD_COMMAND = 3;

using MacAddress = std::array<std::uint8_t, 6>;
inline constexpr MacAddress MVCP_BROADCAST_MAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr const char* MVCP_BROADCAST_MAC_TEXT = "FFFFFFFFFFFF";

// Header field offsets.
inline constexpr std::size_t MVCP_OFF_MAGIC = 0;
inline constexpr std::size_t MVCP_OFF_COMMAND = 4;
inline constexpr std::size_t MVCP_OFF_SEQUENCE = 5;
inline constexpr std::size_t MVCP_OFF_LENGTH = 6;
inline constexpr std::size_t MVCP_OFF_RESERVED = 8;
inline constexpr std::size_t MVCP_OFF_STATUS = 10;
inline constexpr std::size_t MVCP_OFF_DIGEST = 12;
inline constexpr std::size_t MVCP_DIGEST_SIZE = 16;
inline constexpr std::size_t MVCP_OFF_MAC = 28;
inline constexpr std::size_t MVCP_OFF_FLAG = 34;
inline constexpr std::size_t MVCP_OFF_SECTION = 36;

// Element head: id (1 byte) and big-endian length (2 bytes, head included).
inline constexpr std::size_t MVCP_ELEMENT_HEAD_SIZE = 3;
