#pragma once

#include <exception>
#include <string>

// The utility's one error type. The code rides in the help-context number,
// as the desktop framework's exception carried it: 0 for the platform's own
// conversion errors, negative codes from the message tables otherwise.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message, int help_context = 0);

  const std::string& Message() const noexcept { return message_; }
  int HelpContext() const noexcept { return help_context_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  int help_context_;
};
