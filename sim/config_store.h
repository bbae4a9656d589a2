#pragma once
// The simulated modems' kept configuration on disk, so that what "Action" 3
// stored survives a restart of qbxsim. One JSON file holds every modem's
// configuration by MAC address; it holds the PPP password, which a modem
// must keep to log in, so the file is written readable by its owner only.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "sim/modem_config.h"

namespace qbxsim {

class ConfigStore {
 public:
  // An empty path keeps everything in memory only. A state file larger than
  // `max_bytes` is not one.
  ConfigStore(std::string path, std::size_t max_bytes);

  // Reads the file. A missing file is an empty store. Anything else that is
  // not a wholly valid state file (not a regular file, too large, a field
  // missing or of the wrong kind, a text that is not Latin-1) is refused:
  // false, with the file and the field named in `error`, and the store
  // keeps nothing. A file others can read is taken, with a `warning` (it
  // holds the PPP password). Without a path it keeps what this process
  // stored so far.
  bool Load(std::string* error = nullptr, std::string* warning = nullptr);

  // The configuration kept for a MAC text, if any.
  std::optional<ModemConfig> Find(const std::string& mac_text) const;

  // Keeps a modem's configuration and rewrites the file (atomically: a
  // crash leaves the old file or the new one, never a mix). When the file
  // cannot be written nothing is kept: false with the reason in `error`.
  bool Put(const std::string& mac_text, const ModemConfig& config, std::string* error = nullptr);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::size_t max_bytes_;
  std::map<std::string, ModemConfig> configs_;
};

}  // namespace qbxsim
