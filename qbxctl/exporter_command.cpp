// `qbxctl exporter`: serves the modems' figures to Prometheus until SIGTERM
// or Ctrl-C.

#include <QEventLoop>
#include <QHostAddress>
#include <QSocketNotifier>

#include <arpa/inet.h>

#include "platform/stop_signals.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/exporter.h"
#include "qbxctl/session.h"
#include "qbxctl/text.h"

#include <algorithm>
#include <memory>

namespace {

// "ADDR:PORT" with a dotted-quad IPv4 address, or "[IPv6]:PORT".
void ParseListen(const std::string& text, ExporterOptions& options) {
  // Throws, so the code after each check can rely on that check having passed.
  const auto refuse = [&text] {
    ThrowUsage("exporter: --listen \"" + Utf8(text) +
               "\" is not ADDR:PORT (like 127.0.0.1:9460 or [::1]:9460)");
  };
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:9460"
  // gives "[::1]" and "9460".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) refuse();
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  bool ok = false;
  const uint value = QString::fromStdString(port).toUInt(&ok, 10);
  // Port 0 would mean any free port, which a scraper could not know. The sign is tested separately
  // because toUInt accepts "+9460".
  if (!ok || value == 0 || value > 65535 || port.empty() || port[0] == '+') refuse();
  options.port = static_cast<quint16>(value);
  // IPv6 needs its brackets: "::1:9460" splits into "::1" and "9460", and "::1" then fails as
  // IPv4.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) refuse();
  } else {
    in_addr address{};
    // Only numeric addresses pass, so a name such as localhost is refused and nothing is looked
    // up.
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) refuse();
  }
  options.address = QHostAddress(QString::fromStdString(host));
}

}  // namespace

int ExporterCommand(Context& context) {
  const std::optional<std::string> listen = context.args.Value("listen");
  if (!listen) ThrowUsage("exporter: give the address to serve on with --listen ADDR:PORT");
  ExporterOptions options;
  ParseListen(*listen, options);
  for (const std::string& list : context.args.Values("mac")) {
    for (const QString& item : QString::fromStdString(list).split(QLatin1Char(','))) {
      const std::optional<std::string> mac = NormaliseMac(item.trimmed().toStdString());
      if (!mac) {
        ThrowUsage("exporter: --mac \"" + item.toStdString() +
                   "\" is not a MAC address (twelve hex digits)");
      }
      // Compared after normalising, so two spellings of one MAC count once. A duplicate would have
      // the modem read twice in each scrape.
      if (std::find(options.macs.begin(), options.macs.end(), *mac) == options.macs.end()) {
        options.macs.push_back(*mac);
      }
    }
  }
  // The upper limit of 9000 ms stays below the default idle time-out of 10000 ms, which this
  // command leaves unchanged. A client that asks as soon as it connects is therefore answered
  // before its connection is closed as idle.
  options.scrape_timeout_ms =
      static_cast<int>(context.args.Integer("scrape-timeout-ms", 100, 9000).value_or(5000));
  options.concurrency = static_cast<int>(context.args.Integer("concurrency", 1, 256).value_or(8));
  options.max_connections =
      static_cast<int>(context.args.Integer("max-connections", 1, 4096).value_or(32));
  Session& session = context.session();  // the client, the password, the time-outs
  options.password = session.Options().password;
  options.request_timeout_ms = session.Options().timeout_ms;
  options.wait_ms = session.Options().wait_ms;

  // SIGINT and SIGTERM end the event loop between two events, and the
  // exporter closes its sockets.
  StopSignals stop;
  std::string error;
  // Comes before the exporter starts, so a failure here ends the command before any port is taken.
  if (!stop.Open(&error)) throw CommandError(ExitCode::kUsage, "exporter: " + error);
  MetricsExporter exporter(options);
  if (!exporter.Start(&error)) throw CommandError(ExitCode::kUsage, "exporter: " + error);
  context.Note("serving /metrics on " + *listen +
               (options.macs.empty()
                    ? std::string(" for every QBX-460E found")
                    : " for " + std::to_string(options.macs.size()) + " modem(s)"));
  QEventLoop loop;
  // The signal arrives as a readable descriptor, so the loop is ended by an ordinary event on this
  // thread.
  QSocketNotifier stop_notifier(stop.fd(), QSocketNotifier::Read);
  QObject::connect(&stop_notifier, &QSocketNotifier::activated, &loop, [&stop, &loop] {
    stop.Take();
    loop.quit();
  });
  loop.exec();
  // Being stopped by a signal is the normal end. Leaving the function destroys the exporter, and
  // requests still waiting for a scrape are dropped.
  return 0;
}
