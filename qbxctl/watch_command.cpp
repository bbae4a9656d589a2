// `qbxctl watch`: a status reading every S seconds until interrupted, each
// printed and, with --record, kept in the history before it is printed (so
// whatever was printed is in the file).

#include <QDateTime>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "history/history_store.h"
#include "history/line_changes.h"
#include "platform/settings.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/reading_format.h"
#include "qbxctl/session.h"

namespace {

// Ctrl-C and SIGTERM end the watch after the reading in progress: the
// handler only writes a byte to a socket pair, and the event loop sees it.
// A second signal ends the process at once (the history stays whole: every
// reading is its own transaction).
class StopSignals : public QObject {
 public:
  StopSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_) != 0) return;
    write_end_ = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] {
      // The byte only wakes the loop; a failed read changes nothing here.
      char byte;
      [[maybe_unused]] const ssize_t woken = ::read(pipe_[0], &byte, 1);
      stopped_ = true;
      if (loop_ != nullptr) loop_->quit();
    });
    struct sigaction action {};
    action.sa_handler = &StopSignals::Handle;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() override {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    write_end_ = -1;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  bool Stopped() const { return stopped_; }

  // Runs the event loop for `ms`, or until a stop signal.
  void Wait(int ms) {
    if (stopped_ || ms <= 0) return;
    QEventLoop loop;
    loop_ = &loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    loop_ = nullptr;
  }

 private:
  static void Handle(int) {
    const char byte = 1;
    if (write_end_ >= 0) (void)!::write(write_end_, &byte, 1);
  }

  static inline volatile sig_atomic_t write_end_ = -1;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  QEventLoop* loop_ = nullptr;
  bool stopped_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

int WatchCommand(Context& context) {
  const double interval_s = context.args.Seconds("interval", 0.01, 86400).value_or(3.0);
  const std::optional<long long> count = context.args.Integer("count", 1, 1LL << 40);
  const bool record = context.args.Flag("record");
  const OutputFormat format = context.args.Format();

  // A database that cannot be used stops the watch before it starts.
  std::unique_ptr<HistoryStore> store;
  HistoryStore::RetentionBound bound;
  if (record) {
    store = std::make_unique<HistoryStore>(
        context.DatabasePath(), HistoryStore::Access::kWrite,
        [&context](const std::string& notice) { context.Warn(notice); });
    // The session reports the settings file's problems.
    std::vector<std::string> ignored;
    const Settings settings = Settings::Load(Settings::DefaultPath(), &ignored);
    bound = HistoryStore::RetentionBound::FromSettings(settings);
  }
  // Resyncs and deltas per modem (a watch by discovery may meet another).
  std::map<std::string, LineChangeTracker> changes;
  // The automatic bound at the start and then once an hour; each step is a
  // short transaction, so another recorder never waits long.
  std::int64_t next_prune_ms = 0;
  Session& session = context.session();
  StopSignals stop;

  if (format == OutputFormat::kText) context.Print(ReadingLineHeader());
  if (format == OutputFormat::kCsv) context.Print(HistoryCsvHeader());
  context.io.out.flush();

  const auto interval_ms = static_cast<qint64>(std::llround(interval_s * 1000));
  const qint64 start = QDateTime::currentMSecsSinceEpoch();
  std::vector<Reading> unrecorded;
  std::set<std::string> reported;
  long long taken = 0;
  while (!stop.Stopped()) {
    const Reading reading = session.ReadStatus();
    if (store) {
      // A reading the file could not take waits for the next chance.
      unrecorded.push_back(reading);
      try {
        store->Record(unrecorded);
        unrecorded.clear();
      } catch (const HistoryWriteError& error) {
        if (reported.insert(error.what()).second) {
          context.Warn(std::string(error.what()) + "; keeping the readings to try again");
        }
      }
    }
    if (store && reading.time_ms >= next_prune_ms) {
      next_prune_ms = reading.time_ms + 3600000;
      try {
        store->PruneToBound(reading.time_ms, bound);
      } catch (const HistoryWriteError& error) {
        context.Warn(std::string(error.what()) + "; pruning again in an hour");
      }
    }
    const LineChange change = changes[reading.device.mac].Next(reading);
    switch (format) {
      case OutputFormat::kJson: {
        JsonObject object = ReadingJson(reading, true);
        AddChangeJson(object, change);
        context.Print(object.Text() + "\n");
        break;
      }
      case OutputFormat::kCsv: {
        std::string row;
        AppendHistoryCsvRow(row, reading, change);
        context.Print(row);
        break;
      }
      case OutputFormat::kText:
        context.Print(ResyncLine(reading, change));
        context.Print(ReadingLine(reading));
        break;
    }
    context.io.out.flush();
    if (count && ++taken >= *count) break;

    // Readings keep to the interval's grid from the start; one that took
    // longer than an interval skips the slots it overran.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 next = start + ((now - start) / interval_ms + 1) * interval_ms;
    stop.Wait(static_cast<int>(next - now));
  }

  if (!unrecorded.empty()) {
    try {
      store->Record(unrecorded);
    } catch (const HistoryWriteError& error) {
      throw CommandError(
          ExitCode::kUsage,
          std::to_string(unrecorded.size()) + " reading(s) could not be recorded: " + error.what());
    }
  }
  return 0;
}
