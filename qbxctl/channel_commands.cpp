// `qbxctl channels`: the ATM channel table by the diagnostic dialog's rules
// (app/diagnostics/channel_table.h). A change reads the modem's table,
// applies the dialog's checks to it and writes the whole table back, as the
// dialog's save does.

#include "app/catalogue/catalogue.h"
#include "app/diagnostics/channel_table.h"
#include "qbxctl/commands.h"
#include "qbxctl/exit_code.h"
#include "qbxctl/session.h"
#include "qbxctl/text.h"
#include "qbxctl/variables.h"
#include "values/qx_option_list.h"

namespace {

using diagnostics::ChannelRow;
using diagnostics::ChannelTable;

// The options' values, checked before anything is sent.
struct ChannelEdit {
  // The fields hold text that has passed its check. An empty optional means that the option was
  // not given, and an update then leaves that column as the modem reported it.
  std::string channel;
  std::optional<std::string> vpi;
  std::optional<std::string> vci;
  std::optional<std::string> encapsulation;
};

// Returns the checked number printed anew rather than the text as typed. RefuseUnusedPair compares
// with the text "0", and this gives zero that one spelling.
std::string CheckedField(ChannelField field, const char* option, const std::string& text) {
  std::string problem;
  const std::optional<long> value = CheckChannelField(field, text, &problem);
  if (!value) ThrowUsage(std::string(option) + " \"" + Utf8(text) + "\" " + problem);
  return std::to_string(*value);
}

ChannelEdit ReadEdit(const Context& context, const std::string& action) {
  const std::vector<std::string>& positional = context.args.Positional();
  // The action itself is the first positional argument, so "add 2" counts as two.
  if (positional.size() != 2) {
    ThrowUsage("channels " + action + ": give one channel number (1-8)");
  }
  ChannelEdit edit;
  edit.channel = CheckedField(ChannelField::kChannel, "channel", positional[1]);
  if (const auto vpi = context.args.Value("vpi")) {
    edit.vpi = CheckedField(ChannelField::kVpi, "--vpi", *vpi);
  }
  if (const auto vci = context.args.Value("vci")) {
    edit.vci = CheckedField(ChannelField::kVci, "--vci", *vci);
  }
  if (const auto encap = context.args.Value("encap")) {
    const QxOptionList& options = catalogue::EncapsulationOptions();
    // The entry's own text is kept instead of what was typed, so the table gets the spelling that
    // the catalogue's list uses. A negative index means that no entry matched.
    const int index = options.FindByText(*encap);
    if (index < 0) ThrowUsage("--encap \"" + Utf8(*encap) + "\" accepts LLC or \"VC Mux\"");
    edit.encapsulation = options.EntryAt(index).text;
  }
  return edit;
}

// VPI 0 with VCI 0 is how the modem marks a channel that is not there.
void RefuseUnusedPair(const std::string& vpi, const std::string& vci) {
  if (vpi == "0" && vci == "0") {
    ThrowUsage("VPI 0 with VCI 0 marks an unused channel; use qbxctl channels delete");
  }
}

// The JSON keys and the text headings are the same six names in the same order; a new column has
// to be added to both branches.
void PrintTable(const Context& context, const ChannelTable& rows) {
  if (context.args.Format() == OutputFormat::kJson) {
    std::vector<JsonObject> objects;
    for (const ChannelRow& r : rows) {
      JsonObject& object = objects.emplace_back();
      object.Add("Channel", JsonNumberOrString(r.channel));
      object.Add("VPI", JsonNumberOrString(r.vpi));
      object.Add("VCI", JsonNumberOrString(r.vci));
      object.Add("Encapsulation", JsonString(r.encapsulation));
      object.Add("Rx Packets", JsonNumberOrString(r.rx_packets));
      object.Add("Tx Packets", JsonNumberOrString(r.tx_packets));
    }
    context.Print(JsonArray(objects) + "\n");
    return;
  }
  std::vector<std::vector<std::string>> table = {
      {"Channel", "VPI", "VCI", "Encapsulation", "Rx Packets", "Tx Packets"}};
  for (const ChannelRow& r : rows) {
    table.push_back({r.channel, r.vpi, r.vci, r.encapsulation, r.rx_packets, r.tx_packets});
  }
  context.Print(AlignedTable(table));
}

}  // namespace

// Without an action the table is read and printed. A change goes through four steps: check the
// options, read the table, edit the rows, write the table back. Each refusal comes before Set, so
// a refused change leaves the modem's table as it was.
int ChannelsCommand(Context& context) {
  const std::vector<std::string>& positional = context.args.Positional();
  const std::string action = positional.empty() ? "" : positional[0];
  if (action.empty()) {
    QxMVCPVarList list(catalogue::ChannelList());
    context.session().Get(list);
    PrintTable(context, diagnostics::RowsFromChannelList(list));
    return 0;
  }
  if (action != "add" && action != "update" && action != "delete") {
    ThrowUsage("channels: \"" + Utf8(action) + "\" is not add, update or delete");
  }

  // Everything the command line says is checked before the modem is asked.
  const ChannelEdit edit = ReadEdit(context, action);
  const bool has_fields = edit.vpi || edit.vci || edit.encapsulation;
  if (action == "add") {
    // A new channel has no earlier values to fall back on, so it needs all three fields. An update
    // needs at least one, and a delete accepts none.
    if (!edit.vpi || !edit.vci || !edit.encapsulation) {
      ThrowUsage("channels add: give --vpi, --vci and --encap");
    }
    RefuseUnusedPair(*edit.vpi, *edit.vci);
  } else if (action == "update" && !has_fields) {
    ThrowUsage("channels update: give --vpi, --vci or --encap");
  } else if (action == "delete" && has_fields) {
    ThrowUsage("channels delete: takes no --vpi, --vci or --encap");
  }

  // Get fills this list, and the edited rows are stored into the same object before it is sent
  // back.
  QxMVCPVarList list(catalogue::ChannelList());
  context.session().Get(list);
  ChannelTable rows = diagnostics::RowsFromChannelList(list);
  // The index of the channel's row, negative when there is none. Adding does not use it;
  // CheckNewChannel looks for a duplicate instead.
  const int row = diagnostics::FindRow(rows, edit.channel);
  if (action == "add") {
    // The check on the table as a whole comes first, so when both checks would refuse, the user
    // reads this one's advice to delete a channel.
    if (const auto refused = diagnostics::CheckCanAdd(rows)) {
      ThrowUsage(*refused + " The modem has 8 channels; delete one first.");
    }
    if (const auto refused = diagnostics::CheckNewChannel(rows, edit.channel)) {
      ThrowUsage(*refused + " Channel " + edit.channel + " exists; use qbxctl channels update.");
    }
    rows.push_back(diagnostics::NewRow(edit.channel, *edit.vpi, *edit.vci, *edit.encapsulation));
  } else if (row < 0) {
    // Update and delete both come through here when the channel is missing. In the branches after
    // this one, row is a valid index, which the subscript and the erase rely on.
    ThrowUsage(std::string(diagnostics::kNoChannelSelectedMessage) + " Channel " + edit.channel +
               " is not configured (qbxctl channels lists them).");
  } else if (action == "update") {
    ChannelRow& r = rows[static_cast<std::size_t>(row)];
    if (edit.vpi) r.vpi = *edit.vpi;
    if (edit.vci) r.vci = *edit.vci;
    if (edit.encapsulation) r.encapsulation = *edit.encapsulation;
    // This pair can be judged only after the merge: --vpi 0 alone is harmless for a channel with
    // VCI 35 but gives the unused mark when the stored VCI is 0. The edit was made to the local
    // rows, so throwing here sends nothing.
    RefuseUnusedPair(r.vpi, r.vci);
  } else {
    rows.erase(rows.begin() + row);
  }

  // A deleted channel is simply absent from rows at this point; the command's help describes it as
  // written with VPI 0 and VCI 0.
  diagnostics::StoreIntoChannelList(rows, list);
  context.session().Set(list);
  // Adding a "d" turns "update" into "updated" and "delete" into "deleted"; "add" needs its own
  // word.
  context.Note("Channel " + edit.channel + " " + (action == "add" ? "added" : action + "d") + ".");
  // Comes after Set, so that the settings the modem is told to keep include this change.
  if (context.args.Flag("store")) StoreSettings(context);
  return 0;
}
