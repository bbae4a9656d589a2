// GoogleTest glue for tests that run on the emulated machine. Header-only so
// that the emulator library itself does not depend on GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "emu/emu.h"

// Expects nothing went wrong on the world: no violation, nothing leaked, no
// lock held. On failure the message ends with "reproduce with seed=N".
inline void ExpectEmuClean(const EmuWorld& world) {
  std::string report = world.EndOfTestReport();
  EXPECT_TRUE(report.empty()) << report;
}

// A fixture owning one world with a fixed seed (and the default CPU count
// unless named); TearDown checks it is clean. Tests that expect a violation
// call ExpectViolation and so clear it.
class EmuTest : public ::testing::Test {
 protected:
  explicit EmuTest(std::uint64_t seed = 1, EmuFaultOptions faults = EmuFaultOptions::None(),
                   int cpus = EmuDefaultCpuCount())
      : world_(std::make_unique<EmuWorld>(seed, faults, cpus)) {}
  void TearDown() override { ExpectEmuClean(*world_); }

  EmuWorld& world() { return *world_; }
  EmuScheduler& scheduler() { return world_->Scheduler(); }

  // Expects at least one recorded violation whose text contains fragment,
  // then forgets all of them.
  void ExpectViolation(const std::string& fragment) {
    bool found = false;
    for (const std::string& v : world_->Violations())
      if (v.find(fragment) != std::string::npos) found = true;
    EXPECT_TRUE(found) << "no violation containing \"" << fragment << "\"; have "
                       << world_->Violations().size();
    world_->ClearViolations();
  }

  std::unique_ptr<EmuWorld> world_;
};
