#pragma once

// The answer path as the fuzzer and the seed-replay test drive it: header
// check, answer decoding and the variable-section parser over a list with a
// group, an option list and most value types, plus a re-encoding check of
// every value that came out.

#include <cstddef>
#include <cstdint>
#include <string>

struct MvcpAnswerOutcome {
  bool header_accepted = false;
  int answer_code = 0;     // DecodeAnswer of a get, when the header was accepted
  int discovery_code = 0;  // DecodeAnswer of a discovery, when accepted
  int section_code = 0;    // the whole input parsed as a bare variable section
  std::string problem;     // empty unless an invariant broke
};

// Runs one input; never reads outside [data, data + size).
MvcpAnswerOutcome RunMvcpAnswer(const std::uint8_t* data, std::size_t size);
