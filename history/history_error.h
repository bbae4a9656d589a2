#pragma once

// Errors of the line history that no retry mends: a database that cannot be
// used (not SQLite, another program's, newer, read-only, damaged), a picture
// that cannot be written. The message names the file. qbxctl ends with exit
// code 2 on it; qbxdiag shows it.

#include <stdexcept>

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
