#pragma once

// Text at qbxctl's edges. Every modem value is 8-bit Latin-1 text; the
// terminal, files and arguments speak UTF-8. Arguments are converted once
// when they are read (text outside Latin-1 is refused there, never mangled),
// and output is converted once when it is written.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Latin-1 bytes of an argument, or nothing when it holds a character
// outside Latin-1.
std::optional<std::string> Latin1FromArgument(const QString& argument);

// UTF-8 of Latin-1 text, for the terminal and files.
std::string Utf8(std::string_view latin1);

// A JSON string literal (quotes included) of Latin-1 text.
std::string JsonString(std::string_view latin1);
// A JSON number when the text is a decimal integer JSON accepts, otherwise
// the text as a JSON string.
std::string JsonNumberOrString(std::string_view text);

// A JSON object that keeps its keys in the order they were added (the
// catalogue's order), unlike QJsonObject.
class JsonObject {
 public:
  // `raw_value` is already JSON (JsonString, a number, null, true, ...).
  void Add(std::string_view latin1_key, std::string raw_value);
  // One line, no trailing newline.
  std::string Text() const;
  bool Empty() const { return members_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// A JSON array of objects on one line, no trailing newline.
std::string JsonArray(const std::vector<JsonObject>& objects);

// Columns padded to their widest cell (a row's last cell does not count),
// two blanks apart; cells in Latin-1.
// Returns UTF-8 lines, each ending in a newline.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows);

// A CSV field (RFC 4180 quoting when needed), UTF-8.
std::string CsvField(std::string_view latin1);
// The same, appended to `out`.
void AppendCsvField(std::string& out, std::string_view latin1);

// Time texts: ISO 8601 in UTC with milliseconds ("2024-05-01T12:00:03.250Z").
std::string IsoTimeUtc(std::int64_t ms_since_epoch);
