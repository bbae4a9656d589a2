#pragma once

// The file node_exporter's textfile collector reads for one modem. The
// collector may read at any moment, so the file is replaced whole: written
// under a temporary name in the same directory (one the collector skips,
// since it reads only *.prom), flushed to disk, then renamed over the old
// one. A reader sees the old figures or the new, never half of either, and
// a failed write leaves the old file and no stray temporary behind.

#include <string>

// `DIR/qbx-<mac>.prom`.
std::string TextfilePath(const std::string& dir, const std::string& mac);

// Replaces `path` by `text`, mode 0644. Raises CommandError (2) naming the
// file and the system's reason.
void ReplaceFileAtomically(const std::string& path, const std::string& text);
