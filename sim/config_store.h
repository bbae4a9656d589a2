#pragma once
// The simulated modems' kept configuration on disk, so that what "Action" 3
// stored survives a restart of qbxsim. One JSON file holds every modem's
// configuration by MAC address; it holds the PPP password, which a modem
// must keep to log in, so the file is written readable by its owner only.

#include <map>
#include <optional>
#include <string>

#include "sim/modem_config.h"

namespace qbxsim {

class ConfigStore {
 public:
  // An empty path keeps everything in memory only.
  explicit ConfigStore(std::string path);

  // Reads the file. A missing file is an empty store; an unreadable or
  // malformed one is reported in `error` and leaves the store empty.
  // Without a path it keeps what this process stored so far.
  bool Load(std::string* error = nullptr);

  // The configuration kept for a MAC text, if any.
  std::optional<ModemConfig> Find(const std::string& mac_text) const;

  // Keeps a modem's configuration and rewrites the file (atomically: a
  // crash leaves the old file or the new one, never a mix).
  bool Put(const std::string& mac_text, const ModemConfig& config, std::string* error = nullptr);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::map<std::string, ModemConfig> configs_;
};

}  // namespace qbxsim
