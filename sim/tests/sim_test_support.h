#pragma once
// Shared by the socket tests of the simulated modem (each binary links
// qbx_private_network, which gives it a loopback-only network): a Qt
// application for the event loop and a tiny MVCP client socket. Waits run the event loop until a
// condition holds; the deadline only keeps a broken build from hanging and is never what a test
// checks.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/test_application.h"

namespace qbxsim::testing_support {

inline QCoreApplication& App() {
  return ::testing_support::TestApplication<QCoreApplication>();
}

inline constexpr int kFailsafeMs = 20000;

// Runs the event loop until `done` holds; false if the failsafe ran out.
inline bool RunUntil(const std::function<bool()>& done, int failsafe_ms = kFailsafeMs) {
  App();
  QDeadlineTimer deadline(failsafe_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint16_t from_port = 0;
};

// A client endpoint like the utility's: any address, ephemeral port,
// broadcast allowed.
class TestClient {
 public:
  TestClient() {
    App();
    socket_.bind(QHostAddress::AnyIPv4, 0);
  }

  void Send(const std::vector<std::uint8_t>& datagram, std::uint16_t port,
            const QHostAddress& to = QHostAddress::LocalHost) {
    socket_.writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                          static_cast<qint64>(datagram.size()), to, port);
  }

  // Everything that has arrived so far, oldest first.
  std::vector<Received> Drain() {
    std::vector<Received> out;
    while (socket_.hasPendingDatagrams()) {
      const QNetworkDatagram d = socket_.receiveDatagram(65536);
      Received r;
      const QByteArray data = d.data();
      r.bytes.assign(data.begin(), data.end());
      r.from_port = static_cast<std::uint16_t>(d.senderPort());
      out.push_back(std::move(r));
    }
    return out;
  }

  // Waits for `count` datagrams in all; returns what arrived.
  std::vector<Received> WaitFor(std::size_t count) {
    std::vector<Received> got;
    RunUntil([&] {
      for (Received& r : Drain()) got.push_back(std::move(r));
      return got.size() >= count;
    });
    return got;
  }

 private:
  QUdpSocket socket_;
};

}  // namespace qbxsim::testing_support
