#include "app/line_history_window.h"

#include <QButtonGroup>
#include <QComboBox>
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

#include <limits>

#include "history/export.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "history/line_changes.h"
#include "history/plot/history_plot.h"

namespace {

constexpr std::int64_t kRangeMs[] = {3600000LL, 86400000LL, 7 * 86400000LL, 30 * 86400000LL, 0};
constexpr const char* kRangeNames[] = {"1 h", "24 h", "7 days", "30 days", "all"};
constexpr QSize kPlotSize{1000, 760};

// Paints the window's plot and says what lies under the mouse.
class PlotCanvas : public QWidget {
 public:
  explicit PlotCanvas(LineHistoryWindow* window) : QWidget(window), window_(window) {
    setMouseTracking(true);
    setFixedSize(kPlotSize);
  }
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
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("LineHistoryWindow"));
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  ranges_ = new QButtonGroup(this);
  for (int r = kHour; r <= kAll; ++r) {
    auto* button = new QPushButton(QString::fromLatin1(kRangeNames[r]), this);
    button->setCheckable(true);
    ranges_->addButton(button, r);
    bar->addWidget(button);
  }
  connect(ranges_, &QButtonGroup::idClicked, this,
          [this](int id) { ShowRange(static_cast<Range>(id)); });
  modems_ = new QComboBox(this);
  modems_->setObjectName(QStringLiteral("ModemChooser"));
  modems_->setToolTip(QStringLiteral("Modem"));
  modems_->hide();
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
  ShowRange(kDay);
}

LineHistoryWindow::~LineHistoryWindow() = default;

void LineHistoryWindow::ShowMessage(const QString& text) {
  message_->setText(text);
  message_->setVisible(!text.isEmpty());
}

QString LineHistoryWindow::Message() const {
  return message_->isVisible() ? message_->text() : QString();
}

void LineHistoryWindow::ShowRange(Range range) {
  range_ = range;
  if (QAbstractButton* button = ranges_->button(range)) button->setChecked(true);
  static_cast<PlotCanvas*>(canvas_)->SetPlot(nullptr, {});
  plot_.reset();
  try {
    // Opened for each range: a reader never holds the file between looks, so
    // a recorder is never kept waiting by this window.
    const HistoryStore store(database_path_, HistoryStore::Access::kRead);
    const auto modems = store.Modems();
    if (mac_.empty() && !modems.empty()) mac_ = modems.front().mac;
    {
      const QSignalBlocker quiet(modems_);
      modems_->clear();
      for (const HistoryStore::Modem& modem : modems) {
        modems_->addItem(QString::fromStdString(modem.mac));
      }
      modems_->setCurrentIndex(modems_->findText(QString::fromStdString(mac_)));
      modems_->setVisible(modems.size() > 1);
    }
    const HistoryStore::Span all = store.Range(std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max(), mac_);
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    shown_until_ms_ = std::max(now, all.last_ms + 1);
    shown_from_ms_ = range == kAll ? (all.count > 0 ? all.first_ms : shown_until_ms_ - 3600000)
                                   : shown_until_ms_ - kRangeMs[range];
    plot_ = std::make_unique<LinePlot>(shown_from_ms_, shown_until_ms_, kPlotSize);
    store.ForEach(
        shown_from_ms_, shown_until_ms_, [this](const Reading& r) { plot_->Add(r); }, mac_);
    title_ = "QBX-460E " + mac_ + " line history, last " + kRangeNames[range];
    setWindowTitle(QStringLiteral("Line history %1").arg(QString::fromStdString(mac_)));
    ShowMessage(all.count == 0 ? QStringLiteral("No readings of this modem recorded yet.")
                               : QString());
    static_cast<PlotCanvas*>(canvas_)->SetPlot(plot_.get(), title_);
  } catch (const std::exception& error) {
    // Not SQLite, another program's, damaged, missing: say so, draw nothing.
    plot_.reset();
    ShowMessage(QString::fromUtf8(error.what()));
  }
}

QString LineHistoryWindow::HoverText(QPoint point) const {
  if (!plot_) return {};
  return QString::fromUtf8(plot_->Describe(point).c_str());
}

bool LineHistoryWindow::ExportPng(const QString& path) {
  if (!plot_) return false;
  try {
    plot_->Write(path.toStdString(), title_);
    return true;
  } catch (const HistoryError& error) {
    ShowMessage(QString::fromUtf8(error.what()));
    return false;
  }
}

bool LineHistoryWindow::ExportCsv(const QString& path) {
  try {
    const HistoryStore store(database_path_, HistoryStore::Access::kRead);
    std::string text = ExportCsvHeader();
    LineChangeTracker changes;
    store.ForEach(
        shown_from_ms_, shown_until_ms_,
        [&](const Reading& r) { AppendExportCsvRow(text, r, changes.Next(r)); }, mac_);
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
