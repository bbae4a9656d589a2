/*
 * Renders readings in the forms the commands print: an aligned table, a JSON object, a one-line
 * summary and CSV rows, the last also with the changes held in a LineChange. JSON and CSV loop
 * over the field catalogue, so header and row functions must visit the same fields in the same
 * order. The history variants take the line end off a plain CSV header or row and add their own
 * columns. A missing figure is null in JSON and an empty cell in CSV.
 */
#include "qbxctl/reading_format.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "app/diagnostics/light_panel.h"
#include "mvcp/value_types.h"

namespace {

using namespace catalogue;

std::string Text(const Reading& r, std::uint8_t id) {
  return FieldText(r, StatusFieldIndex(id));
}

std::string FieldJson(const Reading& r, int field) {
  if (!r.fields[field]) return "null";
  const std::string text = FieldText(r, field);
  // A field with options is written as a string even if its text looks like a number, so its JSON
  // type does not vary with the state.
  if (FieldDescriptor(field).option_list != nullptr) return JsonString(text);
  return JsonNumberOrString(text);
}

std::string TextOrNull(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

std::string LightText(const LightUpdate& light) {
  switch (light.colour) {
    case LightColour::kBlack:
      return "off";
    case LightColour::kGreen:
      // A light without a mode counts as steady.
      return light.mode.value_or(kBlinkSteady) == kBlinkSteady ? "green" : "green, blinking";
    case LightColour::kYellow:
      return light.mode.value_or(kBlinkSteady) == kBlinkSteady ? "yellow" : "yellow, blinking";
  }
  return "";
}

// The five lights as the front panel shows them after this reading.
std::string LightsText(const Reading& r) {
  std::array<std::string, kLightListCount> values;
  // The lights are worked out from the texts of the first kLightListCount status fields, so this
  // depends on the catalogue's order.
  for (int i = 0; i < kLightListCount; ++i) values[i] = FieldText(r, i);
  const auto lights = LightsFromPoll(values);
  // Names and lights are matched by position, so this order must follow that of the result of
  // LightsFromPoll.
  static constexpr const char* kNames[kLightCount] = {"Power", "Status", "ADSL", "Ethernet", "USB"};
  std::string text;
  for (int i = 0; i < kLightCount; ++i) {
    if (i > 0) text += "; ";
    text += std::string(kNames[i]) + " " + LightText(lights[i]);
  }
  return text;
}

}  // namespace

std::string StatusText(const Reading& r) {
  using Row = std::vector<std::string>;
  std::vector<Row> rows;
  std::string device = r.device.module_name.empty() ? "" : r.device.module_name + ", ";
  device += "MAC " + r.device.mac;
  if (!r.device.ip_address.empty()) device += ", IP " + r.device.ip_address;
  rows.push_back({"Device", device});
  rows.push_back({"Lights", LightsText(r)});
  rows.push_back({"Link Information"});
  rows.push_back({"  ADSL Link Status", Text(r, kIdAdslLinkStatus)});
  rows.push_back({"  Mode", Text(r, kIdDriverMode)});
  rows.push_back({"  Data path", Text(r, kIdDataPath)});
  // Each figure with its unit, under the name the catalogue (and so JSON,
  // CSV and the metrics) gives it.
  const auto with = [&r](std::uint8_t id, const char* unit) {
    // A missing figure stays blank instead of showing a lone unit: 31 becomes "31 dB", an empty
    // text stays empty.
    const std::string text = Text(r, id);
    return text.empty() ? text : text + " " + unit;
  };
  // Upstream comes first in these rows, whereas ReadingLine puts downstream first; the cells below
  // must keep to their own heading.
  rows.push_back({"Line Rate", "Upstream", "Downstream"});
  rows.push_back({"", with(kIdUpstream, "kbit/s"), with(kIdDownstream, "kbit/s")});
  rows.push_back({"DMT Layer", "Upstream", "Downstream"});
  rows.push_back(
      {"  Line Attenuation", with(kIdUpLineAttenuation, "dB"), with(kIdDownLineAttenuation, "dB")});
  rows.push_back({"  SNR Margin", with(kIdUpSnrMargin, "dB"), with(kIdDownSnrMargin, "dB")});
  rows.push_back(
      {"  Output Power", with(kIdUpOutputPower, "dBm"), with(kIdDownOutputPower, "dBm")});
  rows.push_back({"Line Error"});
  rows.push_back({"  FEC", Text(r, kIdAdslFec)});
  rows.push_back({"  CRC", Text(r, kIdAdslCrc)});
  rows.push_back({"  HEC", Text(r, kIdAdslHec)});
  rows.push_back({"Traffic", "Received", "Transmitted"});
  rows.push_back({"  ADSL Packets", Text(r, kIdAdslRxPackets), Text(r, kIdAdslTxPackets)});
  rows.push_back({"  ATM Cells", Text(r, kIdAtmRxCells), Text(r, kIdAtmTxCells)});
  rows.push_back({"  AAL5 Packets", Text(r, kIdAal5RxPackets), Text(r, kIdAal5TxPackets)});
  rows.push_back(
      {"  Ethernet Packets", Text(r, kIdEthernetRxPackets), Text(r, kIdEthernetTxPackets)});
  rows.push_back({"  USB Packets", Text(r, kIdUsbRxPackets), Text(r, kIdUsbTxPackets)});
  rows.push_back({"  ATM Dropped Cells", Text(r, kIdAtmDroppedCells)});
  rows.push_back({"  AAL5 CRC Errors", Text(r, kIdAal5CrcErrors)});
  rows.push_back({"Links"});
  rows.push_back({"  Ethernet", Text(r, kIdEthernetLinkStatus)});
  rows.push_back({"  USB", Text(r, kIdUsbLinkStatus)});
  rows.push_back({"Version"});
  rows.push_back({"  Driver Version", r.driver_version});
  rows.push_back({"  Firmware Version", r.runtime_version});
  return AlignedTable(rows);
}

void AddDeviceJson(JsonObject& object, const DeviceInfo& device) {
  object.Add("Module Name", TextOrNull(device.module_name));
  object.Add("Mac Address", TextOrNull(device.mac));
  object.Add("IP Address", TextOrNull(device.ip_address));
}

JsonObject ReadingJson(const Reading& r, bool with_time) {
  JsonObject object;
  // Without with_time the object has neither the online state nor the error, and an offline
  // reading shows in its null versions.
  if (with_time) {
    object.Add("time", JsonString(IsoTimeUtc(r.time_ms)));
    object.Add("online", r.online ? "true" : "false");
  }
  AddDeviceJson(object, r.device);
  for (int f = 0; f < kStatusFieldCount; ++f) {
    object.Add(FieldDescriptor(f).name, FieldJson(r, f));
  }
  // For an online modem an empty version stays a string, unlike the device fields, where empty
  // text becomes null.
  object.Add(StatusList()[kDriverVersionIndex].name,
             r.online ? JsonString(r.driver_version) : "null");
  object.Add(StatusList()[kRuntimeVersionIndex].name,
             r.online ? JsonString(r.runtime_version) : "null");
  if (with_time && !r.online) object.Add("error", JsonString(r.error));
  return object;
}

namespace {

// Shared by the header and the rows so that their columns line up. It takes 13 strings, and both
// calls must pass them in the same order. The widths are minimums: longer text pushes the rest of
// the line to the right and is not cut.
constexpr const char* kLineFormat =
    "%-24s  %-7s  %-10s  %-9s  %6s  %6s  %5s  %5s  %5s  %5s  %7s  %7s  %7s\n";

}  // namespace

std::string ReadingLineHeader() {
  char line[256];
  std::snprintf(line, sizeof line, kLineFormat, "time (UTC)", "state", "ADSL", "mode", "down", "up",
                "snr-d", "snr-u", "att-d", "att-u", "FEC", "CRC", "HEC");
  return line;
}

std::string ReadingLine(const Reading& r) {
  const std::string time = IsoTimeUtc(r.time_ms);
  // An offline line does not go through the fixed buffer, so a long error is kept whole.
  if (!r.online) return Utf8(time + "  offline  " + r.error) + "\n";
  const auto t = [&r](std::uint8_t id) { return Text(r, id); };
  char line[512];
  // The temporary strings made by t live until the end of this statement, which keeps their
  // c_str() pointers valid during the call.
  std::snprintf(line, sizeof line, kLineFormat, time.c_str(), "online",
                t(kIdAdslLinkStatus).c_str(), t(kIdDriverMode).c_str(), t(kIdDownstream).c_str(),
                t(kIdUpstream).c_str(), t(kIdDownSnrMargin).c_str(), t(kIdUpSnrMargin).c_str(),
                t(kIdDownLineAttenuation).c_str(), t(kIdUpLineAttenuation).c_str(),
                t(kIdAdslFec).c_str(), t(kIdAdslCrc).c_str(), t(kIdAdslHec).c_str());
  // Converted only after padding, because the widths count bytes and a letter outside ASCII takes
  // more than one in UTF-8.
  return Utf8(line);
}

std::string ReadingCsvHeader() {
  std::string line = "time,online,Mac Address,Module Name,IP Address";
  for (int f = 0; f < kStatusFieldCount; ++f) line += "," + CsvField(FieldDescriptor(f).name);
  line += ",";
  line += StatusList()[kDriverVersionIndex].name;
  line += ",";
  line += StatusList()[kRuntimeVersionIndex].name;
  line += "\n";
  return line;
}

// The columns must match ReadingCsvHeader: five fixed ones, the status fields, then the two
// versions. Appending lets a caller gather many rows in one string.
void AppendReadingCsvRow(std::string& out, const Reading& r) {
  out += IsoTimeUtc(r.time_ms);
  out += r.online ? ",1," : ",0,";
  AppendCsvField(out, r.device.mac);
  out += ',';
  AppendCsvField(out, r.device.module_name);
  out += ',';
  AppendCsvField(out, r.device.ip_address);
  for (int f = 0; f < kStatusFieldCount; ++f) {
    out += ',';
    // The comma is already written, so skipping here leaves an empty cell and the later columns
    // keep their places.
    if (!r.fields[f]) continue;
    // A number without an option text is written as digits.
    if (const std::string* option = OptionText(f, *r.fields[f])) {
      AppendCsvField(out, *option);
    } else {
      // A 64-bit integer needs at most 20 characters with its sign, so to_chars has room. It
      // writes no terminator, hence the append by range.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *r.fields[f]).ptr;
      out.append(digits, end);
    }
  }
  out += ',';
  AppendCsvField(out, r.driver_version);
  out += ',';
  AppendCsvField(out, r.runtime_version);
  out += '\n';
}

std::string ReadingCsvRow(const Reading& r) {
  std::string line;
  AppendReadingCsvRow(line, r);
  return line;
}

void AddChangeJson(JsonObject& object, const LineChange& change) {
  object.Add("resync", change.resync ? "true" : "false");
  JsonObject deltas;
  for (int d = 0; d < kDeltaCount; ++d) {
    // Entry d of the deltas belongs to entry d of DeltaFields, whose id leads to the field's name.
    const int field = StatusFieldIndex(DeltaFields()[d].id);
    deltas.Add(FieldDescriptor(field).name,
               change.deltas[d] ? std::to_string(*change.deltas[d]) : "null");
  }
  object.Add("deltas", deltas.Text());
}

std::string HistoryCsvHeader() {
  std::string line = ReadingCsvHeader();
  // Drops the line feed that ReadingCsvHeader ends with; if it ended otherwise, this would eat a
  // letter of the last column name.
  line.pop_back();
  line += ",resync";
  for (const DeltaField& d : DeltaFields()) {
    line += "," + CsvField(std::string(FieldDescriptor(StatusFieldIndex(d.id)).name) + " delta");
  }
  return line + "\n";
}

void AppendHistoryCsvRow(std::string& out, const Reading& reading, const LineChange& change) {
  AppendReadingCsvRow(out, reading);
  // Removes the line feed of the row just appended. Earlier rows in the string are untouched.
  out.pop_back();
  out += change.resync ? ",1" : ",0";
  // The same order as the delta columns of HistoryCsvHeader. An unknown delta is an empty cell,
  // distinct from a delta of 0.
  for (const auto& delta : change.deltas) {
    out += ',';
    if (delta) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *delta).ptr;
      out.append(digits, end);
    }
  }
  out += '\n';
}

std::string ResyncLine(const Reading& reading, const LineChange& change) {
  // Without a resync the result is empty, so it adds nothing when written out.
  if (!change.resync) return {};
  return IsoTimeUtc(reading.time_ms) + "  resync   the line retrained or the modem restarted;" +
         " its counters start again\n";
}
