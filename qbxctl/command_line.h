#pragma once

// qbxctl's command line: `qbxctl COMMAND [ARGUMENTS] [OPTIONS]`. Each command
// declares its options; QCommandLineParser reads them, and every value is
// converted to Latin-1 (the modem's text) or refused when it cannot be.
// Problems raise CommandError with exit code 2 and a message that names the
// option and what it accepts.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

enum class OutputFormat { kText, kJson, kCsv };

// Option groups a command can take besides its own.
enum OptionGroup : unsigned {
  kDeviceOptions = 1,   // --mac, --destination, --timeout-ms, --wait-ms, the device password
  kDiscoveryOnly = 2,   // --destination, --wait-ms, the device password (no --mac)
  kFormatOptions = 4,   // --format
  kDatabaseOption = 8,  // --db
  kManyModems = 16,     // --mac names a list of modems, read by the command itself
};

struct OptionSpec {
  QStringList names;
  QString description;
  QString value_name;  // empty: a flag
};

struct CommandSpec {
  std::string name;
  std::string usage;  // after "qbxctl ": "channels add N --vpi V --vci C --encap E"
  std::string summary;
  unsigned groups = 0;
  std::vector<std::string> formats;  // accepted --format values; the first is the default
  std::vector<OptionSpec> options;
};

// A command's example line for its help ("qbxctl status --mac 025142460001
// -j"); empty when it has none. Defined beside the commands.
std::string CommandExample(const std::string& command);

class Arguments {
 public:
  // `arguments` are those after the command name. Raises CommandError (2).
  Arguments(const CommandSpec& spec, const QStringList& arguments);

  bool HelpRequested() const { return help_; }
  bool Flag(const char* name) const;
  std::optional<std::string> Value(const char* name) const;
  // Every value of an option given more than once, in order.
  std::vector<std::string> Values(const char* name) const;
  // Whole numbers and seconds, within bounds (CommandError 2 otherwise).
  std::optional<long long> Integer(const char* name, long long min, long long max) const;
  std::optional<double> Seconds(const char* name, double min, double max) const;
  const std::vector<std::string>& Positional() const { return positional_; }
  OutputFormat Format() const { return format_; }
  bool Quiet() const { return Flag("quiet"); }

  // The command's help text: usage, summary and every option.
  static std::string HelpText(const CommandSpec& spec);

 private:
  const CommandSpec& spec_;
  QCommandLineParser parser_;
  bool help_ = false;
  std::vector<std::string> positional_;
  OutputFormat format_ = OutputFormat::kText;
};
