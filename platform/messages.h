#pragma once

// The program's three message tables. Every failure is reported as a pair
// (negative code, text); the texts come from built-in tables which the
// message files beside the program may replace line by line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

enum class MessageTable {
  kCommon,            // "common.err": codes 0, -1 .. -18
  kMvcp,              // "mvcp.err":   codes 0, -1001 .. -1024
  kRequestTemplates,  // "mvcp.msg":   status-line templates by command
};

inline constexpr int kCommonTableSize = 19;
inline constexpr int kMvcpTableSize = 25;
inline constexpr int kRequestTemplateTableSize = 3;

// Codes of the MVCP table that the protocol library raises.
inline constexpr int MVCP_OK = 0;
inline constexpr int MVCP_ERR_BAD_VARIABLE_ID = -1005;
inline constexpr int MVCP_ERR_BAD_COMMAND = -1006;
inline constexpr int MVCP_ERR_BAD_VALUE_TYPE = -1007;
inline constexpr int MVCP_ERR_SOCKET_NOT_READY = -1008;
inline constexpr int MVCP_ERR_SOCKET_IO = -1009;
inline constexpr int MVCP_ERR_BAD_MAC = -1010;
inline constexpr int MVCP_ERR_PASSWORD = -1011;
inline constexpr int MVCP_ERR_NOT_DONE = -1012;
inline constexpr int MVCP_ERR_BAD_PACKET = -1013;
inline constexpr int MVCP_ERR_TIMEOUT = -1014;
inline constexpr int MVCP_ERR_UNKNOWN = -1015;
inline constexpr int MVCP_ERR_BAD_RESPONSE_INDEX = -1016;
inline constexpr int MVCP_ERR_BAD_EXPRESSION_SYNTAX = -1017;
inline constexpr int MVCP_ERR_BIT_INDEX_RANGE = -1021;
inline constexpr int MVCP_ERR_BAD_CONTROL_KIND = -1022;

// Text of an MVCP code: entry -code - 1000, entry 0 for code 0. A code
// outside the table gives the text of -1015 (unknown error).
const std::string& MvcpMessage(int code);

// Text of a common code: entry -code. A code outside the table gives
// "(QxCommon) Unknown error!".
const std::string& CommonMessage(int code);

// Status-line template of a request command: discover (1) entry 0,
// get (5) entry 1, set (3) entry 2; other commands give entry 1.
const std::string& RequestTemplate(std::uint8_t command);

// Entry `index` of a table as it stands (loaded or built in). An index the
// loaded file did not supply shows the built-in text of that entry.
const std::string& MessageText(MessageTable table, int index);

// Raise an error of the MVCP table: Exception(MvcpMessage(code), code).
[[noreturn]] void RaiseMvcpError(int code);
// Raise an error of the common table: Exception(CommonMessage(code), code).
[[noreturn]] void RaiseCommonError(int code);

// Replaces the table by the counted lines of the file; a missing, unreadable
// or blank file leaves it unchanged. Returns whether the table was replaced.
bool LoadMessageFile(MessageTable table, const std::string& path);

// The file that replaces `table`: "common.err", "mvcp.err" or "mvcp.msg".
const char* MessageFileName(MessageTable table);

// Loads the table's file from the first of `dirs` that holds one which
// LoadMessageFile takes; the directories after it are not read, so a file
// beside the program in a build tree wins over the installed one. Returns
// the path loaded, or an empty text when no directory held a usable file.
std::string LoadMessageFileFromFirst(MessageTable table, std::span<const std::string> dirs);

// The built-in texts of `table` written as a message file that loads back to
// exactly those texts, for installing beside the program; nothing when one
// of them cannot be a line of a message file (a line break, a text without
// anything but blanks, a text longer than the 1023 characters read at once).
std::optional<std::string> BuiltinMessageFile(MessageTable table);

// Puts every table back to its built-in texts (start-up and tests).
void ResetMessageTables();

// Replaces every occurrence of `placeholder` (e.g. "[MIN]") from left to
// right; the inserted text is never searched again.
std::string FillPlaceholder(std::string_view text, std::string_view placeholder,
                            std::string_view value);

// Fills several placeholders in one pass from left to right: text inserted
// for one placeholder is never searched for another ("[ERROR]" carrying a
// message that itself holds "[TIME]" stays as it came).
std::string FillPlaceholders(std::string_view text,
                             std::span<const std::pair<std::string_view, std::string_view>> fills);
