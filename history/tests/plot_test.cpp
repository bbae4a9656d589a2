// The history plot, rendered without a display from a fixed history: its
// size, that it is drawn, the lines' colours in their panels, offline
// stretches shaded and free of lines, and the errors-per-minute rule.
#include "history/plot/history_plot.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "app/catalogue/catalogue.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "history/line_changes.h"
#include "history/tests/readings.h"
#include "platform/testing/test_application.h"

namespace {

using testing_readings::Offline;
using testing_readings::Online;

// This number divides evenly by 3600000, so buckets of a minute or an hour start on it whether
// they are counted from zero or from the start of the plot.
constexpr std::int64_t kNoon = 1714564800000;
// At this step a minute holds 20 readings and an hour 1200; the expected error counts below are
// worked out from that.
constexpr std::int64_t kStep = 3000;

// Qt needs a QGuiApplication before fonts can be used, so the tests that write or render a plot
// call this first.
QGuiApplication& App() {
  return testing_support::TestApplication<QGuiApplication>();
}

// An hour of 3-second readings with the modem offline from minute 20 to 30
// (a restart: the counters start again from zero).
LinePlot HourWithAnOutage() {
  // The range ends at the last reading, not at the full hour, so no empty stretch follows it.
  LinePlot plot(kNoon, kNoon + 3600000 - kStep);
  for (std::int64_t t = kNoon, n = 0; t < kNoon + 3600000; t += kStep, ++n) {
    const std::int64_t minute = (t - kNoon) / 60000;
    if (minute >= 20 && minute < 30) {
      plot.Add(Offline(t));
    } else {
      // Reading 399 has a CRC count of 798 and reading 600 starts again at 0, so the counters go
      // back across the outage.
      plot.Add(Online(t, minute < 20 ? n : n - 600));
    }
  }
  return plot;
}

// Pixels of a colour in a rectangle. Lines are antialiased, so with a
// tolerance a pixel counts when each channel is within it and the pixel is
// coloured at all (the greys of frames, grid and shading never count).
int CountColour(const QImage& image, const QRect& area, unsigned colour, int tolerance = 64) {
  const int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
  int count = 0;
  // QRect's bottom() and right() are the last row and column inside the rectangle, hence <= in
  // both loops; an empty rectangle counts nothing.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      // The spread between the strongest and the weakest channel: 200, 190, 180 gives 20 and is
      // skipped below, while 200, 60, 60 gives 140.
      const int saturation =
          std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)});
      // Tolerance 0 asks for an exact match and leaves out the test for greys, since the offline
      // shading is looked for that way.
      if (tolerance > 0 && saturation < 50) continue;
      if (std::abs(qRed(p) - r) <= tolerance && std::abs(qGreen(p) - g) <= tolerance &&
          std::abs(qBlue(p) - b) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

TEST(ErrorsPerMinute, CountsTheDeltaOverTheTimeAndARestartAsNewCounts) {
  EXPECT_DOUBLE_EQ(ErrorsPerMinute(100, 190, 60000), 90);
  EXPECT_DOUBLE_EQ(ErrorsPerMinute(100, 103, 3000), 60);
  EXPECT_DOUBLE_EQ(ErrorsPerMinute(100, 100, 3000), 0);
  // The counter went down: the modem restarted and has counted 6 since.
  EXPECT_DOUBLE_EQ(ErrorsPerMinute(5000, 6, 3000), 120);
  EXPECT_DOUBLE_EQ(ErrorsPerMinute(0, 4294967295LL, 60000), 4294967295.0);
  // Two readings at the same time give 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(ErrorsPerMinute(1, 2, 0), 0);
}

TEST(LinePlot, PngHasItsSizeLinesInEachPanelAndAShadedGapWhileOffline) {
  App();
  QTemporaryDir dir;
  const std::string path = dir.filePath("line.png").toStdString();
  const LinePlot plot = HourWithAnOutage();
  plot.Write(path, "QBX-460E line history");

  QImage image(QString::fromStdString(path));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), LinePlot::kDefaultSize);
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 10u) << "a blank or nearly blank picture";

  // Column() is used as an offset from the panel's left edge; 3 pixels at either end keep the line
  // ends beside the outage out of the count.
  const int gap_from = plot.Column(kNoon + 20 * 60000) + 3;
  const int gap_to = plot.Column(kNoon + 30 * 60000 - kStep) - 3;
  ASSERT_LT(gap_from, gap_to);
  const struct {
    int panel;
    std::vector<LinePlot::Series> series;
  } panels[] = {{0, {LinePlot::kRateDown, LinePlot::kRateUp}},
                {1, {LinePlot::kSnrDown, LinePlot::kSnrUp}},
                {2, {LinePlot::kAttenuationDown, LinePlot::kAttenuationUp}},
                {3, {LinePlot::kPowerDown, LinePlot::kPowerUp}},
                {4, {LinePlot::kFecPerMinute, LinePlot::kCrcPerMinute, LinePlot::kHecPerMinute}}};
  for (const auto& p : panels) {
    const QRect area = plot.PanelRect(p.panel).adjusted(1, 1, -1, -1);
    // gap_from already lies 3 pixels inside the outage, so taking 6 away ends this area 3 pixels
    // before it; the area after the outage mirrors this with gap_to + 6.
    const QRect before(area.left(), area.top(), gap_from - 6, area.height());
    const QRect gap(area.left() + gap_from, area.top(), gap_to - gap_from, area.height());
    const int after_left = area.left() + gap_to + 6;
    const QRect after(after_left, area.top(), area.right() - after_left + 1, area.height());
    for (const LinePlot::Series s : p.series) {
      const unsigned colour = LinePlot::SeriesColour(s);
      EXPECT_GT(CountColour(image, before, colour), 20) << "panel " << p.panel << " series " << s;
      EXPECT_GT(CountColour(image, after, colour), 20) << "panel " << p.panel << " series " << s;
      EXPECT_EQ(CountColour(image, gap, colour), 0) << "panel " << p.panel << " series " << s;
    }
    // The outage is shaded from top to bottom of every panel.
    EXPECT_GT(CountColour(image, gap, LinePlot::kOfflineColour, 0), gap.width() * gap.height() / 2)
        << "panel " << p.panel;
  }
}

TEST(LinePlot, SvgIsAWellFormedDrawingOfTheSameSize) {
  App();
  QTemporaryDir dir;
  const std::string path = dir.filePath("line.svg").toStdString();
  HourWithAnOutage().Write(path, "QBX-460E line history");
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  int lines = 0;
  QString view_box;
  // atEnd() also turns true at the first error, so a malformed file ends the loop and shows in
  // hasError() below.
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("svg")) {
      view_box = xml.attributes().value(QLatin1String("viewBox")).toString();
    }
    // A line that breaks has to start a new polyline, so each series counts at least twice: 11
    // times 2 is the 22 below.
    if (xml.name() == QLatin1String("polyline")) ++lines;
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(view_box.toStdString(), "0 0 1200 1000");
  // Each of the 11 series, broken by the outage.
  EXPECT_GE(lines, 22);
}

TEST(LinePlot, AStretchWithoutReadingsBreaksTheLinesWithoutShading) {
  App();
  // Two recorded hours with nothing between them.
  LinePlot plot(kNoon, kNoon + 3 * 3600000);
  for (std::int64_t t = kNoon; t < kNoon + 3600000; t += kStep) plot.Add(Online(t));
  for (std::int64_t t = kNoon + 2 * 3600000; t <= kNoon + 3 * 3600000; t += kStep) {
    plot.Add(Online(t));
  }
  // A new QImage has undefined pixels; the counts below rely on Render() painting the background
  // as well.
  QImage image(plot.Size(), QImage::Format_RGB32);
  QPainter painter(&image);
  plot.Render(painter, "gap");
  painter.end();
  const QRect area = plot.PanelRect(0).adjusted(1, 1, -1, -1);
  const QRect idle(area.left() + plot.Column(kNoon + 3600000) + 4, area.top(),
                   plot.Column(kNoon + 2 * 3600000) - plot.Column(kNoon + 3600000) - 8,
                   area.height());
  EXPECT_EQ(CountColour(image, idle, LinePlot::SeriesColour(LinePlot::kRateDown)), 0);
  EXPECT_EQ(CountColour(image, idle, LinePlot::kOfflineColour, 0), 0);
}

TEST(LinePlot, RefusesOtherPicturesAndUnwritablePlaces) {
  App();
  const LinePlot plot(kNoon, kNoon + 60000);
  // An ending that is not supported, no ending, and a folder that doesn't exist; each must be
  // refused with an error naming the path.
  for (const char* path : {"/tmp/plot.jpg", "/tmp/plot", "/nonexistent-dir/plot.png"}) {
    try {
      plot.Write(path, "x");
      ADD_FAILURE() << path;
    } catch (const HistoryError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

TEST(LinePlot, AResyncIsAShadedGapWithOneMarkerAndItsErrorsNeverGoBelowZero) {
  App();
  using namespace catalogue;
  // An hour; minutes 20 to 25 the line retrains ("Idle", counters at zero),
  // then it counts again from zero.
  LinePlot plot(kNoon, kNoon + 3600000 - kStep);
  for (std::int64_t t = kNoon, n = 0; t < kNoon + 3600000; t += kStep, ++n) {
    const std::int64_t minute = (t - kNoon) / 60000;
    // The counters climb from 1000 + n until the retraining and are at 0 again at reading 500. For
    // readings 400 to 499 n - 500 is negative, and the zeros set below take its place in the delta
    // fields.
    Reading r = Online(t, minute < 20 ? 1000 + n : n - 500);
    if (minute >= 20 && minute < 25) {
      testing_readings::Set(r, kIdAdslLinkStatus, 0);
      for (const DeltaField& d : DeltaFields()) testing_readings::Set(r, d.id, 0);
    }
    plot.Add(r);
  }
  ASSERT_EQ(plot.ResyncTimes().size(), 1u);
  // The marker belongs to the first reading of the line up again, minute 25, not to the moment it
  // went down.
  EXPECT_EQ(plot.ResyncTimes()[0], kNoon + 25 * 60000);
  EXPECT_EQ(plot.ErrorBucketMs(), 60000);
  // Online() counts 2 CRC per reading: 20 readings a minute, 40 a minute,
  // also in the first minute after the resync.
  for (const std::int64_t minute : {5, 26, 40}) {
    const auto errors = plot.ErrorsAt(kNoon + minute * 60000 + 30000);
    ASSERT_TRUE(errors.has_value()) << minute;
    // Index 1 is CRC: with Online() FEC would make 1800 a minute and HEC 20, so neither of them
    // could give 40.
    EXPECT_EQ((*errors)[1], 40) << minute;
  }
  // While the line is down there is no value at all, which is different from a minute with no
  // errors.
  EXPECT_FALSE(plot.ErrorsAt(kNoon + 22 * 60000).has_value());

  QImage image(plot.Size(), QImage::Format_RGB32);
  QPainter painter(&image);
  plot.Render(painter, "resync");
  painter.end();
  const QRect area = plot.PanelRect(0).adjusted(1, 1, -1, -1);
  const int marker = area.left() + plot.Column(kNoon + 25 * 60000);
  EXPECT_GT(CountColour(image, QRect(marker - 1, area.top(), 3, area.height()),
                        LinePlot::kResyncColour, 40),
            area.height() / 2);
  const QRect down(area.left() + plot.Column(kNoon + 20 * 60000) + 3, area.top(),
                   plot.Column(kNoon + 25 * 60000) - plot.Column(kNoon + 20 * 60000) - 6,
                   area.height());
  EXPECT_EQ(CountColour(image, down, LinePlot::SeriesColour(LinePlot::kRateDown)), 0);
  EXPECT_GT(CountColour(image, down, LinePlot::kOfflineColour, 0),
            down.width() * down.height() / 2);
}

TEST(LinePlot, APlotReadWithTheFiguresItUsesIsThePlotReadWithAllOfThem) {
  App();
  using namespace catalogue;
  QTemporaryDir dir;
  const std::string path = dir.filePath("h.sqlite").toStdString();
  {
    // An hour with two resyncs: the line state says the first (minutes 20
    // to 25 "Idle"), only the AAL5 counter going back tells the second.
    HistoryStore store(path, HistoryStore::Access::kWrite);
    std::vector<Reading> readings;
    for (std::int64_t t = kNoon, n = 0; t < kNoon + 3600000; t += kStep, ++n) {
      const std::int64_t minute = (t - kNoon) / 60000;
      // Reading 399 is built with 1399 and reading 400 with 400, so the counters fall at minute 20
      // too and then simply go on.
      Reading r = Online(t, minute < 20 ? 1000 + n : n);
      if (minute >= 20 && minute < 25) testing_readings::Set(r, kIdAdslLinkStatus, 0);
      // At minute 40 n is 800: this counter drops from 899 to 0 while the link stays up and the
      // CRC count keeps growing.
      if (minute >= 40) testing_readings::Set(r, kIdAal5RxPackets, n - 800);
      readings.push_back(r);
    }
    store.Record(readings);
  }
  const HistoryStore store(path, HistoryStore::Access::kRead);
  const auto plot_of = [&](const HistoryStore::Figures& figures) {
    auto plot = std::make_unique<LinePlot>(kNoon, kNoon + 3600000 - kStep);
    store.ForEach(
        INT64_MIN, INT64_MAX,
        [&](const Reading& r) {
          plot->Add(r);
          // Checks that ForEach() fills this figure exactly when its bit is set, so that a plot
          // read with fewer figures really is drawn from less.
          EXPECT_EQ(r.fields[StatusFieldIndex(kIdEthernetRxPackets)].has_value(),
                    figures.test(StatusFieldIndex(kIdEthernetRxPackets)));
        },
        {}, figures);
    return plot;
  };
  const auto all = plot_of(HistoryStore::Figures().set());
  const auto used = plot_of(LinePlot::FiguresUsed());
  // If the plot used all the figures, the comparison below would have equal inputs and prove
  // nothing.
  EXPECT_LT(LinePlot::FiguresUsed().count(), static_cast<std::size_t>(kStatusFieldCount));
  ASSERT_EQ(all->ResyncTimes().size(), 2u);
  EXPECT_EQ(used->ResyncTimes(), all->ResyncTimes());
  QImage pictures[2];
  for (int i = 0; i < 2; ++i) {
    pictures[i] = QImage(all->Size(), QImage::Format_RGB32);
    // The painter ends with each turn of the loop, so both images are finished before they are
    // compared. Both get the same title, so a difference can only come from the figures.
    QPainter painter(&pictures[i]);
    (i == 0 ? all : used)->Render(painter, "same");
  }
  EXPECT_TRUE(pictures[0] == pictures[1]);
}

TEST(LinePlot, ErrorsAreCountedPerMinuteUpToADayAndPerHourBeyond) {
  EXPECT_EQ(LinePlot(kNoon, kNoon + 86400000).ErrorBucketMs(), 60000);
  EXPECT_EQ(LinePlot(kNoon, kNoon + 7 * 86400000LL).ErrorBucketMs(), 3600000);
  LinePlot week(kNoon, kNoon + 7 * 86400000LL);
  for (std::int64_t t = kNoon, n = 0; t < kNoon + 2 * 3600000; t += kStep, ++n) {
    week.Add(Online(t, n));
  }
  // 1200 readings an hour, 2 CRC each (the first reading has nothing before it).
  EXPECT_EQ((*week.ErrorsAt(kNoon + 3600000 + 10))[1], 2400);
  // 1200 readings give 1199 differences of 2 in the first hour. The second hour's first reading is
  // compared with the last one of the first hour, which makes it the full 2400.
  EXPECT_EQ((*week.ErrorsAt(kNoon + 10))[1], 2398);
}

}  // namespace
