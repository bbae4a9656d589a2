#include "mvcp/client.h"

#include "mvcp/datagram_batch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "mvcp/codec.h"
#include "mvcp/packet.h"
#include "mvcp/packet_frame.h"
#include "platform/exception.h"
#include "platform/messages.h"

namespace {

QxMVCPClient* g_instance = nullptr;

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The datagrams of the last read, and the first of them not yet matched:
// those wait here while a completion runs a nested event loop.
struct QxMVCPClient::ReceiveBatch : MVCPDatagramBatch {
  int count = 0;  // datagrams the last read brought
  int next = 0;   // the first of them not yet matched
};

QxMVCPClient::QxMVCPClient(QObject* owner) : QxMVCPClient(owner, Options{}) {}

QxMVCPClient::QxMVCPClient(QObject* owner, const Options& options)
    : QObject(owner),
      clock_(options.clock ? options.clock : Clock(SteadyNowMs)),
      batch_(std::make_unique<ReceiveBatch>()) {
  expiry_timer_ = new QTimer(this);
  expiry_timer_->setInterval(kTickMs);
  // The tick only posts the walk: a time-out completion that opens a modal
  // box or waits synchronously then runs from a posted call, and Qt keeps
  // firing the timer inside that nested loop (it never re-enters a timer's
  // own handler), so other requests still expire meanwhile.
  connect(expiry_timer_, &QTimer::timeout, this, [this] {
    QMetaObject::invokeMethod(
        this, [this] { Expire(); }, Qt::QueuedConnection);
  });

  // The timer runs only while something is pending (SendRequest starts it,
  // the first tick that finds nothing stops it): an idle client, which is
  // most of the light poll's 3 s, wakes nobody.
  if (options.network_available) OpenSocket(options);
  g_instance = this;
}

void QxMVCPClient::OpenSocket(const Options& options) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ready = fd >= 0;
  const int on = 1;
  ready = ready && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
  if (ready) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(options.local_port);
    ready = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  if (!ready) {
    if (fd >= 0) ::close(fd);
    RaiseMvcpError(MVCP_ERR_SOCKET_NOT_READY);
  }
  if (options.receive_buffer_bytes > 0) {
    // FORCE passes the system's rmem_max where we may; otherwise the kernel
    // caps the ordinary request. Either way a smaller buffer only costs
    // answers in very large bursts.
    const int bytes = options.receive_buffer_bytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  socket_ = fd;
  readable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(readable_, &QSocketNotifier::activated, this, &QxMVCPClient::Receive);
}

void QxMVCPClient::CloseSocket() {
  if (socket_ < 0) return;
  delete readable_;
  readable_ = nullptr;
  ::close(socket_);
  socket_ = -1;
  batch_->count = batch_->next = 0;
}

QxMVCPClient::~QxMVCPClient() {
  destroying_ = true;
  expiry_timer_->stop();

  // Answers still on their way are delivered; time-outs are not, so a
  // pending discovery holds the wait for its whole length. The wake timer
  // only makes the loop look at the clock again when nothing else arrives.
  if (!pending_.empty()) {
    const std::int64_t start = Now();
    QTimer wake;
    wake.setInterval(kTickMs);
    wake.start();
    while (!pending_.empty() && Now() - start < kDestroyWaitMs)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  pending_.clear();
  CloseSocket();
  if (g_instance == this) g_instance = nullptr;
}

bool QxMVCPClient::ExpiryTimerRunning() const {
  return expiry_timer_->isActive();
}

QxMVCPClient* QxMVCPClient::Instance() {
  return g_instance;
}

std::int64_t QxMVCPClient::Now() const {
  return clock_();
}

std::uint16_t QxMVCPClient::LocalPort() const {
  if (socket_ < 0) return 0;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

void QxMVCPClient::SetDestination(const QHostAddress& address) {
  destination_ = address.isNull() ? QHostAddress(QHostAddress::Broadcast) : address;
}

int QxMVCPClient::SendRequest(const std::string& mac, const std::string& password,
                              const QxMVCPVarList& variables, std::uint8_t command,
                              QxMVCPCompletion completion, int timeout_10ms, const void* origin) {
  const MacAddress mac_bytes = MacTextToBytes(mac);
  const std::vector<std::uint8_t> datagram =
      BuildRequestDatagram(command, sequence_, mac_bytes, variables, password);

  // While the client is being destroyed nothing new may start: time-outs no
  // longer fire, so a request sent now could wait for ever.
  if (socket_ < 0 || destroying_) RaiseMvcpError(MVCP_ERR_SOCKET_IO);
  bool is_ipv4 = false;
  const quint32 address = destination_.toIPv4Address(&is_ipv4);
  if (!is_ipv4) RaiseMvcpError(MVCP_ERR_SOCKET_IO);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(MVCP_PORT);
  const ssize_t sent = ::sendto(socket_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(datagram.size())) RaiseMvcpError(MVCP_ERR_SOCKET_IO);

  Record& record = pending_.emplace_back();
  record.sequence = sequence_;
  std::copy(mac_bytes.begin(), mac_bytes.end(), record.mac);
  record.command = command;
  record.variables = variables;
  record.completion = std::move(completion);
  record.deadline_ms = Now() + static_cast<std::int64_t>(timeout_10ms) * 10;
  record.origin = origin;
  if (!expiry_timer_->isActive()) expiry_timer_->start();

  const int used = sequence_;
  sequence_ = static_cast<std::uint8_t>(sequence_ + 1);
  return used;
}

void QxMVCPClient::Withdraw(const void* origin) {
  if (origin == nullptr) return;
  pending_.remove_if([origin](const Record& record) { return record.origin == origin; });
}

void QxMVCPClient::Receive() {
  // Every datagram waiting now, each matched in arrival order. When a
  // completion runs a nested event loop, the following datagrams are matched
  // there: the notifier fires again for those still in the kernel, and a
  // posted call reaches those already read into the batch, which are always
  // matched first.
  while (socket_ >= 0) {
    ReceiveBatch& batch = *batch_;
    if (batch.next == batch.count) {
      // A batch that left room shows the queue was empty: a lone answer
      // costs this one read, not a second one that only hears EAGAIN.
      const bool had_room = batch.count < ReceiveBatch::kSize;
      if (had_room && batch.count > 0) {
        batch.count = batch.next = 0;
        return;
      }
      batch.next = 0;
      batch.count = batch.Read(socket_);
      if (batch.count == 0) return;  // nothing (EAGAIN), or a failed receive
    }
    const int n = batch.next++;
    if (batch.next < batch.count && !receive_posted_) {
      receive_posted_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            receive_posted_ = false;
            Receive();
          },
          Qt::QueuedConnection);
    }
    if (batch.Truncated(n)) {  // larger than an answer may be
      ++dropped_answers_;
      continue;
    }
    ReceiveOne(batch.Datagram(n), ntohs(batch.Sender(n).sin_port));
  }
}

void QxMVCPClient::ReceiveOne(std::span<const std::uint8_t> datagram, std::uint16_t sender_port) {
  const std::optional<MVCPHeader> header =
      sender_port == MVCP_PORT ? ReadHeader(datagram) : std::nullopt;
  if (!header) {
    ++dropped_answers_;
    return;
  }

  auto record = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Record& r) { return r.sequence == header->sequence; });
  // Answers to a discovery come from every modem; a get or set is answered
  // only by the modem it addressed.
  if (record == pending_.end() ||
      (record->command != MVCP_CMD_DISCOVER &&
       !std::equal(header->mac.begin(), header->mac.end(), record->mac))) {
    ++dropped_answers_;
    return;
  }
  const std::span<const std::uint8_t> section = datagram.subspan(MVCP_OFF_SECTION);
  if (record->command != MVCP_CMD_DISCOVER) {
    // A get or set ends with this answer: it decodes into the record's own
    // list, which then goes to the completion without a copy.
    record->answered = true;
    const int code =
        DecodeAnswerSection(record->command, header->status, section, record->variables);
    Complete(record, code, std::move(record->variables));
    return;
  }
  // Each answer to a discovery decodes into a fresh copy of the list as
  // sent, so that the answers of several modems never mix.
  QxMVCPVarList values(record->variables);
  const int code = DecodeAnswerSection(record->command, header->status, section, values);
  Complete(record, code, std::move(values));
}

void QxMVCPClient::Expire() {
  if (destroying_) return;
  if (pending_.empty()) {
    expiry_timer_->stop();
    return;
  }
  ++expiry_ticks_;
  const std::int64_t now = Now();
  for (auto record = pending_.begin(); record != pending_.end(); ++record) {
    if (record->answered || record->deadline_ms >= now) continue;
    record->answered = true;
    // The time-out ends the record; its list goes as it was sent.
    Complete(record, MVCP_ERR_TIMEOUT, std::move(record->variables));
    return;  // at most one per tick; the list may have changed in the callback
  }
}

void QxMVCPClient::Complete(RecordList::iterator record, int code, QxMVCPVarList&& values) {
  const std::uint8_t command = record->command;
  // Taken out before the record may go: `values` may be its own list.
  QxMVCPVarList list(std::move(values));
  // A discovery stays registered until its time-out so that every modem's
  // answer reaches the callback.
  QxMVCPCompletion completion;
  if (command != MVCP_CMD_DISCOVER || code == MVCP_ERR_TIMEOUT) {
    completion = std::move(record->completion);
    pending_.erase(record);
  } else {
    completion = record->completion;
  }

  const QxMVCPError result{code, MvcpMessage(code), command};
  completion(result, list);
}
