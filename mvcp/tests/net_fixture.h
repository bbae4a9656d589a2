// Shared pieces of the socket tests of the client and the requests: the Qt
// application, a clock the test moves by hand, a scriptable raw modem on
// UDP port 64512 for the datagrams a real modem would never send, and the
// byte builders of answers.
//
// Requests go to 255.255.255.255 and must only ever reach a private
// loopback: every binary that includes this links qbx_private_network, which
// moves it into a network namespace of its own before main.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUdpSocket>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mvcp/client.h"
#include "mvcp/codec.h"
#include "mvcp/packet.h"
#include "mvcp/var_list.h"
#include "platform/testing/test_application.h"

namespace qbx_net_test {

using Bytes = std::vector<std::uint8_t>;

inline QCoreApplication& App() {
  return testing_support::TestApplication<QCoreApplication>();
}

// How long a wait for a datagram on the loopback to be dropped runs: the
// drop follows at once, so a slip that lets a wrong answer through is
// reported in seconds rather than at RunUntil's guard.
inline constexpr int kDropWaitMs = 2000;

// Runs the event loop until `done` holds. The guard only keeps a broken
// build from hanging the suite; the tests never depend on how long this
// takes. Returns whether `done` held.
inline bool RunUntil(const std::function<bool()>& done, int guard_ms = 15000) {
  bool expired = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&expired] { expired = true; });
  guard.start(guard_ms);
  while (!done() && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Monotonic time plus an offset the test adds to: time-outs pass exactly
// when the test jumps the clock, and nothing hangs when it forgets to.
class ManualClock {
 public:
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           *offset_ms_;
  }
  void Jump(std::int64_t ms) { *offset_ms_ += ms; }
  QxMVCPClient::Clock AsClock() const {
    auto offset = offset_ms_;
    return [offset] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count() +
             *offset;
    };
  }

 private:
  std::shared_ptr<std::int64_t> offset_ms_ = std::make_shared<std::int64_t>(0);
};

// One element of a variable section: id, big-endian length, value.
inline Bytes Element(std::uint8_t id, const Bytes& value) {
  Bytes out{id, static_cast<std::uint8_t>((value.size() + 3) >> 8),
            static_cast<std::uint8_t>((value.size() + 3) & 0xFF)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline constexpr MacAddress kModemMac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
inline constexpr const char* kModemMacText = "001122AABBCC";
inline constexpr MacAddress kOtherMac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCD};

// A whole answer datagram. `status_byte` is header byte 10; only its low
// four bits are the status. `length_field` 0 means the true size.
inline QByteArray Answer(std::uint8_t command, std::uint8_t sequence, std::uint8_t status_byte,
                         const MacAddress& mac, const Bytes& section,
                         std::uint16_t length_field = 0) {
  Bytes out(MVCP_HEADER_SIZE, 0);
  std::copy(MVCP_MAGIC.begin(), MVCP_MAGIC.end(), out.begin());
  out[MVCP_OFF_COMMAND] = command;
  out[MVCP_OFF_SEQUENCE] = sequence;
  const std::size_t size = MVCP_HEADER_SIZE + section.size();
  const std::uint16_t length = length_field != 0 ? length_field : static_cast<std::uint16_t>(size);
  out[MVCP_OFF_LENGTH] = static_cast<std::uint8_t>(length >> 8);
  out[MVCP_OFF_LENGTH + 1] = static_cast<std::uint8_t>(length & 0xFF);
  out[MVCP_OFF_STATUS] = status_byte;
  std::copy(mac.begin(), mac.end(), out.begin() + MVCP_OFF_MAC);
  out[MVCP_OFF_FLAG] = MVCP_FLAG;
  out.insert(out.end(), section.begin(), section.end());
  return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
}

// A request as the modem saw it.
struct SeenRequest {
  QByteArray bytes;
  QHostAddress sender;
  quint16 sender_port = 0;

  std::uint8_t Command() const { return static_cast<std::uint8_t>(bytes.at(MVCP_OFF_COMMAND)); }
  std::uint8_t Sequence() const { return static_cast<std::uint8_t>(bytes.at(MVCP_OFF_SEQUENCE)); }
  MacAddress Mac() const {
    MacAddress mac{};
    for (std::size_t i = 0; i < mac.size(); ++i)
      mac[i] = static_cast<std::uint8_t>(bytes.at(static_cast<qsizetype>(MVCP_OFF_MAC + i)));
    return mac;
  }
  Bytes Section() const {
    return Bytes(bytes.begin() + static_cast<qsizetype>(MVCP_OFF_SECTION), bytes.end());
  }
};

// A raw modem: a UDP socket on port 64512 (shared, so several can listen to
// one broadcast) whose answers are whatever the test's script returns.
class RawModem {
 public:
  using Script = std::function<std::vector<QByteArray>(const SeenRequest&)>;

  explicit RawModem(Script script = {}, const QHostAddress& address = QHostAddress::AnyIPv4)
      : script_(std::move(script)) {
    const bool bound = socket_.bind(
        address, MVCP_PORT, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    EXPECT_TRUE(bound) << socket_.errorString().toStdString();
    QObject::connect(&socket_, &QUdpSocket::readyRead, [this] { Drain(); });
  }

  void SetScript(Script script) { script_ = std::move(script); }
  const std::vector<SeenRequest>& Seen() const { return seen_; }

  // Sends from port 64512 to whoever sent `to`.
  void Reply(const SeenRequest& to, const QByteArray& datagram) {
    socket_.writeDatagram(datagram, to.sender, to.sender_port);
  }

 private:
  void Drain() {
    while (socket_.hasPendingDatagrams()) {
      SeenRequest request;
      request.bytes.resize(static_cast<qsizetype>(socket_.pendingDatagramSize()));
      socket_.readDatagram(request.bytes.data(), request.bytes.size(), &request.sender,
                           &request.sender_port);
      seen_.push_back(request);
      if (script_)
        for (const QByteArray& answer : script_(request)) Reply(request, answer);
    }
  }

  QUdpSocket socket_;
  Script script_;
  std::vector<SeenRequest> seen_;
};

// Answers that echo the request's sequence and MAC with `section`.
inline RawModem::Script AnswerWith(Bytes section, std::uint8_t status = MVCP_STATUS_DONE,
                                   std::optional<MacAddress> mac = std::nullopt) {
  return [section, status, mac](const SeenRequest& request) {
    return std::vector<QByteArray>{
        Answer(request.Command(), request.Sequence(), status, mac ? *mac : request.Mac(), section)};
  };
}

// Records every completion a test hands out.
struct CompletionLog {
  struct Entry {
    QxMVCPError result;
    QxMVCPVarList values;
    std::uint64_t tick = 0;
  };
  std::vector<Entry> entries;

  QxMVCPCompletion Completion(const QxMVCPClient* client = nullptr) {
    return QxMVCPCompletion(
        nullptr, [this, client](QObject*, const QxMVCPError& result, const QxMVCPVarList& values) {
          entries.push_back(Entry{result, values, client ? client->ExpiryTicks() : 0});
        });
  }
  std::size_t Count() const { return entries.size(); }
};

// The test lists.
inline const QxMVCPVarDescriptor kCounters[] = {
    {13, "ADSL Rx Packets", MVCP_UINT32, readonly},
    {14, "ADSL Tx Packets", MVCP_UINT32, readonly},
    {15, "Ethernet Rx Packets", MVCP_UINT32, readonly},
    {0, nullptr},
};

inline Bytes CountersSection(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return Concat({Element(13, U32(a)), Element(14, U32(b)), Element(15, U32(c))});
}

inline const QxMVCPMemberDescriptor kDiscoveryMembers[] = {
    {1, "Module Name", MVCP_DISPLAYSTR},
    {2, "Mac Address", MVCP_MACADDRESS},
    {3, "IP Address", MVCP_IPADDRESS},
    {4, "Netmask", MVCP_IPADDRESS},
    {0, nullptr},
};

inline Bytes DiscoverySection(const std::string& model, const MacAddress& mac, std::uint8_t host) {
  return Concat({Element(1, Bytes(model.begin(), model.end())),
                 Element(2, Bytes(mac.begin(), mac.end())), Element(3, Bytes{10, 0, 0, host}),
                 Element(4, Bytes{255, 255, 255, 0})});
}

}  // namespace qbx_net_test
