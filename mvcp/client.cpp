#include "mvcp/client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <QUdpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "mvcp/codec.h"
#include "mvcp/packet.h"
#include "platform/exception.h"
#include "platform/messages.h"

namespace {

QxMVCPClient* g_instance = nullptr;

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::span<const std::uint8_t> AsBytes(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
          static_cast<std::size_t>(bytes.size())};
}

}  // namespace

QxMVCPClient::QxMVCPClient(QObject* owner) : QxMVCPClient(owner, Options{}) {}

QxMVCPClient::QxMVCPClient(QObject* owner, const Options& options)
    : QObject(owner),
      clock_(options.clock ? options.clock : Clock(SteadyNowMs)),
      // One byte more than an answer may have: a datagram that fills it was
      // larger than the limit and is dropped rather than parsed truncated.
      answer_buffer_(kAnswerBufferBytes + 1) {
  expiry_timer_ = new QTimer(this);
  expiry_timer_->setInterval(kTickMs);
  // The tick only posts the walk: a completion that opens a modal box or
  // waits synchronously then runs from a posted call, and Qt keeps firing
  // the timer inside that nested loop (it never re-enters a timer's own
  // handler), so other requests still expire meanwhile.
  connect(expiry_timer_, &QTimer::timeout, this, [this] {
    QMetaObject::invokeMethod(this, [this] { Expire(); }, Qt::QueuedConnection);
  });

  if (options.network_available) OpenSocket(options);
  if (socket_ != nullptr) expiry_timer_->start();
  g_instance = this;
}

void QxMVCPClient::OpenSocket(const Options& options) {
  auto* socket = new QUdpSocket(this);
  // DontShareAddress: no SO_REUSEADDR, so a port already in use is an error
  // rather than a second socket silently sharing it.
  bool ready = socket->bind(QHostAddress(QHostAddress::AnyIPv4), options.local_port,
                            QAbstractSocket::DontShareAddress);
  if (ready) {
    const int fd = static_cast<int>(socket->socketDescriptor());
    const int on = 1;
    ready = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
    if (ready && options.receive_buffer_bytes > 0) {
      // FORCE passes the system's rmem_max where we may; otherwise the
      // kernel caps the ordinary request. Either way a smaller buffer only
      // costs answers in very large bursts.
      const int bytes = options.receive_buffer_bytes;
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  if (!ready) {
    delete socket;
    RaiseMvcpError(MVCP_ERR_SOCKET_NOT_READY);
  }
  socket_ = socket;
  connect(socket_, &QUdpSocket::readyRead, this, &QxMVCPClient::Receive);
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

  if (socket_ != nullptr) {
    socket_->close();
    delete socket_;
    socket_ = nullptr;
  }
  if (g_instance == this) g_instance = nullptr;
}

QxMVCPClient* QxMVCPClient::Instance() { return g_instance; }

std::int64_t QxMVCPClient::Now() const { return clock_(); }

std::uint16_t QxMVCPClient::LocalPort() const {
  return socket_ != nullptr ? socket_->localPort() : 0;
}

void QxMVCPClient::SetDestination(const QHostAddress& address) { destination_ = address; }

int QxMVCPClient::SendRequest(const std::string& mac, const std::string& password,
                              const QxMVCPVarList& variables, std::uint8_t command,
                              QxMVCPCompletion completion, int timeout_10ms,
                              const void* origin) {
  const MacAddress mac_bytes = MacTextToBytes(mac);
  const std::vector<std::uint8_t> datagram =
      BuildRequestDatagram(command, sequence_, mac_bytes, variables, password);

  if (socket_ == nullptr) RaiseMvcpError(MVCP_ERR_SOCKET_IO);
  const qint64 sent = socket_->writeDatagram(reinterpret_cast<const char*>(datagram.data()),
                                             static_cast<qint64>(datagram.size()),
                                             destination_, kPort);
  if (sent != static_cast<qint64>(datagram.size())) RaiseMvcpError(MVCP_ERR_SOCKET_IO);

  Record& record = pending_.emplace_back();
  record.sequence = sequence_;
  std::copy(mac_bytes.begin(), mac_bytes.end(), record.mac);
  record.command = command;
  record.variables = variables;
  record.completion = std::move(completion);
  record.deadline_ms = Now() + static_cast<std::int64_t>(timeout_10ms) * 10;
  record.origin = origin;

  const int used = sequence_;
  sequence_ = static_cast<std::uint8_t>(sequence_ + 1);
  return used;
}

void QxMVCPClient::Withdraw(const void* origin) {
  if (origin == nullptr) return;
  pending_.remove_if([origin](const Record& record) { return record.origin == origin; });
}

void QxMVCPClient::Receive() {
  // Drain the socket first, then complete from a posted call: a completion
  // that runs a nested event loop must not sit inside readyRead, which Qt
  // does not emit again while its handler is still running.
  while (socket_ != nullptr && socket_->hasPendingDatagrams()) {
    QHostAddress sender;
    quint16 sender_port = 0;
    const qint64 size = socket_->readDatagram(answer_buffer_.data(),
                                              static_cast<qint64>(answer_buffer_.size()),
                                              &sender, &sender_port);
    if (size < 0) break;
    if (size > kAnswerBufferBytes) {  // larger than an answer may be
      ++dropped_answers_;
      continue;
    }
    inbox_.push_back(Datagram{QByteArray(answer_buffer_.data(), static_cast<qsizetype>(size)),
                              sender_port});
  }
  if (!inbox_.empty() && !inbox_posted_) {
    inbox_posted_ = true;
    QMetaObject::invokeMethod(this, [this] { DeliverInbox(); }, Qt::QueuedConnection);
  }
}

void QxMVCPClient::DeliverInbox() {
  inbox_posted_ = false;
  // Taken one at a time: a completion may run a nested loop that delivers
  // the following datagrams itself, in the same order.
  while (!inbox_.empty()) {
    Datagram datagram = std::move(inbox_.front());
    inbox_.pop_front();
    ReceiveOne(datagram.bytes, datagram.sender_port);
  }
}

void QxMVCPClient::ReceiveOne(const QByteArray& bytes, std::uint16_t sender_port) {
  const std::span<const std::uint8_t> datagram = AsBytes(bytes);
  const std::optional<MVCPAnswerHeader> header =
      sender_port == kPort ? CheckAnswerHeader(datagram) : std::nullopt;
  if (!header) {
    ++dropped_answers_;
    return;
  }

  auto record = std::find_if(pending_.begin(), pending_.end(), [&](const Record& r) {
    return r.sequence == header->sequence;
  });
  // Answers to a discovery come from every modem; a get or set is answered
  // only by the modem it addressed.
  if (record == pending_.end() ||
      (record->command != MVCP_CMD_DISCOVER &&
       !std::equal(header->mac.begin(), header->mac.end(), record->mac))) {
    ++dropped_answers_;
    return;
  }
  if (record->command != MVCP_CMD_DISCOVER) record->answered = true;
  // Each answer decodes into a fresh copy of the list as sent, so that the
  // answers of several modems to one discovery never mix.
  QxMVCPVarList values(record->variables);
  const int code = DecodeAnswer(record->command, datagram, values);
  Complete(record, code, std::move(values));
}

void QxMVCPClient::Expire() {
  if (destroying_) return;
  ++expiry_ticks_;
  const std::int64_t now = Now();
  for (auto record = pending_.begin(); record != pending_.end(); ++record) {
    if (record->answered || record->deadline_ms >= now) continue;
    record->answered = true;
    QxMVCPVarList values(record->variables);
    Complete(record, MVCP_ERR_TIMEOUT, std::move(values));
    return;  // at most one per tick; the list may have changed in the callback
  }
}

void QxMVCPClient::Complete(RecordList::iterator record, int code, QxMVCPVarList values) {
  const std::uint8_t command = record->command;
  const QxMVCPCompletion completion = record->completion;
  // A discovery stays registered until its time-out so that every modem's
  // answer reaches the callback.
  if (command != MVCP_CMD_DISCOVER || code == MVCP_ERR_TIMEOUT) pending_.erase(record);

  const QxMVCPError result{code, MvcpMessage(code), command};
  completion(result, values);
}
