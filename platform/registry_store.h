#pragma once

// The utility's registry: the key HKEY_LOCAL_MACHINE\Software\Velmora\QBX-460E
// kept as one small text file. The installer creates the file; the utility
// opens it and never creates it, so on a machine without it every read fails
// and every write is silently lost, exactly as with a missing key.
//
// File format, one value per line, in the style of an exported .reg key:
//
//   ; HKEY_LOCAL_MACHINE\Software\Velmora\QBX-460E
//   "PPPPWDChanged"=dword:00000001
//   "BrandNo"=dword:00000000
//
// Lines the store does not understand (comments, other kinds of value) are
// kept as they are when a value is written.

#include <cstdint>
#include <optional>
#include <string>

class RegistryStore {
 public:
  // Environment variable that names the store's file in place of the default.
  static constexpr const char* kPathVariable = "QBX_REGISTRY_FILE";
  // Where an installer puts the key's file on this system.
  static constexpr const char* kDefaultPath = "/etc/velmora/qbx-460e.reg";

  explicit RegistryStore(std::string path);

  // The store named by QBX_REGISTRY_FILE, or the system default.
  static RegistryStore FromEnvironment();

  const std::string& Path() const { return path_; }

  // A 32-bit value, or nothing when the file cannot be opened or holds no
  // readable value of that name.
  std::optional<std::int32_t> ReadInt32(const std::string& name) const;

  // Writes a 32-bit value by replacing the whole file at once (temporary file
  // and rename), so a crash never leaves half a store behind. Returns false
  // when the file does not exist or cannot be replaced; callers that follow
  // the registry's rules ignore that.
  bool WriteInt32(const std::string& name, std::int32_t value);

 private:
  std::string path_;
};
