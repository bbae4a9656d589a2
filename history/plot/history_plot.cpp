/*
 * Condenses a time range of readings into one bucket per pixel column and one error count per
 * minute or hour, then draws them as five stacked panels in a PNG or SVG file. The constructor
 * fixes the range, the size and the bucket length; Add must then receive one modem's readings in
 * time order, since gaps, outages and counter deltas are judged against the readings before.
 * Render, Describe and ErrorsAt only read what Add gathered, so the drawing and the text for a
 * point come from the same buckets.
 */
#include "history/plot/history_plot.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QSaveFile>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>

#include "app/catalogue/catalogue.h"
#include "history/history_error.h"
#include "history/line_changes.h"

namespace {

using namespace catalogue;

constexpr int kPanels = 5;
// Pixels around the panels: the left margin holds the value labels, the top the title, the bottom
// the time labels, and each gap the title and legend of the panel below it.
constexpr int kLeft = 70;
constexpr int kRight = 20;
constexpr int kTop = 60;
constexpr int kBottom = 36;
constexpr int kPanelGap = 22;
// A pause in the readings longer than this many ordinary intervals (and at
// least kMinGapMs) means nothing was recording: the lines break there.
constexpr int kGapIntervals = 4;
constexpr std::int64_t kMinGapMs = 10000;

struct PanelSpec {
  const char* title;
  std::vector<LinePlot::Series> series;
  std::vector<const char*> names;
};

// The error panel must stay last, because Render and Describe recognise it by its index and
// complete its title with "minute" or "hour". Its series must also keep the order FEC, CRC, HEC,
// since their positions index the error counts.
const std::array<PanelSpec, kPanels>& Panels() {
  static const std::array<PanelSpec, kPanels> panels = {{
      {"Line rate (kbit/s)", {LinePlot::kRateDown, LinePlot::kRateUp}, {"down", "up"}},
      {"SNR margin (dB)", {LinePlot::kSnrDown, LinePlot::kSnrUp}, {"down", "up"}},
      {"Attenuation (dB)", {LinePlot::kAttenuationDown, LinePlot::kAttenuationUp}, {"down", "up"}},
      {"Output power (dBm)", {LinePlot::kPowerDown, LinePlot::kPowerUp}, {"down", "up"}},
      {"Errors per ",
       {LinePlot::kFecPerMinute, LinePlot::kCrcPerMinute, LinePlot::kHecPerMinute},
       {"FEC", "CRC", "HEC"}},
  }};
  return panels;
}

// Figures behind the first eight series, in series order.
constexpr std::uint8_t kFigureIds[] = {
    kIdDownstream,          kIdUpstream,          kIdDownSnrMargin,   kIdUpSnrMargin,
    kIdDownLineAttenuation, kIdUpLineAttenuation, kIdDownOutputPower, kIdUpOutputPower};
constexpr std::uint8_t kCounterIds[] = {kIdAdslFec, kIdAdslCrc, kIdAdslHec};

QColor Colour(unsigned rgb) {
  return QColor::fromRgb(static_cast<QRgb>(rgb));
}

// 1, 2 or 5 times a power of ten, so that about `count` steps span `range`.
double NiceStep(double range, int count) {
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

// Picks the smallest step that fits at most eight whole times into the span: a day is 24 steps of
// one hour but 8 of three hours, so it gets three. Spans too long for that fall back to the
// largest step.
std::int64_t TimeStep(std::int64_t span_ms) {
  static constexpr std::int64_t kSteps[] = {
      1000,     5000,     15000,    60000,    300000,    900000,    1800000,    3600000,
      10800000, 21600000, 43200000, 86400000, 172800000, 604800000, 1209600000, 2592000000};
  for (const std::int64_t step : kSteps) {
    if (span_ms / step <= 8) return step;
  }
  return kSteps[std::size(kSteps) - 1];
}

QString TimeLabel(std::int64_t ms, std::int64_t span_ms) {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  if (span_ms < 60000) return t.toString(QStringLiteral("HH:mm:ss"));
  if (span_ms <= 86400000) return t.toString(QStringLiteral("HH:mm"));
  return t.toString(QStringLiteral("MM-dd HH:mm"));
}

}  // namespace

// Counting 100 to 130 in 30 seconds gives 60 per minute. A counter that went back is taken to have
// started again from zero, so 100 to 5 in one minute gives 5. Without elapsed time there is no
// rate, and the result is 0.
double ErrorsPerMinute(std::int64_t previous, std::int64_t current, std::int64_t elapsed_ms) {
  if (elapsed_ms <= 0) return 0;
  const std::int64_t counted = current >= previous ? current - previous : current;
  return static_cast<double>(counted) * 60000.0 / static_cast<double>(elapsed_ms);
}

unsigned LinePlot::SeriesColour(Series series) {
  switch (series) {
    case kFecPerMinute:
      return 0x2CA02C;
    case kCrcPerMinute:
      return 0xD62728;
    case kHecPerMinute:
      return 0x9467BD;
    default:
      // Relies on the down series having even numbers and the up series odd ones.
      return series % 2 == 0 ? 0x1F77B4 : 0xFF7F0E;  // down blue, up orange
  }
}

// Errors per minute keep a day readable; a week of minutes would be a
// solid band, so longer ranges count per hour.
constexpr std::int64_t kMinuteMs = 60000;
constexpr std::int64_t kHourMs = 3600000;
// The extra hour keeps a range slightly longer than a day, up to 25 hours, on minute buckets.
constexpr std::int64_t kMinuteBucketsUpToMs = 86400000 + kHourMs;

// The end is kept at least 1 ms after the start, so that Column never divides by zero. The
// additional error bucket gives a reading exactly at the end a place: 24 hours make 1440 minutes
// and 1441 buckets. All series start broken, so the first value of each begins a line.
LinePlot::LinePlot(std::int64_t first_ms, std::int64_t last_ms, QSize size)
    : first_ms_(first_ms),
      last_ms_(std::max(last_ms, first_ms + 1)),
      size_(size),
      error_bucket_ms_(last_ms_ - first_ms_ <= kMinuteBucketsUpToMs ? kMinuteMs : kHourMs) {
  columns_ = std::max(1, size_.width() - kLeft - kRight);
  for (auto& series : buckets_) series.resize(static_cast<std::size_t>(columns_));
  line_broken_.fill(true);
  error_buckets_.resize(static_cast<std::size_t>((last_ms_ - first_ms_) / error_bucket_ms_ + 1));
}

// Tells a caller which figures a read must supply. All the delta counters are included, not just
// the three drawn, because LineChangeTracker takes any of them going backwards as a sign of a
// resync.
std::bitset<kStatusFieldCount> LinePlot::FiguresUsed() {
  std::bitset<kStatusFieldCount> used;
  used.set(static_cast<std::size_t>(StatusFieldIndex(kIdAdslLinkStatus)));
  for (std::uint8_t id : kFigureIds) used.set(static_cast<std::size_t>(StatusFieldIndex(id)));
  for (const DeltaField& counter : DeltaFields()) {
    used.set(static_cast<std::size_t>(StatusFieldIndex(counter.id)));
  }
  return used;
}

// Nothing means that no reading could be counted in that bucket, which differs from three zeros,
// where the line was up and no error was counted.
std::optional<std::array<std::int64_t, 3>> LinePlot::ErrorsAt(std::int64_t time_ms) const {
  if (time_ms < first_ms_ || time_ms > last_ms_) return std::nullopt;
  const ErrorBucket& b =
      error_buckets_[static_cast<std::size_t>((time_ms - first_ms_) / error_bucket_ms_)];
  if (!b.used) return std::nullopt;
  return b.counts;
}

// With a height of 800, 616 pixels remain for the panels, so each is 123 high and panel 1 starts
// at 60 + 145 = 205. The pixel left over by the division stays at the bottom.
QRect LinePlot::PanelRect(int panel) const {
  const int height = (size_.height() - kTop - kBottom - (kPanels - 1) * kPanelGap) / kPanels;
  return QRect(kLeft, kTop + panel * (height + kPanelGap), columns_, height);
}

// Rounds to the nearest column, the range's start falling on the first and its end on the last.
// Times outside the range are clamped to the edge columns, so the result is always a valid bucket
// index.
int LinePlot::Column(std::int64_t time_ms) const {
  const double share =
      static_cast<double>(time_ms - first_ms_) / static_cast<double>(last_ms_ - first_ms_);
  return std::clamp(static_cast<int>(share * (columns_ - 1) + 0.5), 0, columns_ - 1);
}

// The inverse of Column, up to rounding; the max keeps a plot one column wide from dividing by
// zero.
std::int64_t LinePlot::TimeOfColumn(int column) const {
  return first_ms_ +
         static_cast<std::int64_t>(static_cast<double>(column) / std::max(1, columns_ - 1) *
                                   static_cast<double>(last_ms_ - first_ms_));
}

// Describes the column under the point, so the time given is the column's and not that of a
// particular reading. A point outside the panels gives an empty string.
std::string LinePlot::Describe(QPoint point) const {
  for (int p = 0; p < kPanels; ++p) {
    const QRect area = PanelRect(p);
    if (!area.contains(point)) continue;
    const int column = point.x() - area.left();
    const std::int64_t time = TimeOfColumn(column);
    std::string text = QDateTime::fromMSecsSinceEpoch(time, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                           .toStdString() +
                       "  ";
    const PanelSpec& spec = Panels()[p];
    if (p == kPanels - 1) {
      const auto errors = ErrorsAt(time);
      text += std::string(spec.title) + (error_bucket_ms_ == kMinuteMs ? "minute" : "hour") + ": ";
      if (!errors) return text + "no reading with the line up";
      for (int c = 0; c < 3; ++c) {
        text += std::string(c > 0 ? ", " : "") + spec.names[static_cast<std::size_t>(c)] + " " +
                std::to_string((*errors)[static_cast<std::size_t>(c)]);
      }
      return text;
    }
    text += std::string(spec.title) + ": ";
    for (std::size_t i = 0; i < spec.series.size(); ++i) {
      const Bucket& b = buckets_[spec.series[i]][static_cast<std::size_t>(column)];
      // The last value stands for a column that received several readings; a dash marks a column
      // without any.
      text += std::string(i > 0 ? ", " : "") + spec.names[i] + " " +
              (b.used ? QString::number(b.last, 'g', 6).toStdString() : std::string("-"));
    }
    return text;
  }
  return {};
}

// Keeps the first, lowest, highest and last value of a column, so that a short spike survives when
// many readings share one pixel. The break flag is per series: a figure missing from a reading
// leaves its own break waiting for its next value.
void LinePlot::Put(Series series, int column, double value, bool new_line) {
  Bucket& b = buckets_[series][static_cast<std::size_t>(column)];
  if (!b.used) {
    b = {true, new_line || line_broken_[series], value, value, value, value};
  } else {
    b.low = std::min(b.low, value);
    b.high = std::max(b.high, value);
    b.last = value;
  }
  line_broken_[series] = false;
}

void LinePlot::Add(const Reading& r) {
  const int column = Column(r.time_ms);
  bool gap = false;
  if (previous_) {
    const std::int64_t interval = r.time_ms - previous_->time_ms;
    const std::size_t known = std::min(intervals_seen_, recent_intervals_ms_.size());
    if (known > 0) {
      std::array<std::int64_t, kRecentIntervals> sorted = recent_intervals_ms_;
      // The median of the recent intervals stands for the ordinary one, so that a single long
      // pause hardly moves it. Only the first `known` entries are looked at, because the rest are
      // not filled yet.
      std::nth_element(sorted.begin(), sorted.begin() + known / 2, sorted.begin() + known);
      // With readings every 5 seconds a pause over 20 seconds is a gap; with readings every
      // second, 4 seconds is below the minimum and the limit is 10.
      gap = interval > std::max(kMinGapMs, kGapIntervals * sorted[known / 2]);
    }
    // Stored after the test, so that an interval is not measured against itself; the index wraps
    // round and overwrites the oldest.
    recent_intervals_ms_[intervals_seen_++ % recent_intervals_ms_.size()] = interval;
  }

  // The tracker has to see every reading, offline ones too, or its next delta and resync would be
  // wrong.
  const LineChange change = changes_.Next(r);
  if (change.resync) resync_times_.push_back(r.time_ms);
  if (!change.line_up) {
    // Only the first reading of an outage sets the start; the band closes at the first reading
    // with the line up again.
    if (!offline_since_) offline_since_ = column;
    line_broken_.fill(true);
  } else if (offline_since_) {
    offline_.emplace_back(*offline_since_, column);
    offline_since_.reset();
  }
  if (gap) line_broken_.fill(true);

  // Keeps the line state rather than r.online, so a modem that answered with its link down does
  // not count as joined to the next reading.
  Previous now{r.time_ms, change.line_up, {}};
  if (change.line_up) {
    // The loop index doubles as the series number, so kFigureIds must follow the order of the
    // Series values.
    for (int s = 0; s < static_cast<int>(std::size(kFigureIds)); ++s) {
      if (const auto& v = r.fields[StatusFieldIndex(kFigureIds[s])]) {
        Put(static_cast<Series>(s), column, static_cast<double>(*v), false);
      }
    }
    // What the counters counted while the line was down or nobody recorded
    // cannot be placed in time; drawn in the first bucket after, it would
    // be a spike that never happened (the CSV's deltas keep it).
    const bool joined = previous_ && previous_->online && !gap;
    // The range is tested here because the bucket index, unlike Column, is not clamped.
    if (joined && r.time_ms >= first_ms_ && r.time_ms <= last_ms_) {
      ErrorBucket& bucket =
          error_buckets_[static_cast<std::size_t>((r.time_ms - first_ms_) / error_bucket_ms_)];
      // Set even when no error was counted, so that a quiet bucket is drawn at zero instead of
      // breaking the line.
      bucket.used = true;
      for (int c = 0; c < 3; ++c) {
        // The deltas are reset-aware: a resync counts from zero again.
        if (change.deltas[kDeltaFec + c]) bucket.counts[c] += *change.deltas[kDeltaFec + c];
      }
    }
  }
  previous_ = now;
}

void LinePlot::Render(QPainter& painter, const std::string& title) const {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(QRect(QPoint(0, 0), size_), Qt::white);
  QFont font = painter.font();
  font.setPixelSize(12);
  painter.setFont(font);
  const QFontMetrics metrics(font);

  QFont title_font = font;
  title_font.setPixelSize(15);
  title_font.setBold(true);
  painter.setFont(title_font);
  painter.setPen(Colour(0x202020));
  painter.drawText(QRect(kLeft, 8, columns_, kTop - 16), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromLatin1(title.c_str()));
  painter.setFont(font);

  auto offline = offline_;
  // An outage still open after the last reading is shaded to the right edge; the copy leaves the
  // collected data unchanged.
  if (offline_since_) offline.emplace_back(*offline_since_, columns_ - 1);

  const std::int64_t span = last_ms_ - first_ms_;
  const std::int64_t step = TimeStep(span);
  for (int p = 0; p < kPanels; ++p) {
    const QRect area = PanelRect(p);
    const PanelSpec& spec = Panels()[p];

    // Painted first, so that the grid, the lines and the markers lie over the bands.
    for (const auto& [from, to] : offline) {
      painter.fillRect(
          QRect(area.left() + from, area.top(), std::max(1, to - from + 1), area.height()),
          Colour(kOfflineColour));
    }

    const bool errors = p == kPanels - 1;
    double low = 0, high = 0;
    bool any = false;
    if (errors) {
      for (const ErrorBucket& b : error_buckets_) {
        if (!b.used) continue;
        high = std::max({high, static_cast<double>(b.counts[0]), static_cast<double>(b.counts[1]),
                         static_cast<double>(b.counts[2])});
        any = true;
      }
    } else {
      for (const Series s : spec.series) {
        for (const Bucket& b : buckets_[s]) {
          if (!b.used) continue;
          low = any ? std::min(low, b.low) : b.low;
          high = any ? std::max(high, b.high) : b.high;
          any = true;
        }
      }
    }
    // A flat or empty range would make y_of divide by zero, so a constant 24 is shown on an axis
    // from 23 to 25, and a panel without data from 0 to 1.
    if (!any || high - low < 1e-9) {
      low = any ? low - 1 : 0;
      high = any ? high + 1 : 1;
    } else {
      // A little room, so that no line runs along the panel's frame.
      const double margin = (high - low) * 0.05;
      // The margin must not push values that are zero or more onto a negative axis. Values from 0
      // to 100 become 0 to 105, and rounding to the step of 50 then gives an axis from 0 to 150.
      low = low >= 0 && low - margin < 0 ? 0 : low - margin;
      high += margin;
    }
    const double y_step = NiceStep(high - low, 4);
    low = std::floor(low / y_step) * y_step;
    high = std::ceil(high / y_step) * y_step;
    const auto y_of = [&](double v) {
      return area.bottom() - (v - low) / (high - low) * (area.height() - 1);
    };

    painter.setPen(QPen(Colour(0xECECEC), 1));
    // The half step of tolerance keeps rounding errors in the repeated addition from dropping the
    // top grid line.
    for (double v = low; v <= high + y_step / 2; v += y_step) {
      const double y = y_of(v);
      painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
      painter.setPen(Colour(0x404040));
      painter.drawText(QRectF(0, y - 8, kLeft - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                       QString::number(v, 'g', 6));
      painter.setPen(QPen(Colour(0xECECEC), 1));
    }
    // Starts at the first multiple of the step after the range's start, so that the labels fall on
    // round UTC times: from 02:55 with a step of one hour, the first is 03:00.
    for (std::int64_t t = (first_ms_ / step + 1) * step; t < last_ms_; t += step) {
      const int x = area.left() + Column(t);
      painter.drawLine(x, area.top(), x, area.bottom());
      if (p == kPanels - 1) {
        painter.setPen(Colour(0x404040));
        painter.drawText(QRect(x - 50, area.bottom() + 4, 100, 16), Qt::AlignCenter,
                         TimeLabel(t, span));
        painter.setPen(QPen(Colour(0xECECEC), 1));
      }
    }

    painter.setRenderHint(QPainter::Antialiasing, false);
    for (std::size_t i = 0; i < spec.series.size(); ++i) {
      const Series s = spec.series[i];
      // One-pixel cosmetic lines without antialiasing take the raster
      // engine's fast path: a wide antialiased pen costs seconds for a week
      // of readings, and at one point per pixel column it shows nothing more.
      QPen pen(Colour(SeriesColour(s)), 1);
      pen.setCosmetic(true);
      painter.setPen(pen);
      QPolygonF line;
      if (errors) {
        // One step per bucket; an empty bucket (line down, nothing
        // recorded) breaks the line.
        for (std::size_t k = 0; k < error_buckets_.size(); ++k) {
          const ErrorBucket& b = error_buckets_[k];
          if (!b.used) {
            if (!line.isEmpty()) painter.drawPolyline(line);
            line.clear();
            continue;
          }
          const std::int64_t from = first_ms_ + static_cast<std::int64_t>(k) * error_bucket_ms_;
          const double y = y_of(static_cast<double>(b.counts[i]));
          // Two points at the same height make the flat part of a step, and the next used bucket
          // continues from the same column. The last bucket is cut off at the end of the range.
          line << QPointF(area.left() + Column(from) + 0.5, y)
               << QPointF(area.left() + Column(std::min(last_ms_, from + error_bucket_ms_)) + 0.5,
                          y);
        }
        if (!line.isEmpty()) painter.drawPolyline(line);
        continue;
      }
      for (int c = 0; c < columns_; ++c) {
        const Bucket& b = buckets_[s][static_cast<std::size_t>(c)];
        // An empty column does not break the line, since sparse readings leave many of them; only
        // starts_line does.
        if (!b.used) continue;
        if (b.starts_line && !line.isEmpty()) {
          painter.drawPolyline(line);
          line.clear();
        }
        const double x = area.left() + c + 0.5;
        line << QPointF(x, y_of(b.first));
        // The detour through low and high draws a vertical stroke over everything the column
        // contained.
        if (b.high != b.low) line << QPointF(x, y_of(b.low)) << QPointF(x, y_of(b.high));
        line << QPointF(x, y_of(b.last));
      }
      if (line.size() == 1) line << line.front();  // a lone reading still shows
      if (!line.isEmpty()) painter.drawPolyline(line);
    }
    painter.setRenderHint(QPainter::Antialiasing, true);

    painter.setPen(QPen(Colour(0x404040), 1));
    painter.setBrush(Qt::NoBrush);
    // An outline drawn with a one-pixel pen covers one pixel more than the rectangle's size, so it
    // is shrunk to stay within the panel.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    QString panel_title = QString::fromLatin1(spec.title);
    if (errors) {
      panel_title +=
          error_bucket_ms_ == kMinuteMs ? QStringLiteral("minute") : QStringLiteral("hour");
    }
    painter.drawText(QRect(area.left() + 6, area.top() - kPanelGap + 2, area.width() / 2, 18),
                     Qt::AlignLeft | Qt::AlignVCenter, panel_title);
    // Resyncs: a marker through the panel at the reading where the line was
    // back up.
    QPen marker(Colour(kResyncColour), 2);
    painter.setPen(marker);
    for (const std::int64_t t : resync_times_) {
      const double x = area.left() + Column(t) + 0.5;
      painter.drawLine(QPointF(x, area.top() + 1), QPointF(x, area.bottom() - 1));
    }
    if (p == 0 && !resync_times_.empty()) {
      painter.drawText(
          QRect(area.left() + area.width() / 3, area.top() - kPanelGap + 2, area.width() / 3, 18),
          Qt::AlignCenter,
          QStringLiteral("%1 resync%2 (marked)")
              .arg(resync_times_.size())
              .arg(resync_times_.size() == 1 ? "" : "s"));
    }
    painter.setPen(QPen(Colour(0x404040), 1));
    int legend_right = area.right();
    // Laid out from the right edge, last name first, so that the legend reads in series order from
    // left to right. The 28 pixels cover the colour swatch, the space beside it and the distance
    // to the next name.
    for (std::size_t i = spec.series.size(); i-- > 0;) {
      const QString name = QString::fromLatin1(spec.names[i]);
      const int width = metrics.horizontalAdvance(name);
      legend_right -= width;
      painter.setPen(Colour(0x404040));
      painter.drawText(QRect(legend_right, area.top() - kPanelGap + 2, width, 18),
                       Qt::AlignLeft | Qt::AlignVCenter, name);
      painter.fillRect(QRect(legend_right - 16, area.top() - kPanelGap + 10, 12, 3),
                       Colour(SeriesColour(spec.series[i])));
      legend_right -= 28;
    }
  }
}

void LinePlot::Write(const std::string& path, const std::string& title) const {
  const QString file_path = QString::fromStdString(path);
  const QString suffix = QFileInfo(file_path).suffix().toLower();
  // Tested before the file is opened, so that a wrong name creates nothing; the suffix may be in
  // either case.
  if (suffix != QLatin1String("png") && suffix != QLatin1String("svg")) {
    throw HistoryError("--out " + path + ": name a .png or .svg file");
  }
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed plot
  // leaves an existing file as it was.
  QSaveFile file(file_path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw HistoryError("cannot write " + path + ": " + file.errorString().toStdString());
  }
  bool drawn = false;
  if (suffix == QLatin1String("png")) {
    // The image starts with undefined pixels; Render fills all of it with white before drawing.
    QImage image(size_, QImage::Format_RGB32);
    QPainter painter(&image);
    Render(painter, title);
    painter.end();
    drawn = image.save(&file, "PNG");
  } else {
    QSvgGenerator generator;
    generator.setOutputDevice(&file);
    generator.setSize(size_);
    generator.setViewBox(QRect(QPoint(0, 0), size_));
    generator.setTitle(QString::fromLatin1(title.c_str()));
    QPainter painter;
    drawn = painter.begin(&generator);
    if (drawn) {
      Render(painter, title);
      // Ending the painter completes the SVG document, so it has to come before the commit.
      drawn = painter.end();
    }
  }
  // When drawing failed, commit is not called and the temporary file is discarded.
  if (!drawn || !file.commit()) {
    throw HistoryError("cannot write " + path + ": " + file.errorString().toStdString());
  }
}
