/*
 * Builds the Prometheus text for a list of modem readings. A static table of families pairs a
 * name, type and help text with a function that writes the samples of one modem; Pair, Single and
 * States make most of these functions from catalogue field ids. PrometheusText writes the
 * availability families itself, then walks the table family by family and, inside each, modem by
 * modem. Samples are gathered in a scratch Exposition first, because a family's header is written
 * only once it is known to have a sample.
 */
#include "qbxctl/metrics.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "app/catalogue/catalogue.h"
#include "qbxctl/text.h"
#include "values/qx_option_list.h"

namespace {

using namespace catalogue;

// Escapes backslash, double quote and line feed as the text format requires, and converts to UTF-8
// last, so the loop can treat one byte as one character. A value a"b comes out as a\"b.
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

// `name="value"`, or nothing for an unknown (empty) value: Prometheus takes
// an empty label as no label, and node_exporter refuses files that differ
// only by one.
std::string Label(const char* name, std::string_view value) {
  if (value.empty()) return {};
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

// Skips empty entries, so a label that Label dropped leaves no stray comma: a mac label, an empty
// string and an ip label give two labels with one comma between them.
std::string Join(std::initializer_list<std::string> labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (label.empty()) continue;
    if (!out.empty()) out += ',';
    out += label;
  }
  return out;
}

// The text of a sample's value: whole numbers without a fraction.
std::string Number(double value) {
  // 17 significant digits let a double be read back exactly. %g drops trailing zeros, so 90.0
  // prints as 90, while 0.1 prints as 0.10000000000000001. The longest result has 24 characters
  // and fits the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Looks a figure up by its catalogue id rather than by its position. The result refers into the
// reading and must not outlive it; an empty one means the reading has no such figure.
const std::optional<std::int64_t>& Figure(const Reading& r, std::uint8_t id) {
  return r.fields[StatusFieldIndex(id)];
}

// Text under construction. The order is left to the caller: Header has to come before the samples
// of its family, and nothing here checks that.
class Exposition {
 public:
  // The labels come already joined and without braces, which are added only when there is
  // something to put in them.
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  void Header(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void Append(const std::string& text) { text_ += text; }
  // Moves the text out, so the object is finished with after this call.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// One family: its name, type and help, and what it says of one modem that
// answered (`mac` is the modem's label).
struct Family {
  // These three are borrowed pointers. The table that holds them lives until the program ends, so
  // they must point at string literals or other static text.
  const char* name;
  const char* type;
  const char* help;
  // Writes nothing when the modem lacks the figure; PrometheusText relies on that to find families
  // without samples.
  std::function<void(Exposition&, const char* name, const std::string& mac, const ModemMetrics&)>
      samples;
};

// Two samples told apart by one label (down/up, rx/tx), the figure times
// `scale` (kbit/s to bit/s).
Family Pair(const char* name, const char* type, const char* help, const char* label,
            std::pair<const char*, std::uint8_t> first, std::pair<const char*, std::uint8_t> second,
            std::int64_t scale = 1) {
  // The function captures by copy because it runs long after Pair has returned and its parameters
  // are gone.
  return {name, type, help,
          [=](Exposition& e, const char* n, const std::string& mac, const ModemMetrics& m) {
            // The two sides are independent: if only the first has a figure, one sample is
            // written. With a scale of 1000, a stored rate of 8000 is written as 8000000.
            for (const auto& [label_value, id] : {first, second}) {
              if (const auto& value = Figure(m.reading, id)) {
                e.Sample(n, Join({mac, Label(label, label_value)}), std::to_string(*value * scale));
              }
            }
          }};
}

Family Single(const char* name, const char* type, const char* help, std::uint8_t id) {
  return {name, type, help,
          [=](Exposition& e, const char* n, const std::string& mac, const ModemMetrics& m) {
            if (const auto& value = Figure(m.reading, id)) e.Sample(n, mac, std::to_string(*value));
          }};
}

// One sample per option of the variable, 1 for the state the reading holds.
Family States(const char* name, const char* help, const char* label, std::uint8_t id) {
  return {name, "gauge", help,
          [=](Exposition& e, const char* n, const std::string& mac, const ModemMetrics& m) {
            // The id must belong to a field with an option list, since the pointer is used without
            // a check.
            const QxOptionList* options = FieldDescriptor(StatusFieldIndex(id)).option_list;
            const auto& value = Figure(m.reading, id);
            // Every option gets a sample, even when the reading has no value or one outside the
            // list; all of them are then 0. With three options and the second one current, the
            // values are 0, 1, 0.
            for (int i = 0; i < options->Count(); ++i) {
              const QxOptionEntry& entry = options->EntryAt(i);
              const bool current = value && *value == entry.value;
              e.Sample(n, Join({mac, Label(label, entry.text)}), current ? "1" : "0");
            }
          }};
}

// The families of a modem that answered, in the order they are written.
const std::vector<Family>& OnlineFamilies() {
  // Built on the first call and shared by PrometheusText and MetricFamilyNames, so a family added
  // here appears in both.
  static const std::vector<Family> families = {
      {"qbx_info", "gauge", "The modem, its address and its software versions (always 1).",
       [](Exposition& e, const char* n, const std::string& mac, const ModemMetrics& m) {
         const Reading& r = m.reading;
         e.Sample(n,
                  Join({mac, Label("module", r.device.module_name),
                        Label("ip", r.device.ip_address), Label("driver_version", r.driver_version),
                        Label("firmware_version", r.runtime_version)}),
                  "1");
       }},
      States("qbx_adsl_link_state", "ADSL link state (1 for the current one).", "state",
             kIdAdslLinkStatus),
      States("qbx_ethernet_link_state", "Ethernet link state (1 for the current one).", "state",
             kIdEthernetLinkStatus),
      States("qbx_usb_link_state", "USB link state (1 for the current one).", "state",
             kIdUsbLinkStatus),
      States("qbx_line_mode", "ADSL line mode (1 for the current one).", "mode", kIdDriverMode),
      States("qbx_data_path", "ADSL data path (1 for the current one).", "path", kIdDataPath),
      // The modem counts its rates in kbit/s of 1000 bits.
      Pair("qbx_line_rate_bits_per_second", "gauge", "ADSL line rate in bits per second.",
           "direction", {"down", kIdDownstream}, {"up", kIdUpstream}, 1000),
      Pair("qbx_line_attenuation_db", "gauge", "ADSL line attenuation in dB.", "direction",
           {"down", kIdDownLineAttenuation}, {"up", kIdUpLineAttenuation}),
      Pair("qbx_snr_margin_db", "gauge", "ADSL noise (SNR) margin in dB.", "direction",
           {"down", kIdDownSnrMargin}, {"up", kIdUpSnrMargin}),
      Pair("qbx_output_power_dbm", "gauge", "ADSL output power in dBm.", "direction",
           {"down", kIdDownOutputPower}, {"up", kIdUpOutputPower}),
      Single("qbx_fec_errors_total", "counter", "ADSL FEC errors since the modem started.",
             kIdAdslFec),
      Single("qbx_crc_errors_total", "counter", "ADSL CRC errors since the modem started.",
             kIdAdslCrc),
      Single("qbx_hec_errors_total", "counter", "ADSL HEC errors since the modem started.",
             kIdAdslHec),
      Pair("qbx_adsl_packets_total", "counter", "Packets over the ADSL line.", "direction",
           {"rx", kIdAdslRxPackets}, {"tx", kIdAdslTxPackets}),
      Pair("qbx_atm_cells_total", "counter", "ATM cells.", "direction", {"rx", kIdAtmRxCells},
           {"tx", kIdAtmTxCells}),
      Single("qbx_atm_dropped_cells_total", "counter", "ATM cells dropped.", kIdAtmDroppedCells),
      Pair("qbx_aal5_packets_total", "counter", "AAL5 packets.", "direction",
           {"rx", kIdAal5RxPackets}, {"tx", kIdAal5TxPackets}),
      Single("qbx_aal5_crc_errors_total", "counter", "AAL5 CRC errors.", kIdAal5CrcErrors),
      Pair("qbx_ethernet_packets_total", "counter", "Packets on the Ethernet port.", "direction",
           {"rx", kIdEthernetRxPackets}, {"tx", kIdEthernetTxPackets}),
      Pair("qbx_usb_packets_total", "counter", "Packets on the USB port.", "direction",
           {"rx", kIdUsbRxPackets}, {"tx", kIdUsbTxPackets}),
      {"qbx_line_resyncs_total", "counter",
       "Times the ADSL line trained again since this exporter started watching the modem.",
       [](Exposition& e, const char* n, const std::string& mac, const ModemMetrics& m) {
         if (m.line_resyncs) e.Sample(n, mac, std::to_string(*m.line_resyncs));
       }},
      {"qbx_line_uptime_seconds", "gauge",
       "Seconds the ADSL line has been up without a resync, as far as this exporter has seen.",
       [](Exposition& e, const char* n, const std::string& mac, const ModemMetrics& m) {
         if (m.line_uptime_s) e.Sample(n, mac, Number(*m.line_uptime_s));
       }},
  };
  return families;
}

}  // namespace

// Every code but the two named reads as a timeout, kSuccess included, which is the default
// argument of the single-reading PrometheusText.
const char* ScrapeFailureReason(ExitCode failure) {
  switch (failure) {
    case ExitCode::kNoDevice:
      return "not_found";
    case ExitCode::kModemError:
      return "refused";
    default:
      return "timeout";
  }
}

std::vector<std::string> MetricFamilyNames() {
  // PrometheusText writes these two by hand, outside the table. Another family written that way
  // has to be added here as well.
  std::vector<std::string> names = {"qbx_up", "qbx_scrape_error"};
  for (const Family& family : OnlineFamilies()) names.emplace_back(family.name);
  return names;
}

std::string PrometheusText(const std::vector<ModemMetrics>& modems) {
  Exposition e;
  // Runs parallel to modems: macs[i] is the finished mac label of modems[i], or empty if its
  // address is unknown.
  std::vector<std::string> macs;
  bool any_online = false;
  bool any_offline = false;
  for (const ModemMetrics& m : modems) {
    macs.push_back(Label("mac", m.reading.device.mac));
    (m.reading.online ? any_online : any_offline) = true;
  }
  e.Header("qbx_up", "gauge", "Whether the modem answered this reading (1) or not (0).");
  for (std::size_t i = 0; i < modems.size(); ++i) {
    e.Sample("qbx_up", macs[i], modems[i].reading.online ? "1" : "0");
  }
  // Without this test a fleet that is fully online would get a header with no samples under it.
  if (any_offline) {
    e.Header("qbx_scrape_error", "gauge",
             "Why the modem gave no figures: timeout, not_found or refused (always 1).");
    for (std::size_t i = 0; i < modems.size(); ++i) {
      if (modems[i].reading.online) continue;
      const std::string& reason = modems[i].failure_reason;
      e.Sample("qbx_scrape_error",
               Join({macs[i], Label("reason", reason.empty() ? "timeout" : reason)}), "1");
    }
  }
  // With no modem online no table family can have a sample. An empty list also ends here, with
  // just the header of qbx_up.
  if (!any_online) return e.Take();
  for (const Family& family : OnlineFamilies()) {
    // A family none of the modems has a sample of is left out whole.
    Exposition samples;
    // The format wants the samples of one family in a single group, hence families in the outer
    // loop and modems in the inner one.
    for (std::size_t i = 0; i < modems.size(); ++i) {
      if (modems[i].reading.online) family.samples(samples, family.name, macs[i], modems[i]);
    }
    const std::string text = samples.Take();
    if (text.empty()) continue;
    e.Header(family.name, family.type, family.help);
    e.Append(text);
  }
  return e.Take();
}

std::string PrometheusText(const Reading& reading, ExitCode failure) {
  // The two values known only from watching the line stay empty, so qbx_line_resyncs_total and
  // qbx_line_uptime_seconds are absent from this form.
  ModemMetrics m{reading, reading.online ? "" : ScrapeFailureReason(failure), {}, {}};
  return PrometheusText(std::vector<ModemMetrics>{std::move(m)});
}
