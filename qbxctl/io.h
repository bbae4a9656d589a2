#pragma once

// Where a command reads and writes: the program's standard streams, or a
// test's. Results go to `out`, messages and progress to `err`.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

struct Io {
  std::ostream& out;
  std::ostream& err;
  // One line of secret input without its line end (from the terminal with
  // its echo off when standard input is one, `prompt` shown on it); nothing
  // at the end of input.
  std::function<std::optional<std::string>(const std::string& prompt)> read_secret;
  // Progress lines are only for a person at a terminal.
  bool err_is_terminal = false;
};
