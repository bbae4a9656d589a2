/*
 * Keeps modems' PPP credentials and ATM channels in a map by MAC, backed by a JSON file when a
 * path is given. Load reads the whole file, has ConfigReader check each entry and takes over the
 * result only if all of them pass. Find answers from memory; Put writes the complete map to the
 * file first and changes memory only once that has succeeded. With an empty path Load and Put
 * touch no file.
 */
#include "sim/config_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/small_file.h"

namespace qbxsim {
namespace {

// Text fields are Latin-1, like every MVCP value.
QString FromLatin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QJsonObject ToJson(const ModemConfig& config) {
  QJsonArray channels;
  for (const AtmChannel& channel : config.channels) {
    // QJsonValue has no constructor for unsigned integers, so a bare uint32 would be ambiguous;
    // the 8-bit encapsulation promotes to int by itself.
    channels.append(QJsonObject{{"vpi", static_cast<qint64>(channel.vpi)},
                                {"vci", static_cast<qint64>(channel.vci)},
                                {"encapsulation", channel.encapsulation}});
  }
  return QJsonObject{{"username", FromLatin1(config.ppp_username)},
                     {"password", FromLatin1(config.ppp_password)},
                     {"channels", channels}};
}

// Reads one configuration; on a field that is not what a modem could have
// stored, its name in `field`.
class ConfigReader {
 public:
  // Checking stops at the first bad field, and Problem() then describes that one. It has a meaning
  // only after Read returned nothing.
  std::optional<ModemConfig> Read(const QJsonValue& value) {
    if (!value.isObject()) return Refuse("", "is not an object");
    const QJsonObject object = value.toObject();
    ModemConfig config;
    if (!Credential(object, "username", &config.ppp_username) ||
        !Credential(object, "password", &config.ppp_password)) {
      return std::nullopt;
    }
    const QJsonValue channels = object.value("channels");
    if (!channels.isArray() || channels.toArray().size() != kChannelCount) {
      return Refuse("channels", "must be a list of " + std::to_string(kChannelCount));
    }
    for (int i = 0; i < kChannelCount; ++i) {
      const QJsonValue channel = channels.toArray().at(i);
      const std::string where = "channels[" + std::to_string(i) + "]";
      if (!channel.isObject()) return Refuse(where, "is not an object");
      const QJsonObject fields = channel.toObject();
      std::int64_t vpi = 0, vci = 0, encapsulation = 0;
      // The || chain stops at the first failing field, so a later one cannot overwrite its
      // message, which starts like "channels[2].vci must be a whole number".
      if (!Number(fields, where, "vpi", 0, kMaxVpi, &vpi) ||
          !Number(fields, where, "vci", 0, kMaxVci, &vci) ||
          !Number(fields, where, "encapsulation", kEncapsulationLlc, kEncapsulationVcMux,
                  &encapsulation)) {
        return std::nullopt;
      }
      config.channels[static_cast<std::size_t>(i)] =
          AtmChannel{static_cast<std::uint32_t>(vpi), static_cast<std::uint32_t>(vci),
                     static_cast<std::uint8_t>(encapsulation)};
    }
    return config;
  }

  const std::string& Problem() const { return problem_; }

 private:
  std::nullopt_t Refuse(const std::string& field, const std::string& why) {
    Fail(field, why);
    return std::nullopt;
  }
  bool Fail(const std::string& field, const std::string& why) {
    // An empty field stands for the configuration itself; the message then starts with the reason
    // and has no leading blank.
    problem_ = (field.empty() ? std::string() : field + " ") + why;
    return false;
  }

  // A text of at most kMaxCredentialLength Latin-1 characters without NUL,
  // as the modem takes it from a set.
  bool Credential(const QJsonObject& object, const char* name, std::string* out) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isString()) return Fail(name, "must be a text");
    const QString text = value.toString();
    // size() counts UTF-16 units, which equals the number of Latin-1 bytes for a text that also
    // passes the loop below.
    if (static_cast<std::size_t>(text.size()) > kMaxCredentialLength) {
      return Fail(name, "is longer than " + std::to_string(kMaxCredentialLength) + " characters");
    }
    for (const QChar c : text) {
      if (c.unicode() == 0 || c.unicode() > 0xFF) {
        return Fail(name, "holds a NUL or a character outside Latin-1");
      }
    }
    *out = text.toLatin1().toStdString();
    return true;
  }

  bool Number(const QJsonObject& object, const std::string& where, const char* name,
              std::int64_t min, std::int64_t max, std::int64_t* out) {
    const QJsonValue value = object.value(QLatin1String(name));
    const double number = value.toDouble();
    if (!value.isDouble() || std::floor(number) != number || number < static_cast<double>(min) ||
        number > static_cast<double>(max)) {
      return Fail(where + "." + name, "must be a whole number from " + std::to_string(min) +
                                          " to " + std::to_string(max));
    }
    *out = static_cast<std::int64_t>(number);
    return true;
  }

  std::string problem_;
};

// Twelve hex digits in either case, without separators. toLatin1 gives 0 for a character outside
// Latin-1, which is no hex digit, and the unsigned cast keeps negative values, undefined for
// isxdigit, away from it.
bool IsMacText(const QString& text) {
  if (text.size() != 12) return false;
  for (const QChar c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1()))) return false;
  }
  return true;
}

// A null `error` means the caller does not want the reason.
void Report(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

ConfigStore::ConfigStore(std::string path, std::size_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

bool ConfigStore::Load(std::string* error, std::string* warning) {
  // Without a file the store is the memory of this process: a restart of
  // the segment in place keeps what was stored.
  if (path_.empty()) return true;
  // A qbxsim killed while storing may have left its replacement file, which
  // holds the PPP password too; nobody else writes this file.
  RemoveLeftoverReplacements(path_);
  // Earlier contents go before the file is read, so a missing or refused file leaves the store
  // empty rather than holding old settings.
  configs_.clear();
  bool missing = false;
  std::string read_error;
  const std::optional<SmallFile> file = ReadSmallFile(path_, max_bytes_, &read_error, &missing);
  if (!file) {
    // No file yet is a normal start: the store is empty and the load succeeds.
    if (missing) return true;
    Report(error, "state file " + read_error);
    return false;
  }
  const auto refuse = [&](const std::string& why) {
    Report(error, "state file " + path_ + ": " + why);
    return false;
  };
  QJsonParseError parse_error;
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray::fromStdString(file->bytes), &parse_error);
  if (parse_error.error != QJsonParseError::NoError) {
    return refuse("not JSON: " + parse_error.errorString().toStdString() + " at byte " +
                  std::to_string(parse_error.offset));
  }
  if (!document.isObject()) return refuse("the top level must be an object with \"modems\"");
  const QJsonValue modems = document.object().value("modems");
  if (!modems.isObject()) return refuse("modems must be an object of configurations by MAC");

  std::map<std::string, ModemConfig> loaded;
  const QJsonObject by_mac = modems.toObject();
  for (auto it = by_mac.begin(); it != by_mac.end(); ++it) {
    const std::string mac = it.key().toStdString();
    if (!IsMacText(it.key())) return refuse("modems: \"" + mac + "\" is not a MAC address");
    ConfigReader reader;
    const std::optional<ModemConfig> config = reader.Read(it.value());
    if (!config) return refuse("modems." + mac + ": " + reader.Problem());
    // Keys are folded to upper case; two that differ only in case share one entry, and the one
    // read later wins.
    loaded[it.key().toUpper().toStdString()] = *config;
  }
  // A file readable by group or others, as with mode 0644, only draws a warning; the load still
  // succeeds.
  if (warning != nullptr && (file->mode & (S_IRGRP | S_IROTH)) != 0) {
    *warning = "state file " + path_ +
               " can be read by other users, and it holds the PPP password (chmod 600 it)";
  }
  configs_ = std::move(loaded);
  return true;
}

std::optional<ModemConfig> ConfigStore::Find(const std::string& mac_text) const {
  // The match is exact and Load files its entries in upper case, so a MAC has to be looked up in
  // upper case.
  const auto it = configs_.find(mac_text);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

bool ConfigStore::Put(const std::string& mac_text, const ModemConfig& config, std::string* error) {
  std::map<std::string, ModemConfig> updated = configs_;
  updated[mac_text] = config;
  if (!path_.empty()) {
    QJsonObject modems;
    // The text written is the file's whole content, so the other modems' entries must go in along
    // with the changed one.
    for (const auto& [mac, kept] : updated)
      modems.insert(QString::fromStdString(mac), ToJson(kept));
    const QByteArray text = QJsonDocument(QJsonObject{{"modems", modems}}).toJson();
    SmallFileWrite how;
    // The first Put may find no file to replace, so a missing one must not count as an error.
    how.must_exist = false;
    how.new_file_mode = 0600;  // it holds the PPP password
    std::string write_error;
    if (!WriteSmallFile(path_, text.toStdString(), how, &write_error)) {
      Report(error, "cannot store the configuration: state file " + write_error);
      return false;
    }
  }
  configs_ = std::move(updated);
  return true;
}

}  // namespace qbxsim
