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
//
// A key of a few values is a few hundred bytes: a path that leads to anything
// but a regular file of at most kMaxFileBytes counts as a key that cannot be
// opened, and the reason goes to the problem sink.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

class RegistryStore {
 public:
  // Environment variable that names the store's file in place of the default.
  static constexpr const char* kPathVariable = "QBX_REGISTRY_FILE";
  // Where an installer puts the key's file on this system.
  static constexpr const char* kDefaultPath = "/etc/velmora/qbx-460e.reg";
  static constexpr std::size_t kMaxFileBytes = 64 * 1024;

  // Receives a line for every read or write that failed for another reason
  // than a missing file (which is the ordinary state of a machine without
  // the installer's key).
  using ProblemSink = std::function<void(const std::string& problem)>;

  explicit RegistryStore(std::string path);

  // The store named by QBX_REGISTRY_FILE, or the system default.
  static RegistryStore FromEnvironment();

  const std::string& Path() const { return path_; }
  void SetProblemSink(ProblemSink sink) { problem_sink_ = std::move(sink); }

  // A 32-bit value, or nothing when the file cannot be opened or holds no
  // readable value of that name.
  std::optional<std::int32_t> ReadInt32(const std::string& name) const;

  // Writes a 32-bit value by replacing the whole file at once (temporary file
  // and rename), so a crash never leaves half a store behind; where the
  // folder allows no temporary file the file is written in place. Owner and
  // mode stay. Returns false when the file does not exist or cannot be
  // written; callers that follow the registry's rules ignore that.
  bool WriteInt32(const std::string& name, std::int32_t value);

 private:
  std::optional<std::string> ReadText() const;
  void Problem(const std::string& text) const;

  std::string path_;
  ProblemSink problem_sink_;
};
