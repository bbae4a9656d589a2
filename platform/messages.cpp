/*
 * Finds the text for an error code or request command, raises errors with it and fills in its
 * placeholders. MvcpMessage, CommonMessage and RequestTemplate turn their number into an index,
 * and MessageText looks that up in the loaded texts first and the built-in ones second.
 * LoadMessageFile fills a table's entry in g_loaded and ResetMessageTables empties them all. The
 * lookups return references into these tables, so a reference to a loaded text must not be kept
 * across a load of that table or a reset. The placeholder functions work on any text and do not
 * touch the tables.
 */
#include "platform/messages.h"

#include <array>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "platform/exception.h"

namespace {

// The position is the code: entry i belongs to -1000 - i, so "Timeout!" at 14 is -1014. Inserting
// or reordering an entry would give later codes the wrong text.
const std::array<std::string, kMvcpTableSize> kBuiltinMvcp = {
    "(QxMVCP) Ok!",
    "(QxMVCP) Fail to read MVCP variables from file([FILENAME])!",
    "(QxMVCP) Bad format at line([LINENO])in MVCP variables file([FILENAME])!",
    "(QxMVCP) Bad syntax at line([LINENO])in MVCP variables file([FILENAME])!",
    "(QxMVCP) Bad access type at line([LINENO])in MVCP variables file([FILENAME])!",
    "(QxMVCP) Bad variable ID!",
    "(QxMVCP) Bad command type!",
    "(QxMVCP) Bad value type!",
    "(QxMVCP) Socket not ready!Please check if the network is ready.",
    "(QxMVCP) Socket read/write error!",
    "(QxMVCP) Bad MAC address!",
    "(QxMVCP) Password Error!",
    "(QxMVCP) Not Done!",
    "(QxMVCP) Bad packet!",
    "(QxMVCP) Timeout!",
    "(QxMVCP) Unknown error!",
    "(QxMVCP) Bad MVCP response variable index in the expression!",
    "(QxMVCP) Bad MVCP syntax in the expression!",
    "(QxMVCP) Bad value of MVCP variable's (partial) data!",
    "(QxMVCP) Out of range about the starting byte index of the MVCP variable's (partial) data "
    "related to a edit!",
    "(QxMVCP) No reference option list for ComboBox or RadioGroup control!",
    "(QxMVCP) Out of range about the bit index of the MVCP variable's (partial) data related to "
    "a edit!",
    "(QxMVCP) Bad syntax of the MVCP variable's (partial) data which is no reference option "
    "list and related a checkbox!",
    "(QxMVCP) Count of the edits is not enough to put the MVCP variable's partial value on "
    "them!",
    "(QxMVCP) Bad type of the VCL controls to be the edits related with a MVCP variable's "
    "(partial) data!",
};

// The three delimited-number texts carry a line break, which no message
// file can express.
const std::array<std::string, kCommonTableSize> kBuiltinCommon = {
    "(QxCommon) Ok!",
    "(QxCommon) Bad logic operand!",
    "(QxCommon) Bad format specifier of edit's constraint!",
    "(QxCommon) Empty value is not allowed!",
    "(QxCommon) Please enter a string whose length is less than [MAXLEN]!",
    "(QxCommon) Please enter a string whose length is [LEN]!",
    "(QxCommon) Please enter a hex string whose length is less than [MAXLEN]!",
    "(QxCommon) Please enter a hex string whose length is [LEN]!",
    "(QxCommon) Please enter a number between [MIN] and [MAX]!",
    "(QxCommon) Please enter a delimited number string with delimiter '[DELIMITER]'.\n"
    "Here,the count of the number is less than [MAXCOUNT]!",
    "(QxCommon) Please enter a delimited number string with delimiter '[DELIMITER]'.\n"
    "Here,the count of the number is equal to [COUNT]!",
    "(QxCommon) Please enter a delimited number string with delimiter '[DELIMITER]'.\n"
    "Here,each number is between [MIN] and [MAX]!",
    "(QxCommon) Out of range at index of array or list!",
    "(QxCommon) Destination buffer is undersize!",
    "(QxCommon) The source to dncrypt is not encrypted!",
    "(QxCommon) Fail to read data from file([FILENAME])!",
    "(QxCommon) Fail to write data to file([FILENAME])!",
    "(QxCommon) Fail to write value in ini file([FILENAME])!",
    "(QxCommon) Fail to read option data from file([FILENAME])!",
};

// RequestTemplate picks these by fixed position, so their order must not change.
const std::array<std::string, kRequestTemplateTableSize> kBuiltinTemplates = {
    "Discover:[ERROR]Request:[VARLIST].Receive at [TIME].",
    "Get:[ERROR]Request:[VARLIST].Receive at [TIME].",
    "Set:[ERROR]Request:[VARLIST].Receive at [TIME].",
};

// Kept outside the common table, so no message file can replace it.
const std::string kUnknownCommon = "(QxCommon) Unknown error!";

// Texts loaded from message files; empty while a table keeps its built-in
// texts. Only the user-interface thread reads or loads them.
std::vector<std::string> g_loaded[3];

// The enumerator's value is the index, so a further table would need a larger g_loaded.
std::vector<std::string>& Loaded(MessageTable table) {
  return g_loaded[static_cast<int>(table)];
}

// The span owns nothing; it stays valid because the built-in arrays live as long as the program.
std::span<const std::string> Builtin(MessageTable table) {
  switch (table) {
    case MessageTable::kCommon:
      return kBuiltinCommon;
    case MessageTable::kMvcp:
      return kBuiltinMvcp;
    case MessageTable::kRequestTemplates:
      break;
  }
  return kBuiltinTemplates;
}

// The old runtime read message files with a 1024-byte line buffer in text
// mode: CR LF became LF, and a line longer than 1023 characters came back
// in several pieces, each one an entry of its own.
constexpr std::size_t kLineChunk = 1023;

// Each chunk keeps its line feed, which counts toward the 1023 characters. A line of exactly 1023
// characters therefore yields a full chunk and then one holding only "\n", which LoadMessageFile
// skips as blank.
std::vector<std::string> ReadChunks(const std::string& content) {
  std::vector<std::string> chunks;
  std::string current;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    // Only a CR directly before LF is dropped; a lone CR stays in the text.
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
      continue;  // text-mode translation of CR LF
    }
    current.push_back(c);
    if (c == '\n' || current.size() == kLineChunk) {
      chunks.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next line is
      // collected.
      current.clear();
    }
  }
  // Keeps a last line that has no line feed.
  if (!current.empty()) {
    chunks.push_back(std::move(current));
  }
  return chunks;
}

bool HoldsText(const std::string& chunk) {
  for (char c : chunk) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and a text made
    // only of them would count as blank.
    if (static_cast<unsigned char>(c) > ' ' && c != '\x7f') {
      return true;
    }
  }
  return false;
}

}  // namespace

const std::string& MessageText(MessageTable table, int index) {
  std::span<const std::string> builtin = Builtin(table);
  // A negative index shows entry 0.
  if (index < 0) {
    index = 0;
  }
  const std::vector<std::string>& loaded = Loaded(table);
  if (!loaded.empty() && static_cast<std::size_t>(index) < loaded.size()) {
    return loaded[static_cast<std::size_t>(index)];
  }
  // A file that supplied fewer entries than the table has: the missing
  // ones keep showing the built-in wording rather than nothing.
  if (static_cast<std::size_t>(index) < builtin.size()) {
    return builtin[static_cast<std::size_t>(index)];
  }
  // An index past both lists gets the last built-in entry; no built-in table is empty, so back()
  // is valid.
  return builtin.back();
}

const std::string& MvcpMessage(int code) {
  if (code == 0) {
    return MessageText(MessageTable::kMvcp, 0);
  }
  // Accepts -1001 to -1024 and maps them to entries 1 to 24. Other nonzero codes, positive ones
  // included, fall through to entry 15.
  if (code <= -1001 && code >= -1000 - (kMvcpTableSize - 1)) {
    return MessageText(MessageTable::kMvcp, -code - 1000);
  }
  return MessageText(MessageTable::kMvcp, -MVCP_ERR_UNKNOWN - 1000);
}

const std::string& CommonMessage(int code) {
  // With 19 entries this accepts 0 down to -18, so the negated code is always a valid built-in
  // index.
  if (code <= 0 && code > -kCommonTableSize) {
    return MessageText(MessageTable::kCommon, -code);
  }
  return kUnknownCommon;
}

const std::string& RequestTemplate(std::uint8_t command) {
  switch (command) {
    case 1:
      return MessageText(MessageTable::kRequestTemplates, 0);
    case 3:
      return MessageText(MessageTable::kRequestTemplates, 2);
    default:
      return MessageText(MessageTable::kRequestTemplates, 1);
  }
}

void RaiseMvcpError(int code) {
  // The exception holds its own copy of the text, so a later load does not change it. The code is
  // passed on as given, even when the text is the one for unknown errors.
  throw Exception(MvcpMessage(code), code);
}

void RaiseCommonError(int code) {
  throw Exception(CommonMessage(code), code);
}

bool LoadMessageFile(MessageTable table, const std::string& path) {
  std::string content;
  try {
    // Binary mode leaves CR LF for ReadChunks to translate, so the result is the same on each
    // platform.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return false;
    }
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
      return false;
    }
  } catch (const std::exception&) {
    // A directory or a device that fails while being read: unreadable,
    // so the table keeps its texts.
    return false;
  }
  std::vector<std::string> entries;
  for (std::string& chunk : ReadChunks(content)) {
    // Blank lines take no index, so spacing between entries does not shift the codes of the texts
    // after it.
    if (!HoldsText(chunk)) {
      continue;
    }
    if (!chunk.empty() && chunk.back() == '\n') {
      chunk.pop_back();
    }
    // A CR can still be here when the file had CR CR LF, or when it ends in a lone CR. The line
    // feed has to come off first to expose it.
    if (!chunk.empty() && chunk.back() == '\r') {
      chunk.pop_back();
    }
    entries.push_back(std::move(chunk));
  }
  // An empty list in g_loaded means built-in texts, so a file without entries is reported as not
  // loaded.
  if (entries.empty()) {
    return false;
  }
  // The table is replaced only after the whole file has been read and split, so each failure above
  // leaves the old texts in place.
  Loaded(table) = std::move(entries);
  return true;
}

const char* MessageFileName(MessageTable table) {
  switch (table) {
    case MessageTable::kCommon:
      return "common.err";
    case MessageTable::kMvcp:
      return "mvcp.err";
    case MessageTable::kRequestTemplates:
      break;
  }
  return "mvcp.msg";
}

std::string LoadMessageFileFromFirst(MessageTable table, std::span<const std::string> dirs) {
  for (const std::string& dir : dirs) {
    // An empty directory name stands for the current directory; without the "." the path would
    // begin at the root.
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + MessageFileName(table);
    if (LoadMessageFile(table, path)) return path;
  }
  return {};
}

std::optional<std::string> BuiltinMessageFile(MessageTable table) {
  std::string file;
  for (const std::string& text : Builtin(table)) {
    const bool one_line = text.find_first_of("\r\n") == std::string::npos;
    // One unsuitable text rejects the whole file, because leaving out a line would shift every
    // later entry. The common table has texts with line breaks, so it gives nothing.
    if (!one_line || !HoldsText(text) || text.size() > kLineChunk) return std::nullopt;
    file += text;
    file += '\n';
  }
  return file;
}

void ResetMessageTables() {
  // Emptying the lists is enough, since MessageText then falls back to the built-in arrays.
  for (std::vector<std::string>& loaded : g_loaded) {
    loaded.clear();
  }
}

std::string FillPlaceholder(std::string_view text, std::string_view placeholder,
                            std::string_view value) {
  // An empty placeholder would be found at pos each time without moving it, and the loop below
  // would never end.
  if (placeholder.empty()) {
    return std::string(text);
  }
  std::string result;
  result.reserve(text.size() + value.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t found = text.find(placeholder, pos);
    if (found == std::string_view::npos) {
      break;
    }
    result.append(text, pos, found - pos);
    result.append(value);
    // Continues in the source text after the placeholder, so a value that itself contains the
    // placeholder is neither searched nor able to loop.
    pos = found + placeholder.size();
  }
  result.append(text, pos);
  return result;
}

std::string FillPlaceholders(std::string_view text,
                             std::span<const std::pair<std::string_view, std::string_view>> fills) {
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t found = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* fill = nullptr;
    for (const auto& candidate : fills) {
      // An empty name would match at pos every round and stop the scan from advancing.
      if (candidate.first.empty()) continue;
      const std::size_t at = text.find(candidate.first, pos);
      // Picks the earliest match. A name that is not found gives npos, the largest value, so it
      // never wins; if two names match at the same place, the one listed first is used.
      if (at < found) {
        found = at;
        fill = &candidate;
      }
    }
    if (fill == nullptr) break;
    result.append(text, pos, found - pos);
    result.append(fill->second);
    pos = found + fill->first.size();
  }
  // Copies what follows the last placeholder, or the whole text when none was found.
  if (pos < text.size()) result.append(text, pos);
  return result;
}
