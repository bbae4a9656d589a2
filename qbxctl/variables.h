#pragma once

// The modem's variables as qbxctl's `get` and `set` name them: every
// variable of the catalogue once, by its catalogue name; the channel list's
// forty variables, whose names repeat for each channel, as "Channel N VPI",
// "Channel N VCI", "Channel N Encapsulation", "Channel N Rx Packets" and
// "Channel N Tx Packets".
//
// Values are checked before anything is sent: by the variable's type, its
// option list (option texts in any letter case, or their numbers) and the
// bounds the utility's edit boxes put on channel fields; "Action" takes only
// 1 (reboot) and 3 (keep the settings).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mvcp/var_list.h"

struct NamedVariable {
  std::string name;
  QxMVCPVarDescriptor descriptor;  // the catalogue's row (name as the catalogue spells it)
};

// Every variable in catalogue order (the discovery group left out).
const std::vector<NamedVariable>& Vocabulary();

// The variable of that name (exact, else ignoring letter case), or null.
const NamedVariable* FindVariable(std::string_view name);

// What a variable accepts, for messages and `get --list`.
std::string AcceptedValues(const NamedVariable& variable);

// The value text to send for `text` (option texts in the list's spelling,
// numbers without leading zeros), or nothing with the reason in `problem`.
std::optional<std::string> CheckValue(const NamedVariable& variable, std::string_view text,
                                      std::string* problem);

// The channel table's fields, checked with the connection dialog's edit
// constraints.
enum class ChannelField { kChannel, kVpi, kVci };
// The value as a number, or nothing with the reason in `problem`.
std::optional<long> CheckChannelField(ChannelField field, std::string_view text,
                                      std::string* problem);

// A variable list holding exactly these variables, in this order.
QxMVCPVarList ListOf(const std::vector<const NamedVariable*>& variables);
