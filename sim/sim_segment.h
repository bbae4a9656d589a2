#pragma once
// qbxsim's core: one or more simulated QBX-460E modems (and devices of other
// models) on one UDP port, answering MVCP requests on Qt's event loop.
//
// Use in a test, inside scripts/netns-run:
//
//     qbxsim::SimSegmentOptions options;
//     options.port = 0;            // a free port, reported by Port()
//     options.connect_ms = 0;      // the line is up at once
//     qbxsim::SimSegment segment(options);
//     std::string error;
//     ASSERT_TRUE(segment.Start(&error)) << error;
//     ... send requests to 127.0.0.1:segment.Port() (or 255.255.255.255),
//         run the event loop, read answers ...
//     EXPECT_EQ(segment.Stored(0).ppp_username, "alice");
//
// The object must live on a thread with a Qt event loop (QCoreApplication
// or QApplication); answers go out from that loop, so a test waits for them
// by running it. It is not thread-safe: when it runs on a thread of its own,
// read Stored(), Stats() and the rest on that thread (or after it stopped).
// Stop() then Start() is a power cycle: every modem boots again from its
// stored configuration (kept in memory when there is no state file). Device 0 .. other_models-1 are
// the other models; the QBX-460E modems follow (ModemIndex(i) gives the index of modem i).

#include <QObject>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/config_store.h"
#include "sim/line_file.h"
#include "sim/sim_modem.h"
#include "sim/sim_segment_options.h"

class QSocketNotifier;
class QTimer;

namespace qbxsim {

struct ParsedRequest;

// What the segment has seen so far.
struct SimStats {
  std::uint64_t datagrams = 0;  // datagrams read from the socket
  std::uint64_t ignored = 0;    // not MVCP requests (short, magic, length)
  std::uint64_t requests = 0;   // requests heard, counted once per datagram
  std::uint64_t answers = 0;    // answers sent (one per device that answered)
  std::uint64_t dropped = 0;    // requests a device lost to the drop fault
  std::uint64_t silent = 0;     // requests a rebooting device did not hear
  // Answers that gave way to newer ones in a full queue (a flood), of them
  // answers to unicast requests, and the longest the queue has been.
  std::uint64_t answers_dropped = 0;
  std::uint64_t unicast_answers_dropped = 0;
  std::size_t most_answers_waiting = 0;
};

class SimSegment : public QObject {
  Q_OBJECT

 public:
  // Answers that may wait to be sent. Beyond it the oldest answer to a
  // broadcast gives way (an answer to a unicast request only when no
  // broadcast answer waits), so a flood of broadcasts can neither grow the
  // queue without bound nor hold a unicast answer back past its time-out:
  // the queue drains at 16 answers a millisecond.
  static constexpr std::size_t kMaxAnswersWaiting = 4096;

  explicit SimSegment(SimSegmentOptions options, QObject* parent = nullptr);
  ~SimSegment() override;

  // Loads the state file and binds the port; false with a reason in `error`.
  bool Start(std::string* error = nullptr);
  // Closes the port; answers still waiting are not sent.
  void Stop();
  bool Running() const;
  // The port bound (useful with options.port 0).
  std::uint16_t Port() const;

  int DeviceCount() const { return static_cast<int>(devices_.size()); }
  // Index among all devices of QBX-460E modem `i` (0-based).
  int ModemIndex(int i) const { return options_.other_models + i; }
  const SimModem& Device(int index) const { return *devices_.at(static_cast<std::size_t>(index)); }
  // Shorthands for device `index`.
  const ModemConfig& Stored(int index) const { return Device(index).Stored(); }
  const ModemConfig& RunningConfig(int index) const { return Device(index).Running(); }
  std::string MacText(int index) const;

  const SimStats& Stats() const { return stats_; }
  const SimSegmentOptions& Options() const { return options_; }
  std::uint64_t NowMs() const;

  // Drops device `index`'s line for `duration_ms` (SimModem::DropLine); the
  // line file, when there is one, says so at once.
  void DropLine(int index, std::uint32_t duration_ms);
  // What the line file says now (also when there is no file): modem 1's line.
  LineFileState LineState();

  // Handles one request datagram as if it had arrived from `from:port` and
  // queues the answers. The segment is IPv4 only: a datagram from any other
  // address is counted and ignored.
  void HandleDatagram(const std::vector<std::uint8_t>& datagram, const QString& from_address,
                      std::uint16_t from_port);

 signals:
  // After every request heard (once per datagram, after its answers were
  // queued); lets tests wait without polling.
  void RequestHandled();

 private:
  // An IPv4 address and port, both in host order.
  struct Peer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
  };

  struct PendingAnswer {
    std::uint64_t due_ms;
    std::vector<std::uint8_t> bytes;
    Peer to;
    bool broadcast;  // an answer to a broadcast request
  };

  // Datagrams read by one receive call, and the room for each.
  struct ReceiveBatch;

  bool OpenSocket(std::string* error);
  void CloseSocket();
  void ReadPendingDatagrams();
  void Handle(std::span<const std::uint8_t> datagram, Peer from);
  void SendDueAnswers();
  // Queues an answer; returns how many waiting answers gave way to it.
  int Queue(std::vector<std::uint8_t> answer, Peer to, std::uint64_t due_ms, bool broadcast);
  std::vector<std::uint8_t> ApplyAnswerFaults(std::vector<std::uint8_t> answer) const;
  void LogRequest(const ParsedRequest& request, int answered, int status, int dropped) const;
  void BuildDevices();
  // Rewrites the line file when modem 1's line changed since it was last
  // written; false with the reason when it could not be written.
  bool UpdateLineFile(std::string* error);

  SimSegmentOptions options_;
  ConfigStore store_;
  std::vector<std::unique_ptr<SimModem>> devices_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  // Bumped by every OpenSocket: a handler that finds it changed knows the
  // socket it was reading from is gone.
  std::uint64_t socket_generation_ = 0;
  QSocketNotifier* readable_ = nullptr;
  std::unique_ptr<ReceiveBatch> batch_;
  bool reading_ = false;
  QTimer* send_timer_ = nullptr;
  // Line changes come with time (training, a drop's end, a reboot's end),
  // not only with requests: the line file is checked on this tick.
  QTimer* line_timer_ = nullptr;
  std::optional<LineFileState> line_written_;
  bool line_error_reported_ = false;
  std::deque<PendingAnswer> pending_;
  std::mt19937_64 fault_random_;
  SimStats stats_;
  std::uint64_t started_ns_ = 0;
};

}  // namespace qbxsim
