/*
 * Turns the words after a qbxctl command name into checked values. AllOptions joins a command's
 * own options with those its groups switch on, and both the parser and the help text are built
 * from that list, so the two agree. The constructor parses the words, converts the positional
 * arguments to Latin-1 and settles the output format. Option values are converted and
 * range-checked later, each time a command asks for one, so a bad value is reported at that moment
 * through ThrowUsage.
 */
#include "qbxctl/command_line.h"

#include <algorithm>
#include <cmath>

#include "qbxctl/exit_code.h"
#include "qbxctl/text.h"

namespace {

// Looks through all the names of each option, so an alias counts as well as the first name.
bool HasOwnOption(const CommandSpec& spec, const char* name) {
  for (const OptionSpec& option : spec.options) {
    if (option.names.contains(QString::fromLatin1(name))) return true;
  }
  return false;
}

// The order of the additions is the order in the help text. kManyModems adds no option here, while
// --quiet and --help are added whatever the groups are.
std::vector<OptionSpec> GroupOptions(const CommandSpec& spec) {
  const unsigned groups = spec.groups;
  std::vector<OptionSpec> options;
  const bool device = (groups & kDeviceOptions) != 0;
  if (device) {
    options.push_back({{"mac"},
                       "The modem's MAC address (twelve hex digits, colons allowed); "
                       "skips discovery.",
                       "HEX12"});
  }
  if (device || (groups & kDiscoveryOnly) != 0) {
    options.push_back({{"destination"},
                       "Where requests go (IPv4); default: the setting, normally "
                       "255.255.255.255.",
                       "IPV4"});
    options.push_back(
        {{"wait-ms"}, "How long a discovery listens for answers (default 3000).", "N"});
    // "--password-file" names the device password except where a command
    // reads another password from a file (credentials).
    QStringList names{QStringLiteral("device-password-file")};
    // QCommandLineParser refuses a whole option when one of its names is already taken. The
    // command's own options are registered first, so offering the short name again for credentials
    // would lose --device-password-file along with it.
    if (!HasOwnOption(spec, "password-file")) names << QStringLiteral("password-file");
    options.push_back({names,
                       "File whose first line is the device password (readable by its owner only).",
                       "FILE"});
  }
  if (device) {
    options.push_back({{"timeout-ms"},
                       "How long each request waits for its answer "
                       "(default 1000).",
                       "N"});
  }
  if ((groups & kDatabaseOption) != 0) {
    options.push_back({{"db"},
                       "The history database (default "
                       "$XDG_DATA_HOME/velmora/qbx-history.sqlite).",
                       "FILE"});
  }
  options.push_back({{"quiet"}, "Print nothing but results and errors.", {}});
  options.push_back({{"help"}, "Show this help.", {}});
  return options;
}

std::vector<OptionSpec> AllOptions(const CommandSpec& spec) {
  std::vector<OptionSpec> options = spec.options;
  if ((spec.groups & kFormatOptions) != 0) {
    QString formats;
    for (const std::string& f : spec.formats) {
      if (!formats.isEmpty()) formats += QLatin1Char('|');
      formats += QString::fromStdString(f);
    }
    // A command with kFormatOptions must list at least one format, because front() needs an
    // element. For text, json and csv the help shows the value as text|json|csv.
    options.push_back({{"format"},
                       "Output format: " + formats + " (default " +
                           QString::fromStdString(spec.formats.front()) + ").",
                       formats});
    if (std::find(spec.formats.begin(), spec.formats.end(), "json") != spec.formats.end()) {
      options.push_back({{"j"}, "Short for --format json.", {}});
    }
  }
  const std::vector<OptionSpec> group = GroupOptions(spec);
  options.insert(options.end(), group.begin(), group.end());
  return options;
}

std::string Where(const CommandSpec& spec) {
  return "qbxctl " + spec.name;
}

}  // namespace

// The spec is kept by reference for later error messages, so it must outlive this object;
// RunQbxctl passes entries of a static table.
Arguments::Arguments(const CommandSpec& spec, const QStringList& arguments) : spec_(spec) {
  // Options may follow positional arguments, as in "channels add 2 --vpi 8".
  parser_.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
  // A single dash before a word means the long option: -mac is read as --mac, not as -m -a -c.
  parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const OptionSpec& option : AllOptions(spec)) {
    parser_.addOption(QCommandLineOption(option.names, option.description, option.value_name));
  }
  QStringList argv = arguments;
  // parse() skips the first element as the program's name, so without this the first real argument
  // would be lost.
  argv.prepend(QString::fromStdString(Where(spec)));
  // parse() reports a failure to its caller, where process() would print a message and end the
  // program.
  if (!parser_.parse(argv)) {
    ThrowUsage(Where(spec) + ": " + parser_.errorText().toStdString() + " (see " + Where(spec) +
               " --help)");
  }
  // The request is only noted here. The checks below still run, so a bad format is refused even
  // when --help is given.
  help_ = parser_.isSet(QStringLiteral("help"));
  for (const QString& argument : parser_.positionalArguments()) {
    const std::optional<std::string> text = Latin1FromArgument(argument);
    if (!text) {
      ThrowUsage(Where(spec) + ": \"" + argument.toStdString() +
                 "\" holds a character the modem cannot take (only Latin-1 text)");
    }
    positional_.push_back(*text);
  }
  if ((spec.groups & kFormatOptions) != 0) {
    std::string format = Value("format").value_or(spec.formats.front());
    // -j is declared only for commands that offer JSON, and isSet() prints a warning for an
    // undeclared name; searching the names that were found avoids it.
    if (parser_.optionNames().contains(QStringLiteral("j"))) {
      // -j together with --format json is accepted, with --format csv it is refused. The test for
      // a given --format keeps the default, usually text, from counting as a contradiction.
      if (Value("format") && format != "json") {
        ThrowUsage(Where(spec) + ": -j and --format " + format + " contradict each other");
      }
      format = "json";
    }
    if (std::find(spec.formats.begin(), spec.formats.end(), format) == spec.formats.end()) {
      std::string accepted;
      for (const std::string& f : spec.formats) accepted += (accepted.empty() ? "" : ", ") + f;
      ThrowUsage(Where(spec) + ": --format " + format + " is not available here (" + accepted +
                 ")");
    }
    // The name has passed the check against the command's list, so what is neither json nor csv is
    // treated as text.
    format_ = format == "json"  ? OutputFormat::kJson
              : format == "csv" ? OutputFormat::kCsv
                                : OutputFormat::kText;
  }
}

bool Arguments::Flag(const char* name) const {
  return parser_.isSet(QString::fromLatin1(name));
}

// An absent option gives nullopt, while an option given with an empty value gives an empty string.
// When an option is repeated, the parser returns the last value; Values returns them all.
std::optional<std::string> Arguments::Value(const char* name) const {
  if (!parser_.isSet(QString::fromLatin1(name))) return std::nullopt;
  const QString value = parser_.value(QString::fromLatin1(name));
  const std::optional<std::string> text = Latin1FromArgument(value);
  if (!text) {
    ThrowUsage(Where(spec_) + ": --" + name + " \"" + value.toStdString() +
               "\" holds a character the modem cannot take (only Latin-1 text)");
  }
  return text;
}

std::vector<std::string> Arguments::Values(const char* name) const {
  std::vector<std::string> values;
  for (const QString& value : parser_.values(QString::fromLatin1(name))) {
    const std::optional<std::string> text = Latin1FromArgument(value);
    if (!text) {
      ThrowUsage(Where(spec_) + ": --" + name + " \"" + value.toStdString() +
                 "\" holds a character the modem cannot take (only Latin-1 text)");
    }
    values.push_back(*text);
  }
  return values;
}

// Both bounds are included. Base 10 is fixed, so "010" is ten and "0x10" is refused; a number too
// large for long long clears ok and is refused as well.
std::optional<long long> Arguments::Integer(const char* name, long long min, long long max) const {
  const std::optional<std::string> text = Value(name);
  if (!text) return std::nullopt;
  bool ok = false;
  const long long value = QString::fromStdString(*text).toLongLong(&ok, 10);
  if (!ok || value < min || value > max) {
    ThrowUsage(Where(spec_) + ": --" + name + " \"" + Utf8(*text) +
               "\" is not a whole number from " + std::to_string(min) + " to " +
               std::to_string(max));
  }
  return value;
}

std::optional<double> Arguments::Seconds(const char* name, double min, double max) const {
  const std::optional<std::string> text = Value(name);
  if (!text) return std::nullopt;
  bool ok = false;
  const double value = QString::fromStdString(*text).toDouble(&ok);
  if (!ok || !std::isfinite(value) || value < min || value > max) {
    ThrowUsage(Where(spec_) + ": --" + name + " \"" + Utf8(*text) +
               "\" is not a number of seconds from " + QString::number(min).toStdString() + " to " +
               QString::number(max).toStdString());
  }
  return value;
}

std::string Arguments::HelpText(const CommandSpec& spec) {
  std::string text = "Usage: qbxctl " + spec.usage + "\n\n" + spec.summary + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const OptionSpec& option : AllOptions(spec)) {
    // Just the first name of an option is shown, so --password-file as an alias of
    // --device-password-file does not appear. A one-letter name gets a single dash.
    const std::string name = option.names.front().toStdString();
    std::string left = (name.size() == 1 ? "  -" : "  --") + name;
    if (!option.value_name.isEmpty()) left += " " + option.value_name.toStdString();
    width = std::max(width, left.size());
    lines.emplace_back(left, option.description.toStdString());
  }
  // A second pass is needed because the column width is known only once all the lines are
  // measured. With a width of 20, a left part of 8 characters is followed by 14 blanks.
  for (const auto& [left, description] : lines) {
    text += left + std::string(width - left.size() + 2, ' ') + description + "\n";
  }
  const std::string example = CommandExample(spec.name);
  if (!example.empty()) text += "\nExample:\n  " + example + "\n";
  return text;
}
