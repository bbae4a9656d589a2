// libFuzzer entry for the answer path.

#include <cstdio>
#include <cstdlib>

#include "fuzz/answer_entry.h"

// Aborts on any reported problem, after printing it, because libFuzzer records an input as failing
// when the process crashes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MvcpAnswerOutcome outcome = RunMvcpAnswer(data, size);
  if (!outcome.problem.empty()) {
    std::fprintf(stderr, "mvcp_answer_fuzz: %s\n", outcome.problem.c_str());
    std::abort();
  }
  return 0;
}
