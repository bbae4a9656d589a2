// The status lines' time of day on the 12-hour clock.

#include <gtest/gtest.h>

#include <regex>

#include "platform/twelve_hour_time.h"

// Covers the points where the hour wraps or AM turns to PM: hours 0 and 12 both print as 12, and
// 13 prints as 01.
TEST(TwelveHourTime, MidnightNoonAndTheLastSecond) {
  struct Case {
    int hour, minute, second;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "12:00:00 AM"},    {0, 7, 5, "12:07:05 AM"},    {1, 2, 3, "01:02:03 AM"},
      {11, 59, 59, "11:59:59 AM"}, {12, 0, 0, "12:00:00 PM"},   {12, 34, 56, "12:34:56 PM"},
      {13, 0, 9, "01:00:09 PM"},   {23, 59, 59, "11:59:59 PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TwelveHourTimeText(c.hour, c.minute, c.second), c.text);
  }
}

// The current time cannot be predicted, so the pattern checks the shape; it refuses hour 00 and
// second 60.
TEST(TwelveHourTime, TheClockNowHasTheSameShape) {
  EXPECT_TRUE(std::regex_match(CurrentTwelveHourTimeText(),
                               std::regex("(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)")));
}
