/*
 * Takes a script line apart, calls the emulated machine and prints one result line, then the lines
 * of what the command caused. Line() picks the handler; a handler that needs an adapter checks its
 * syntax first, so a malformed line gets its usage text whether or not an adapter runs. Events are
 * found by comparing the machine's growing records with the seen counters, which Init() zeroes for
 * each new machine. Requests go through Machine(), which may be an attached one, while the other
 * commands use machine_ directly. EndMachine() turns the emulator's report into fault_, and
 * Finish() turns that into the exit code.
 */
#include "driver/harness/harness_script.h"

#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>

#include <signal.h>
#include <unistd.h>

#include "driver/harness/oid_names.h"

namespace {

constexpr const char* kUsageInit = "init [seed=N] [release=0x0014|0x0012] [network-address=HEX12]";
constexpr const char* kUsageSend = "send HEX";
constexpr const char* kUsageModemSend = "modem-send HEX";
constexpr const char* kUsageAdvance = "advance MS";
constexpr const char* kUsageQuery = "query OID BUFLEN";
constexpr const char* kUsageSet = "set OID HEX";
constexpr const char* kUsageIoctl = "ioctl ITEM get|set|3 BUFLEN";
constexpr const char* kUsagePower = "power d3|d0";
constexpr const char* kUsageFilter = "filter HEX";
constexpr const char* kUsageHalt = "halt";
constexpr const char* kCommands =
    "one of init, send, modem-send, advance, query, set, ioctl, power, filter, halt";
// Large enough for any request the driver answers, small enough that a
// typing slip does not allocate gigabytes.
constexpr unsigned long kMaxBufferLength = 1u << 20;
// One day, 86,400,000 ms, which still fits the ULONG that Advance() casts it to.
constexpr unsigned long kMaxAdvanceMs = 24ul * 3600 * 1000;

// Runs as a signal handler, so it leaves through _exit, which is allowed there; exit() would run
// destructors and exit handlers in a process stopped midway. Buffered output is lost, which is why
// Line() flushes.
void ExitWithFault(int) {
  _exit(1);
}

// Splits at any white space, so tabs, repeated blanks and a trailing carriage return vanish, no
// word is empty, and a blank line gives an empty vector.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::string Hex(const UCHAR* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

std::string Hex(const Bytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

std::string Status(LONG status) {
  char text[16];
  // LONG is signed and failure codes are negative; the cast gives %X the unsigned value it
  // expects, so the text is eight digits, such as C0000023.
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
  return text;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On a bad digit, bytes keeps what was read before it, so callers must drop it when this returns
// false. "0A" gives 0 * 16 + 10 = 10.
bool ParseHexBytes(const std::string& text, Bytes* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    const int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<UCHAR>(high * 16 + low));
  }
  return true;
}

// A whole unsigned number in the given base (0: 0x prefix means hex).
bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* value) {
  // strtoull would accept a sign and wrap a negative number to a huge one, so both signs are
  // refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
  // A tail such as the x of "12x" leaves end short of the terminator. A number too big for
  // strtoull comes back as its largest value, which is above every max passed here, so errno needs
  // no check.
  if (end == nullptr || *end != '\0' || parsed > max) return false;
  *value = static_cast<unsigned long>(parsed);
  return true;
}

}  // namespace

HarnessScript::HarnessScript(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

// The attached machine is borrowed: machine_ stays null, so EndMachine() neither halts nor frees
// it, and it must outlive the script.
HarnessScript::HarnessScript(std::ostream& out, std::ostream& err, UbethMachine& attached,
                             std::string commands)
    : out_(out), err_(err), attached_(&attached), attached_commands_(std::move(commands)) {}

HarnessScript::~HarnessScript() = default;

int HarnessScript::Run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) Line(line);
  return Finish();
}

void HarnessEndAbortsWithExitCodeOne() {
  struct sigaction action {};
  // abort() still kills the process with SIGABRT if the handler returns. This one never does, so
  // its 1 becomes the exit status. The setting holds for the whole process.
  action.sa_handler = ExitWithFault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

void HarnessScript::Line(const std::string& line) {
  // Blank and comment lines count too, so line= in an error matches the line of the script as
  // written.
  ++line_number_;
  const std::vector<std::string> words = Words(line);
  if (words.empty() || words[0][0] == '#') return;
  const std::string& command = words[0];
  // Must come before the other branches: init, send, modem-send, advance and halt work on
  // machine_, which is null when a machine is attached.
  if (attached_ != nullptr && command != "query" && command != "set" && command != "ioctl" &&
      command != "power" && command != "filter") {
    Error(attached_commands_);
  } else if (command == "init") {
    Init(words);
  } else if (command == "send") {
    Send(words);
  } else if (command == "modem-send") {
    ModemSend(words);
  } else if (command == "advance") {
    Advance(words);
  } else if (command == "query") {
    Query(words);
  } else if (command == "set") {
    Set(words);
  } else if (command == "ioctl") {
    Ioctl(words);
  } else if (command == "power") {
    Power(words);
  } else if (command == "filter") {
    Filter(words);
  } else if (command == "halt") {
    Halt(words);
  } else {
    Error(kCommands);
  }
  // Each command's output has to leave the process before the next one runs, since a stop in the
  // emulator ends in _exit without flushing.
  out_.flush();
}

int HarnessScript::Finish() {
  // Comes before fault_ is read, because the last machine's report is checked only here.
  EndMachine();
  return fault_ ? 1 : 0;
}

void HarnessScript::Error(const std::string& expected) {
  // Leaves fault_ alone: a script with malformed lines still exits with 0.
  out_ << "error line=" << line_number_ << " expected=\"" << expected << "\"\n";
}

bool HarnessScript::NeedAdapter(const std::string& usage) {
  // The pointer is null before the first init and after a halt; a machine may also exist without
  // running.
  if (Machine() == nullptr || !Machine()->Running()) {
    Error("init before " + usage + " (no adapter is running)");
    return false;
  }
  return true;
}

// Prints each kind of record from its seen counter to the end, then moves the counter: with 3
// receives and 1 seen, two lines appear. Lines are grouped by kind in a fixed order, not by the
// time things happened.
void HarnessScript::PrintEvents(bool say_no_indication) {
  if (attached_ != nullptr || machine_ == nullptr || !machine_->HasAdapter()) return;
  EmuNdisAdapter& adapter = machine_->Adapter();
  const auto& statuses = adapter.StatusIndications();
  for (; statuses_seen_ < statuses.size(); ++statuses_seen_)
    out_ << "status-indication status=" << Status(statuses[statuses_seen_]) << "\n";
  const auto& receives = adapter.Receives();
  // Has to be tested before the loop below, which moves receives_seen_ up to the size and would
  // make this true every time.
  if (say_no_indication && receives_seen_ == receives.size()) out_ << "indication none\n";
  for (; receives_seen_ < receives.size(); ++receives_seen_) {
    const EmuNdisReceive& r = receives[receives_seen_];
    out_ << "indication header=" << Hex(r.frame.data(), r.header_size)
         << " data=" << Hex(r.frame.data() + r.header_size, r.frame.size() - r.header_size)
         << " size=" << r.packet_size << "\n";
  }
  // Completions are a running total, not a list, so one line carries the difference: 5 completed
  // with 3 seen prints count=2.
  if (adapter.CompletedSends() != completions_seen_) {
    out_ << "send-complete count=" << adapter.CompletedSends() - completions_seen_ << "\n";
    completions_seen_ = adapter.CompletedSends();
  }
  const auto& frames = machine_->FramesAtModem();
  for (; modem_frames_seen_ < frames.size(); ++modem_frames_seen_)
    out_ << "modem-received frame=" << Hex(frames[modem_frames_seen_]) << "\n";
  const auto& filters = machine_->modem.PacketFilters();
  for (; modem_filters_seen_ < filters.size(); ++modem_filters_seen_) {
    char value[8];
    std::snprintf(value, sizeof value, "%04X", filters[modem_filters_seen_]);
    out_ << "modem-filter value=" << value << "\n";
  }
}

void HarnessScript::EndMachine() {
  if (machine_ == nullptr) return;
  // Halting first lets the report include faults raised by the halt itself; the machine is freed
  // only after its report has been read.
  if (machine_->Running()) machine_->Halt();
  const std::string report = machine_->Report();
  if (!report.empty()) {
    err_ << report;
    // Set here and cleared nowhere, so a fault in a machine that a later init replaced still gives
    // exit code 1.
    fault_ = true;
  }
  machine_.reset();
}

void HarnessScript::Init(const std::vector<std::string>& words) {
  UbethMachineOptions options;
  // One CPU unless QBX_EMU_CPUS names more: every command's effects then
  // come in one order, the same on every run, so scripts can be compared.
  options.cpus = EmuCpusFromEnvironment(1);
  // All options are checked before the old machine is touched, so a malformed init leaves the
  // running adapter as it was. When a key is repeated, the last value wins.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    const size_t equals = word.find('=');
    const std::string key = word.substr(0, equals);
    // A word without '=' becomes a key with an empty value, which no branch accepts, so it ends in
    // the usage error.
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    unsigned long number = 0;
    Bytes address;
    if (key == "seed" && ParseNumber(value, 10, 0xFFFFFFFFul, &number)) {
      options.seed = number;
    } else if (key == "release" && (value == "0x0014" || value == "0x0012")) {
      options.modem.release = value == "0x0014" ? 0x0014 : 0x0012;
    } else if (key == "network-address" && value.size() == 12 && ParseHexBytes(value, &address)) {
      // The parsed bytes serve only to prove the text is twelve hex digits; the option itself
      // takes the text.
      options.network_address = value;
    } else {
      Error(kUsageInit);
      return;
    }
  }
  // One emulated machine at a time: the old one goes (halted) first.
  EndMachine();
  // The new machine's records start empty; counters kept from the old one would hide its first
  // events.
  statuses_seen_ = receives_seen_ = completions_seen_ = 0;
  modem_frames_seen_ = modem_filters_seen_ = 0;
  machine_ = std::make_unique<UbethMachine>(options);
  const NDIS_STATUS status = machine_->Start();
  out_ << "init status=" << Status(status) << "\n";
  PrintEvents(false);
}

void HarnessScript::Send(const std::vector<std::string>& words) {
  Bytes frame;
  if (words.size() != 2 || !ParseHexBytes(words[1], &frame)) return Error(kUsageSend);
  if (!NeedAdapter(kUsageSend)) return;
  // The status is what Send() returns at once, before Run() lets the emulator work; a completion
  // shows up later as a send-complete line.
  const NDIS_STATUS status = machine_->Send(frame);
  machine_->Run();
  out_ << "send status=" << Status(status) << " length=" << frame.size() << "\n";
  PrintEvents(false);
}

void HarnessScript::ModemSend(const std::vector<std::string>& words) {
  Bytes frame;
  if (words.size() != 2 || !ParseHexBytes(words[1], &frame)) return Error(kUsageModemSend);
  if (!NeedAdapter(kUsageModemSend)) return;
  machine_->ModemSend(frame);
  machine_->Run();
  out_ << "modem-send length=" << frame.size() << "\n";
  // Passing true makes a frame that was not indicated visible as "indication none" instead of as a
  // missing line.
  PrintEvents(true);
}

void HarnessScript::Advance(const std::vector<std::string>& words) {
  unsigned long ms = 0;
  if (words.size() != 2 || !ParseNumber(words[1], 10, kMaxAdvanceMs, &ms)) {
    return Error(kUsageAdvance);
  }
  if (!NeedAdapter(kUsageAdvance)) return;
  machine_->Advance(static_cast<ULONG>(ms));
  // Prints the scheduler's clock in whole milliseconds, not the step: two advances of 1500 show a
  // time 1500 apart.
  out_ << "advance now_ms=" << machine_->world.Scheduler().Now() / EmuMs(1) << "\n";
  PrintEvents(false);
}

void HarnessScript::Query(const std::vector<std::string>& words) {
  unsigned long length = 0;
  if (words.size() != 3 || !ParseNumber(words[2], 10, kMaxBufferLength, &length)) {
    return Error(kUsageQuery);
  }
  const std::optional<NDIS_OID> oid = OidFromText(words[1]);
  if (!oid) return Error(kUsageQuery);
  if (!NeedAdapter(kUsageQuery)) return;
  const EmuNdisRequest r = Machine()->Query(*oid, static_cast<ULONG>(length));
  out_ << "query oid=" << OidText(*oid) << " status=" << Status(r.status)
       << " written=" << r.bytes_done << " needed=" << r.bytes_needed << " data=" << Hex(r.output)
       << "\n";
  PrintEvents(false);
}

// Shared by set, filter and power, which differ only in the OID, the bytes and the label. It uses
// Machine(), so it also works on an attached machine.
void HarnessScript::SetAndPrint(const char* word, NDIS_OID oid, const Bytes& data,
                                const std::string& label) {
  const EmuNdisRequest r = Machine()->Set(oid, data);
  // What the set started (the device's class request) runs before the
  // next command, so its lines come with this one.
  Machine()->Run();
  out_ << word << " " << label << " status=" << Status(r.status) << " read=" << r.bytes_done
       << " needed=" << r.bytes_needed << "\n";
  PrintEvents(false);
}

void HarnessScript::Set(const std::vector<std::string>& words) {
  Bytes data;
  if (words.size() != 3 || !ParseHexBytes(words[2], &data)) return Error(kUsageSet);
  const std::optional<NDIS_OID> oid = OidFromText(words[1]);
  if (!oid) return Error(kUsageSet);
  if (!NeedAdapter(kUsageSet)) return;
  SetAndPrint("set", *oid, data, "oid=" + OidText(*oid));
}

void HarnessScript::Filter(const std::vector<std::string>& words) {
  unsigned long filter = 0;
  // Base 16 with or without a prefix: "filter 10" means 0x10.
  if (words.size() != 2 || !ParseNumber(words[1], 16, 0xFFFFFFFFul, &filter)) {
    return Error(kUsageFilter);
  }
  if (!NeedAdapter(kUsageFilter)) return;
  Bytes data(4);
  // Lays the value out low byte first, as a ULONG lies in the request buffer: 0x20 becomes 20 00
  // 00 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<UCHAR>(filter >> (8 * i));
  SetAndPrint("filter", OID_GEN_CURRENT_PACKET_FILTER, data,
              "value=" + Status(static_cast<LONG>(filter)));
}

void HarnessScript::Power(const std::vector<std::string>& words) {
  if (words.size() != 2 || (words[1] != "d3" && words[1] != "d0")) return Error(kUsagePower);
  if (!NeedAdapter(kUsagePower)) return;
  const ULONG state = words[1] == "d3" ? NdisDeviceStateD3 : NdisDeviceStateD0;
  Bytes data(4);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<UCHAR>(state >> (8 * i));
  SetAndPrint("power", OID_PNP_SET_POWER, data, "state=" + words[1]);
}

void HarnessScript::Ioctl(const std::vector<std::string>& words) {
  unsigned long item = 0;
  unsigned long length = 0;
  unsigned long command = 0;
  // The limit of 0xFFFF keeps the cast to USHORT below from losing bits. Base 0 takes 0x2 or 2,
  // and reads a leading 0 as octal.
  if (words.size() != 4 || !ParseNumber(words[1], 0, 0xFFFFul, &item) ||
      !ParseNumber(words[3], 10, kMaxBufferLength, &length)) {
    return Error(kUsageIoctl);
  }
  if (words[2] == "get") {
    command = 2;
  } else if (words[2] == "set") {
    // Other numbers up to 0xFF go through unchanged, so "ioctl 1 3 4096" sends command 3.
    command = 1;
  } else if (!ParseNumber(words[2], 0, 0xFFul, &command)) {
    return Error(kUsageIoctl);
  }
  if (!NeedAdapter(kUsageIoctl)) return;
  const ControlAnswer a = Machine()->ControlRequest(
      static_cast<UCHAR>(command), static_cast<USHORT>(item), static_cast<ULONG>(length));
  Machine()->Run();
  char item_text[8];
  std::snprintf(item_text, sizeof item_text, "0x%04lX", item);
  out_ << "ioctl item=" << item_text << " command=" << command << " status=" << Status(a.status);
  // The result and length are read only from an answer of at least 8 bytes; a shorter one prints
  // dashes so the line keeps its shape.
  if (a.buffer.size() >= 8) {
    out_ << " result=" << a.Result() << " length=" << a.DataLength();
  } else {
    out_ << " result=- length=-";
  }
  out_ << " information=" << a.information << " data=" << Hex(a.Data()) << "\n";
  PrintEvents(false);
}

void HarnessScript::Halt(const std::vector<std::string>& words) {
  if (words.size() != 1) return Error(kUsageHalt);
  if (!NeedAdapter(kUsageHalt)) return;
  machine_->Halt();
  // Must run before EndMachine(), which frees the records it reads. EndMachine() then finds the
  // adapter no longer running and does not halt it twice.
  PrintEvents(false);
  out_ << "halt done\n";
  EndMachine();
}
