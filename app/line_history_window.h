#pragma once

// "Line history…": one modem's recorded line over a chosen range (1 h,
// 24 h, 7 days, 30 days, all), drawn by the same plot as `qbxctl history
// plot` (history/plot), hover to read a value with its time, and the shown
// range exported as PNG or CSV. A database that holds several modems offers
// them in a chooser; the window shows one at a time. The database is only
// read, so the window
// works while qbxctl or qbxdiag records into it; a file that cannot be used
// (not SQLite, another program's, damaged) shows its message instead.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class LinePlot;
class QComboBox;
class QButtonGroup;
class QLabel;
class QPushButton;

class LineHistoryWindow : public QWidget {
  Q_OBJECT

 public:
  // `mac` empty: the first modem the database holds.
  LineHistoryWindow(std::string database_path, std::string mac, QWidget* parent = nullptr);
  ~LineHistoryWindow() override;

  enum Range { kHour, kDay, kWeek, kMonth, kAll };
  // Reads the range again and repaints (the buttons call it).
  void ShowRange(Range range);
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

 private:
  void ShowMessage(const QString& text);

  std::string database_path_;
  std::string mac_;
  Range range_ = kDay;
  std::int64_t shown_from_ms_ = 0;
  std::int64_t shown_until_ms_ = 0;
  std::unique_ptr<LinePlot> plot_;
  std::string title_;
  QWidget* canvas_ = nullptr;
  QLabel* message_ = nullptr;
  QButtonGroup* ranges_ = nullptr;
  QComboBox* modems_ = nullptr;
};
