/*
 * Turns the argument vector into a UbethdOptions in one left-to-right pass, then checks the rules
 * that span several options. Text values are stored as given, without opening or looking up what
 * they name; numbers go through a strict decimal parser. The first problem ends the parse with a
 * message in *error, and fields set before it keep their new values. A repeated option overwrites
 * the earlier one.
 */
#include "driver/ubethd/ubethd_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const char* const kUbethdUsage =
    "usage: ubethd --pc-tap FD|NAME --modem-tap FD|NAME [--release 0x0014|0x0012]\n"
    "              [--cpus N] [--control SOCKET] [--line-file PATH] [--relay] [--pace-bus]\n"
    "              [--pc-netns PATH] [--modem-netns PATH] [--seed N]\n"
    "Runs ubeth on the emulated machine in real time: frames of the pc TAP go to\n"
    "the driver, frames of the modem TAP come from the modem's USB function.\n"
    "Exit code 0 after SIGTERM/SIGINT with a clean end, 1 when the emulator found a\n"
    "fault (report on stderr), 2 for bad arguments or what could not be opened.\n";

namespace {

// Takes plain decimal up to max and leaves *value untouched on failure. The sign test is needed
// because strtoull accepts "-1" and wraps it to a huge number.
bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long* value) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so a stale value would
  // reject good input.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // end must reach the terminator: "4x" stops at the x and is refused.
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace

bool ParseUbethdOptions(int argc, char** argv, UbethdOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Advances i itself, so the loop's next step skips the value just taken.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        *error = word + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    const char* text = nullptr;
    unsigned long long number = 0;
    if (word == "--help" || word == "-h") {
      options->help = true;
    } else if (word == "--relay") {
      options->relay = true;
    } else if (word == "--pace-bus") {
      options->pace_bus = true;
    } else if (word == "--pc-tap") {
      if (!value(&text)) return false;
      options->pc_tap = text;
    } else if (word == "--modem-tap") {
      if (!value(&text)) return false;
      options->modem_tap = text;
    } else if (word == "--pc-netns") {
      if (!value(&text)) return false;
      options->pc_netns = text;
    } else if (word == "--modem-netns") {
      if (!value(&text)) return false;
      options->modem_netns = text;
    } else if (word == "--control") {
      if (!value(&text)) return false;
      options->control_socket = text;
    } else if (word == "--line-file") {
      if (!value(&text)) return false;
      options->line_file = text;
    } else if (word == "--release") {
      if (!value(&text)) return false;
      if (std::strcmp(text, "0x0014") == 0) {
        options->release = 0x0014;
      } else if (std::strcmp(text, "0x0012") == 0) {
        options->release = 0x0012;
      } else {
        *error = "--release takes 0x0014 or 0x0012";
        return false;
      }
    } else if (word == "--cpus") {
      if (!value(&text)) return false;
      // 0 is refused here because in the options it means that no count was given.
      if (!ParseUnsigned(text, 4, &number) || number < 1) {
        *error = "--cpus takes 1 to 4";
        return false;
      }
      options->cpus = static_cast<int>(number);
    } else if (word == "--seed") {
      if (!value(&text)) return false;
      if (!ParseUnsigned(text, 0xFFFFFFFFull, &number)) {
        *error = "--seed takes a number";
        return false;
      }
      options->seed = number;
    } else {
      *error = "unknown argument " + word;
      return false;
    }
  }
  // Help waives the required TAPs, but an unknown argument beside it has already failed in the
  // loop.
  if (options->help) return true;
  if (options->pc_tap.empty() || options->modem_tap.empty()) {
    *error = "--pc-tap and --modem-tap are both needed";
    return false;
  }
  // The same name in two different namespaces is accepted, since interface names are unique only
  // within one.
  if (options->pc_tap == options->modem_tap && options->pc_netns == options->modem_netns) {
    *error = "--pc-tap and --modem-tap name the same TAP";
    return false;
  }
  return true;
}
