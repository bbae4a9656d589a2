/*
 * Converts the modem's answered status list into the numbers of a Reading, and those numbers back
 * into the text the list shows. The row order of kFields ties it together: a figure's position
 * there is also its position in StatusList, in Reading::fields and in the lookup tables. Those
 * tables are built from kFields on first use and kept for the life of the program. FillReading
 * goes by position alone, so the values it gets must have been asked for with StatusList.
 */
#include "history/reading.h"

#include <charconv>
#include <vector>

#include "app/catalogue/catalogue.h"

namespace {

using namespace catalogue;

// A row too many does not compile, but a row too few does: the array then ends in a row with id 0
// and a null column.
constexpr std::array<StatusField, kStatusFieldCount> kFields = {{
    {kIdAdslLinkStatus, "adsl_link_status"},
    {kIdAdslRxPackets, "adsl_rx_packets"},
    {kIdAdslTxPackets, "adsl_tx_packets"},
    {kIdEthernetLinkStatus, "ethernet_link_status"},
    {kIdEthernetRxPackets, "ethernet_rx_packets"},
    {kIdEthernetTxPackets, "ethernet_tx_packets"},
    {kIdUsbLinkStatus, "usb_link_status"},
    {kIdUsbRxPackets, "usb_rx_packets"},
    {kIdUsbTxPackets, "usb_tx_packets"},
    {kIdDriverMode, "driver_mode"},
    {kIdDataPath, "data_path"},
    {kIdUpstream, "upstream_kbps"},
    {kIdDownstream, "downstream_kbps"},
    {kIdUpLineAttenuation, "up_attenuation"},
    {kIdDownLineAttenuation, "down_attenuation"},
    {kIdUpSnrMargin, "up_snr_margin"},
    {kIdDownSnrMargin, "down_snr_margin"},
    {kIdUpOutputPower, "up_output_power"},
    {kIdDownOutputPower, "down_output_power"},
    {kIdAdslFec, "adsl_fec"},
    {kIdAdslCrc, "adsl_crc"},
    {kIdAdslHec, "adsl_hec"},
    {kIdAtmRxCells, "atm_rx_cells"},
    {kIdAtmTxCells, "atm_tx_cells"},
    {kIdAtmDroppedCells, "atm_dropped_cells"},
    {kIdAal5RxPackets, "aal5_rx_packets"},
    {kIdAal5TxPackets, "aal5_tx_packets"},
    {kIdAal5CrcErrors, "aal5_crc_errors"},
}};

// The first list that has the id wins. StatusList dereferences the result, so every id it asks for
// must be in one of the catalogue's lists.
const QxMVCPVarDescriptor* FindDescriptor(std::uint8_t id) {
  for (const NamedTable& named : AllVariableLists()) {
    for (const QxMVCPVarDescriptor* row = named.table; row->name != nullptr; ++row) {
      if (row->id == id) return row;
    }
  }
  return nullptr;
}

// The option list's entries as (code, text), looked up once per figure.
struct OptionTexts {
  std::vector<std::pair<std::int64_t, std::string>> entries;
};

const std::array<OptionTexts, kStatusFieldCount>& AllOptionTexts() {
  static const std::array<OptionTexts, kStatusFieldCount> texts = [] {
    std::array<OptionTexts, kStatusFieldCount> t;
    for (int f = 0; f < kStatusFieldCount; ++f) {
      const QxOptionList* options = FieldDescriptor(f).option_list;
      // The figure keeps its slot with no entries, so later figures stay at their own index and
      // OptionText finds nothing for this one.
      if (options == nullptr) continue;
      for (int i = 0; i < options->Count(); ++i) {
        t[f].entries.emplace_back(options->EntryAt(i).value, options->EntryAt(i).text);
      }
    }
    return t;
  }();
  return texts;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the whole text must be used up:
  // "12" gives 12, while "12.5", an empty text or a number beyond 64 bits gives nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

const std::array<StatusField, kStatusFieldCount>& StatusFields() {
  return kFields;
}

int StatusFieldIndex(std::uint8_t id) {
  // Asked for every figure of every reading a plot or an export reads back.
  static const std::array<std::int8_t, 256> index = [] {
    std::array<std::int8_t, 256> table;
    // Zero cannot mark an unknown id, being the index of the first figure.
    table.fill(-1);
    for (int f = 0; f < kStatusFieldCount; ++f) table[kFields[f].id] = static_cast<std::int8_t>(f);
    return table;
  }();
  return index[id];
}

const QxMVCPVarDescriptor* StatusList() {
  static const std::vector<QxMVCPVarDescriptor> list = [] {
    std::vector<QxMVCPVarDescriptor> rows;
    for (const StatusField& field : kFields) rows.push_back(*FindDescriptor(field.id));
    // These two must directly follow the figures, in this order, to land on kDriverVersionIndex
    // (28) and kRuntimeVersionIndex (29).
    rows.push_back(*FindDescriptor(kIdAdslDriverVersion));
    rows.push_back(*FindDescriptor(kIdRuntimeSoftwareVersion));
    rows.push_back({});
    return rows;
  }();
  return list.data();
}

const QxMVCPVarDescriptor& FieldDescriptor(int field) {
  return StatusList()[field];
}

void FillReading(const QxMVCPVarList& values, Reading& reading) {
  for (int f = 0; f < kStatusFieldCount; ++f) {
    const QxMVCPVariable& variable = values.Item(f);
    const std::string value = variable.option_list != nullptr
                                  ? variable.option_list->TextToValue(variable.value)
                                  : variable.value;
    // Assigned even when parsing fails, so a reused Reading keeps no figure from before.
    reading.fields[f] = ParseInteger(value);
  }
  reading.driver_version = values.Item(kDriverVersionIndex).value;
  reading.runtime_version = values.Item(kRuntimeVersionIndex).value;
}

// The pointer leads into the static table and stays valid.
const std::string* OptionText(int field, std::int64_t code) {
  for (const auto& [value, text] : AllOptionTexts()[field].entries) {
    if (value == code) return &text;
  }
  return nullptr;
}

std::string FieldText(const Reading& reading, int field) {
  const std::optional<std::int64_t>& value = reading.fields[field];
  if (!value) return {};
  // A code the option list lacks falls through to its digits, so it still shows.
  if (const std::string* text = OptionText(field, *value)) return *text;
  return std::to_string(*value);
}
