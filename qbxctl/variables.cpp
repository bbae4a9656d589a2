/*
 * Flattens the catalogue's tables into one vocabulary, finds a variable by name and decides
 * whether a text may be sent as its value. BuildVocabulary runs once, on the first call of
 * Vocabulary, and FindVariable hands out pointers into that vector. CheckValue tries the option
 * list, the action codes, the channel limits and then the value type; its refuse helper quotes
 * AcceptedValues, which tests in the same order. Keep the two in step, or a message will describe
 * a rule that was not applied.
 */
#include "qbxctl/variables.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "app/catalogue/catalogue.h"
#include "app/diagnostics/channel_table.h"
#include "mvcp/value_types.h"
#include "values/edit_constraint_rules.h"
#include "values/qx_option_list.h"

namespace {

// Both ends are inclusive. long long is wide enough for the signed and the unsigned 32-bit ranges
// alike.
struct Bounds {
  long long min;
  long long max;
};

// The range a value type can carry; nothing for non-integer types.
std::optional<Bounds> TypeBounds(std::uint8_t type) {
  switch (type) {
    case MVCP_INT8:
      return Bounds{-128, 127};
    case MVCP_UINT8:
      return Bounds{0, 255};
    case MVCP_INT16:
      return Bounds{-32768, 32767};
    case MVCP_UINT16:
      return Bounds{0, 65535};
    case MVCP_INT32:
      return Bounds{std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max()};
    case MVCP_UINT32:
      return Bounds{0, std::numeric_limits<std::uint32_t>::max()};
    default:
      return std::nullopt;
  }
}

bool IsBoolType(std::uint8_t type) {
  return type == MVCP_BOOL8 || type == MVCP_BOOL16 || type == MVCP_BOOL32;
}

// Strict decimal: digits, with a minus sign only where the value may be
// negative; nothing else.
std::optional<long long> ParseDecimal(std::string_view text, bool signed_value) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (text.front() == '-' && !signed_value) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the end
  // test refuses it. Leading zeros pass: "007" is 7. Overflow comes back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ChannelField> ChannelFieldOf(std::uint8_t id) {
  if (id < catalogue::kIdFirstChannel || id > catalogue::kIdLastChannel) return std::nullopt;
  // Ids run channel after channel, so the remainder tells the field whatever the channel. Fields
  // other than these two get no dialog limits and are checked by the later rules.
  switch ((id - catalogue::kIdFirstChannel) % catalogue::kVariablesPerChannel) {
    case catalogue::kChannelVpi:
      return ChannelField::kVpi;
    case catalogue::kChannelVci:
      return ChannelField::kVci;
    default:
      return std::nullopt;
  }
}

// The connection dialog's constraint on the field's box.
const EditConstraintSpec& ChannelFieldConstraint(ChannelField field) {
  // The constraints are parsed once, on the first call, and live until exit, so the returned
  // reference stays valid.
  static const EditConstraintSpec channel =
      ParseEditConstraint(diagnostics::kChannelNumberConstraint);
  static const EditConstraintSpec vpi = ParseEditConstraint(diagnostics::kVpiConstraint);
  static const EditConstraintSpec vci = ParseEditConstraint(diagnostics::kVciConstraint);
  switch (field) {
    case ChannelField::kChannel:
      return channel;
    case ChannelField::kVpi:
      return vpi;
    case ChannelField::kVci:
      return vci;
  }
  return channel;
}

Bounds ChannelFieldBounds(ChannelField field) {
  const EditConstraintSpec& spec = ChannelFieldConstraint(field);
  return {static_cast<long long>(spec.minimum), static_cast<long long>(spec.maximum)};
}

std::string NumberRange(const Bounds& b) {
  return "a whole number from " + std::to_string(b.min) + " to " + std::to_string(b.max);
}

std::string OptionTexts(const QxOptionList& options) {
  std::string texts;
  for (int i = 0; i < options.Count(); ++i) {
    // Entries A, B and C read "A", "B" or "C": the separator before the last entry differs, and
    // two entries get only " or ".
    if (i > 0) texts += i + 1 == options.Count() ? " or " : ", ";
    texts += "\"" + options.EntryAt(i).text + "\"";
  }
  return texts;
}

std::vector<NamedVariable> BuildVocabulary() {
  catalogue::Build();
  std::vector<NamedVariable> variables;
  std::vector<std::uint8_t> seen;
  for (const catalogue::NamedTable& named : catalogue::AllVariableLists()) {
    for (const QxMVCPVarDescriptor* row = named.table; row->name != nullptr; ++row) {
      if (row->type == MVCP_GROUP) continue;
      // An id found in several lists is kept once, with the name and descriptor of the first list
      // that holds it.
      if (std::find(seen.begin(), seen.end(), row->id) != seen.end()) continue;
      seen.push_back(row->id);
      std::string name = row->name;
      if (row->id >= catalogue::kIdFirstChannel && row->id <= catalogue::kIdLastChannel) {
        const int channel =
            1 + (row->id - catalogue::kIdFirstChannel) / catalogue::kVariablesPerChannel;
        name = "Channel " + std::to_string(channel) + " " + name;
      }
      variables.push_back({std::move(name), *row});
    }
  }
  return variables;
}

}  // namespace

const std::vector<NamedVariable>& Vocabulary() {
  static const std::vector<NamedVariable> variables = BuildVocabulary();
  return variables;
}

const NamedVariable* FindVariable(std::string_view name) {
  // An exact match anywhere in the vocabulary wins over an earlier one that differs in letter
  // case, hence the two passes.
  for (const NamedVariable& v : Vocabulary()) {
    if (v.name == name) return &v;
  }
  for (const NamedVariable& v : Vocabulary()) {
    if (QxTextEquals(v.name, name, false)) return &v;
  }
  return nullptr;
}

std::string AcceptedValues(const NamedVariable& variable) {
  const QxMVCPVarDescriptor& d = variable.descriptor;
  if (d.option_list != nullptr) return OptionTexts(*d.option_list);
  if (d.id == catalogue::kIdAction) return "1 (reboot) or 3 (keep the settings)";
  // This has to come before the type test, which would otherwise answer with the type's whole
  // range in place of the dialog's limits.
  if (const std::optional<ChannelField> field = ChannelFieldOf(d.id)) {
    return NumberRange(ChannelFieldBounds(*field));
  }
  if (const std::optional<Bounds> bounds = TypeBounds(d.type)) return NumberRange(*bounds);
  if (IsBoolType(d.type)) return "true or false";
  return std::string("a ") + ValueTypeName(d.type) + " text";
}

std::optional<long> CheckChannelField(ChannelField field, std::string_view text,
                                      std::string* problem) {
  // What the dialog's box could hold (the kind's characters, no more than
  // its length) and would let the user leave it with; never empty.
  const EditConstraintSpec& spec = ChannelFieldConstraint(field);
  // A max_length of 0 means the box has no length limit.
  const bool fits =
      !text.empty() && FirstRefusedCharacter(spec, text) == std::string_view::npos &&
      (spec.max_length == 0 || text.size() <= static_cast<std::size_t>(spec.max_length));
  const std::optional<long long> value = ParseDecimal(text, false);
  if (!fits || !value || !CheckEditValue(spec, text).accepted()) {
    *problem = "accepts " + NumberRange(ChannelFieldBounds(field));
    return std::nullopt;
  }
  return static_cast<long>(*value);
}

std::optional<std::string> CheckValue(const NamedVariable& variable, std::string_view text,
                                      std::string* problem) {
  const QxMVCPVarDescriptor& d = variable.descriptor;
  if (!IsWritable(d.access)) {
    *problem = "is read-only";
    return std::nullopt;
  }
  const auto refuse = [&]() -> std::optional<std::string> {
    *problem = "accepts " + AcceptedValues(variable) + ", not \"" + std::string(text) + "\"";
    return std::nullopt;
  };
  if (d.option_list != nullptr) {
    const QxOptionList& options = *d.option_list;
    // Texts are tried before numbers, so an option whose text is itself a number is matched by its
    // text. Either way the answer is the option's text, not its number.
    int index = options.FindByText(text);
    if (index < 0 && ParseDecimal(text, true)) index = options.FindByValue(text);
    if (index < 0) return refuse();
    return options.EntryAt(index).text;
  }
  if (d.id == catalogue::kIdAction) {
    if (text != "1" && text != "3") return refuse();
    return std::string(text);
  }
  if (const std::optional<ChannelField> field = ChannelFieldOf(d.id)) {
    // refuse() words its own message with the rejected text in it, so the one from
    // CheckChannelField is dropped.
    std::string ignored;
    const std::optional<long> value = CheckChannelField(*field, text, &ignored);
    if (!value) return refuse();
    return std::to_string(*value);
  }
  if (const std::optional<Bounds> bounds = TypeBounds(d.type)) {
    // For an unsigned type a minus sign is refused outright, even in "-0". Returning the parsed
    // number drops leading zeros: "007" for MVCP_UINT8 becomes "7".
    const std::optional<long long> value = ParseDecimal(text, bounds->min < 0);
    if (!value || *value < bounds->min || *value > bounds->max) return refuse();
    return std::to_string(*value);
  }
  if (IsBoolType(d.type)) {
    if (text != "true" && text != "false") return refuse();
    return std::string(text);
  }
  if (d.id == catalogue::kIdUserName || d.id == catalogue::kIdPassword) {
    if (text.size() > catalogue::kMaxCredentialLength) {
      *problem = "is at most " + std::to_string(catalogue::kMaxCredentialLength) +
                 " characters long, not " + std::to_string(text.size());
      return std::nullopt;
    }
  }
  return std::string(text);
}

QxMVCPVarList ListOf(const std::vector<const NamedVariable*>& variables) {
  std::vector<QxMVCPVarDescriptor> rows;
  for (const NamedVariable* v : variables) rows.push_back(v->descriptor);
  // The constructor gets no row count, so an empty row has to close the table.
  rows.push_back({});
  return QxMVCPVarList(rows.data());
}
