#pragma once

// The time of day as the status lines show it: "hh:nn:ss AM", on the 12-hour
// clock with a two-digit hour (midnight and noon are 12).

#include <string>

// `hour` 0 to 23.
std::string TwelveHourTimeText(int hour, int minute, int second);

// The local clock now, in that form.
std::string CurrentTwelveHourTimeText();
