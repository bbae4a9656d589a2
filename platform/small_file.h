#pragma once

// The small files the programs keep their state in (the registry key, the
// settings, the simulated modems' stored configuration) are named by users
// and installers, so a path may lead anywhere: a FIFO that never delivers, a
// device that never ends, a file far larger than any such state. They are
// opened without blocking and taken only when they are regular files of a
// sane size; anything else is a failed read whose reason names the file.
//
// Writes replace the file at once (a temporary file in the same folder, then
// a rename), so a write that fails part-way leaves the old file whole. Only
// when the folder refuses the temporary file, or the new file could not be
// given the old one's owner, is the file rewritten in place. Either way it
// keeps its owner and mode.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

struct SmallFile {
  std::string bytes;
  mode_t mode = 0;  // permission bits of the file as read
};

// The file's bytes, or nothing with the reason in `error` (which names the
// file): missing, not a regular file, larger than `max_bytes`, unreadable.
// `missing` (optional) tells a file that does not exist from other failures.
std::optional<SmallFile> ReadSmallFile(const std::string& path, std::size_t max_bytes,
                                       std::string* error, bool* missing = nullptr);

struct SmallFileWrite {
  // Only an existing regular file is written; false creates it when missing.
  bool must_exist = true;
  // Mode of a file this write creates.
  mode_t new_file_mode = 0600;
};

// Replaces the file's contents by `bytes` as described above; false with the
// reason in `error` (which names the file). Where the file system allows, the
// new contents are written into a file that has no name until they are
// whole, so a process killed meanwhile leaves nothing behind; it is named
// <file>.XXXXXX only for the rename.
bool WriteSmallFile(const std::string& path, const std::string& bytes, const SmallFileWrite& how,
                    std::string* error);

// Removes the replacements of `path` that a killed writer left beside it
// (regular files of this user named <file>.XXXXXX); how many went. For a
// program that owns the file alone, at its start.
int RemoveLeftoverReplacements(const std::string& path);
