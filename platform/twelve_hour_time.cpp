/*
 * Formats a time of day for the 12-hour clock, either from given numbers or from the local clock.
 */
#include "platform/twelve_hour_time.h"

#include <cstdio>
#include <ctime>

std::string TwelveHourTimeText(int hour, int minute, int second) {
  // Hour 0 and hour 12 leave no remainder and become 12; 13 becomes 1.
  const int clock_hour = hour % 12 == 0 ? 12 : hour % 12;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %s", clock_hour % 100, minute % 100,
                second % 100, hour < 12 ? "AM" : "PM");
  return text;
}

std::string CurrentTwelveHourTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_sec can be 60 in a leap second, which is shown as 59.
  return TwelveHourTimeText(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec);
}
