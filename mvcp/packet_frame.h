#pragma once

// The frame every MVCP datagram shares, request and answer alike: the 36-byte
// header, its length field and its MD5 digest. Written once here for the
// client and for the simulated modem, which signs its answers the way a
// request is signed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mvcp/packet.h"

// What a receiver reads from a header.
struct MVCPHeader {
  std::uint8_t command = 0;
  std::uint8_t sequence = 0;
  std::uint8_t status = 0;  // low four bits of byte 10
  MacAddress mac{};
};

// Appends a header: magic, command, sequence, status word 0x1000 with
// `status` in its low four bits (0 in a request), MAC and flag; length and
// digest stay zero until SealDatagram.
void AppendHeader(std::vector<std::uint8_t>& datagram, std::uint8_t command, std::uint8_t sequence,
                  std::uint8_t status, const MacAddress& mac);

// MD5 over the datagram with its digest field taken as zero, followed
// directly by the password's bytes.
std::array<std::uint8_t, MVCP_DIGEST_SIZE> PacketDigest(std::span<const std::uint8_t> datagram,
                                                        const std::string& password);

// Whether the datagram's digest field holds its PacketDigest.
bool DigestMatches(std::span<const std::uint8_t> datagram, const std::string& password);

// Writes the datagram's size into its length field, then its digest.
void SealDatagram(std::vector<std::uint8_t>& datagram, const std::string& password);

// The header of a datagram, or nothing when no peer would look at it:
// shorter than a header, larger than MVCP_RECEIVE_BUFFER_SIZE, another
// magic, or a length field that is not its size.
std::optional<MVCPHeader> ReadHeader(std::span<const std::uint8_t> datagram);
