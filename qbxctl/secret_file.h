#pragma once

// Secrets read from files: the device password (--device-password-file) and
// the PPP password of `credentials --password-file`. Neither ever comes from
// the command line, where every user of the machine could read it.
//
// The file must be a regular file of at most 4 KiB that nobody but its owner
// can read or write (the owner-only rule of the utility's settings file);
// its first line (UTF-8, Latin-1 characters only), without the line end, is
// the secret. Anything else raises
// CommandError (2) with a message that names the file, never the secret.

#include <string>

// `what` names the secret in messages ("device password").
std::string ReadSecretFile(const std::string& path, const std::string& what);
