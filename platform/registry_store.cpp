/*
 * Reads and writes 32-bit values in a text file that is loaded afresh on each call. Both
 * directions get the text from ReadText and find their line with ParseDwordLine and SameName. A
 * write then edits the list of lines, joins it again and hands the whole text to WriteSmallFile.
 */
#include "platform/registry_store.h"

#include <QByteArray>
#include <QList>

#include <cstdlib>
#include <utility>

#include "platform/small_file.h"

namespace {

constexpr char kDwordTag[] = "dword:";

// Splits `"Name"=dword:0000002a` into its name and value; false for any other
// kind of line.
bool ParseDwordLine(const QByteArray& raw, QByteArray* name, std::uint32_t* value) {
  const QByteArray line = raw.trimmed();
  if (!line.startsWith('"')) return false;
  const qsizetype close = line.indexOf('"', 1);
  if (close < 0) return false;
  const QByteArray rest = line.mid(close + 1).trimmed();
  if (!rest.startsWith('=')) return false;
  const QByteArray data = rest.mid(1).trimmed();
  if (!data.toLower().startsWith(kDwordTag)) return false;
  // sizeof counts the terminating zero, so one less skips exactly the six characters of the tag.
  const QByteArray digits = data.mid(sizeof(kDwordTag) - 1).trimmed();
  // Eight hex digits fill 32 bits, so a longer number is refused rather than cut.
  if (digits.isEmpty() || digits.size() > 8) return false;
  bool ok = false;
  const uint parsed = digits.toUInt(&ok, 16);
  if (!ok) return false;
  *name = line.mid(1, close - 1);
  *value = parsed;
  return true;
}

// Registry value names compare without regard to case.
bool SameName(const QByteArray& a, const std::string& b) {
  return a.toLower() == QByteArray::fromStdString(b).toLower();
}

// The cast to unsigned writes a negative number as its two's complement: -1 becomes ffffffff,
// which ReadInt32 casts back to -1. Small numbers are padded, so 42 becomes 0000002a.
QByteArray DwordLine(const std::string& name, std::int32_t value) {
  return "\"" + QByteArray::fromStdString(name) + "\"=dword:" +
         QByteArray::number(static_cast<std::uint32_t>(value), 16).rightJustified(8, '0');
}

}  // namespace

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

RegistryStore RegistryStore::FromEnvironment() {
  const char* path = std::getenv(kPathVariable);
  // A variable that is set but empty counts as unset.
  return RegistryStore(path != nullptr && *path != '\0' ? path : kDefaultPath);
}

std::optional<std::string> RegistryStore::ReadText() const {
  std::string error;
  bool missing = false;
  const std::optional<SmallFile> file = ReadSmallFile(path_, kMaxFileBytes, &error, &missing);
  if (!file) {
    if (!missing) Problem("registry " + error);
    return std::nullopt;
  }
  return file->bytes;
}

void RegistryStore::Problem(const std::string& text) const {
  if (problem_sink_) problem_sink_(text);
}

std::optional<std::int32_t> RegistryStore::ReadInt32(const std::string& name) const {
  const std::optional<std::string> text = ReadText();
  if (!text) return std::nullopt;
  const QList<QByteArray> lines = QByteArray::fromStdString(*text).split('\n');
  for (const QByteArray& line : lines) {
    QByteArray line_name;
    std::uint32_t value = 0;
    if (ParseDwordLine(line, &line_name, &value) && SameName(line_name, name)) {
      // The first matching line wins, so WriteInt32 must put the new value on that one.
      return static_cast<std::int32_t>(value);
    }
  }
  return std::nullopt;
}

bool RegistryStore::WriteInt32(const std::string& name, std::int32_t value) {
  // The key is opened, never created: without the installer's file the
  // write goes nowhere.
  const std::optional<std::string> old_text = ReadText();
  if (!old_text) return false;
  QList<QByteArray> lines = QByteArray::fromStdString(*old_text).split('\n');
  // Text that ends in a newline splits into one extra empty element. It is dropped because the
  // loop below ends every line with a newline; kept, it would add a blank line to the file on each
  // write.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();

  bool replaced = false;
  for (QByteArray& line : lines) {
    QByteArray line_name;
    std::uint32_t old_value = 0;
    if (ParseDwordLine(line, &line_name, &old_value) && SameName(line_name, name)) {
      if (!replaced) {
        line = DwordLine(name, value);
        replaced = true;
      } else {
        line.clear();  // a duplicate would shadow nothing but confuse readers
      }
    }
  }
  // A line of this name with another kind of value does not parse, so it stays and the new line is
  // added at the end.
  if (!replaced) lines.append(DwordLine(name, value));

  std::string new_text;
  for (const QByteArray& line : lines) {
    new_text += line.toStdString();
    new_text += '\n';
  }
  std::string error;
  // The default SmallFileWrite requires an existing file, so one that has gone since ReadText
  // makes the write fail.
  if (!WriteSmallFile(path_, new_text, SmallFileWrite{}, &error)) {
    Problem("registry " + error);
    return false;
  }
  return true;
}
