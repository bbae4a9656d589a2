#pragma once

// MVCP value codec and datagram building/checking. Pure functions of bytes:
// the client only moves datagrams and keeps its pending table.
//
// Negative results are codes of the MVCP message table. Value texts that the
// platform's integer, floating-point or date-time conversion refuses raise
// that conversion's Exception (code 0).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mvcp/packet.h"
#include "mvcp/packet_frame.h"

class QxMVCPVarList;

// Appends one element (id, length, value) for the value text; returns the
// bytes written (3 + value size) or a negative code (-1007 for type 0 or
// above 17, -1013 when the value is too long for the 16-bit length).
int EncodeValue(std::uint8_t id, std::uint8_t type, const std::string& text,
                std::vector<std::uint8_t>& out);

// Reads one element from the start of `bytes` (never beyond its end) into
// `text`; returns the bytes consumed or a negative code: -1005 wrong id,
// -1013 a fixed-size value of another size or an element that runs past the
// end. Types 0 and above 17 leave `text` unchanged and consume the head only.
int DecodeValue(std::uint8_t expected_id, std::uint8_t type, std::span<const std::uint8_t> bytes,
                std::string& text);

// Appends the variable section of a request for `command`; returns its size
// or a negative code (-1006 for a command other than 1, 3, 5).
int BuildVariableSection(const QxMVCPVarList& list, std::uint8_t command,
                         std::vector<std::uint8_t>& out);

// Fills the list's readable variables (and group members) from an answer's
// variable section, through their option lists; returns the bytes consumed
// or the first negative code (values decoded before it stay).
int ParseVariableSection(QxMVCPVarList& list, std::span<const std::uint8_t> section);

// Bytes of a MAC text by the hex-text rule; anything but exactly six bytes
// raises -1010 "Bad MAC address".
MacAddress MacTextToBytes(const std::string& text);

// Twelve upper-case hex digits.
std::string MacBytesToText(const MacAddress& mac);

// A whole request datagram: header, variable section and the MD5 digest over
// both followed by the password (which is not part of the result). Raises
// the message of a negative section code with that code; raises -1013 when
// the request and the password do not fit in MVCP_REQUEST_LIMIT bytes.
std::vector<std::uint8_t> BuildRequestDatagram(std::uint8_t command, std::uint8_t sequence,
                                               const MacAddress& mac, const QxMVCPVarList& list,
                                               const std::string& password);

// What the client needs from an answer's header.
using MVCPAnswerHeader = MVCPHeader;

// Header of an answer, or nothing when it must be dropped (ReadHeader).
std::optional<MVCPAnswerHeader> CheckAnswerHeader(std::span<const std::uint8_t> datagram);

// Code of an answer status: 0, -1011, -1012, -1006 or -1015.
int AnswerStatusCode(std::uint8_t status);

// Outcome of an accepted answer to `command`: the status code, or for status
// 0 of a get or discovery the result of parsing the section into `list`
// (0 on success). A set's section is not read.
int DecodeAnswer(std::uint8_t command, std::span<const std::uint8_t> datagram, QxMVCPVarList& list);

// The same for an answer whose header has been read already: its status
// (low four bits of byte 10) and the bytes after the header.
int DecodeAnswerSection(std::uint8_t command, std::uint8_t status,
                        std::span<const std::uint8_t> section, QxMVCPVarList& list);
