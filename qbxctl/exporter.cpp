/*
 * Answers HTTP requests with figures read from the modems at the time of the request.
 * BoundedTcpServer accepts the sockets and queues them for the Server, whose handleRequest parks a
 * GET of /metrics in waiting_ and starts a scrape unless one is running. StartScrape sends the
 * first reads, up to the concurrency limit, and a completion in ReadNext sends the next.
 * FinishScrape, reached by the last answer or by the deadline, writes one body to the parked
 * requests. The state has no locks, because the callbacks all run on one event loop.
 */
#include "qbxctl/exporter.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "app/catalogue/catalogue.h"
#include "history/line_changes.h"
#include "history/reading.h"
#include "mvcp/device.h"
#include "mvcp/request.h"
#include "platform/messages.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/metrics.h"

namespace {

constexpr const char* kBroadcastMac = "FFFFFFFFFFFF";

using StatusCode = QHttpServerResponder::StatusCode;

// SetTimeout is given units of 10 ms. Rounding up keeps a time-out from being shortened: 1000
// gives 100 and 1001 gives 101. Zero gives 1, not 0.
int Timeout10ms(int ms) {
  return std::max(1, (ms + 9) / 10);
}

// Marks a connection whose request waits for a scrape's answer.
constexpr const char* kAwaitingAnswer = "qbx_awaiting_answer";
// Marks a connection that has sent something.
constexpr const char* kSpoke = "qbx_spoke";

// The listening socket: holds at most `max_connections`. One that arrives
// at the bound makes room by closing the oldest connection that has sent
// nothing yet, else the oldest that is not waiting for an answer (an idle
// keep-alive, a request still trickling in), so a flood of connections
// cannot lock a scraper out; when every one is
// waiting for an answer, the newcomer is closed instead. A connection
// without an answer for `idle_timeout_ms` is closed too.
class BoundedTcpServer : public QTcpServer {
 public:
  BoundedTcpServer(int max_connections, int idle_timeout_ms, QObject* parent)
      : QTcpServer(parent), max_connections_(max_connections), idle_timeout_ms_(idle_timeout_ms) {}

  // A socket that disconnects by itself still counts until its deferred deletion; one closed
  // through Close stops counting at once.
  int Open() const { return static_cast<int>(open_.size()); }
  long long Refused() const { return refused_; }

 protected:
  // Qt passes a raw descriptor, which belongs to this function until setSocketDescriptor succeeds.
  // That is why both early returns close it by hand.
  void incomingConnection(qintptr descriptor) override {
    if (Open() >= max_connections_ && !CloseOldestIdle()) {
      ++refused_;
      ::close(static_cast<int>(descriptor));
      return;
    }
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      ::close(static_cast<int>(descriptor));
      return;
    }
    open_.push_back(socket);
    // The handler only compares the pointer value, since the socket is already being destroyed.
    // After Close there is nothing left to erase, and the call does nothing.
    QObject::connect(socket, &QObject::destroyed, this,
                     [this, socket] { std::erase(open_, socket); });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QIODevice::readyRead, socket,
                     [socket] { socket->setProperty(kSpoke, true); });
    // Restarted by every answer written, so a keep-alive connection that is
    // used stays; one that only trickles or idles goes.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(idle_timeout_ms_);
    QObject::connect(idle, &QTimer::timeout, socket, [this, socket] { Close(socket); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, idle, qOverload<>(&QTimer::start));
    idle->start();
    // Overriding incomingConnection replaces the default that queues the socket, so without this
    // call the HTTP server would never see the connection.
    addPendingConnection(socket);
  }

 private:
  // Erases first, because deletion is deferred: Open() has to drop now for the newcomer to fit
  // within the bound.
  void Close(QTcpSocket* socket) {
    std::erase(open_, socket);
    socket->abort();
    socket->deleteLater();
  }

  bool CloseOldestIdle() {
    // The first pass takes only silent connections, the second any that is not waiting. With A
    // (has spoken), B (silent) and C (waiting for an answer), oldest first, B goes; without B it
    // would be A; with C alone nothing is closed and the result is false.
    for (const bool silent_only : {true, false}) {
      for (QTcpSocket* socket : open_) {
        if (socket->property(kAwaitingAnswer).toBool()) continue;
        if (silent_only && socket->property(kSpoke).toBool()) continue;
        ++refused_;
        // This erases from open_ and so invalidates the loop's iterators; the function has to
        // return straight after it.
        Close(socket);
        return true;
      }
    }
    return false;
  }

  const int max_connections_;
  const int idle_timeout_ms_;
  std::vector<QTcpSocket*> open_;  // oldest first
  // Raised for a newcomer turned away and for a connection closed to make room, but not when the
  // idle timer closes one.
  long long refused_ = 0;
};

// Reads the bytes as Latin-1, where each byte is one character, so no input fails to decode. A MAC
// found by discovery is text from the network and may hold anything.
QByteArray HtmlEscaped(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()))
      .toHtmlEscaped()
      .toUtf8();
}

}  // namespace

class MetricsExporter::Server : public QAbstractHttpServer {
 public:
  explicit Server(ExporterOptions options) : options_(std::move(options)) { macs_ = options_.macs; }

  ~Server() override {
    // Requests withdraw their pending records as they go.
    requests_.clear();
    discovery_.reset();
  }

  bool Start(std::string* error) {
    tcp_ = new BoundedTcpServer(options_.max_connections, options_.idle_timeout_ms, this);
    tcp_->setMaxPendingConnections(options_.max_connections);
    if (!tcp_->listen(options_.address, options_.port)) {
      *error = "cannot listen on " + options_.address.toString().toStdString() + ":" +
               std::to_string(options_.port) + ": " + tcp_->errorString().toStdString();
      return false;
    }
    // Handed over only once it is listening, so a failed listen returns before the HTTP side is
    // involved.
    bind(tcp_);
    // A configured list stays fixed. Without one, the repeated discovery picks up modems that are
    // switched on later.
    if (macs_.empty()) {
      Discover();
      auto* again = new QTimer(this);
      QObject::connect(again, &QTimer::timeout, this, [this] { Discover(); });
      again->start(options_.rediscover_ms);
    }
    return true;
  }

  // Port, Open and Refused need Start to have been called, since tcp_ is null until then.
  quint16 Port() const { return tcp_->serverPort(); }
  const std::vector<std::string>& Macs() const { return macs_; }
  int Open() const { return tcp_->Open(); }
  long long Refused() const { return tcp_->Refused(); }
  long long Scrapes() const { return scrapes_; }

 protected:
  // The path is checked before the method: POST /metrics gets 405, while POST /other gets 404.
  // Each branch returns true, which tells Qt that the request has been dealt with.
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    const QString path = request.url().path();
    const bool known = path == QLatin1String("/metrics") || path == QLatin1String("/");
    if (!known) {
      makeResponder(request, socket)
          .write("not found: this exporter serves /metrics and /\n", "text/plain",
                 StatusCode::NotFound);
      return true;
    }
    if (request.method() != QHttpServerRequest::Method::Get) {
      makeResponder(request, socket)
          .write({{"Allow", "GET"}, {"Content-Type", "text/plain"}}, StatusCode::MethodNotAllowed);
      return true;
    }
    if (path == QLatin1String("/")) {
      makeResponder(request, socket).write(IndexPage(), "text/html; charset=utf-8");
      return true;
    }
    // Keeps CloseOldestIdle away from this connection until FinishScrape clears the mark.
    socket->setProperty(kAwaitingAnswer, true);
    // Queued before StartScrape, because with no modems known the scrape ends inside that call and
    // answers only what is already in waiting_.
    waiting_.push_back({QPointer<QTcpSocket>(socket), makeResponder(request, socket)});
    if (!scraping_) StartScrape();
    return true;
  }

  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
    makeResponder(request, socket).write(StatusCode::NotFound);
  }

 private:
  struct Waiting {
    // Turns null when the socket is deleted, for example after the idle timer closed it, and
    // FinishScrape then leaves the responder alone.
    QPointer<QTcpSocket> socket;
    QHttpServerResponder responder;
  };

  // Shows the outcome of the last finished scrape from last_up_ and reads no modem itself.
  QByteArray IndexPage() const {
    QByteArray page =
        "<!DOCTYPE html>\n<html><head><title>QBX-460E exporter</title></head><body>\n"
        "<h1>QBX-460E exporter</h1>\n<p><a href=\"/metrics\">Metrics</a> of these modems:</p>\n"
        "<ul>\n";
    for (const std::string& mac : macs_) {
      const auto last = last_up_.find(mac);
      const char* state = last == last_up_.end() ? "not read yet"
                          : last->second         ? "answered the last scrape"
                                                 : "did not answer the last scrape";
      page += "<li>" + HtmlEscaped(mac) + ": " + state + "</li>\n";
    }
    if (macs_.empty()) page += "<li>none found yet</li>\n";
    page += "</ul>\n</body></html>\n";
    return page;
  }

  void Discover() {
    // Replacing the pointer destroys the previous discovery request, so at most one exists at a
    // time.
    discovery_ = std::make_unique<QxMVCPRequest>(QxMVCPDevice{kBroadcastMac, options_.password});
    discovery_->Variables().Assign(QxMVCPVarList(catalogue::DiscoveryList()));
    discovery_->SetTimeout(Timeout10ms(options_.wait_ms));
    discovery_->DiscoverAsync(QxMVCPCompletion(
        this, [this](QObject*, const QxMVCPError& result, const QxMVCPVarList& values) {
          if (result.code != MVCP_OK) return;
          const QxMVCPVariable& group = values.Item(0);
          // The shape is checked before members 0 (model name) and 1 (MAC) are read. An answer
          // with fewer than two members is dropped.
          if (!group.IsGroup() || group.response_list->Count() < 2) return;
          if (group.response_list->Member(0).value != catalogue::kModelName) return;
          const std::string mac = group.response_list->Member(1).value;
          // A modem answers every rediscovery, so known MACs are skipped. Nothing is removed: a
          // modem that falls silent keeps its place and goes on being read.
          if (std::find(macs_.begin(), macs_.end(), mac) == macs_.end()) macs_.push_back(mac);
        }));
  }

  void StartScrape() {
    scraping_ = true;
    ++scrapes_;
    // Each modem starts out as timed out, and a completion overwrites that. Those the deadline
    // cuts off need no further handling.
    modems_.assign(macs_.size(), {});
    for (std::size_t i = 0; i < macs_.size(); ++i) {
      modems_[i].reading.device.mac = macs_[i];
      modems_[i].failure_reason = ScrapeFailureReason(ExitCode::kTimeout);
    }
    next_ = 0;
    answered_ = 0;
    // Bounds the scrape as a whole, whereas each request has its own time-out. It starts before
    // the first request is sent.
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    QObject::connect(deadline_, &QTimer::timeout, this, [this] { FinishScrape(); });
    deadline_->start(options_.scrape_timeout_ms);
    if (macs_.empty()) {
      FinishScrape();
      return;
    }
    requests_.resize(macs_.size());
    while (scraping_ && in_flight_ < options_.concurrency && next_ < macs_.size()) ReadNext();
  }

  // Sends the get of the next modem in line.
  void ReadNext() {
    const std::size_t index = next_++;
    requests_[index] =
        std::make_unique<QxMVCPRequest>(QxMVCPDevice{macs_[index], options_.password});
    QxMVCPRequest* request = requests_[index].get();
    request->Variables().Assign(QxMVCPVarList(StatusList()));
    // No request gets longer than the whole scrape: 1000 ms within 5000 ms stays 1000, which is
    // 100 units, while 6000 ms would be cut to 5000.
    request->SetTimeout(
        Timeout10ms(std::min(options_.request_timeout_ms, options_.scrape_timeout_ms)));
    ++in_flight_;
    const long long scrape = scrapes_;
    request->GetAsync(QxMVCPCompletion(
        this,
        [this, index, scrape](QObject*, const QxMVCPError& result, const QxMVCPVarList& values) {
          // A completion from an earlier or finished scrape must leave before it touches
          // in_flight_, which FinishScrape has already set back to 0.
          if (scrape != scrapes_ || !scraping_) return;
          --in_flight_;
          ModemMetrics& m = modems_[index];
          if (result.code == MVCP_OK) {
            FillReading(values, m.reading);
            // Stamped when the answer arrives, not when the scrape starts; FollowLine computes the
            // uptime from it.
            m.reading.time_ms = QDateTime::currentMSecsSinceEpoch();
            m.reading.online = true;
            m.failure_reason.clear();
          } else {
            // Goes through the exit codes, so the reasons follow the same grouping of MVCP errors
            // as the command line.
            m.failure_reason = ScrapeFailureReason(ExitCodeForMvcpError(result.code));
          }
          ++answered_;
          if (next_ < macs_.size()) {
            ReadNext();
          } else if (answered_ == macs_.size()) {
            FinishScrape();
          }
        }));
  }

  void FinishScrape() {
    // The last answer, the deadline and an empty modem list all lead here; only the first to
    // arrive does the work.
    if (!scraping_) return;
    scraping_ = false;
    deadline_->deleteLater();
    deadline_ = nullptr;
    // Modems still unanswered count as timed out; their requests are
    // withdrawn so no late answer reaches a later scrape. This may run in a
    // request's own completion, so they go once it has returned.
    auto done = std::make_shared<std::vector<std::unique_ptr<QxMVCPRequest>>>(std::move(requests_));
    requests_.clear();
    in_flight_ = 0;
    QTimer::singleShot(0, this, [done] { done->clear(); });
    for (ModemMetrics& m : modems_) {
      last_up_[m.reading.device.mac] = m.reading.online;
      FollowLine(m);
    }
    const QByteArray body = QByteArray::fromStdString(PrometheusText(modems_));
    // Taken out before any write, so waiting_ is empty and ready for the next scrape while the
    // answers go out.
    std::vector<Waiting> waiting = std::move(waiting_);
    waiting_.clear();
    for (Waiting& w : waiting) {
      if (w.socket.isNull()) continue;
      // From here the connection counts as idle again and may be closed to make room.
      w.socket->setProperty(kAwaitingAnswer, false);
      w.responder.write(body, "text/plain; version=0.0.4; charset=utf-8");
    }
  }

  // What one modem's line did across this exporter's scrapes.
  struct LineWatch {
    LineChangeTracker tracker;
    std::int64_t resyncs = 0;
    // Empty while the line is down or has not yet been seen up.
    std::optional<std::int64_t> up_since_ms;
  };

  // Resyncs and uptime as seen from scrape to scrape: the modem gives
  // neither, so they count from when this exporter first read it.
  void FollowLine(ModemMetrics& m) {
    // A modem that did not answer says nothing of its line; the next answer
    // tells (by its counters) whether the line retrained meanwhile.
    if (!m.reading.online) return;
    LineWatch& watch = lines_[m.reading.device.mac];
    const LineChange change = watch.tracker.Next(m.reading);
    if (change.resync) ++watch.resyncs;
    if (!change.line_up) {
      watch.up_since_ms.reset();
    } else if (change.resync || !watch.up_since_ms) {
      // Read up at 10000 ms, the uptime is 0. At 25000 ms without a resync it is 15.0 s. A resync
      // seen at 40000 ms adds one to the count and restarts the uptime at 0.
      watch.up_since_ms = m.reading.time_ms;
    }
    m.line_resyncs = watch.resyncs;
    m.line_uptime_s = watch.up_since_ms
                          ? static_cast<double>(m.reading.time_ms - *watch.up_since_ms) / 1000.0
                          : 0.0;
  }

  ExporterOptions options_;
  std::map<std::string, LineWatch> lines_;
  BoundedTcpServer* tcp_ = nullptr;
  std::vector<std::string> macs_;
  std::unique_ptr<QxMVCPRequest> discovery_;
  std::map<std::string, bool> last_up_;

  // The scrape in progress.
  bool scraping_ = false;
  // Also identifies the scrape: completions compare their captured number with it.
  long long scrapes_ = 0;
  std::vector<ModemMetrics> modems_;
  std::size_t next_ = 0;
  std::size_t answered_ = 0;
  QTimer* deadline_ = nullptr;
  int in_flight_ = 0;
  std::vector<std::unique_ptr<QxMVCPRequest>> requests_;
  std::vector<Waiting> waiting_;
};

MetricsExporter::MetricsExporter(ExporterOptions options)
    : server_(std::make_unique<Server>(std::move(options))) {}

// Defined here because the unique_ptr needs the complete Server type to delete it.
MetricsExporter::~MetricsExporter() = default;

bool MetricsExporter::Start(std::string* error) {
  return server_->Start(error);
}

quint16 MetricsExporter::Port() const {
  return server_->Port();
}

// Returns a copy, so a caller's list does not change when discovery adds a modem.
std::vector<std::string> MetricsExporter::Macs() const {
  return server_->Macs();
}

int MetricsExporter::OpenConnections() const {
  return server_->Open();
}

long long MetricsExporter::RefusedConnections() const {
  return server_->Refused();
}

long long MetricsExporter::Scrapes() const {
  return server_->Scrapes();
}
