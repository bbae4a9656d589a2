// QxMVCPClient: the process's single MVCP endpoint.
//
// One UDP socket (broadcast enabled, bound to 0.0.0.0 and an ephemeral port)
// driven by Qt's event loop on the GUI thread: a QSocketNotifier's readable
// notice drains every waiting datagram, and a 20 ms QTimer, running while
// anything is pending, expires requests whose time-out has passed. Every
// request waits in the pending list until its answer, its time-out or (for a
// discovery) the end of its time-out.
//
// The socket is a plain BSD socket under a QSocketNotifier rather than a
// QUdpSocket: the notifier is level-triggered and may fire again inside a
// completion that runs a nested event loop (a synchronous request, a modal
// message box), where QUdpSocket withholds readyRead until its handler has
// returned; and one recvmmsg reads a whole batch of waiting datagrams where
// QUdpSocket spends a peek, a read and a final peek on each. A batch shorter
// than its room shows the queue ran dry, so a lone answer costs one read.
//
// A completion never reaches an owner destroyed while its request was
// outstanding, by two guards: the completion holds its context object through
// a QPointer and is dropped when the context is gone, and a QxMVCPRequest
// withdraws its own pending records when it is destroyed (Withdraw below),
// which also covers owners that are not QObjects but own their request.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "mvcp/packet.h"
#include "mvcp/var_list.h"

// The outcome handed to a completion: 0 or a negative code, the text of that
// code from the MVCP message table, and the request's command (1 discover,
// 3 set, 5 get), by which a completion shared by several kinds of request
// tells them apart.
struct QxMVCPError {
  int code = 0;
  std::string message;
  std::uint8_t command = 0;
};

// A completion callback: a handler bound to a context object, called as
// handler(context, record, values). The record and the list are temporaries
// that live for the call only; a handler copies what it keeps.
//
// With a context, the client watches it through a QPointer and silently
// drops the completion once the context has been destroyed. Without one
// (null), the handler always runs and its sender must withdraw it in time
// (QxMVCPRequest does so in its destructor).
class QxMVCPCompletion {
 public:
  using Handler =
      std::function<void(QObject* context, const QxMVCPError& result, const QxMVCPVarList& values)>;

  QxMVCPCompletion() = default;
  QxMVCPCompletion(QObject* context, Handler handler)
      : context_(context), guarded_(context != nullptr), handler_(std::move(handler)) {}

  // A method of a QObject, e.g. Method(this, &TFM_Main::LedStatusReply).
  template <class Owner>
  static QxMVCPCompletion Method(Owner* owner,
                                 void (Owner::*method)(const QxMVCPError&, const QxMVCPVarList&)) {
    static_assert(std::is_base_of_v<QObject, Owner>,
                  "the owner of a completion method must be a QObject");
    return QxMVCPCompletion(
        owner, [method](QObject* context, const QxMVCPError& result, const QxMVCPVarList& values) {
          (static_cast<Owner*>(context)->*method)(result, values);
        });
  }

  // False when there is nothing to call or the context has gone.
  bool Reachable() const { return handler_ && (!guarded_ || !context_.isNull()); }

  // Calls the handler when it is still reachable; returns whether it ran.
  bool operator()(const QxMVCPError& result, const QxMVCPVarList& values) const {
    if (!Reachable()) return false;
    handler_(context_.data(), result, values);
    return true;
  }

 private:
  QPointer<QObject> context_;
  bool guarded_ = false;
  Handler handler_;
};

class QSocketNotifier;
class QTimer;

class QxMVCPClient : public QObject {
 public:
  // Milliseconds of a monotonic clock; tests may substitute their own clock
  // so that time-outs pass exactly when the test says so.
  using Clock = std::function<std::int64_t()>;

  struct Options {
    // False reproduces a machine whose network stack does not start: the
    // client has no socket and every send fails with -1009.
    bool network_available = true;
    // Local port to bind; 0 picks an ephemeral port.
    std::uint16_t local_port = 0;
    // Room in the kernel for a burst of discovery answers (one per modem on
    // the segment) that arrive before the event loop gets to drain them.
    int receive_buffer_bytes = 1 << 20;
    // Empty: the steady clock.
    Clock clock;
  };

  // The modems' port and the largest answer taken, as the client names them
  // (the protocol's constants, not copies).
  static constexpr std::uint16_t kPort = MVCP_PORT;
  static constexpr int kAnswerBufferBytes = static_cast<int>(MVCP_RECEIVE_BUFFER_SIZE);
  static constexpr int kTickMs = 20;
  static constexpr int kDestroyWaitMs = 6000;

  // Raises Exception -1008 when the socket cannot be created, bound or set to
  // broadcast; the owner (usually a hidden top-level object) owns the client.
  explicit QxMVCPClient(QObject* owner = nullptr);
  QxMVCPClient(QObject* owner, const Options& options);
  // Waits up to 6 s (processing events, time-outs stopped) for requests still
  // pending, then drops the rest without calling them.
  ~QxMVCPClient() override;

  QxMVCPClient(const QxMVCPClient&) = delete;
  QxMVCPClient& operator=(const QxMVCPClient&) = delete;

  // The client of this process, or null before it is created / after it is
  // destroyed. Requests send through it.
  static QxMVCPClient* Instance();

  // Sends one request and registers it; returns the sequence number it
  // carries. Raises Exception (-1010 bad MAC, -1006/-1007 from the codec,
  // -1009 send failure or no socket, code 0 for text conversion errors);
  // nothing is registered then. `origin` tags the record so that its sender
  // can withdraw it (see Withdraw); null for none.
  int SendRequest(const std::string& mac, const std::string& password,
                  const QxMVCPVarList& variables, std::uint8_t command, QxMVCPCompletion completion,
                  int timeout_10ms, const void* origin = nullptr);

  // Drops every pending record sent on behalf of `origin` without calling its
  // completion. Used by a request that is being destroyed.
  void Withdraw(const void* origin);

  // Where requests go: 255.255.255.255 unless a setting names a unicast
  // address (a modem behind a router); a null address puts the broadcast
  // back. The port is always 64512. Only IPv4 addresses can be reached;
  // sends to any other fail with -1009.
  void SetDestination(const QHostAddress& address);
  QHostAddress Destination() const { return destination_; }

  bool HasSocket() const { return socket_ >= 0; }
  std::uint16_t LocalPort() const;
  std::uint8_t NextSequence() const { return sequence_; }
  std::size_t PendingCount() const { return pending_.size(); }
  // Number of expiry ticks that found something pending; lets callers see on
  // which tick a time-out was reported.
  std::uint64_t ExpiryTicks() const { return expiry_ticks_; }
  bool ExpiryTimerRunning() const;
  // Datagrams dropped by a check of Receive (port, size, magic, length,
  // sequence, MAC); they leave no other trace.
  std::uint64_t DroppedAnswers() const { return dropped_answers_; }

 private:
  struct Record {
    std::uint8_t sequence = 0;
    std::uint8_t mac[6] = {};
    std::uint8_t command = 0;
    QxMVCPVarList variables;  // the list as sent; answers decode into copies
    QxMVCPCompletion completion;
    std::int64_t deadline_ms = 0;
    bool answered = false;
    const void* origin = nullptr;
  };
  using RecordList = std::list<Record>;

  void OpenSocket(const Options& options);
  void CloseSocket();
  struct ReceiveBatch;
  void Receive();
  void ReceiveOne(std::span<const std::uint8_t> datagram, std::uint16_t sender_port);
  void Expire();
  // Removes the record first when it ends (get/set, or any time-out), then
  // calls the completion with `values` (which may be the record's own list).
  void Complete(RecordList::iterator record, int code, QxMVCPVarList&& values);
  std::int64_t Now() const;

  std::uint8_t sequence_ = 0;
  RecordList pending_;
  QTimer* expiry_timer_ = nullptr;
  int socket_ = -1;
  QSocketNotifier* readable_ = nullptr;
  QHostAddress destination_{QHostAddress::Broadcast};
  Clock clock_;
  std::uint64_t expiry_ticks_ = 0;
  std::uint64_t dropped_answers_ = 0;
  std::unique_ptr<ReceiveBatch> batch_;
  // A call of Receive is posted for the datagrams of a batch not yet matched.
  bool receive_posted_ = false;
  bool destroying_ = false;
};
