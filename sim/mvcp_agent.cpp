/*
 * Turns a request datagram into a modem's signed answer. ParseRequest checks the framing once and
 * splits the section into elements that point into the datagram. AnswerRequest then works on one
 * device: the digest comes first, then the command decides whether variables are read into a new
 * section or decoded and written. Values pass between wire and device as text, with
 * VariableDirectory giving each id's type and access. Every answer, refusals included, leaves
 * through Seal.
 */
#include "sim/mvcp_agent.h"

#include <algorithm>
#include <cstring>

#include "mvcp/codec.h"
#include "mvcp/value_types.h"
#include "platform/exception.h"
#include "sim/sim_modem.h"
#include "sim/variable_directory.h"

namespace qbxsim {
namespace {

// The caller makes sure that at + 1 is within bytes. Bytes 01 02 give 258.
std::uint16_t ReadBigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// An answer: header, section, then length and digest, signed like a request.
std::vector<std::uint8_t> Seal(const ParsedRequest& request, const MacAddress& mac,
                               std::uint8_t status, const std::vector<std::uint8_t>& section,
                               const std::string& password) {
  std::vector<std::uint8_t> answer;
  answer.reserve(MVCP_HEADER_SIZE + section.size());
  AppendHeader(answer, request.command, request.sequence, status, mac);
  answer.insert(answer.end(), section.begin(), section.end());
  // Comes last, since the length and digest can only be settled once the section is in place.
  SealDatagram(answer, password);
  return answer;
}

// Appends the element of one readable variable; false when it cannot be
// read or encoded.
bool AppendReadable(const SimModem& device, std::uint8_t id, std::uint64_t now_ms,
                    std::vector<std::uint8_t>& section) {
  const std::optional<VariableInfo> info = VariableDirectory::Modem().Find(id);
  if (!info || !IsReadable(info->access)) return false;
  if (info->type == MVCP_GROUP) {
    // The discovery group answers with its members, in order.
    for (std::uint8_t member = 1; member <= 4; ++member) {
      // A failure here can leave earlier members in section, so callers must drop it when this
      // returns false.
      if (!AppendReadable(device, member, now_ms, section)) return false;
    }
    return true;
  }
  const std::optional<std::string> text = device.Read(id, now_ms);
  if (!text) return false;
  try {
    return EncodeValue(id, info->type, *text, section) > 0;
  } catch (const Exception&) {
    // An encoding error becomes a plain false, so the requester gets a refusal and the exception
    // goes no further.
    return false;
  }
}

}  // namespace

std::optional<ParsedRequest> ParseRequest(std::span<const std::uint8_t> datagram,
                                          const std::string& device_password) {
  const std::optional<MVCPHeader> header = ReadHeader(datagram);
  if (!header) return std::nullopt;

  ParsedRequest request;
  request.command = header->command;
  request.sequence = header->sequence;
  request.mac = header->mac;
  // A mismatch is only noted here; AnswerRequest turns it into a status.
  request.digest_ok = DigestMatches(datagram, device_password);

  std::size_t at = MVCP_OFF_SECTION;
  while (at < datagram.size()) {
    if (datagram.size() - at < MVCP_ELEMENT_HEAD_SIZE) {
      request.section_ok = false;
      break;
    }
    const std::size_t length = ReadBigEndian16(datagram, at + 1);
    // The length counts the head too. A length of 0 would keep the loop in place for ever, and one
    // of 12 with 10 bytes left would run past the end. Elements read before the bad one stay in
    // the list, so users of it must look at section_ok.
    if (length < MVCP_ELEMENT_HEAD_SIZE || length > datagram.size() - at) {
      request.section_ok = false;
      break;
    }
    request.elements.push_back(RequestElement{datagram[at], datagram.subspan(at, length)});
    at += length;
  }
  return request;
}

bool Addresses(const ParsedRequest& request, const MacAddress& mac) {
  return request.Broadcast() || request.mac == mac;
}

std::vector<std::uint8_t> StatusAnswer(const ParsedRequest& request, const MacAddress& mac,
                                       std::uint8_t status, const std::string& device_password) {
  return Seal(request, mac, status, {}, device_password);
}

std::vector<std::uint8_t> AnswerRequest(SimModem& device, const ParsedRequest& request,
                                        const std::string& device_password, std::uint64_t now_ms,
                                        AnswerOutcome* outcome) {
  AnswerOutcome local;
  AnswerOutcome& result = outcome ? *outcome : local;
  // Clears flags left from an earlier request when the caller reuses its outcome.
  result = AnswerOutcome{};
  const MacAddress& mac = device.Identity().mac;
  const auto refuse = [&](std::uint8_t status) {
    result.status = status;
    return StatusAnswer(request, mac, status, device_password);
  };

  // Checked before the command, so an unknown command with a wrong digest gets the password
  // status.
  if (!request.digest_ok) return refuse(MVCP_STATUS_PASSWORD);

  switch (request.command) {
    case MVCP_CMD_DISCOVER: {
      std::vector<std::uint8_t> section;
      // Discovery always reads id 0 and ignores the request's own elements, so section_ok is not
      // consulted.
      if (!AppendReadable(device, 0, now_ms, section)) return refuse(MVCP_STATUS_NOT_DONE);
      return Seal(request, mac, MVCP_STATUS_DONE, section, device_password);
    }
    case MVCP_CMD_GET: {
      if (!request.section_ok) return refuse(MVCP_STATUS_NOT_DONE);
      std::vector<std::uint8_t> section;
      for (const RequestElement& element : request.elements) {
        // One unreadable id refuses the whole get; values already gathered are dropped.
        if (!AppendReadable(device, element.id, now_ms, section))
          return refuse(MVCP_STATUS_NOT_DONE);
      }
      if (section.size() + MVCP_HEADER_SIZE > MVCP_RECEIVE_BUFFER_SIZE) {
        return refuse(MVCP_STATUS_NOT_DONE);
      }
      return Seal(request, mac, MVCP_STATUS_DONE, section, device_password);
    }
    case MVCP_CMD_SET: {
      if (!request.section_ok) return refuse(MVCP_STATUS_NOT_DONE);
      // Check the whole set first: a refused set leaves every setting as it was.
      std::vector<std::string> texts;
      for (const RequestElement& element : request.elements) {
        const std::optional<VariableInfo> info = VariableDirectory::Modem().Find(element.id);
        if (!info || !IsWritable(info->access)) return refuse(MVCP_STATUS_NOT_DONE);
        std::string text;
        if (DecodeValue(element.id, info->type, element.bytes, text) < 0)
          return refuse(MVCP_STATUS_NOT_DONE);
        // Judged before any write of this set, so an element cannot count on an earlier one having
        // taken effect.
        if (!device.Accepts(element.id, text)) return refuse(MVCP_STATUS_NOT_DONE);
        // Each element that passes adds one text, which keeps texts[i] in step with
        // request.elements[i] below.
        texts.push_back(std::move(text));
      }
      // Writes follow the request's order, and the flags add up: a set that both stores and
      // reboots reports both.
      for (std::size_t i = 0; i < texts.size(); ++i) {
        switch (device.Write(request.elements[i].id, texts[i], now_ms)) {
          case SimModem::Effect::kStored:
            result.stored = true;
            break;
          case SimModem::Effect::kRebooting:
            result.rebooting = true;
            break;
          case SimModem::Effect::kNone:
            break;
        }
      }
      return Seal(request, mac, MVCP_STATUS_DONE, {}, device_password);
    }
    default:
      return refuse(MVCP_STATUS_BAD_COMMAND);
  }
}

}  // namespace qbxsim
