#include "sim/sim_segment.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/catalogue/catalogue.h"
#include "mvcp/codec.h"
#include "mvcp/datagram_batch.h"
#include "sim/mvcp_agent.h"

namespace qbxsim {
namespace {

// Answers that are due leave in batches of this many per turn of the event
// loop, one turn a millisecond: 255 modems answering one discovery must not
// overrun the receive buffer of a client on the same machine.
constexpr int kAnswersPerBatch = 16;

// How often the line file is checked against the line: well inside the
// lab's reaction time (carrier off within 2 s), and nothing to speak of idle.
constexpr int kLineCheckMs = 50;

std::uint64_t SteadyNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A state file holds at most one configuration per device, each well under
// this many bytes; a larger file is not one of ours.
constexpr std::size_t kStateBytesPerDevice = 4096;

std::size_t StateFileLimitBytes(const SimSegmentOptions& options) {
  const int devices = std::max(options.modems, 0) + std::max(options.other_models, 0);
  return (static_cast<std::size_t>(devices) + 16) * kStateBytesPerDevice;
}

MacAddress AddToMac(MacAddress mac, std::uint64_t offset) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : mac) value = (value << 8) | byte;
  value += offset;
  for (int i = 5; i >= 0; --i) {
    mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return mac;
}

std::string CommandName(std::uint8_t command) {
  switch (command) {
    case MVCP_CMD_DISCOVER:
      return "discover";
    case MVCP_CMD_GET:
      return "get";
    case MVCP_CMD_SET:
      return "set";
    default:
      return "command" + std::to_string(command);
  }
}

sockaddr_in ToSockaddr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_addr.s_addr = htonl(address);
  socket_address.sin_port = htons(port);
  return socket_address;
}

}  // namespace

// Room for the datagrams one recvmmsg may bring. A request longer than a
// buffer is reported truncated and dropped unread: it could only ever be a
// request whose length field no longer matches what is left of it.
struct SimSegment::ReceiveBatch : MVCPDatagramBatch {};

SimSegment::SimSegment(SimSegmentOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      store_(options_.state_file, StateFileLimitBytes(options_)),
      batch_(std::make_unique<ReceiveBatch>()),
      fault_random_(options_.seed),
      started_ns_(SteadyNs()) {
  send_timer_ = new QTimer(this);
  send_timer_->setSingleShot(true);
  connect(send_timer_, &QTimer::timeout, this, &SimSegment::SendDueAnswers);
  line_timer_ = new QTimer(this);
  line_timer_->setInterval(kLineCheckMs);
  connect(line_timer_, &QTimer::timeout, this, [this] {
    std::string error;
    if (!UpdateLineFile(&error) && !line_error_reported_) {
      // Once: a file that cannot be written usually stays so.
      line_error_reported_ = true;
      std::fprintf(stderr, "qbxsim: %s\n", error.c_str());
    }
  });
}

SimSegment::~SimSegment() {
  Stop();
}

std::uint64_t SimSegment::NowMs() const {
  if (options_.clock_ms) return options_.clock_ms();
  return (SteadyNs() - started_ns_) / 1000000u;
}

bool SimSegment::Start(std::string* error) {
  Stop();
  if (options_.modems < 1 || options_.other_models < 0 ||
      options_.modems + options_.other_models > 65535) {
    if (error) *error = "the number of devices must be 1 to 65535 modems and other models together";
    return false;
  }
  std::string warning;
  if (!store_.Load(error, &warning)) return false;
  if (!warning.empty()) std::fprintf(stderr, "qbxsim: %s\n", warning.c_str());
  BuildDevices();
  if (!options_.line_file.empty()) {
    line_written_.reset();
    line_error_reported_ = false;
    if (!UpdateLineFile(error)) return false;
    line_timer_->start();
  }
  return OpenSocket(error);
}

LineFileState SimSegment::LineState() {
  SimModem& modem = *devices_.at(static_cast<std::size_t>(ModemIndex(0)));
  const std::uint64_t now = NowMs();
  modem.Advance(now);
  const LineSnapshot line = modem.Line(now);
  LineFileState state;
  state.up = line.adsl == AdslState::kConnected;
  state.down_bps = static_cast<std::uint64_t>(line.downstream_kbps) * 1000u;
  state.up_bps = static_cast<std::uint64_t>(line.upstream_kbps) * 1000u;
  state.mac = modem.Identity().mac;
  return state;
}

bool SimSegment::UpdateLineFile(std::string* error) {
  if (options_.line_file.empty() || devices_.empty()) return true;
  const LineFileState state = LineState();
  if (line_written_ == state) return true;
  if (!WriteLineFile(options_.line_file, state, error)) return false;
  line_written_ = state;
  if (options_.log) {
    std::fprintf(stderr, "qbxsim: line %s: %s", options_.line_file.c_str(),
                 LineFileText(state).c_str());
  }
  return true;
}

void SimSegment::DropLine(int index, std::uint32_t duration_ms) {
  devices_.at(static_cast<std::size_t>(index))->DropLine(NowMs(), duration_ms);
  std::string error;
  if (!UpdateLineFile(&error)) std::fprintf(stderr, "qbxsim: %s\n", error.c_str());
}

bool SimSegment::OpenSocket(std::string* error) {
  // Other sockets may bind the modems' port beside this one (a test's raw
  // responder, a second segment); broadcast requests reach them all.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const sockaddr_in local = ToSockaddr(INADDR_ANY, options_.port);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  const bool ready = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
                     setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0;
  if (!ready) {
    const int cause = errno;
    if (fd >= 0) ::close(fd);
    if (error) {
      *error = "cannot listen on UDP port " + std::to_string(options_.port) + ": " +
               std::strerror(cause);
    }
    return false;
  }
  socket_ = fd;
  port_ = ntohs(bound.sin_port);
  ++socket_generation_;
  readable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(readable_, &QSocketNotifier::activated, this, &SimSegment::ReadPendingDatagrams);
  return true;
}

void SimSegment::CloseSocket() {
  if (socket_ < 0) return;
  delete readable_;
  readable_ = nullptr;
  ::close(socket_);
  socket_ = -1;
  port_ = 0;
}

void SimSegment::Stop() {
  send_timer_->stop();
  line_timer_->stop();
  pending_.clear();
  CloseSocket();
}

bool SimSegment::Running() const {
  return socket_ >= 0;
}

std::uint16_t SimSegment::Port() const {
  return port_;
}

std::string SimSegment::MacText(int index) const {
  return MacBytesToText(Device(index).Identity().mac);
}

void SimSegment::BuildDevices() {
  devices_.clear();
  const std::uint64_t now = NowMs();
  const int total = options_.other_models + options_.modems;
  for (int index = 0; index < total; ++index) {
    DeviceSetup setup;
    const bool other = index < options_.other_models;
    const int n = other ? index : index - options_.other_models;
    if (other) {
      setup.identity.model = options_.other_model_name;
      setup.identity.mac =
          AddToMac({0x02, 0x51, 0x42, 0x45, 0x00, 0x01}, static_cast<std::uint64_t>(n));
      setup.identity.ip = {192, 168, static_cast<std::uint8_t>(200 + n / 250),
                           static_cast<std::uint8_t>(n % 250 + 1)};
    } else {
      setup.identity.model = catalogue::kModelName;
      setup.identity.mac = AddToMac(options_.first_mac, static_cast<std::uint64_t>(n));
      setup.identity.ip = {192, 168, static_cast<std::uint8_t>(1 + n / 250),
                           static_cast<std::uint8_t>(n % 250 + 1)};
    }
    setup.profile =
        LineProfile::FromSeed(options_.seed * 1000003u + static_cast<std::uint64_t>(index));
    setup.timing = LineTiming::ForConnect(options_.connect_ms);
    setup.pppoa = options_.pppoa;
    setup.usb_attached = options_.usb_attached;
    setup.reboot_ms = options_.reboot_ms;
    setup.refuse_channel_sets = options_.refuse_channel_sets;
    const ModemConfig stored =
        store_.Find(MacBytesToText(setup.identity.mac)).value_or(ModemConfig::Factory());
    devices_.push_back(std::make_unique<SimModem>(std::move(setup), stored, now));
  }
}

void SimSegment::ReadPendingDatagrams() {
  if (reading_) {
    // A slot of RequestHandled runs an event loop while this batch is
    // still being answered: the rest of the queue waits for the batch,
    // whose buffers a second read would overwrite.
    readable_->setEnabled(false);
    return;
  }
  reading_ = true;
  const std::uint64_t generation = socket_generation_;
  const auto same_socket = [&] { return socket_ >= 0 && socket_generation_ == generation; };
  bool drained = false;
  while (!drained && same_socket()) {
    const int count = batch_->Read(socket_);
    // A short batch means the queue ran dry: no further call only to
    // hear EAGAIN.
    drained = count < MVCPDatagramBatch::kSize;
    for (int n = 0; n < count && same_socket(); ++n) {
      const sockaddr_in& sender = batch_->Sender(n);
      const Peer from{ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)};
      if (batch_->Truncated(n)) {
        ++stats_.datagrams;
        ++stats_.ignored;
        continue;
      }
      Handle(batch_->Datagram(n), from);
    }
  }
  reading_ = false;
  // The socket of a Stop() and Start() made in a slot may have been held
  // back as well.
  if (readable_ && !readable_->isEnabled()) readable_->setEnabled(true);
}

void SimSegment::HandleDatagram(const std::vector<std::uint8_t>& datagram,
                                const QString& from_address, std::uint16_t from_port) {
  bool ipv4 = false;
  const std::uint32_t address = QHostAddress(from_address).toIPv4Address(&ipv4);
  if (!ipv4) {
    ++stats_.datagrams;
    ++stats_.ignored;
    return;
  }
  Handle(datagram, Peer{address, from_port});
}

void SimSegment::Handle(std::span<const std::uint8_t> datagram, Peer from) {
  ++stats_.datagrams;
  // Answers leave from the modems' port and requests never do: a datagram
  // from that port is another modem's answer, and answering it could start
  // two simulated segments talking to each other for ever.
  const bool from_modem_port = from.port == Port() || from.port == MVCP_PORT;
  const std::optional<ParsedRequest> request =
      from_modem_port ? std::nullopt : ParseRequest(datagram, options_.password);
  if (!request) {
    ++stats_.ignored;
    return;
  }
  ++stats_.requests;
  const std::uint64_t now = NowMs();
  const std::uint64_t due = (SteadyNs() - started_ns_) / 1000000u + options_.delay_ms;
  int answered = 0;
  int first_status = -1;
  int dropped = 0;
  for (const std::unique_ptr<SimModem>& device : devices_) {
    if (!Addresses(*request, device->Identity().mac)) continue;
    device->Advance(now);
    if (device->Silent(now)) {
      ++stats_.silent;
      continue;
    }
    if (options_.drop > 0.0) {
      const double roll = static_cast<double>(fault_random_() >> 11) * 0x1.0p-53;
      if (roll < options_.drop) {
        ++stats_.dropped;
        continue;
      }
    }
    std::vector<std::uint8_t> answer;
    AnswerOutcome outcome;
    if (options_.status >= 0) {
      outcome.status = static_cast<std::uint8_t>(options_.status);
      answer = StatusAnswer(*request, device->Identity().mac, outcome.status, options_.password);
    } else {
      // Only a set can store; the copy lets a store that fails be taken back.
      std::optional<ModemConfig> kept_before;
      if (request->command == MVCP_CMD_SET) kept_before = device->Stored();
      answer = AnswerRequest(*device, *request, options_.password, now, &outcome);
      std::string error;
      if (outcome.stored &&
          !store_.Put(MacBytesToText(device->Identity().mac), device->Stored(), &error)) {
        std::fprintf(stderr, "qbxsim: %s\n", error.c_str());
        device->RevertStored(std::move(*kept_before));
        outcome.status = MVCP_STATUS_NOT_DONE;
        outcome.stored = false;
        answer = StatusAnswer(*request, device->Identity().mac, outcome.status, options_.password);
      }
    }
    if (first_status < 0) first_status = outcome.status;
    ++answered;
    dropped += Queue(ApplyAnswerFaults(std::move(answer)), from, due, request->Broadcast());
  }
  if (options_.log) LogRequest(*request, answered, first_status, dropped);
  SendDueAnswers();
  emit RequestHandled();
}

std::vector<std::uint8_t> SimSegment::ApplyAnswerFaults(std::vector<std::uint8_t> answer) const {
  if (options_.reply_mac_mismatch) answer[MVCP_OFF_MAC + 5] ^= 0xFF;
  if (options_.truncate && answer.size() > MVCP_HEADER_SIZE) {
    // The header stays consistent, so the client takes the datagram and
    // meets a last element that runs past its end.
    answer.pop_back();
    answer[MVCP_OFF_LENGTH] = static_cast<std::uint8_t>(answer.size() >> 8);
    answer[MVCP_OFF_LENGTH + 1] = static_cast<std::uint8_t>(answer.size());
  }
  return answer;
}

int SimSegment::Queue(std::vector<std::uint8_t> answer, Peer to, std::uint64_t due_ms,
                      bool broadcast) {
  int dropped = 0;
  while (pending_.size() >= kMaxAnswersWaiting) {
    auto oldest = std::find_if(pending_.begin(), pending_.end(),
                               [](const PendingAnswer& waiting) { return waiting.broadcast; });
    if (oldest == pending_.end()) {
      oldest = pending_.begin();
      ++stats_.unicast_answers_dropped;
    }
    pending_.erase(oldest);
    ++stats_.answers_dropped;
    ++dropped;
  }
  pending_.push_back(PendingAnswer{due_ms, std::move(answer), to, broadcast});
  stats_.most_answers_waiting = std::max(stats_.most_answers_waiting, pending_.size());
  return dropped;
}

void SimSegment::SendDueAnswers() {
  if (socket_ < 0) return;
  const std::uint64_t now = (SteadyNs() - started_ns_) / 1000000u;
  int sent = 0;
  while (!pending_.empty() && pending_.front().due_ms <= now && sent < kAnswersPerBatch) {
    const PendingAnswer& answer = pending_.front();
    // A send the kernel refuses loses the answer, as a datagram on the
    // wire may be lost; the client's time-out covers it.
    const sockaddr_in to = ToSockaddr(answer.to.address, answer.to.port);
    ::sendto(socket_, answer.bytes.data(), answer.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++stats_.answers;
    pending_.pop_front();
    ++sent;
  }
  if (pending_.empty() || send_timer_->isActive()) return;
  const std::uint64_t due = pending_.front().due_ms;
  send_timer_->start(due > now ? static_cast<int>(due - now) : 1);
}

void SimSegment::LogRequest(const ParsedRequest& request, int answered, int status,
                            int dropped) const {
  // Ids only: a set's values may be credentials, and the device password
  // never appears anywhere.
  std::string ids;
  for (const RequestElement& element : request.elements) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(element.id);
  }
  std::string outcome = std::to_string(answered) + (answered == 1 ? " answer" : " answers");
  if (status >= 0) outcome += ", status " + std::to_string(status);
  if (dropped > 0) {
    outcome += "; queue full: " + std::to_string(dropped) + " older answers dropped (" +
               std::to_string(stats_.answers_dropped) + " in all)";
  }
  std::fprintf(stderr, "qbxsim: %s seq=%u mac=%s ids=[%s] -> %s\n",
               CommandName(request.command).c_str(), static_cast<unsigned>(request.sequence),
               MacBytesToText(request.mac).c_str(), ids.c_str(), outcome.c_str());
}

}  // namespace qbxsim
