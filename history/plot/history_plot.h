#pragma once

// One modem's line over time, drawn from the history: five panels on one
// time axis (line rates, SNR margins, attenuation, output power, and
// FEC/CRC/HEC errors per minute on ranges up to a day, per hour on longer
// ones). Periods with the line not up (the modem offline, or its ADSL link
// not "Connected") are shaded and break the lines; stretches with no
// readings at all (nothing was recording) break them too. Each resync is a
// vertical marker across the panels.
//
// Readings are taken one at a time in time order and folded into one bucket
// per pixel column (first, lowest, highest and last value of each series),
// so a week of 3-second readings costs no more to draw than an hour and
// every spike stays visible. Rendering needs a QGuiApplication (fonts), but
// never a display: PNG is drawn into a QImage, SVG by QSvgGenerator.

#include <QRect>
#include <QSize>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/line_changes.h"
#include "history/reading.h"

class QPainter;

// Errors per minute between two readings of a counter, `elapsed_ms` apart.
// A counter that went down was reset (the modem restarted): everything it
// counts now is new.
double ErrorsPerMinute(std::int64_t previous, std::int64_t current, std::int64_t elapsed_ms);

class LinePlot {
 public:
  enum Series {
    kRateDown,
    kRateUp,
    kSnrDown,
    kSnrUp,
    kAttenuationDown,
    kAttenuationUp,
    kPowerDown,
    kPowerUp,
    kFecPerMinute,
    kCrcPerMinute,
    kHecPerMinute,
    kSeriesCount
  };
  static constexpr QSize kDefaultSize{1200, 1000};

  // The time axis runs from first_ms to last_ms.
  LinePlot(std::int64_t first_ms, std::int64_t last_ms, QSize size = kDefaultSize);

  // The figures (by StatusFields index) a plot uses: those it draws, the
  // link state and the counters that tell a resync. A long read can leave
  // the others out.
  static std::bitset<kStatusFieldCount> FiguresUsed();

  // Readings in time order.
  void Add(const Reading& reading);

  void Render(QPainter& painter, const std::string& title) const;
  // FILE.png or FILE.svg (by its extension, in any letter case), replaced
  // whole or not at all. Raises HistoryError for another extension or a
  // file that cannot be written.
  void Write(const std::string& path, const std::string& title) const;

  QSize Size() const { return size_; }
  // The plot area of panel `panel` (0..4), in pixels of Size().
  QRect PanelRect(int panel) const;
  // The pixel column of a time, and the time of a column.
  int Column(std::int64_t time_ms) const;
  std::int64_t TimeOfColumn(int column) const;
  // What the plot shows at a point of the picture (a panel's values at that
  // time, UTF-8), for hovering; empty outside the panels.
  std::string Describe(QPoint point) const;
  static unsigned SeriesColour(Series series);  // 0xRRGGBB
  static constexpr unsigned kOfflineColour = 0xE4E4E4;
  static constexpr unsigned kResyncColour = 0xE377C2;

  // Resyncs seen, by time, and the errors' bucket length (a minute or an
  // hour, by the range).
  const std::vector<std::int64_t>& ResyncTimes() const { return resync_times_; }
  std::int64_t ErrorBucketMs() const { return error_bucket_ms_; }
  // Errors counted in the bucket that holds `time_ms` (FEC, CRC, HEC), or
  // nothing when no reading with the line up fell in it.
  std::optional<std::array<std::int64_t, 3>> ErrorsAt(std::int64_t time_ms) const;

 private:
  struct Bucket {
    bool used = false;
    bool starts_line = false;  // nothing joins it to the bucket before
    double first = 0, low = 0, high = 0, last = 0;
  };
  void Put(Series series, int column, double value, bool new_line);

  std::int64_t first_ms_;
  std::int64_t last_ms_;
  QSize size_;
  int columns_;
  std::array<std::vector<Bucket>, kSeriesCount> buckets_;
  std::array<bool, kSeriesCount> line_broken_{};
  // Offline stretches as [start, end] pixel columns.
  std::vector<std::pair<int, int>> offline_;
  std::optional<int> offline_since_;
  // What the error rates and the gap rule need of the reading before.
  struct Previous {
    std::int64_t time_ms = 0;
    bool online = false;
    std::array<std::optional<std::int64_t>, 3> counters;  // FEC, CRC, HEC
  };
  std::optional<Previous> previous_;
  // The last intervals between readings, for telling a pause in recording
  // from the ordinary pace.
  static constexpr std::size_t kRecentIntervals = 15;
  std::array<std::int64_t, kRecentIntervals> recent_intervals_ms_{};
  std::size_t intervals_seen_ = 0;
  LineChangeTracker changes_;
  std::vector<std::int64_t> resync_times_;
  std::int64_t error_bucket_ms_;
  // Errors per bucket of error_bucket_ms_ from first_ms_; used: a reading
  // with the line up counted into it.
  struct ErrorBucket {
    bool used = false;
    std::array<std::int64_t, 3> counts{};
  };
  std::vector<ErrorBucket> error_buckets_;
};
