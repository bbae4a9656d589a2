#pragma once
// The modem's end of MVCP as pure functions of bytes: read a request
// datagram once, then let each simulated device that hears it build its
// answer. No sockets and no clock here (the caller passes the time), so the
// whole exchange can be checked byte by byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mvcp/packet.h"
#include "mvcp/packet_frame.h"

namespace qbxsim {

class SimModem;

// One element of a request: where it lies in the datagram, head included,
// so that a set decodes it in place.
struct RequestElement {
  std::uint8_t id = 0;
  std::span<const std::uint8_t> bytes;  // head and value

  std::span<const std::uint8_t> Value() const { return bytes.subspan(MVCP_ELEMENT_HEAD_SIZE); }
};

// A request as a modem reads it. It refers to the datagram it was read from,
// which must outlive it.
struct ParsedRequest {
  std::uint8_t command = 0;
  std::uint8_t sequence = 0;
  MacAddress mac{};
  bool digest_ok = false;  // the digest matches the device password
  bool section_ok = true;  // every element lies within the datagram
  std::vector<RequestElement> elements;

  bool Broadcast() const { return mac == MVCP_BROADCAST_MAC; }
};

// Reads a request datagram. Nothing when no modem would look at it: shorter
// than a header, another magic, or a length field that is not its size.
std::optional<ParsedRequest> ParseRequest(std::span<const std::uint8_t> datagram,
                                          const std::string& device_password);

// Whether a device with this MAC is meant: its own address or the broadcast
// address (every modem answers a broadcast, which is how discovery works).
bool Addresses(const ParsedRequest& request, const MacAddress& mac);

// What one device did with one request (for the log and the in-process API).
struct AnswerOutcome {
  std::uint8_t status = MVCP_STATUS_DONE;
  bool stored = false;     // "Action" 3 kept the running settings
  bool rebooting = false;  // "Action" 1 started a reboot
};

// The device's answer to a request meant for it: the whole datagram, signed
// with the device password like a request. Status 1 for a digest that does
// not match, 3 for an unknown command, 2 for an id the modem cannot read or
// write, a value it refuses, or a malformed section (a refused set changes
// nothing). Call only for a device that is not silent.
std::vector<std::uint8_t> AnswerRequest(SimModem& device, const ParsedRequest& request,
                                        const std::string& device_password, std::uint64_t now_ms,
                                        AnswerOutcome* outcome = nullptr);

// An answer that carries only a status (no variable section).
std::vector<std::uint8_t> StatusAnswer(const ParsedRequest& request, const MacAddress& mac,
                                       std::uint8_t status, const std::string& device_password);

}  // namespace qbxsim
