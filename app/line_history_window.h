#pragma once

// "Line history…": one modem's recorded line over a chosen range (1 h,
// 24 h, 7 days, 30 days, all), drawn by the same plot as `qbxctl history
// plot` (history/plot), hover to read a value with its time, and the shown
// range exported as PNG or CSV. A database that holds several modems offers
// them in a chooser; the window shows one at a time. The database is only
// read, so the window works while qbxctl or qbxdiag records into it; a file
// that cannot be used (not SQLite, another program's, damaged) shows its
// message instead.
//
// A month of 3-second readings is 864,000 rows, a second's reading: the
// window opens on the last 24 h read at once, then prepares the plot of
// every range in one pass on a worker thread, so that choosing a range shows
// its prepared plot at once (and prepares them again, behind it, once they
// are a minute old). A range too long to read at once before the first pass
// is done says so until it is.

#include <QFutureWatcher>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class LinePlot;
class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;

class LineHistoryWindow : public QWidget {
  Q_OBJECT

 public:
  // Ranges with at most this many readings are read when chosen.
  static constexpr std::int64_t kDirectReadings = 60000;
  // Prepared plots older than this are prepared again when a range is chosen.
  static constexpr std::int64_t kPreparedFreshMs = 60000;

  // `mac` empty: the first modem the database holds.
  LineHistoryWindow(std::string database_path, std::string mac, QWidget* parent = nullptr);
  ~LineHistoryWindow() override;

  enum Range { kHour, kDay, kWeek, kMonth, kAll, kRangeCount };
  // Shows the range (the buttons call it): its prepared plot, or one read
  // now, or a message until the preparation in progress has it.
  void ShowRange(Range range);
  // The shortest range that holds every reading of the modem (1 h when it
  // has none, or the file cannot be read).
  Range RangeHoldingAll() const;
  // The message shown instead of a plot, empty when there is a plot.
  QString Message() const;
  // What hovering at `point` of the plot says (empty outside the panels).
  QString HoverText(QPoint point) const;
  // The shown range as a picture or CSV; false with the reason in Message
  // when it could not be written.
  bool ExportPng(const QString& path);
  bool ExportCsv(const QString& path);
  // The plot widget, for pictures of the window.
  QWidget* PlotArea() const { return canvas_; }
  // The modem shown, and the chooser of the modems the database holds
  // (hidden when it holds one).
  const std::string& Mac() const { return mac_; }
  QComboBox* ModemChooser() const { return modems_; }
  // Runs the event loop until no preparation is in progress.
  void WaitUntilSettled();
  bool Preparing() const { return preparing_; }

  // What one pass over the database makes: a plot of every range.
  struct PreparedPlots {
    std::string mac;
    std::int64_t made_ms = 0;
    bool readings = false;  // the file holds some of the modem's
    struct Shown {
      std::shared_ptr<const LinePlot> plot;
      std::int64_t from_ms = 0;
      std::int64_t until_ms = 0;
    };
    std::array<Shown, kRangeCount> ranges;
    std::string error;
  };

 private:
  void ShowMessage(const QString& text);
  void Show(const PreparedPlots::Shown& shown);
  void Prepare();
  void PreparationDone();

  std::string database_path_;
  std::string mac_;
  Range range_ = kDay;
  std::int64_t shown_from_ms_ = 0;
  std::int64_t shown_until_ms_ = 0;
  std::shared_ptr<const LinePlot> plot_;
  std::shared_ptr<const PreparedPlots> prepared_;
  QFutureWatcher<std::shared_ptr<const PreparedPlots>>* preparation_ = nullptr;
  // Told to the worker thread: the window has gone, stop reading.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  bool preparing_ = false;
  std::string preparing_mac_;
  bool prepare_again_ = false;
  std::string title_;
  QWidget* canvas_ = nullptr;
  QLabel* message_ = nullptr;
  QButtonGroup* ranges_ = nullptr;
  QComboBox* modems_ = nullptr;
};
