/*
 * Shows one modem's recorded line history as a plot over a chosen range, and exports it as PNG or
 * CSV. ShowRange draws from prepared plots when it has them; otherwise it reads the database
 * itself if the range is small, or leaves it to a worker thread. Prepare starts that worker, which
 * fills the plots of all ranges in one read, and PreparationDone takes the result back on the
 * window's thread. The widgets and members are touched only there; the worker shares nothing with
 * the window but the cancel flag.
 */
#include "app/line_history_window.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <limits>

#include "history/export.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "history/line_changes.h"
#include "history/plot/history_plot.h"

namespace {

// Indexed by Range, as are the names below, so the three must keep the same order. The 0 for "all"
// is no length: SpanOf treats that range separately and RangeHoldingAll stops before it.
constexpr std::int64_t kRangeMs[] = {3600000LL, 86400000LL, 7 * 86400000LL, 30 * 86400000LL, 0};
constexpr const char* kRangeNames[] = {"1 h", "24 h", "7 days", "30 days", "all"};
// The canvas and the plots share this size, so a mouse position on the canvas can be handed to the
// plot unscaled.
constexpr QSize kPlotSize{1000, 760};

using Shown = LineHistoryWindow::PreparedPlots::Shown;

// The span a range shows: up to now (or the last reading, if the clock is
// behind it); "all" from the first reading.
Shown SpanOf(LineHistoryWindow::Range range, const std::optional<HistoryStore::Extent>& extent,
             std::int64_t now_ms) {
  Shown shown;
  // The end is exclusive, so 1 is added to keep the last reading inside. With the last reading at
  // 5000 and the clock at 4000, the span ends at 5001.
  shown.until_ms = std::max(now_ms, extent ? extent->last_ms + 1 : now_ms);
  // With no readings there is no first one to start from, so "all" falls back to the last hour.
  shown.from_ms = range == LineHistoryWindow::kAll
                      ? (extent ? extent->first_ms : shown.until_ms - 3600000)
                      : shown.until_ms - kRangeMs[range];
  return shown;
}

std::string TitleOf(const std::string& mac, LineHistoryWindow::Range range) {
  return "QBX-460E " + mac + " line history, last " + kRangeNames[range];
}

// Thrown out of the reading callback to leave ForEach early; PreparePlots catches it itself.
struct Cancelled {};

// The worker thread's pass: every range's plot from one read of the longest.
std::shared_ptr<const LineHistoryWindow::PreparedPlots> PreparePlots(
    const std::string& path, const std::string& mac, std::shared_ptr<std::atomic<bool>> cancelled) {
  auto prepared = std::make_shared<LineHistoryWindow::PreparedPlots>();
  prepared->mac = mac;
  // Taken once, so all ranges end at the same moment and the plots' age counts from before the
  // read.
  prepared->made_ms = QDateTime::currentMSecsSinceEpoch();
  try {
    const HistoryStore store(path, HistoryStore::Access::kRead);
    const std::optional<HistoryStore::Extent> extent = store.TimeExtent(mac);
    prepared->readings = extent.has_value();
    // Plain pointers for adding readings; the plots are owned by prepared->ranges.
    std::array<LinePlot*, LineHistoryWindow::kRangeCount> plots{};
    std::int64_t from_ms = std::numeric_limits<std::int64_t>::max();
    std::int64_t until_ms = 0;
    for (int r = 0; r < LineHistoryWindow::kRangeCount; ++r) {
      Shown& shown = prepared->ranges[r];
      shown = SpanOf(static_cast<LineHistoryWindow::Range>(r), extent, prepared->made_ms);
      auto plot = std::make_shared<LinePlot>(shown.from_ms, shown.until_ms, kPlotSize);
      plots[r] = plot.get();
      shown.plot = std::move(plot);
      // Widens the read to cover every range, so that a single pass over the database serves them
      // all.
      from_ms = std::min(from_ms, shown.from_ms);
      until_ms = std::max(until_ms, shown.until_ms);
    }
    std::int64_t seen = 0;
    store.ForEach(
        from_ms, until_ms,
        [&](const Reading& r) {
          // The mask lets the flag be looked at once in 4096 readings.
          if ((++seen & 0xfff) == 0 && cancelled->load()) throw Cancelled{};
          for (int i = 0; i < LineHistoryWindow::kRangeCount; ++i) {
            const Shown& shown = prepared->ranges[i];
            // A reading goes into each range that covers it: one from two hours ago is added to
            // all but the "1 h" plot.
            if (r.time_ms >= shown.from_ms && r.time_ms < shown.until_ms) plots[i]->Add(r);
          }
        },
        mac, LinePlot::FiguresUsed());
  } catch (const Cancelled&) {
    // Null marks a cancelled pass, so whoever takes the result must check for it.
    return nullptr;
  } catch (const std::exception& error) {
    // The error travels as text in the result, so result() does not throw it on the window's
    // thread.
    prepared->error = error.what();
  }
  return prepared;
}

// Paints the window's plot and says what lies under the mouse.
class PlotCanvas : public QWidget {
 public:
  explicit PlotCanvas(LineHistoryWindow* window) : QWidget(window), window_(window) {
    // Without tracking, moves would arrive only while a button is held down, and the hover text
    // would not follow the mouse.
    setMouseTracking(true);
    setFixedSize(kPlotSize);
  }
  // The canvas does not own the plot. The window keeps it alive through plot_, and must give the
  // canvas a new pointer, or null, whenever it lets go of the old one.
  void SetPlot(const LinePlot* plot, std::string title) {
    plot_ = plot;
    title_ = std::move(title);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (plot_ == nullptr) {
      painter.fillRect(rect(), Qt::white);
      return;
    }
    plot_->Render(painter, title_);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    const QString text = window_->HoverText(event->position().toPoint());
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(event->globalPosition().toPoint(), text, this);
    }
  }

 private:
  LineHistoryWindow* window_;
  const LinePlot* plot_ = nullptr;
  std::string title_;
};

}  // namespace

LineHistoryWindow::LineHistoryWindow(std::string database_path, std::string mac, QWidget* parent)
    : QWidget(parent, Qt::Window), database_path_(std::move(database_path)), mac_(std::move(mac)) {
  // The window deletes itself when closed, so it must be created with new and not be used after
  // that.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("LineHistoryWindow"));
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  ranges_ = new QButtonGroup(this);
  for (int r = kHour; r <= kAll; ++r) {
    auto* button = new QPushButton(QString::fromLatin1(kRangeNames[r]), this);
    button->setCheckable(true);
    // The button's id is its Range value, which the click handler casts back.
    ranges_->addButton(button, r);
    bar->addWidget(button);
  }
  connect(ranges_, &QButtonGroup::idClicked, this,
          [this](int id) { ShowRange(static_cast<Range>(id)); });
  modems_ = new QComboBox(this);
  modems_->setObjectName(QStringLiteral("ModemChooser"));
  modems_->setToolTip(QStringLiteral("Modem"));
  modems_->hide();
  // The signal comes only from a user's choice, and the range stays as it was.
  connect(modems_, &QComboBox::activated, this, [this](int index) {
    mac_ = modems_->itemText(index).toStdString();
    ShowRange(range_);
  });
  bar->addWidget(modems_);
  bar->addStretch();
  auto* png = new QPushButton(QStringLiteral("Export PNG…"), this);
  auto* csv = new QPushButton(QStringLiteral("Export CSV…"), this);
  connect(png, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export PNG"), QString(),
                                                      QStringLiteral("PNG (*.png)"));
    if (!path.isEmpty()) ExportPng(path);
  });
  connect(csv, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export CSV"), QString(),
                                                      QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty()) ExportCsv(path);
  });
  bar->addWidget(png);
  bar->addWidget(csv);
  layout->addLayout(bar);
  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->hide();
  layout->addWidget(message_);
  canvas_ = new PlotCanvas(this);
  layout->addWidget(canvas_);
  preparation_ = new QFutureWatcher<std::shared_ptr<const PreparedPlots>>(this);
  // Connected before the first ShowRange, which may start a pass whose end must not be missed.
  connect(preparation_, &QFutureWatcherBase::finished, this, &LineHistoryWindow::PreparationDone);
  ShowRange(kDay);
}

// The flag is held by a shared pointer because the worker may still look at it after the window is
// gone.
LineHistoryWindow::~LineHistoryWindow() {
  // A pass still reading stops at its next few thousand rows; its result
  // goes nowhere.
  cancelled_->store(true);
}

void LineHistoryWindow::ShowMessage(const QString& text) {
  message_->setText(text);
  message_->setVisible(!text.isEmpty());
}

// Asks whether the label was hidden, not whether it is visible, so the message can be read even
// before the window is on the screen.
QString LineHistoryWindow::Message() const {
  return message_->isHidden() ? QString() : message_->text();
}

void LineHistoryWindow::ShowRange(Range range) {
  range_ = range;
  if (QAbstractButton* button = ranges_->button(range)) button->setChecked(true);
  // Prepared plots serve only the modem they were made for. A pass that found no readings is not
  // reused, so the file is looked at again in case some have been recorded since.
  if (prepared_ && prepared_->mac == mac_ && prepared_->readings) {
    Show(prepared_->ranges[range]);
    // Plots past their time are still shown at once; PreparationDone replaces them when the new
    // pass ends.
    if (QDateTime::currentMSecsSinceEpoch() - prepared_->made_ms > kPreparedFreshMs) Prepare();
    return;
  }
  // The canvas lets go of the plot before plot_ frees it.
  static_cast<PlotCanvas*>(canvas_)->SetPlot(nullptr, {});
  plot_.reset();
  try {
    // Opened for each look: a reader never holds the file between looks, so
    // a recorder is never kept waiting by this window.
    const HistoryStore store(database_path_, HistoryStore::Access::kRead);
    const std::vector<std::string> modems = store.ModemMacs();
    if (mac_.empty() && !modems.empty()) mac_ = modems.front();
    {
      // Clearing and refilling the chooser changes its index, which must not be taken for a
      // choice.
      const QSignalBlocker quiet(modems_);
      modems_->clear();
      for (const std::string& modem : modems) modems_->addItem(QString::fromStdString(modem));
      modems_->setCurrentIndex(modems_->findText(QString::fromStdString(mac_)));
      modems_->setVisible(modems.size() > 1);
    }
    setWindowTitle(QStringLiteral("Line history %1").arg(QString::fromStdString(mac_)));
    const std::optional<HistoryStore::Extent> extent = store.TimeExtent(mac_);
    Shown shown = SpanOf(range, extent, QDateTime::currentMSecsSinceEpoch());
    // Kept even when no plot can be drawn yet, since ExportCsv reads by this span.
    shown_from_ms_ = shown.from_ms;
    shown_until_ms_ = shown.until_ms;
    if (!extent) {
      ShowMessage(QStringLiteral("No readings of this modem recorded yet."));
    } else {
      // Counting first decides who reads: up to kDirectReadings are plotted here at once, while
      // more would freeze the window and are left to the worker.
      const std::int64_t count = store.Range(shown.from_ms, shown.until_ms, mac_).count;
      if (count <= kDirectReadings) {
        auto plot = std::make_shared<LinePlot>(shown.from_ms, shown.until_ms, kPlotSize);
        store.ForEach(
            shown.from_ms, shown.until_ms, [&plot](const Reading& r) { plot->Add(r); }, mac_,
            LinePlot::FiguresUsed());
        shown.plot = std::move(plot);
        Show(shown);
      } else {
        ShowMessage(QStringLiteral("Reading %L1 readings of the last %2…")
                        .arg(count)
                        .arg(QString::fromLatin1(kRangeNames[range])));
      }
    }
    // Started even after a direct read, so that the other ranges are ready when they are chosen.
    Prepare();
  } catch (const std::exception& error) {
    // Not SQLite, another program's, damaged, missing: say so, draw nothing.
    plot_.reset();
    ShowMessage(QString::fromUtf8(error.what()));
  }
}

// Finds the shortest range that reaches back to the first reading. If that is 25 hours old, "1 h"
// and "24 h" are too short and "7 days" is returned. Without readings, or if the file cannot be
// read, it is the hour.
LineHistoryWindow::Range LineHistoryWindow::RangeHoldingAll() const {
  try {
    const HistoryStore store(database_path_, HistoryStore::Access::kRead);
    const std::optional<HistoryStore::Extent> extent = store.TimeExtent(mac_);
    if (!extent) return kHour;
    const std::int64_t age_ms = QDateTime::currentMSecsSinceEpoch() - extent->first_ms;
    for (int r = kHour; r < kAll; ++r) {
      if (age_ms <= kRangeMs[r]) return static_cast<Range>(r);
    }
    return kAll;
  } catch (const std::exception&) {
    return kHour;
  }
}

void LineHistoryWindow::Show(const PreparedPlots::Shown& shown) {
  // Replacing plot_ may free the plot the canvas still points to, so SetPlot must follow before
  // control returns to the event loop.
  plot_ = shown.plot;
  shown_from_ms_ = shown.from_ms;
  shown_until_ms_ = shown.until_ms;
  title_ = TitleOf(mac_, range_);
  ShowMessage(QString());
  static_cast<PlotCanvas*>(canvas_)->SetPlot(plot_.get(), title_);
}

// Keeps at most one pass running. If modem B is chosen while A is being read, the request is only
// noted, and PreparationDone starts the next pass for whichever modem is chosen by then.
void LineHistoryWindow::Prepare() {
  if (preparing_) {
    // The pass under way is as fresh as a new one, unless it reads another
    // modem than the one now chosen.
    if (preparing_mac_ != mac_) prepare_again_ = true;
    return;
  }
  preparing_ = true;
  prepare_again_ = false;
  preparing_mac_ = mac_;
  preparation_->setFuture(QtConcurrent::run(PreparePlots, database_path_, mac_, cancelled_));
}

void LineHistoryWindow::PreparationDone() {
  // Cleared first, or the Prepare call at the end would take this pass for one still running.
  preparing_ = false;
  std::shared_ptr<const PreparedPlots> prepared = preparation_->result();
  // A result that is cancelled, failed, empty or for another modem is dropped, and what the window
  // shows stays as it is.
  if (prepared && prepared->mac == mac_ && prepared->error.empty() && prepared->readings) {
    prepared_ = std::move(prepared);
    // Uses the range chosen now, which may differ from the one shown when the pass began.
    Show(prepared_->ranges[range_]);
  }
  // The chooser moved to another modem meanwhile: that one's pass is next.
  // A pass that failed is not repeated until a range is chosen again.
  if (prepare_again_) Prepare();
}

// Events must be processed while waiting, because PreparationDone, which clears the flag, is
// itself called from the event loop. A follow-up pass sets the flag again before the loop tests
// it, so that one is waited for too.
void LineHistoryWindow::WaitUntilSettled() {
  while (preparing_) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

QString LineHistoryWindow::HoverText(QPoint point) const {
  // An empty text makes the canvas hide its tooltip.
  if (!plot_) return {};
  return QString::fromUtf8(plot_->Describe(point).c_str());
}

bool LineHistoryWindow::ExportPng(const QString& path) {
  // Nothing is drawn yet, so nothing is written and no message appears.
  if (!plot_) return false;
  try {
    plot_->Write(path.toStdString(), title_);
    return true;
  } catch (const HistoryError& error) {
    ShowMessage(QString::fromUtf8(error.what()));
    return false;
  }
}

// Reads the shown span from the database again instead of using the plot, so it works while the
// plot is still being prepared. Unlike the plot reads, it does not limit the figures to those a
// plot uses.
bool LineHistoryWindow::ExportCsv(const QString& path) {
  try {
    const HistoryStore store(database_path_, HistoryStore::Access::kRead);
    std::string text = ExportCsvHeader();
    // Lives outside the callback because it is carried from one reading to the next; a new one for
    // each row would have nothing to compare with.
    LineChangeTracker changes;
    store.ForEach(
        shown_from_ms_, shown_until_ms_,
        [&](const Reading& r) { AppendExportCsvRow(text, r, changes.Next(r)); }, mac_);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // export leaves an existing file as it was. That is why the result of commit is checked as
    // well.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit()) {
      ShowMessage(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    ShowMessage(QString::fromUtf8(error.what()));
    return false;
  }
}
