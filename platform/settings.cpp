/*
 * Builds the settings in layers: the struct's defaults, then the INI file, then the environment,
 * and last a check of the destination that results. Load reads the file through ReadSmallFile
 * first; that result decides whether QSettings opens the file, and its mode bits decide which
 * device values are taken from it. Unusable input adds a line to the caller's list and loading
 * goes on.
 */
#include "platform/settings.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/small_file.h"

namespace {

// Settings texts are 8-bit like every other text of the utility.
std::string ToLatin1(const QString& text) {
  return text.toLatin1().toStdString();
}

// inet_pton accepts only a full dotted quad, so a host name, an empty text or 192.168.1 fails.
bool IsUsableDestination(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Only an unset variable leaves the value alone; an empty one replaces it with an empty text.
void OverrideFromEnvironment(const char* variable, std::string* value) {
  const char* text = std::getenv(variable);
  if (text != nullptr) *value = text;
}

}  // namespace

std::string Settings::DefaultPath() {
  const char* path = std::getenv(kFileVariable);
  if (path != nullptr && *path != '\0') return path;
  return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
          QStringLiteral("/velmora/qbxdiag.conf"))
      .toStdString();
}

Settings Settings::Load(const std::string& path, std::vector<std::string>* problems) {
  Settings settings;
  std::string error;
  bool missing = false;
  // Looked at before QSettings opens it: a FIFO or a device named as the
  // settings file would block start-up or never end.
  const std::optional<SmallFile> checked = ReadSmallFile(path, kMaxFileBytes, &error, &missing);
  // A missing file is ordinary and goes unreported. Any other failed read is reported, and the
  // environment is still applied to the defaults.
  if (!checked && !missing) {
    problems->push_back("settings file " + error + "; using the defaults");
  } else if (checked) {
    const QString file_path = QString::fromStdString(path);
    QSettings file(file_path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
      problems->push_back("settings file " + path + " cannot be read; using the defaults");
    } else {
      // The fallback is the field's present value, so a key absent from the file changes nothing.
      const auto text = [&file](const char* key, const std::string& fallback) {
        return ToLatin1(
            file.value(QLatin1String(key), QString::fromLatin1(fallback.c_str())).toString());
      };
      // An absent key yields the fallback, which lies within the range and passes without a
      // report. Zero, a negative number or other text is reported and the fallback kept.
      const auto number = [&file, problems, &path](const char* key, int fallback, int max) {
        bool ok = false;
        const int value = file.value(QLatin1String(key), fallback).toInt(&ok);
        if (ok && value >= 1 && value <= max) return value;
        problems->push_back("settings file " + path + ": " + key + " is not a number from 1 to " +
                            std::to_string(max) + "; using " + std::to_string(fallback));
        return fallback;
      };
      settings.history_max_age_days =
          number("history/max_age_days", settings.history_max_age_days, 100000);
      settings.history_max_megabytes =
          number("history/max_megabytes", settings.history_max_megabytes, 10000000);
      settings.history_record =
          file.value(QStringLiteral("history/record"), settings.history_record).toBool();
      // The group counts as others, even the user's own. With mode 0640 the destination is still
      // taken but the password is not; with 0660 both are left out.
      const bool others_write = (checked->mode & (S_IWGRP | S_IWOTH)) != 0;
      const bool others_read = (checked->mode & (S_IRGRP | S_IROTH)) != 0;
      settings.web_address = text("device/web_address", settings.web_address);
      settings.example_user_name = text("prompt/example_user_name", settings.example_user_name);
      settings.placeholder_password =
          text("prompt/placeholder_password", settings.placeholder_password);
      if (!others_write) {
        settings.destination_address = text("device/destination", settings.destination_address);
      }
      if (!others_read && !others_write) {
        settings.device_password = text("device/password", settings.device_password);
      } else if (file.contains(QStringLiteral("device/password")) ||
                 (others_write && file.contains(QStringLiteral("device/destination")))) {
        problems->push_back("settings file " + path + " can be " +
                            (others_write ? "written" : "read") + " by other users: its device " +
                            (others_write ? "password and destination are" : "password is") +
                            " ignored (chmod 600 it)");
      }
    }
  }

  // The environment comes after the file and so wins over it. It can also supply a password or
  // destination that the file's mode ruled out.
  OverrideFromEnvironment("QBX_DEVICE_PASSWORD", &settings.device_password);
  OverrideFromEnvironment("QBX_WEB_ADDRESS", &settings.web_address);
  OverrideFromEnvironment("QBX_DESTINATION_ADDRESS", &settings.destination_address);
  OverrideFromEnvironment("QBX_EXAMPLE_USER_NAME", &settings.example_user_name);
  OverrideFromEnvironment("QBX_PLACEHOLDER_PASSWORD", &settings.placeholder_password);
  const auto number = [problems](const char* variable, int* value, int max) {
    const char* text = std::getenv(variable);
    // Here an empty variable counts as unset, unlike in OverrideFromEnvironment. A bad number such
    // as 0 is reported, and the value from the file or the default stays.
    if (text == nullptr || *text == '\0') return;
    bool ok = false;
    const int parsed = QString::fromLatin1(text).toInt(&ok);
    if (ok && parsed >= 1 && parsed <= max) {
      *value = parsed;
    } else {
      problems->push_back(std::string(variable) + " is not a number from 1 to " +
                          std::to_string(max) + "; ignored");
    }
  };
  number("QBX_HISTORY_MAX_AGE_DAYS", &settings.history_max_age_days, 100000);
  number("QBX_HISTORY_MAX_MEGABYTES", &settings.history_max_megabytes, 10000000);
  if (const char* record = std::getenv("QBX_HISTORY_RECORD"); record != nullptr && *record) {
    // Only the exact text 0 turns recording off; any other text that is not empty turns it on.
    settings.history_record = std::string(record) != "0";
  }

  // Checked after both sources, so a destination from the file and one from the environment pass
  // the same test.
  if (!IsUsableDestination(settings.destination_address)) {
    problems->push_back("destination address \"" + settings.destination_address +
                        "\" is not an IPv4 address; using 255.255.255.255");
    // The built-in default is used, not a file value that a bad variable has replaced. The flag
    // lets a caller tell this from a broadcast address chosen on purpose.
    settings.destination_address = Settings().destination_address;
    settings.destination_refused = true;
  }
  return settings;
}
