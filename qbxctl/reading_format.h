#pragma once

// How a status reading is written: the grouped text of `status`, one JSON
// object (status, watch, history), one line of a table and one CSV row
// (watch, history).
//
// JSON keys are the catalogue's variable names as the catalogue spells them,
// plus "Mac Address", "IP Address" and "Module Name" of the device (null
// when the device was not found by discovery); numbers are JSON numbers,
// option-list values their option texts, texts strings, and a figure the
// reading does not have is null.

#include <string>

#include "history/reading.h"
#include "qbxctl/text.h"

// "Module Name", "Mac Address" and "IP Address" of a device (null when not
// known).
void AddDeviceJson(JsonObject& object, const DeviceInfo& device);

// The grouped text of `qbxctl status`, UTF-8.
std::string StatusText(const Reading& reading);

// The reading as a JSON object. `with_time`: "time" (ISO 8601, UTC) and
// "online" first, and "error" for an offline reading (watch, history).
JsonObject ReadingJson(const Reading& reading, bool with_time);

// A fixed-width line of the main figures (watch and history text), UTF-8,
// newline included; ReadingLineHeader names its columns.
std::string ReadingLineHeader();
std::string ReadingLine(const Reading& reading);

// CSV, UTF-8, newline included: every figure by its catalogue name.
std::string ReadingCsvHeader();
std::string ReadingCsvRow(const Reading& reading);
// The same row appended to `out` (exports of many rows).
void AppendReadingCsvRow(std::string& out, const Reading& reading);
