// The simulated modem's cost per request: building answers from bytes (no
// sockets), and one discovery answered by 255 modems over loopback.
//
//   BM_AnswerLightGet       parse a light-list get and build the answer
//   BM_AnswerChannelSet     parse a 24-value channel set, check and apply it
//   BM_Discovery255Modems   one broadcast-style discovery to 255 in-process
//                           modems until all 255 answers are read (opens a
//                           socket: run under scripts/netns-run)

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstdlib>
#include <string>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "platform/testing/test_application.h"
#include "sim/mvcp_agent.h"
#include "sim/sim_modem.h"
#include "sim/sim_segment.h"

namespace {

constexpr MacAddress kMac = {0x02, 0x51, 0x42, 0x46, 0x00, 0x01};

// Gives both answer benchmarks the same starting modem, with the MAC address that their requests
// carry.
qbxsim::SimModem MakeDevice() {
  qbxsim::DeviceSetup setup;
  setup.identity.mac = kMac;
  setup.timing = qbxsim::LineTiming::ForConnect(0);
  return qbxsim::SimModem(setup, qbxsim::ModemConfig::Factory(), 0);
}

void BM_AnswerLightGet(benchmark::State& state) {
  qbxsim::SimModem device = MakeDevice();
  const QxMVCPVarList lights(catalogue::LightList());
  // The request is built once, outside the loop, so only parsing and answering are timed. The
  // parsed request is dereferenced unchecked, which relies on build and parse being given the same
  // "pelto".
  const auto datagram = BuildRequestDatagram(MVCP_CMD_GET, 1, kMac, lights, "pelto");
  std::uint64_t now_ms = 60000;
  for (auto _ : state) {
    // The modem's clock argument moves on 1 ms per request, starting from 60,000.
    const auto request = qbxsim::ParseRequest(datagram, "pelto");
    auto answer = qbxsim::AnswerRequest(device, *request, "pelto", now_ms++);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerLightGet);

void BM_AnswerChannelSet(benchmark::State& state) {
  qbxsim::SimModem device = MakeDevice();
  QxMVCPVarList channels(catalogue::ChannelList());
  // Eight channels with three values each make the 24. Channel 3, for example, gets VPI 3, VCI 35
  // and LLC, so no two channels share a VPI and VCI pair.
  for (int n = 1; n <= 8; ++n) {
    channels.Item(catalogue::ChannelIndex(n, catalogue::kChannelVpi)).value = std::to_string(n);
    channels.Item(catalogue::ChannelIndex(n, catalogue::kChannelVci)).value =
        std::to_string(32 + n);
    channels.Item(catalogue::ChannelIndex(n, catalogue::kChannelEncapsulation)).value = "LLC";
  }
  const auto datagram = BuildRequestDatagram(MVCP_CMD_SET, 1, kMac, channels, "pelto");
  // The same set goes to the same modem each time, so from the second iteration on it carries
  // values the modem has already been sent.
  for (auto _ : state) {
    const auto request = qbxsim::ParseRequest(datagram, "pelto");
    auto answer = qbxsim::AnswerRequest(device, *request, "pelto", 1000);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerChannelSet);

void BM_Discovery255Modems(benchmark::State& state) {
  // This check comes before any socket is opened; outside the private network the benchmark is
  // reported as skipped with an error.
  const char* inside = std::getenv("QBX_NETNS");
  if (inside == nullptr || std::string(inside) != "1") {
    state.SkipWithError("opens a socket: run under scripts/netns-run");
    return;
  }
  testing_support::TestApplication<QCoreApplication>();

  qbxsim::SimSegmentOptions options;
  // With port 0 no fixed number is claimed; the request below is addressed to whatever
  // segment.Port() reports.
  options.port = 0;
  options.modems = 255;
  options.log = false;
  qbxsim::SimSegment segment(options);
  std::string error;
  if (!segment.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  QUdpSocket client;
  client.bind(QHostAddress::AnyIPv4, 0);
  const QxMVCPVarList discovery(catalogue::DiscoveryList());
  // Wraps from 255 to 0. Each discovery's 255 answers are read before the next is sent, so a
  // reused number never meets an outstanding request.
  std::uint8_t sequence = 0;
  for (auto _ : state) {
    const auto datagram =
        BuildRequestDatagram(MVCP_CMD_DISCOVER, sequence++, MVCP_BROADCAST_MAC, discovery, "pelto");
    // One datagram goes to loopback; the broadcast is in the MAC address inside the request, not
    // in the IP destination.
    client.writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                         static_cast<qint64>(datagram.size()), QHostAddress::LocalHost,
                         segment.Port());
    int answers = 0;
    while (answers < 255) {
      // The modems run in this thread's event loop, so this call is what lets them answer as well
      // as what waits for the answers. The inner loop then drains every datagram that has arrived,
      // counting without parsing.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      while (client.hasPendingDatagrams()) {
        client.receiveDatagram(MVCP_RECEIVE_BUFFER_SIZE);
        ++answers;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
// Wall time is used because part of each discovery is spent waiting in the event loop, which CPU
// time would miss.
BENCHMARK(BM_Discovery255Modems)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
