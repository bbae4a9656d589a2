// The exporter in-process against qbxsim's core: what a scrape serves, the
// pages and refusals of the HTTP side, the bound on connections and the
// scrape's own time-out. Runs in a loopback-only network of its own (NET).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "mvcp/request.h"
#include "platform/testing/test_application.h"
#include "qbxctl/exporter.h"
#include "qbxctl/session.h"
#include "qbxctl/tests/promtool.h"
#include "sim/sim_segment.h"

namespace {

// Each test starts a simulated segment, then a session and an exporter in this same process, and
// talks to the exporter over loopback sockets. Client and exporter share one thread, so the
// exporter advances only while an event loop runs: Ask runs one until an answer is complete, and
// Spin runs one to let time pass. The tests then read status, body and elapsed time, or the
// exporter's own counters. Many cases rest on the ratio between simulator delays, exporter
// time-outs and Spin lengths, so these numbers have to be changed together.
QCoreApplication& App() {
  return testing_support::TestApplication<QCoreApplication>();
}

struct HttpAnswer {
  int status = 0;  // 0: no answer (closed, or nothing within the wait)
  std::string body;
  qint64 elapsed_ms = 0;
};

// One request on a connection of its own, the event loop running meanwhile
// (the exporter lives on this thread too).
HttpAnswer Ask(quint16 port, const QByteArray& request, int wait_ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  QByteArray received;
  // Declared after the socket and the buffer, so it is destroyed first. Its connections go with
  // it, and a signal emitted while the socket is torn down cannot reach a lambda that refers to
  // dead locals.
  QEventLoop loop;
  QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
  QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
    received += socket.readAll();
    const qsizetype end = received.indexOf("\r\n\r\n");
    // The answer may arrive in pieces; until the blank line that ends the headers is in, the
    // length cannot be relied on.
    if (end < 0) return;
    const qsizetype length_at = received.toLower().indexOf("content-length:");
    // Without a Content-Length the end of the body is unknown, so the loop then runs until the
    // peer disconnects or the wait is over.
    if (length_at < 0) return;
    // 15 is the length of "content-length:". The search is on a lower-cased copy, whose offsets
    // also fit the original bytes.
    const int length =
        received.mid(length_at + 15, received.indexOf("\r\n", length_at) - length_at - 15)
            .trimmed()
            .toInt();
    // The 4 is the blank-line separator: headers ending at offset 80 with a length of 20 are
    // complete at 104 bytes.
    if (received.size() >= end + 4 + length) loop.quit();
  });
  QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
  QTimer::singleShot(wait_ms, &loop, &QEventLoop::quit);
  loop.exec();
  HttpAnswer answer;
  answer.elapsed_ms = clock.elapsed();
  // The status is the three characters after the 9 of "HTTP/1.1 "; if nothing was received it
  // stays 0.
  if (received.startsWith("HTTP/1.1 ")) answer.status = received.mid(9, 3).toInt();
  const qsizetype end = received.indexOf("\r\n\r\n");
  if (end >= 0) answer.body = received.mid(end + 4).toStdString();
  return answer;
}

HttpAnswer Get(quint16 port, const char* path, int wait_ms = 5000) {
  return Ask(port, QByteArray("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n", wait_ms);
}

// Runs the event loop instead of sleeping, since a sleep would stall the exporter on this thread
// too.
void Spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Exporter : public testing::Test {
 protected:
  // Runs once per suite; BadRequests inherits it, so Build is called again for that suite.
  static void SetUpTestSuite() {
    App();
    catalogue::Build();
  }

  // Mind the argument order: StartSim(1, 0, 300, 200) means no answer delay, 300 ms to connect and
  // 200 ms to reboot.
  void StartSim(int modems, int delay_ms = 0, int connect_ms = 0, int reboot_ms = 10000) {
    qbxsim::SimSegmentOptions options;
    options.modems = modems;
    options.connect_ms = connect_ms;
    options.reboot_ms = reboot_ms;
    options.delay_ms = delay_ms;
    options.log = false;
    sim_ = std::make_unique<qbxsim::SimSegment>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }

  void StartExporter(ExporterOptions options) {
    options.password = "pelto";
    // The one MVCP client of the process, as a command's session makes it.
    SessionOptions session_options;
    session_options.password = "pelto";
    session_ = std::make_unique<Session>(session_options);
    exporter_ = std::make_unique<MetricsExporter>(options);
    std::string error;
    ASSERT_TRUE(exporter_->Start(&error)) << error;
  }

  // Members are destroyed in reverse order: the exporter goes first, then the session, then the
  // simulator.
  std::unique_ptr<qbxsim::SimSegment> sim_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<MetricsExporter> exporter_;
};

TEST_F(Exporter, AScrapeReadsEveryModemAndPromtoolAcceptsIt) {
  StartSim(3);
  ExporterOptions options;
  options.macs = {"025142460001", "025142460002", "025142460003"};
  StartExporter(options);
  const HttpAnswer a = Get(exporter_->Port(), "/metrics");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const char* mac : {"025142460001", "025142460002", "025142460003"}) {
    EXPECT_TRUE(Contains(a.body, std::string("qbx_up{mac=\"") + mac + "\"} 1\n")) << a.body;
    EXPECT_TRUE(Contains(a.body, std::string("qbx_line_rate_bits_per_second{mac=\"") + mac +
                                     "\",direction=\"down\"} "))
        << a.body;
  }
  const testing_promtool::Verdict verdict = testing_promtool::CheckMetrics(a.body);
  EXPECT_TRUE(verdict.passed) << verdict.output;

  // Asked after the scrape on purpose, because the page reports what the last scrape found.
  const HttpAnswer index = Get(exporter_->Port(), "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_TRUE(Contains(index.body, "<li>025142460002: answered the last scrape</li>"))
      << index.body;
}

TEST_F(Exporter, WithoutMacsItServesWhatADiscoveryFinds) {
  StartSim(2);
  ExporterOptions options;
  options.wait_ms = 300;
  StartExporter(options);
  // The 500 ms outlast wait_ms by 200, giving the discovery time to finish before Macs() is read;
  // the list is compared in order.
  Spin(500);
  EXPECT_EQ(exporter_->Macs(), (std::vector<std::string>{"025142460001", "025142460002"}));
  const HttpAnswer a = Get(exporter_->Port(), "/metrics");
  EXPECT_TRUE(Contains(a.body, "qbx_up{mac=\"025142460002\"} 1\n")) << a.body;
}

// A modem that does not answer costs the scrape its own time-out, never
// more: the others are served, it is qbx_up 0 with the reason.
TEST_F(Exporter, ASilentModemIsUpZeroWithinTheScrapeTimeout) {
  StartSim(1);
  ExporterOptions options;
  options.macs = {"025142460001", "0251424600FF"};
  // Far above the scrape's 400 ms, so an answer within 1500 ms shows that the scrape's limit ended
  // the wait, not the request's.
  options.request_timeout_ms = 5000;
  options.scrape_timeout_ms = 400;
  StartExporter(options);
  const HttpAnswer a = Get(exporter_->Port(), "/metrics");
  ASSERT_EQ(a.status, 200);
  EXPECT_LT(a.elapsed_ms, 1500);
  EXPECT_TRUE(Contains(a.body, "qbx_up{mac=\"025142460001\"} 1\n")) << a.body;
  EXPECT_TRUE(Contains(a.body, "qbx_up{mac=\"0251424600FF\"} 0\n")) << a.body;
  EXPECT_TRUE(Contains(a.body, "qbx_scrape_error{mac=\"0251424600FF\",reason=\"timeout\"} 1\n"))
      << a.body;
}

struct BadRequest {
  const char* name;
  QByteArray request;
  int status;
};

// googletest finds this by the parameter's namespace and prints the name, keeping the megabyte
// request out of the output.
void PrintTo(const BadRequest& c, std::ostream* os) {
  *os << c.name;
}

class BadRequests : public Exporter, public testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequests, Get4xxAndTheExporterGoesOn) {
  StartSim(1);
  ExporterOptions options;
  options.macs = {"025142460001"};
  StartExporter(options);
  const HttpAnswer a = Ask(exporter_->Port(), GetParam().request);
  EXPECT_EQ(a.status, GetParam().status) << a.body;
  EXPECT_EQ(Get(exporter_->Port(), "/metrics").status, 200);
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores. The long path has 1 << 20 = 1048576 letters and is expected to end as an unknown
// path, 404.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRequests,
    testing::Values(BadRequest{"OtherPath", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n", 404},
                    BadRequest{"PostToMetrics",
                               "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                               405},
                    BadRequest{"MegabyteRequestLine",
                               "GET /" + QByteArray(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                               404}),
    [](const testing::TestParamInfo<BadRequest>& info) { return info.param.name; });

// More connections than the bound, all idle: each newcomer closes the
// oldest, the count never passes the bound, and a scrape still gets in.
TEST_F(Exporter, ConnectionsPastTheBoundMakeRoomAndAScrapeGetsIn) {
  StartSim(1);
  ExporterOptions options;
  options.macs = {"025142460001"};
  options.max_connections = 8;
  StartExporter(options);
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<QTcpSocket>());
    idle.back()->connectToHost(QHostAddress::LocalHost, exporter_->Port());
    // Written before the connection is up; the socket buffers it and sends it once connected.
    idle.back()->write("GET /met");  // a request that never ends
    Spin(5);
    EXPECT_LE(exporter_->OpenConnections(), 8);
  }
  EXPECT_EQ(exporter_->OpenConnections(), 8);
  // 20 connections against a bound of 8 leave at least 20 - 8 = 12 turned out.
  EXPECT_GE(exporter_->RefusedConnections(), 12);
  const HttpAnswer a = Get(exporter_->Port(), "/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(Contains(a.body, "qbx_up{mac=\"025142460001\"} 1\n"));
}

// A request trickling in is closed after the idle time-out.
TEST_F(Exporter, ARequestThatNeverEndsIsClosed) {
  StartSim(1);
  ExporterOptions options;
  options.macs = {"025142460001"};
  options.idle_timeout_ms = 300;
  StartExporter(options);
  // The blank line is missing, so the request stays incomplete. Status 0 alone could also mean
  // that the 3000 ms wait ran out; the elapsed time below 2000 tells a close from that.
  const HttpAnswer a = Ask(exporter_->Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n", 3000);
  EXPECT_EQ(a.status, 0);
  EXPECT_LT(a.elapsed_ms, 2000);
  Spin(50);
  EXPECT_EQ(exporter_->OpenConnections(), 0);
}

// Returns the value between the series and the line's end, or an empty string if the series is
// absent. For series "up" in "up 17\n" it takes 5 - 0 - 2 - 1 = 2 characters from offset 3: "17".
// The added space keeps a longer name from matching.
std::string SampleOf(const std::string& text, const std::string& series) {
  const std::size_t at = text.find(series + " ");
  if (at == std::string::npos) return {};
  return text.substr(at + series.size() + 1, text.find('\n', at) - at - series.size() - 1);
}

// A reboot seen across scrapes (silent, training, up again) is one resync,
// and the line's uptime starts again.
TEST_F(Exporter, ALineThatTrainsAgainCountsOneResyncAndItsUptimeRestarts) {
  StartSim(1, 0, 300, 200);
  ExporterOptions options;
  options.macs = {"025142460001"};
  // Shorter than the 200 ms reboot, so a scrape sent right after the reboot gives up while the
  // modem is still silent.
  options.scrape_timeout_ms = 150;
  options.request_timeout_ms = 150;
  StartExporter(options);
  const std::string resyncs = "qbx_line_resyncs_total{mac=\"025142460001\"}";
  const std::string uptime = "qbx_line_uptime_seconds{mac=\"025142460001\"}";
  Spin(400);
  // The answer is dropped; this scrape sees the line up after its 300 ms of connecting, and the
  // next comes at least 600 ms later, hence an uptime of 0.5 or more.
  Get(exporter_->Port(), "/metrics");
  Spin(600);
  const HttpAnswer before = Get(exporter_->Port(), "/metrics");
  EXPECT_EQ(SampleOf(before.body, resyncs), "0") << before.body;
  EXPECT_GE(std::stod(SampleOf(before.body, uptime)), 0.5) << before.body;

  QxMVCPRequest reboot(QxMVCPDevice{"025142460001", "pelto"});
  reboot.Variables().Assign(QxMVCPVarList(catalogue::ActionList()));
  reboot.Variables().Item(0).value = std::to_string(catalogue::kActionReboot);
  reboot.Set();
  EXPECT_TRUE(
      Contains(Get(exporter_->Port(), "/metrics").body, "qbx_up{mac=\"025142460001\"} 0\n"));
  // If the silent scrape used its 150 ms, this ends about 450 ms after the reboot: past the 200 ms
  // of silence, before the line is up at about 500.
  Spin(300);  // back, the line training
  const HttpAnswer training = Get(exporter_->Port(), "/metrics");
  EXPECT_TRUE(
      Contains(training.body, "qbx_adsl_link_state{mac=\"025142460001\",state=\"Connected\"} 0"))
      << training.body;
  EXPECT_EQ(SampleOf(training.body, uptime), "0");
  // Now about 850 ms after the reboot, the line has been up for some 350 ms, which is below the
  // 0.5 s checked. Longer waits here would break that check.
  Spin(400);
  const HttpAnswer after = Get(exporter_->Port(), "/metrics");
  EXPECT_EQ(SampleOf(after.body, resyncs), "1") << after.body;
  EXPECT_LT(std::stod(SampleOf(after.body, uptime)), 0.5) << after.body;
}

// Scrapes that overlap share one reading of each modem.
TEST_F(Exporter, OverlappingScrapesShareOneReading) {
  // The 200 ms answer delay keeps the first reading under way while the other requests arrive.
  StartSim(1, 200);
  ExporterOptions options;
  options.macs = {"025142460001"};
  StartExporter(options);
  std::vector<std::unique_ptr<QTcpSocket>> scrapers;
  int answered = 0;
  QEventLoop loop;
  for (int i = 0; i < 5; ++i) {
    auto socket = std::make_unique<QTcpSocket>();
    QTcpSocket* s = socket.get();
    QObject::connect(s, &QTcpSocket::readyRead, &loop, [&, s] {
      // Only a chunk that starts with the status line counts, so later pieces of the same body do
      // not raise the number.
      if (s->readAll().startsWith("HTTP/1.1 200") && ++answered == 5) loop.quit();
    });
    s->connectToHost(QHostAddress::LocalHost, exporter_->Port());
    s->write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    scrapers.push_back(std::move(socket));
  }
  QTimer::singleShot(3000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(exporter_->Scrapes(), 1);
}

}  // namespace
