#include "qbxctl/metrics.h"

#include <utility>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "qbxctl/text.h"
#include "values/qx_option_list.h"

namespace {

using namespace catalogue;

std::string LabelValue(std::string_view latin1) {
  std::string out;
  for (const char c : latin1) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return Utf8(out);
}

class Exposition {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string Label(const char* name, std::string_view value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

const std::optional<std::int64_t>& Figure(const Reading& r, std::uint8_t id) {
  return r.fields[StatusFieldIndex(id)];
}

// A family of two samples told apart by one label (down/up, rx/tx).
void Pair(Exposition& e, const Reading& r, const char* name, const char* type, const char* help,
          const char* label, std::pair<const char*, std::uint8_t> first,
          std::pair<const char*, std::uint8_t> second) {
  e.Family(name, type, help);
  for (const auto& [label_value, id] : {first, second}) {
    if (const auto& value = Figure(r, id)) {
      e.Sample(name, Label(label, label_value), std::to_string(*value));
    }
  }
}

void Single(Exposition& e, const Reading& r, const char* name, const char* type, const char* help,
            std::uint8_t id) {
  e.Family(name, type, help);
  if (const auto& value = Figure(r, id)) e.Sample(name, "", std::to_string(*value));
}

// One sample per option of the variable, 1 for the state the reading holds.
void States(Exposition& e, const Reading& r, const char* name, const char* help, const char* label,
            std::uint8_t id) {
  e.Family(name, "gauge", help);
  const QxOptionList* options = FieldDescriptor(StatusFieldIndex(id)).option_list;
  const auto& value = Figure(r, id);
  for (int i = 0; i < options->Count(); ++i) {
    const QxOptionEntry& entry = options->EntryAt(i);
    const bool current = value && *value == entry.value;
    e.Sample(name, Label(label, entry.text), current ? "1" : "0");
  }
}

}  // namespace

std::string PrometheusText(const Reading& r) {
  Exposition e;
  e.Family("qbx_up", "gauge", "Whether the modem answered this reading (1) or not (0).");
  e.Sample("qbx_up", r.device.mac.empty() ? "" : Label("mac", r.device.mac), r.online ? "1" : "0");
  if (!r.online) return e.Take();

  e.Family("qbx_info", "gauge", "The modem, its address and its software versions.");
  e.Sample("qbx_info",
           Label("mac", r.device.mac) + "," + Label("module", r.device.module_name) + "," +
               Label("ip", r.device.ip_address) + "," + Label("driver_version", r.driver_version) +
               "," + Label("firmware_version", r.runtime_version),
           "1");
  States(e, r, "qbx_adsl_link_state", "ADSL link state (1 for the current one).", "state",
         kIdAdslLinkStatus);
  States(e, r, "qbx_ethernet_link_state", "Ethernet link state (1 for the current one).", "state",
         kIdEthernetLinkStatus);
  States(e, r, "qbx_usb_link_state", "USB link state (1 for the current one).", "state",
         kIdUsbLinkStatus);
  States(e, r, "qbx_line_mode", "ADSL line mode (1 for the current one).", "mode", kIdDriverMode);
  States(e, r, "qbx_data_path", "ADSL data path (1 for the current one).", "path", kIdDataPath);
  Pair(e, r, "qbx_line_rate_kbps", "gauge", "ADSL line rate in kbit/s.", "direction",
       {"down", kIdDownstream}, {"up", kIdUpstream});
  Pair(e, r, "qbx_line_attenuation_db", "gauge", "ADSL line attenuation in dB.", "direction",
       {"down", kIdDownLineAttenuation}, {"up", kIdUpLineAttenuation});
  Pair(e, r, "qbx_snr_margin_db", "gauge", "ADSL noise (SNR) margin in dB.", "direction",
       {"down", kIdDownSnrMargin}, {"up", kIdUpSnrMargin});
  Pair(e, r, "qbx_output_power_dbm", "gauge", "ADSL output power in dBm.", "direction",
       {"down", kIdDownOutputPower}, {"up", kIdUpOutputPower});
  Single(e, r, "qbx_fec_errors_total", "counter", "ADSL FEC errors since the modem started.",
         kIdAdslFec);
  Single(e, r, "qbx_crc_errors_total", "counter", "ADSL CRC errors since the modem started.",
         kIdAdslCrc);
  Single(e, r, "qbx_hec_errors_total", "counter", "ADSL HEC errors since the modem started.",
         kIdAdslHec);
  Pair(e, r, "qbx_adsl_packets_total", "counter", "Packets over the ADSL line.", "direction",
       {"rx", kIdAdslRxPackets}, {"tx", kIdAdslTxPackets});
  Pair(e, r, "qbx_atm_cells_total", "counter", "ATM cells.", "direction", {"rx", kIdAtmRxCells},
       {"tx", kIdAtmTxCells});
  Single(e, r, "qbx_atm_dropped_cells_total", "counter", "ATM cells dropped.", kIdAtmDroppedCells);
  Pair(e, r, "qbx_aal5_packets_total", "counter", "AAL5 packets.", "direction",
       {"rx", kIdAal5RxPackets}, {"tx", kIdAal5TxPackets});
  Single(e, r, "qbx_aal5_crc_errors_total", "counter", "AAL5 CRC errors.", kIdAal5CrcErrors);
  Pair(e, r, "qbx_ethernet_packets_total", "counter", "Packets on the Ethernet port.", "direction",
       {"rx", kIdEthernetRxPackets}, {"tx", kIdEthernetTxPackets});
  Pair(e, r, "qbx_usb_packets_total", "counter", "Packets on the USB port.", "direction",
       {"rx", kIdUsbRxPackets}, {"tx", kIdUsbTxPackets});
  return e.Take();
}
