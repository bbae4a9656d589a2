#pragma once

// `qbxctl exporter`: the modems' figures over HTTP for a Prometheus server.
// Each GET /metrics reads every modem now (no cached figures: a scrape sees
// the line as it is), at most `concurrency` modems at a time, and answers
// within `scrape_timeout_ms` whatever the modems do: one that has not
// answered by then is qbx_up 0 with reason "timeout". Scrapes that arrive
// while one is running share its readings, so a burst of scrapers costs
// the modems one reading each. GET / is a short page listing the modems.
//
// The HTTP side is Qt HttpServer. Around it the listening socket bounds what
// a hostile or broken client can hold: at most `max_connections` at once
// (a newcomer at the bound closes the oldest connection that has sent
// nothing, else the oldest not waiting for an answer, so a flood cannot
// lock a scraper out), and a connection that has
// not had an answer for `idle_timeout_ms` (a request trickling in a byte at
// a time, a client that went away) is closed.
//
// Everything runs on the thread of the application object.

#include <QHostAddress>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

struct ExporterOptions {
  QHostAddress address = QHostAddress::LocalHost;
  quint16 port = 0;  // 0: any free port (tests)
  // The modems by MAC (twelve upper-case hex digits); empty: every QBX-460E
  // a discovery finds, at start and every `rediscover_ms`.
  std::vector<std::string> macs;
  std::string password;  // the device password
  int request_timeout_ms = 1000;
  // Below Prometheus' default scrape time-out of 10 s.
  int scrape_timeout_ms = 5000;
  int concurrency = 8;
  int max_connections = 32;
  int idle_timeout_ms = 10000;
  int wait_ms = 3000;         // each discovery's window
  int rediscover_ms = 60000;  // without macs
};

class MetricsExporter {
 public:
  explicit MetricsExporter(ExporterOptions options);
  ~MetricsExporter();

  // Starts listening; false with the reason in `error`.
  bool Start(std::string* error);
  quint16 Port() const;

  // The modems it reads, in the order it reads them.
  std::vector<std::string> Macs() const;

  // Counters for tests and the bench.
  int OpenConnections() const;
  // Connections closed at the bound (the newcomer or an idle one).
  long long RefusedConnections() const;
  long long Scrapes() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};
