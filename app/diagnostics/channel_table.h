#pragma once

// The ATM channel table of the diagnostic dialog's "Connection" page, as
// plain rows, with the rules that join it to the modem's channel list (the
// catalogue's forty values, five per channel: value 5(n - 1) + k of channel
// n, see catalogue::ChannelIndex).
//
// - Reading: one row per channel 1..8 unless its VPI and VCI are both 0,
//   in ascending channel order.
// - Unsaved changes: a row whose VPI, VCI or encapsulation text differs from
//   the list's (exact text), or a channel the list has with VPI and VCI both
//   above 0 (read as C atol reads them) but no row: the user deleted it. The
//   dialog adds the modified flags of its credential edits to this.
// - Adding: at most 8 rows ("Channel!"), and no second row with the same
//   channel text ("Channel number is duplicate!"); a new row counts 0 packets.
// - Storing: each row's VPI, VCI and encapsulation texts go into its
//   channel's values; a channel without a row gets VPI "0" and VCI "0" and
//   keeps its encapsulation.
//
// The dialog keeps its rows in the list view and converts at its edge;
// qbxctl keeps them in a ChannelTable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mvcp/var_list.h"

namespace diagnostics {

// One row as the list view shows it: caption and five sub-items, as texts.
struct ChannelRow {
  std::string channel;  // "1" .. "8"
  std::string vpi;
  std::string vci;
  std::string encapsulation;  // "LLC" or "VC Mux"
  std::string rx_packets;
  std::string tx_packets;

  bool operator==(const ChannelRow&) const = default;
};
using ChannelTable = std::vector<ChannelRow>;

inline constexpr int kMaxChannelRows = 8;
inline constexpr const char* kTableFullMessage = "Channel!";
inline constexpr const char* kDuplicateChannelMessage = "Channel number is duplicate!";
inline constexpr const char* kNoChannelSelectedMessage = "No channel selected!";

// The rows of a channel-list answer (a list built from catalogue::ChannelList).
ChannelTable RowsFromChannelList(const QxMVCPVarList& channels);

// Index of the row whose channel text equals `channel` exactly, or -1.
int FindRow(const ChannelTable& rows, std::string_view channel);

// Whether the rows differ from the channel list as described above.
bool HasUnsavedChanges(const ChannelTable& rows, const QxMVCPVarList& channels);

// Why no row may be added before the connection dialog opens (the table is
// full), or nothing.
std::optional<std::string> CheckCanAdd(const ChannelTable& rows);
// Why a row for `channel` may not be added (a row has that channel text
// already), or nothing.
std::optional<std::string> CheckNewChannel(const ChannelTable& rows, std::string_view channel);
// A row as "Add" appends it: the entered texts and no packets yet.
ChannelRow NewRow(std::string channel, std::string vpi, std::string vci, std::string encapsulation);

// Writes the rows into the channel list's values, ready for a Set.
void StoreIntoChannelList(const ChannelTable& rows, QxMVCPVarList& channels);

}  // namespace diagnostics
