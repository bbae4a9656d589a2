// The qbxctl program itself, as a child process, against qbxsim's core in
// this test's process: its exit codes, Ctrl-C during a watch, a recording
// watch killed at any moment, two recording watches on one file, secrets on
// a standard input that is no terminal. Runs in a loopback-only network of
// its own (NET), which the children share.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "app/catalogue/catalogue.h"
#include "platform/testing/test_application.h"
#include "sim/sim_segment.h"

namespace {

QCoreApplication& App() {
  return testing_support::TestApplication<QCoreApplication>();
}

constexpr int kBoundMs = 60000;  // generous: sanitizer builds on a busy machine

// One run of the program, its output gathered while this process's event
// loop keeps the simulated modem answering.
class Child {
 public:
  Child(const QString& dir, const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QBX_SETTINGS_FILE", dir + "/none.conf");
    env.insert("QBX_REGISTRY_FILE", dir + "/none.reg");
    env.remove("QBX_DEVICE_PASSWORD");
    process_.setProcessEnvironment(env);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      out_ += process_.readAllStandardOutput().toStdString();
      lines_ = static_cast<int>(std::count(out_.begin(), out_.end(), '\n'));
      if (on_lines_ && lines_ >= wanted_lines_) {
        auto act = std::move(on_lines_);
        on_lines_ = nullptr;
        act();
      }
    });
    process_.start(QStringLiteral(QBXCTL_EXECUTABLE), arguments);
  }
  ~Child() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }

  // Calls `act` once the program has printed `lines` lines.
  void AtLines(int lines, std::function<void()> act) {
    wanted_lines_ = lines;
    on_lines_ = std::move(act);
  }
  void Write(const std::string& text) {
    process_.write(text.data(), static_cast<qint64>(text.size()));
    process_.closeWriteChannel();
  }
  void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }

  // Runs the event loop until the program ends; its exit code, or -1 when
  // it ended by a signal or outlived the bound.
  int Finish() {
    if (process_.state() != QProcess::NotRunning) {
      QEventLoop loop;
      QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
      QTimer::singleShot(kBoundMs, &loop, &QEventLoop::quit);
      loop.exec();
    }
    out_ += process_.readAllStandardOutput().toStdString();
    err_ = process_.readAllStandardError().toStdString();
    lines_ = static_cast<int>(std::count(out_.begin(), out_.end(), '\n'));
    if (process_.state() != QProcess::NotRunning) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  int Lines() const { return lines_; }

 private:
  QProcess process_;
  std::string out_;
  std::string err_;
  int lines_ = 0;
  int wanted_lines_ = 0;
  std::function<void()> on_lines_;
};

std::string Query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string value = "(error)";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "(null)";
    } else if (rc == SQLITE_DONE) {
      value = "(none)";
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

class QbxctlProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    catalogue::Build();
  }
  void SetUp() override {
    sim_ = std::make_unique<qbxsim::SimSegment>(qbxsim::SimSegmentOptions::ConnectedQuiet());
    ASSERT_TRUE(sim_->Start());
    db_ = dir_.filePath("history.sqlite").toStdString();
  }
  QString Db() const { return QString::fromStdString(db_); }

  QTemporaryDir dir_;
  std::unique_ptr<qbxsim::SimSegment> sim_;
  std::string db_;
};

TEST_F(QbxctlProcess, ExitCodesOfTheProgram) {
  const struct {
    QStringList arguments;
    int code;
  } cases[] = {
      {{"status"}, 0},
      {{"--help"}, 0},
      {{"status", "--bogus"}, 2},
      {{"status", "--mac", "025142460099", "--timeout-ms", "100"}, 4},
  };
  for (const auto& c : cases) {
    Child child(dir_.path(), c.arguments);
    EXPECT_EQ(child.Finish(), c.code) << c.arguments.join(' ').toStdString() << "\n" << child.Err();
  }
  sim_->Stop();
  Child none(dir_.path(), {"discover", "--wait-ms", "100"});
  EXPECT_EQ(none.Finish(), 3) << none.Err();
}

TEST_F(QbxctlProcess, CtrlCEndsAWatchAfterItsReadingWithEveryReadingRecorded) {
  Child watch(dir_.path(),
              {"watch", "--record", "--db", Db(), "--interval", "0.05", "--format", "json"});
  watch.AtLines(5, [&watch] { watch.Signal(SIGINT); });
  EXPECT_EQ(watch.Finish(), 0) << watch.Err();
  EXPECT_GE(watch.Lines(), 5);
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM reading"), std::to_string(watch.Lines()));
}

TEST_F(QbxctlProcess, AWatchKilledAtAnyMomentLeavesAWholeFile) {
  // Readings as fast as they come; killed after a different count each time.
  int printed = 0;
  for (const int kill_after : {3, 7, 12, 20, 31}) {
    Child watch(dir_.path(),
                {"watch", "--record", "--db", Db(), "--interval", "0.01", "--format", "csv"});
    watch.AtLines(kill_after + 1, [&watch] { watch.Signal(SIGKILL); });
    EXPECT_EQ(watch.Finish(), -1);
    printed += watch.Lines() - 1;  // less the header
    // Each reading is recorded before it is printed: at most the one in
    // flight when the kill came is in the file without its line.
    const int rows = std::stoi(Query(db_, "SELECT count(*) FROM reading"));
    EXPECT_GE(rows, printed) << "a printed reading is missing after kill " << kill_after;
    EXPECT_LE(rows, printed + 1);
    printed = rows;
    ASSERT_EQ(Query(db_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Query(db_, "PRAGMA foreign_key_check"), "(none)");
    EXPECT_EQ(Query(db_,
                    "SELECT count(*) FROM reading WHERE online = 1 AND ("
                    "downstream_kbps IS NULL OR aal5_crc_errors IS NULL OR device_id IS NULL)"),
              "0")
        << "half a reading";
  }
}

TEST_F(QbxctlProcess, TwoRecordingWatchesShareOneFile) {
  Child first(dir_.path(), {"watch", "--record", "--db", Db(), "--interval", "0.02", "--count",
                            "25", "--quiet"});
  Child second(dir_.path(), {"watch", "--record", "--db", Db(), "--interval", "0.02", "--count",
                             "25", "--quiet"});
  EXPECT_EQ(first.Finish(), 0) << first.Err();
  EXPECT_EQ(second.Finish(), 0) << second.Err();
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM reading"), "50");
  EXPECT_EQ(Query(db_, "PRAGMA integrity_check"), "ok");
}

TEST_F(QbxctlProcess, APasswordOnAPipedStandardInputIsReadWithoutAPrompt) {
  Child credentials(dir_.path(), {"credentials", "--user", "alice"});
  credentials.Write("hunter2\n");
  EXPECT_EQ(credentials.Finish(), 0) << credentials.Err();
  EXPECT_EQ(sim_->RunningConfig(sim_->ModemIndex(0)).ppp_password, "hunter2");
  EXPECT_EQ(credentials.Err().find("PPP password:"), std::string::npos) << credentials.Err();
  EXPECT_EQ((credentials.Out() + credentials.Err()).find("hunter2"), std::string::npos);
}

TEST_F(QbxctlProcess, APlotIsDrawnWithoutADisplay) {
  Child watch(dir_.path(), {"watch", "--record", "--db", Db(), "--interval", "0.02", "--count",
                            "10", "--quiet"});
  ASSERT_EQ(watch.Finish(), 0) << watch.Err();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString png = dir_.filePath("line.png");
  Child plot(dir_.path(), {"history", "plot", "--db", Db(), "--out", png});
  EXPECT_EQ(plot.Finish(), 0) << plot.Err();
  EXPECT_TRUE(QFile::exists(png));
  EXPECT_EQ(plot.Err(), "Wrote " + png.toStdString() + " (10 readings).\n");
}

}  // namespace
