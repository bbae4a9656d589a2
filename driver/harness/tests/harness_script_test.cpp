// ubeth-harness's script: scripts and the exact lines they print, the error
// lines for every kind of malformed command, and the exit code when the
// emulator finds a fault.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "driver/harness/harness_script.h"

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int exit_code;
};

// Runs a whole script on a harness of its own, so no machine or counter carries over between
// calls.
Outcome RunScript(const std::string& script) {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(script);
  HarnessScript harness(out, err);
  const int exit_code = harness.Run(in);
  return {out.str(), err.str(), exit_code};
}

// Compares the complete output, so a missing, extra or reordered line fails the case.
TEST(HarnessScript, ScriptsPrintOneStableLinePerResult) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  // Data is in memory order: data=01000000 is a count of 1, and the set of 10000000 asks for
  // filter 0x10. The multicast set carries 7 bytes, which is not a whole number of six-byte
  // addresses. The last two ioctl lines differ from a plain get in one thing each: the command
  // number, and a buffer one byte under 4096.
  const Case cases[] = {
      {"bare frames are refused below 64 bytes",
       "init release=0x0012\n"
       "advance 1500\n"
       "modem-send 02AB34CD56EF00112233445508004142\n"
       "query OID_GEN_RCV_ERROR 4\n",
       "init status=00000000\n"
       "advance now_ms=1500\n"
       "status-indication status=4001000B\n"
       "modem-send length=16\n"
       "indication none\n"
       "query oid=OID_GEN_RCV_ERROR status=00000000 written=4 needed=0 data=01000000\n"},
      {"a network address and the promiscuous device filter",
       "init network-address=020000000042\n"
       "query OID_802_3_CURRENT_ADDRESS 6\n"
       "query 0x01010101 6\n"
       "filter 1\n",
       "init status=00000000\n"
       "query oid=OID_802_3_CURRENT_ADDRESS status=00000000 written=6 needed=0 data=020000000042\n"
       "query oid=OID_802_3_PERMANENT_ADDRESS status=00000000 written=6 needed=0 "
       "data=02AB34CD56EF\n"
       "filter value=00000001 status=00000000 read=4 needed=0\n"
       "modem-filter value=0001\n"},
      {"sets by number and raw bytes, the control device's set and command 3",
       "init\n"
       "set OID_GEN_CURRENT_PACKET_FILTER 10000000\n"
       "set 0x01010103 01005E00000101\n"
       "set OID_PNP_SET_POWER 03000000\n"
       "ioctl 2 set 4096\n"
       "ioctl 1 3 4096\n"
       "ioctl 1 get 4095\n",
       "init status=00000000\n"
       "set oid=OID_GEN_CURRENT_PACKET_FILTER status=C00000BB read=4 needed=0\n"
       "set oid=OID_802_3_MULTICAST_LIST status=C0010014 read=0 needed=0\n"
       "set oid=OID_PNP_SET_POWER status=00000000 read=4 needed=0\n"
       "ioctl item=0x0002 command=1 status=00000000 result=2 length=0 information=8 data=\n"
       "ioctl item=0x0001 command=3 status=00000000 result=0 length=0 information=0 data=\n"
       "ioctl item=0x0001 command=2 status=C0000023 result=0 length=0 information=0 data=\n"},
      {"a new init halts the old adapter first; halt ends the machine",
       "init seed=3\n"
       "init seed=4\n"
       "halt\n"
       "query OID_GEN_LINK_SPEED 4\n",
       "init status=00000000\n"
       "init status=00000000\n"
       "halt done\n"
       "error line=4 expected=\"init before query OID BUFLEN (no adapter is running)\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunScript(c.script);
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
    // Holds for the last case as well, whose final line is an error: malformed or misplaced
    // commands do not count as faults.
    EXPECT_EQ(o.exit_code, 0);
  }
}

TEST(HarnessScript, MalformedLinesSayWhatWasExpectedAndTheScriptGoesOn) {
  // Each row is a line and the usage text it must bring. Some sit just past a limit: 0A1 has an
  // odd number of digits, 0x10000 is one above 0xFFFF, and 99999999 exceeds the 1,048,576 byte
  // buffer limit.
  const char* lines[][2] = {
      {"frobnicate",
       "one of init, send, modem-send, advance, query, set, ioctl, power, filter, halt"},
      {"init seed=x", "init [seed=N] [release=0x0014|0x0012] [network-address=HEX12]"},
      {"init release=0x0013", "init [seed=N] [release=0x0014|0x0012] [network-address=HEX12]"},
      {"init network-address=0200",
       "init [seed=N] [release=0x0014|0x0012] [network-address=HEX12]"},
      {"send 0A1", "send HEX"},
      {"send", "send HEX"},
      {"modem-send XY", "modem-send HEX"},
      {"advance -5", "advance MS"},
      {"advance 10 20", "advance MS"},
      {"query OID_NO_SUCH_THING 4", "query OID BUFLEN"},
      {"query OID_GEN_LINK_SPEED four", "query OID BUFLEN"},
      {"query OID_GEN_LINK_SPEED 99999999", "query OID BUFLEN"},
      {"set OID_GEN_LINK_SPEED", "set OID HEX"},
      {"ioctl 1 fetch 4096", "ioctl ITEM get|set|3 BUFLEN"},
      {"ioctl 0x10000 get 4096", "ioctl ITEM get|set|3 BUFLEN"},
      {"power d1", "power d3|d0"},
      {"filter zz", "filter HEX"},
      {"halt now", "halt"},
  };
  // The adapter is started first so that every error comes from the syntax check and not from a
  // missing adapter.
  std::string script = "init\n";
  std::string expected = "init status=00000000\n";
  int line = 1;
  for (const auto& [text, usage] : lines) {
    script += std::string(text) + "\n";
    expected += "error line=" + std::to_string(++line) + " expected=\"" + usage + "\"\n";
  }
  // The query answers only if the first machine survived, which shows that the three malformed
  // inits did not halt it. The comment line prints nothing.
  script += "# still running after all of that\nquery OID_GEN_MAXIMUM_SEND_PACKETS 4\n";
  expected +=
      "query oid=OID_GEN_MAXIMUM_SEND_PACKETS status=00000000 written=4 needed=0 data=01000000\n";
  const Outcome o = RunScript(script);
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(o.exit_code, 0);
}

// Calls Line() and Finish() itself instead of Run(), so that it can plant a fault while the
// machine is still alive.
TEST(HarnessScript, AnEmulatorFaultGivesExitCodeOneWithItsReport) {
  std::ostringstream out;
  std::ostringstream err;
  HarnessScript harness(out, err);
  harness.Line("init seed=5");
  // An ASSERT, because the next statement dereferences the pointer.
  ASSERT_NE(harness.Machine(), nullptr);
  harness.Machine()->world.ReportViolation("a fault planted by the test");
  // Has to come before err is read: the report is written while Finish() ends the machine.
  EXPECT_EQ(harness.Finish(), 1);
  EXPECT_NE(err.str().find("violation: "), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("a fault planted by the test"), std::string::npos);
  // The seed of the init line must come back in the report, so that a failing run can be repeated.
  EXPECT_NE(err.str().find("reproduce with seed=5"), std::string::npos);
}

// A stop the emulator cannot go on from (here a wait that never ends, as
// a deadlocked driver would make one) ends the program with exit code 1
// after its report and the seed, never with SIGABRT's 134.
TEST(HarnessScriptDeathTest, AnEmulatorStopEndsWithExitCodeOne) {
  // The block runs in a child process, so the signal handler and the exit do not touch the test
  // program. The harness gets std::cerr because only the child's real stderr is matched. The
  // negative step is a relative wait of 50 ms; each one times out and the loop goes on until the
  // one-second limit stops it. The pattern uses (.|\n)* because the report spans several lines.
  EXPECT_EXIT(
      {
        HarnessEndAbortsWithExitCodeOne();
        std::ostringstream out;
        HarnessScript harness(out, std::cerr);
        harness.Line("init seed=6");
        harness.Machine()->world.SetTimeLimit(EmuSeconds(1));
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER step;
        step.QuadPart = -EmuMs(50);
        while (KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &step) ==
               STATUS_TIMEOUT) {}
      },
      testing::ExitedWithCode(1), "a wait that never ends(.|\n)*reproduce with seed=6");
}

}  // namespace
