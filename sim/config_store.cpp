#include "sim/config_store.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <utility>

namespace qbxsim {
namespace {

// Text fields are Latin-1, like every MVCP value.
QString FromLatin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
std::string ToLatin1(const QString& text) {
  return text.toLatin1().toStdString();
}

QJsonObject ToJson(const ModemConfig& config) {
  QJsonArray channels;
  for (const AtmChannel& channel : config.channels) {
    channels.append(QJsonObject{{"vpi", static_cast<qint64>(channel.vpi)},
                                {"vci", static_cast<qint64>(channel.vci)},
                                {"encapsulation", channel.encapsulation}});
  }
  return QJsonObject{{"username", FromLatin1(config.ppp_username)},
                     {"password", FromLatin1(config.ppp_password)},
                     {"channels", channels}};
}

std::optional<ModemConfig> FromJson(const QJsonObject& object) {
  ModemConfig config;
  config.ppp_username = ToLatin1(object.value("username").toString());
  config.ppp_password = ToLatin1(object.value("password").toString());
  const QJsonArray channels = object.value("channels").toArray();
  if (channels.size() != kChannelCount) return std::nullopt;
  for (int i = 0; i < kChannelCount; ++i) {
    const QJsonObject channel = channels.at(i).toObject();
    const qint64 vpi = channel.value("vpi").toInteger(-1);
    const qint64 vci = channel.value("vci").toInteger(-1);
    const qint64 encapsulation = channel.value("encapsulation").toInteger(-1);
    if (vpi < 0 || vpi > kMaxVpi || vci < 0 || vci > kMaxVci ||
        (encapsulation != kEncapsulationLlc && encapsulation != kEncapsulationVcMux)) {
      return std::nullopt;
    }
    config.channels[static_cast<std::size_t>(i)] =
        AtmChannel{static_cast<std::uint32_t>(vpi), static_cast<std::uint32_t>(vci),
                   static_cast<std::uint8_t>(encapsulation)};
  }
  return config;
}

void Report(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

ConfigStore::ConfigStore(std::string path) : path_(std::move(path)) {}

bool ConfigStore::Load(std::string* error) {
  // Without a file the store is the memory of this process: a restart of
  // the segment in place keeps what was stored.
  if (path_.empty()) return true;
  configs_.clear();
  QFile file(QString::fromStdString(path_));
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    Report(error, "cannot read " + path_ + ": " + file.errorString().toStdString());
    return false;
  }
  QJsonParseError parse_error;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse_error);
  if (!document.isObject()) {
    Report(error, path_ + " is not a state file: " + parse_error.errorString().toStdString());
    return false;
  }
  const QJsonObject modems = document.object().value("modems").toObject();
  std::map<std::string, ModemConfig> loaded;
  for (auto it = modems.begin(); it != modems.end(); ++it) {
    const std::optional<ModemConfig> config = FromJson(it.value().toObject());
    if (!config) {
      Report(error, path_ + ": bad configuration for " + it.key().toStdString());
      return false;
    }
    loaded[it.key().toUpper().toStdString()] = *config;
  }
  configs_ = std::move(loaded);
  return true;
}

std::optional<ModemConfig> ConfigStore::Find(const std::string& mac_text) const {
  const auto it = configs_.find(mac_text);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

bool ConfigStore::Put(const std::string& mac_text, const ModemConfig& config, std::string* error) {
  configs_[mac_text] = config;
  if (path_.empty()) return true;
  QJsonObject modems;
  for (const auto& [mac, kept] : configs_) modems.insert(QString::fromStdString(mac), ToJson(kept));
  QSaveFile file(QString::fromStdString(path_));
  if (!file.open(QIODevice::WriteOnly)) {
    Report(error, "cannot write " + path_ + ": " + file.errorString().toStdString());
    return false;
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QJsonDocument(QJsonObject{{"modems", modems}}).toJson());
  if (!file.commit()) {
    Report(error, "cannot write " + path_ + ": " + file.errorString().toStdString());
    return false;
  }
  return true;
}

}  // namespace qbxsim
