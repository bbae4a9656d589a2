// The line script of ubeth-harness: one command a line, one stable line
// per result, so the whole driver can be exercised from a shell.
//
//   init [seed=N] [release=0x0014|0x0012] [network-address=HEX12]
//   send HEX              a frame from the protocol stack
//   modem-send HEX        a frame from the modem
//   advance MS            virtual time passes
//   query OID BUFLEN      OID by name (OID_GEN_LINK_SPEED) or number
//   set OID HEX
//   ioctl ITEM get|set|3 BUFLEN
//   power d3|d0
//   filter HEX            OID_GEN_CURRENT_PACKET_FILTER
//   halt
//
// Blank lines and lines starting with '#' are skipped. Each result line is
// "word key=value ..." with statuses as 8 hexadecimal digits and data as
// upper-case hex. After each command come the lines of what the command
// caused: status indications, receive indications, completed sends,
// frames and packet filters that reached the modem. A malformed line
// prints an "error" line saying what was expected, and the script goes on.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "driver/harness/ubeth_machine.h"

// The emulator stops a run it cannot go on from (a wait that never ends, a
// deadlock, a bug check) with abort() once its report and the seed are on
// stderr. ubeth-harness promises exit codes 0 and 1 only, so main() makes
// such a stop end the process with 1 (a fault) instead of SIGABRT's 134;
// what the script printed so far is already flushed, line by line.
void HarnessEndAbortsWithExitCodeOne();

class HarnessScript {
 public:
  HarnessScript(std::ostream& out, std::ostream& err);
  // The language on a machine that runs elsewhere (ubethd's control
  // socket): only the requests (query, set, ioctl, power, filter) are
  // taken; init, send, modem-send, advance and halt belong to whoever owns
  // the machine, and what the requests cause is not printed (it has gone
  // to the TAPs). commands is the list an unknown word's error names.
  HarnessScript(std::ostream& out, std::ostream& err, UbethMachine& attached, std::string commands);
  ~HarnessScript();

  // Runs every line, then Finish(); the process's exit code.
  int Run(std::istream& in);
  void Line(const std::string& line);
  // Halts an adapter still running and checks the emulator's report: 0
  // when the script ran clean, 1 when the emulator reported a fault (the
  // report goes to err).
  int Finish();
  // The machine of the last init, or NULL.
  UbethMachine* Machine() { return attached_ != nullptr ? attached_ : machine_.get(); }

 private:
  void Error(const std::string& expected);
  bool NeedAdapter(const std::string& usage);
  void PrintEvents(bool say_no_indication);
  void EndMachine();

  void Init(const std::vector<std::string>& words);
  void Send(const std::vector<std::string>& words);
  void ModemSend(const std::vector<std::string>& words);
  void Advance(const std::vector<std::string>& words);
  void Query(const std::vector<std::string>& words);
  void Set(const std::vector<std::string>& words);
  void Ioctl(const std::vector<std::string>& words);
  void Power(const std::vector<std::string>& words);
  void Filter(const std::vector<std::string>& words);
  void Halt(const std::vector<std::string>& words);
  void SetAndPrint(const char* word, NDIS_OID oid, const Bytes& data, const std::string& label);

  std::ostream& out_;
  std::ostream& err_;
  size_t line_number_ = 0;
  bool fault_ = false;
  std::unique_ptr<UbethMachine> machine_;
  UbethMachine* attached_ = nullptr;
  std::string attached_commands_;
  // What has been printed of the machine's records so far.
  size_t statuses_seen_ = 0;
  size_t receives_seen_ = 0;
  size_t completions_seen_ = 0;
  size_t modem_frames_seen_ = 0;
  size_t modem_filters_seen_ = 0;
};
