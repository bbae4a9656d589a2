// The real consumers of qbxctl's figures, as processes in this test's own
// loopback-only network (NET): Prometheus scraping `qbxctl exporter` in
// front of three simulated modems, and node_exporter's textfile collector
// serving the files of `qbxctl metrics --textfile`.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/testing/test_application.h"

namespace {

// Starts the simulated modems, qbxctl and a real metrics consumer as child processes, then reads
// back over HTTP what the consumer made of the figures. Start hands each long-running child to the
// fixture, which stops them after the test, while RunQbxctl waits for a single command to end.
// Because the children need time to come up and to scrape, the tests repeat HttpGet or UpByMac
// through Eventually until the expected answer appears. The listening ports are fixed, so two of
// these tests cannot share a network at the same time.
const QStringList kMacs = {"025142460001", "025142460002", "025142460003"};

QCoreApplication& App() {
  return testing_support::TestApplication<QCoreApplication>();
}

// GET over HTTP/1.0, so the answer is whole when the server closes (neither
// Go's servers nor Qt's chunk it then). Empty when nothing answered.
std::string HttpGet(quint16 port, const QString& path_and_query) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(2000)) return {};
  socket.write("GET " + path_and_query.toUtf8() + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
  QByteArray received;
  QElapsedTimer clock;
  clock.start();
  // Ends when the server closes the connection, which marks the end of an HTTP/1.0 answer, or
  // after about 5 seconds.
  while (clock.elapsed() < 5000 && socket.state() == QAbstractSocket::ConnectedState) {
    if (socket.waitForReadyRead(200)) received += socket.readAll();
  }
  // Bytes that came in together with the close are still buffered once the loop has ended.
  received += socket.readAll();
  const qsizetype end = received.indexOf("\r\n\r\n");
  // In "HTTP/1.0 200 OK" the status code is the three characters from index 9. Any other status,
  // or headers without their closing blank line, also gives an empty result, which callers treat
  // as a reason to try again.
  if (!received.startsWith("HTTP/1.") || received.mid(9, 3) != "200" || end < 0) return {};
  return received.mid(end + 4).toStdString();
}

// qbx_up by MAC, as Prometheus' query API answers it now.
std::map<QString, QString> UpByMac(quint16 prometheus_port, const QString& query) {
  // Takes any query whose series carry a mac label, not just qbx_up. The braces, quotes and equals
  // signs of a selector must be percent-encoded to pass through the URL.
  const std::string body = HttpGet(
      prometheus_port, "/api/v1/query?query=" + QString::fromUtf8(QUrl::toPercentEncoding(query)));
  std::map<QString, QString> values;
  const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  for (const QJsonValue& series : answer["data"]["result"].toArray()) {
    // A sample is a pair of time and value, the value being a string, so callers compare with "1"
    // and not with a number. Two series with one MAC would leave only the later.
    values[series["metric"]["mac"].toString()] = series["value"].toArray()[1].toString();
  }
  return values;
}

// Polls `condition` with the event loop running, at most `limit_ms`.
bool Eventually(const std::function<bool()>& condition, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < limit_ms) {
    if (condition()) return true;
    // Blocks this thread, which does not hold up the children, since they are processes of their
    // own.
    QThread::msleep(200);
  }
  // One last try, so a condition that came true during the final sleep still counts. The limit
  // governs when tries begin; a slow one can run past it.
  return condition();
}

// Owns the children of a test and its temporary directory, which must outlast them because they
// read and write there.
class Consumers : public testing::Test {
 protected:
  static void SetUpTestSuite() { App(); }

  void TearDown() override {
    // Stops in reverse order of starting, so a consumer goes before the exporter or simulator it
    // depends on. SIGTERM comes first and SIGKILL only after 5 seconds; for a child the test has
    // already stopped, neither has any effect.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      (*it)->terminate();
      if (!(*it)->waitForFinished(5000)) (*it)->kill();
      (*it)->waitForFinished(2000);
    }
  }

  QProcess& Start(const QString& program, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The exporter's run ends with SIGTERM while Qt keeps a few caches.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    process->setProcessEnvironment(environment);
    process->start(program, arguments);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_TRUE(process->waitForStarted(10000)) << program.toStdString();
    processes_.push_back(std::move(process));
    // The reference stays valid when later children are added: the vector may move its pointers,
    // but the QProcess objects stay put.
    return *processes_.back();
  }

  int RunQbxctl(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Names a file in the fixture's directory that no test creates.
    environment.insert("QBX_SETTINGS_FILE", dir_.filePath("none.conf"));
    process.setProcessEnvironment(environment);
    process.start(QBXCTL_EXECUTABLE, arguments);
    process.waitForFinished(20000);
    return process.exitCode();
  }

  QTemporaryDir dir_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(Consumers, PrometheusScrapesTheExporterAndSeesASilencedModemAlone) {
  // A reboot silences a modem for the rest of the test.
  Start(QBXSIM_EXECUTABLE,
        {"--modems", "3", "--connect-ms", "0", "--reboot-ms", "600000", "--quiet"});
  // Both limits lie below Prometheus' own scrape timeout of 1 second, leaving room for an answer
  // that reports a silent modem before Prometheus gives up on the scrape.
  QProcess& exporter =
      Start(QBXCTL_EXECUTABLE, {"exporter", "--listen", "127.0.0.1:9460", "--mac", kMacs.join(','),
                                "--timeout-ms", "300", "--scrape-timeout-ms", "700", "--quiet"});
  QFile config(dir_.filePath("prometheus.yml"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: qbx\n    static_configs:\n"
      "      - targets: ['127.0.0.1:9460']\n");
  // Flushes the file before Prometheus starts and reads it.
  config.close();
  Start("prometheus",
        {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + dir_.filePath("tsdb"),
         "--web.listen-address=127.0.0.1:9090", "--log.level=warn"});

  const std::map<QString, QString> all_up = {{kMacs[0], "1"}, {kMacs[1], "1"}, {kMacs[2], "1"}};
  std::map<QString, QString> seen;
  // Compares whole maps, so a missing or an extra MAC fails as much as a wrong value. The lambda
  // keeps the last answer in seen for the failure message.
  EXPECT_TRUE(Eventually([&] { return (seen = UpByMac(9090, "qbx_up")) == all_up; }, 20000))
      << "qbx_up by MAC: " << seen.size() << " series";
  std::map<QString, QString> rates;
  EXPECT_TRUE(Eventually(
      [&] {
        rates = UpByMac(9090, "qbx_line_rate_bits_per_second{direction=\"down\"}");
        return rates.size() == 3;
      },
      5000));
  for (const QString& mac : kMacs) {
    ASSERT_TRUE(rates.count(mac)) << mac.toStdString();
    // Text that is not a whole number converts to 0 and so fails here too.
    EXPECT_GT(rates[mac].toLongLong(), 100000) << mac.toStdString();
  }

  ASSERT_EQ(RunQbxctl({"reboot", "--mac", kMacs[1]}), 0);
  const std::map<QString, QString> one_down = {{kMacs[0], "1"}, {kMacs[1], "0"}, {kMacs[2], "1"}};
  EXPECT_TRUE(Eventually([&] { return (seen = UpByMac(9090, "qbx_up")) == one_down; }, 20000))
      << "qbx_up of " << kMacs[1].toStdString() << ": " << seen[kMacs[1]].toStdString();
  // Asked only once qbx_up has turned 0. Exactly one series may carry this reason, that of the
  // rebooted modem.
  const std::map<QString, QString> reason = UpByMac(9090, "qbx_scrape_error{reason=\"timeout\"}");
  EXPECT_EQ(reason.size(), 1u);
  EXPECT_TRUE(reason.count(kMacs[1]));

  // systemd's stop: SIGTERM ends the exporter with exit 0, not by the signal.
  exporter.terminate();
  ASSERT_TRUE(exporter.waitForFinished(5000));
  EXPECT_EQ(exporter.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(exporter.exitCode(), 0);
}

TEST_F(Consumers, NodeExportersTextfileCollectorServesThreeModemsWithoutAnError) {
  Start(QBXSIM_EXECUTABLE, {"--modems", "3", "--connect-ms", "0", "--quiet"});
  const QString textfiles = dir_.filePath("textfile");
  ASSERT_TRUE(QDir().mkpath(textfiles));
  // Start only waits until the process runs, not until the simulated modems can answer.
  QThread::msleep(300);
  for (const QString& mac : kMacs) {
    ASSERT_EQ(RunQbxctl({"metrics", "--mac", mac, "--textfile", textfiles}), 0);
  }
  // A fourth modem that does not answer: its file says so.
  EXPECT_EQ(RunQbxctl({"metrics", "--mac", "0251424600FF", "--textfile", textfiles, "--timeout-ms",
                       "200"}),
            4);
  QProcess& node = Start("prometheus-node-exporter",
                         {"--web.listen-address=127.0.0.1:9100", "--collector.disable-defaults",
                          "--collector.textfile", "--collector.textfile.directory=" + textfiles});
  node.setProcessChannelMode(QProcess::MergedChannels);
  std::string metrics;
  // The first answer is enough, as all the text files were written before node_exporter started.
  ASSERT_TRUE(Eventually([&] { return !(metrics = HttpGet(9100, "/metrics")).empty(); }, 10000));
  EXPECT_NE(metrics.find("node_textfile_scrape_error 0\n"), std::string::npos) << metrics;
  for (const QString& mac : kMacs) {
    const std::string m = mac.toStdString();
    EXPECT_NE(metrics.find("qbx_up{mac=\"" + m + "\"} 1\n"), std::string::npos) << m;
    EXPECT_NE(metrics.find("qbx_crc_errors_total{mac=\"" + m + "\"} "), std::string::npos) << m;
    // Labels are matched in the order node_exporter prints them, sorted by name, so direction
    // stands before mac. The match stops before the value, which is not fixed here.
    EXPECT_NE(metrics.find("qbx_line_rate_bits_per_second{direction=\"down\",mac=\"" + m + "\"} "),
              std::string::npos)
        << m;
  }
  EXPECT_NE(metrics.find("qbx_up{mac=\"0251424600FF\"} 0\n"), std::string::npos);
}

}  // namespace
