/*
 * Lays out, signs and checks the header that requests and answers share. A sender calls
 * AppendHeader on an empty vector, adds its section and calls SealDatagram last, because the
 * length and digest depend on all the other bytes. A receiver calls ReadHeader first, since its
 * size check is what keeps the fixed offsets in DigestMatches within the datagram. ReadHeader does
 * not look at the digest.
 */
#include "mvcp/packet_frame.h"

#include <QCryptographicHash>

#include <algorithm>

namespace {

// The caller must ensure that at + 1 is in range; bytes 0x01 0x2C give 300.
std::uint16_t ReadBigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

QByteArrayView View(const std::uint8_t* data, std::size_t size) {
  return QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

}  // namespace

void AppendHeader(std::vector<std::uint8_t>& datagram, std::uint8_t command, std::uint8_t sequence,
                  std::uint8_t status, const MacAddress& mac) {
  const std::size_t at = datagram.size();
  datagram.resize(at + MVCP_HEADER_SIZE, 0);  // reserved, length and digest zero
  // Taken only after the resize, which may move the vector's storage.
  std::uint8_t* header = datagram.data() + at;
  std::copy(MVCP_MAGIC.begin(), MVCP_MAGIC.end(), header + MVCP_OFF_MAGIC);
  header[MVCP_OFF_COMMAND] = command;
  header[MVCP_OFF_SEQUENCE] = sequence;
  // The mask keeps a larger status out of the upper four bits: status 2 gives 0x12.
  header[MVCP_OFF_STATUS] = static_cast<std::uint8_t>((MVCP_STATUS_WORD >> 8) | (status & 0x0F));
  header[MVCP_OFF_STATUS + 1] = static_cast<std::uint8_t>(MVCP_STATUS_WORD);
  std::copy(mac.begin(), mac.end(), header + MVCP_OFF_MAC);
  header[MVCP_OFF_FLAG] = MVCP_FLAG;
}

std::array<std::uint8_t, MVCP_DIGEST_SIZE> PacketDigest(std::span<const std::uint8_t> datagram,
                                                        const std::string& password) {
  // Hashed in place of the digest field, so the result is the same before and after sealing.
  static constexpr std::uint8_t kZeroDigest[MVCP_DIGEST_SIZE] = {};
  constexpr std::size_t kAfterDigest = MVCP_OFF_DIGEST + MVCP_DIGEST_SIZE;
  QCryptographicHash md5(QCryptographicHash::Md5);
  md5.addData(View(datagram.data(), MVCP_OFF_DIGEST));
  md5.addData(View(kZeroDigest, MVCP_DIGEST_SIZE));
  // Needs at least 28 bytes, or the unsigned subtraction would wrap.
  md5.addData(View(datagram.data() + kAfterDigest, datagram.size() - kAfterDigest));
  md5.addData(QByteArrayView(password.data(), static_cast<qsizetype>(password.size())));
  const QByteArrayView result = md5.resultView();
  std::array<std::uint8_t, MVCP_DIGEST_SIZE> digest{};
  std::copy(result.begin(), result.end(), digest.begin());
  return digest;
}

bool DigestMatches(std::span<const std::uint8_t> datagram, const std::string& password) {
  const auto digest = PacketDigest(datagram, password);
  return std::equal(digest.begin(), digest.end(), datagram.begin() + MVCP_OFF_DIGEST);
}

void SealDatagram(std::vector<std::uint8_t>& datagram, const std::string& password) {
  // The length goes in before the digest, which covers it; 300 bytes are stored as 0x01 0x2C.
  datagram[MVCP_OFF_LENGTH] = static_cast<std::uint8_t>(datagram.size() >> 8);
  datagram[MVCP_OFF_LENGTH + 1] = static_cast<std::uint8_t>(datagram.size());
  const auto digest = PacketDigest(datagram, password);
  std::copy(digest.begin(), digest.end(), datagram.begin() + MVCP_OFF_DIGEST);
}

std::optional<MVCPHeader> ReadHeader(std::span<const std::uint8_t> datagram) {
  // Must come first, because the reads below use fixed offsets without further checks.
  if (datagram.size() < MVCP_HEADER_SIZE || datagram.size() > MVCP_RECEIVE_BUFFER_SIZE) {
    return std::nullopt;
  }
  if (!std::equal(MVCP_MAGIC.begin(), MVCP_MAGIC.end(), datagram.begin() + MVCP_OFF_MAGIC)) {
    return std::nullopt;
  }
  // Equality is required, so both a cut datagram and one with trailing bytes are dropped.
  if (ReadBigEndian16(datagram, MVCP_OFF_LENGTH) != datagram.size()) return std::nullopt;
  MVCPHeader header;
  header.command = datagram[MVCP_OFF_COMMAND];
  header.sequence = datagram[MVCP_OFF_SEQUENCE];
  header.status = datagram[MVCP_OFF_STATUS] & 0x0F;
  std::copy_n(datagram.begin() + MVCP_OFF_MAC, header.mac.size(), header.mac.begin());
  return header;
}
