/*
 * Turns Latin-1 modem values into the forms qbxctl prints: UTF-8, JSON, aligned tables, CSV and
 * ISO times. Input stays one byte per character until a function writes it out, so text handed in
 * must not be UTF-8 already, or its high bytes would be encoded twice. JSON values are rendered
 * first, collected by JsonObject::Add as finished text and joined by Text or JsonArray.
 */
#include "qbxctl/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

std::optional<std::string> Latin1FromArgument(const QString& argument) {
  for (const QChar c : argument) {
    // A QChar is one UTF-16 unit, so a character beyond U+FFFF arrives as two surrogates, both
    // above 0xFF, and is refused too.
    if (c.unicode() > 0xFF) return std::nullopt;
  }
  return argument.toLatin1().toStdString();
}

std::string Utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes suffice: 0xE9 gives
      // 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string JsonString(std::string_view latin1) {
  std::string out = "\"";
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The test needs the unsigned copy: where char is signed, 0xE9 is negative and would pass
        // for a control character.
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += Utf8(std::string_view(&ch, 1));
        }
    }
  }
  out += '"';
  return out;
}

std::string JsonNumberOrString(std::string_view text) {
  // JSON integers: an optional minus, then 0 or digits without a leading 0.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // "-5" and "0" stay numbers; "007", "+5", "-" and the empty text become strings. Twenty digits
  // are enough for the largest unsigned 64-bit value.
  const bool integer =
      !digits.empty() && digits.size() <= 20 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (digits.size() == 1 || digits.front() != '0');
  return integer ? std::string(text) : JsonString(text);
}

void JsonObject::Add(std::string_view latin1_key, std::string raw_value) {
  members_.emplace_back(JsonString(latin1_key), std::move(raw_value));
}

std::string JsonObject::Text() const {
  std::string out = "{";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ", ";
    out += members_[i].first;
    out += ": ";
    out += members_[i].second;
  }
  out += "}";
  return out;
}

std::string JsonArray(const std::vector<JsonObject>& objects) {
  std::string out = "[";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) out += ", ";
    out += objects[i].Text();
  }
  return out + "]";
}

std::string AlignedTable(const std::vector<std::vector<std::string>>& rows) {
  // A row's last cell is never padded, so it does not widen its column: a
  // long remark on one row leaves the columns of the others alone.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += Utf8(row[i]);
      // Padding counts Latin-1 bytes, one per character; the UTF-8 length would shift rows holding
      // accented letters. In a column 5 wide, a 3-character cell gets 4 blanks.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

void AppendCsvField(std::string& out, std::string_view latin1) {
  const bool quote = latin1.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out += '"';
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    // A quote in the text also sets `quote`, so doubling happens only inside a quoted field: a"b
    // becomes "a""b".
    if (ch == '"') out += '"';
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (quote) out += '"';
}

std::string CsvField(std::string_view latin1) {
  std::string out;
  AppendCsvField(out, latin1);
  return out;
}

std::string IsoTimeUtc(std::int64_t ms_since_epoch) {
  using namespace std::chrono;
  // Exports print one of these per reading, hundreds of thousands at a time.
  const sys_time<milliseconds> time{milliseconds(ms_since_epoch)};
  // floor rounds towards the past where a plain cast rounds towards zero: -1 ms falls on
  // 1969-12-31 at 23:59:59.999, not on 1970-01-01 with a negative clock.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> clock(time - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                int(clock.subseconds().count()));
  return text;
}
