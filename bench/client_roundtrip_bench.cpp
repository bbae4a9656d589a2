// Round trips per second of the light poll (GetAsync on the light list)
// through the client, beside a raw UDP ping-pong of the same datagram sizes,
// all on loopback in one run:
//
//   BM_RawPingPong            blocking POSIX sockets: the request-sized
//                             datagram broadcast to port 64512, an echo
//                             thread answering with an answer-sized one.
//   BM_GetAsyncAgainstQbxsim  the client on Qt's event loop, answered by the
//                             simulated modem running on its own thread.
//   BM_GetAsyncAgainstEcho    the client answered by the same echo thread as
//                             the raw ping-pong (a valid answer with the
//                             request's sequence), to show the client's own
//                             share of the cost apart from the modem's.
//
// Run inside scripts/netns-run (bench/client_roundtrip.sh does): requests are
// broadcasts. Each benchmark is bounded by Google Benchmark's time budget.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "bench/sim_modem_thread.h"
#include "mvcp/client.h"
#include "mvcp/codec.h"
#include "mvcp/packet.h"
#include "mvcp/request.h"
#include "mvcp/value_types.h"
#include "platform/testing/test_application.h"

namespace {

constexpr const char* kPassword = "pelto";

QCoreApplication& App() {
  return testing_support::TestApplication<QCoreApplication>();
}

// Sizes of the light poll on the wire.
struct PollSizes {
  std::size_t request = 0;
  std::size_t answer = 0;
};

PollSizes LightPollSizes() {
  const QxMVCPVarList list(catalogue::LightList());
  PollSizes sizes;
  sizes.request = BuildRequestDatagram(MVCP_CMD_GET, 0, MVCP_BROADCAST_MAC, list, kPassword).size();
  sizes.answer = MVCP_HEADER_SIZE;
  for (int i = 0; i < list.Count(); ++i)
    sizes.answer +=
        MVCP_ELEMENT_HEAD_SIZE + static_cast<std::size_t>(ValueTypeSize(list.Item(i).type));
  return sizes;
}

// A valid answer to a light poll: the header and one element per variable,
// every value zero. The echo copies the request's sequence and MAC into it.
std::vector<std::uint8_t> LightAnswerTemplate(std::size_t size) {
  const QxMVCPVarList list(catalogue::LightList());
  std::vector<std::uint8_t> answer(MVCP_HEADER_SIZE, 0);
  std::copy(MVCP_MAGIC.begin(), MVCP_MAGIC.end(), answer.begin());
  answer[MVCP_OFF_COMMAND] = MVCP_CMD_GET;
  answer[MVCP_OFF_LENGTH] = static_cast<std::uint8_t>(size >> 8);
  answer[MVCP_OFF_LENGTH + 1] = static_cast<std::uint8_t>(size & 0xFF);
  answer[MVCP_OFF_FLAG] = MVCP_FLAG;
  for (int i = 0; i < list.Count(); ++i) {
    const int value_size = ValueTypeSize(list.Item(i).type);
    answer.push_back(list.Item(i).id);
    answer.push_back(0);
    answer.push_back(static_cast<std::uint8_t>(value_size + 3));
    answer.insert(answer.end(), static_cast<std::size_t>(value_size), 0);
  }
  return answer;
}

// A thread with a blocking socket on port 64512 that answers every datagram
// from port 64512 with `answer`, patched with the datagram's sequence and MAC.
class EchoThread {
 public:
  explicit EchoThread(std::vector<std::uint8_t> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    timeval poll_stop{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &poll_stop, sizeof poll_stop);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MVCP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("echo bind");
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoThread() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void Run() {
    std::vector<std::uint8_t> request(MVCP_RECEIVE_BUFFER_SIZE);
    std::vector<std::uint8_t> answer = answer_;
    while (!stop_) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t size = recvfrom(fd_, request.data(), request.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
      if (size < static_cast<ssize_t>(MVCP_HEADER_SIZE)) continue;
      answer[MVCP_OFF_SEQUENCE] = request[MVCP_OFF_SEQUENCE];
      std::copy_n(request.begin() + MVCP_OFF_MAC, 6, answer.begin() + MVCP_OFF_MAC);
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }

  std::vector<std::uint8_t> answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RawPingPong(benchmark::State& state) {
  const PollSizes sizes = LightPollSizes();
  EchoThread echo(LightAnswerTemplate(sizes.answer));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(MVCP_PORT);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

  std::vector<std::uint8_t> request(sizes.request, 0);
  std::vector<std::uint8_t> answer(MVCP_RECEIVE_BUFFER_SIZE);
  for (auto _ : state) {
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
    if (got != static_cast<ssize_t>(sizes.answer)) {
      state.SkipWithError("raw answer of the wrong size");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(sizes.request);
  state.counters["answer_bytes"] = static_cast<double>(sizes.answer);
}

// The light poll's own loop: one GetAsync outstanding at a time, the next
// sent from the completion's return, the event loop blocked in between.
void PollLoop(benchmark::State& state, QxMVCPRequest& poll) {
  std::int64_t answered = 0;
  int failed = 0;
  const QxMVCPCompletion completion(nullptr,
                                    [&](QObject*, const QxMVCPError& result, const QxMVCPVarList&) {
                                      ++answered;
                                      if (result.code != 0) ++failed;
                                    });
  std::int64_t sent = 0;
  for (auto _ : state) {
    poll.GetAsync(completion);
    ++sent;
    while (answered != sent) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (failed != 0) state.SkipWithError("a poll failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_GetAsyncAgainstQbxsim(benchmark::State& state) {
  App();
  catalogue::Build();
  SimModemThread modem;
  QxMVCPClient client;
  QxMVCPRequest poll(QxMVCPDevice{modem.Mac(), kPassword});
  poll.Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  PollLoop(state, poll);
}

void BM_GetAsyncAgainstEcho(benchmark::State& state) {
  App();
  catalogue::Build();
  const PollSizes sizes = LightPollSizes();
  EchoThread echo(LightAnswerTemplate(sizes.answer));
  QxMVCPClient client;
  QxMVCPRequest poll(QxMVCPDevice{"001122AABBCC", kPassword});
  poll.Variables().Assign(QxMVCPVarList(catalogue::LightList()));
  PollLoop(state, poll);
}

BENCHMARK(BM_RawPingPong)->UseRealTime();
BENCHMARK(BM_GetAsyncAgainstQbxsim)->UseRealTime();
BENCHMARK(BM_GetAsyncAgainstEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* inside = std::getenv("QBX_NETNS");
  if (inside == nullptr || std::strcmp(inside, "1") != 0) {
    std::fprintf(stderr, "broadcasts MVCP requests: run under scripts/netns-run\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
