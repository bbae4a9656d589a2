/*
 * Translates between table rows and the modem's flat channel list, and checks rows before they are
 * added. Rows and list are matched by channel number as text, so the order of the rows does not
 * matter. Nothing here talks to the modem: storing only overwrites the list in memory, after which
 * the comparison finds no differences. A caller that may need the last read values must therefore
 * copy the list before storing, and put them back if sending fails.
 */
#include "app/diagnostics/channel_table.h"

#include <utility>

#include "app/catalogue/catalogue.h"
#include "platform/conversions.h"

namespace diagnostics {
namespace {

using catalogue::ChannelIndex;

// The reference points into the list, so it is good only while the list lives and its value is
// unchanged.
const std::string& Value(const QxMVCPVarList& channels, int channel, int offset) {
  return channels.Item(ChannelIndex(channel, offset)).value;
}

}  // namespace

ChannelTable RowsFromChannelList(const QxMVCPVarList& channels) {
  ChannelTable rows;
  for (int n = 1; n <= catalogue::kChannelCount; ++n) {
    const std::string& vpi = Value(channels, n, catalogue::kChannelVpi);
    const std::string& vci = Value(channels, n, catalogue::kChannelVci);
    // Both must be 0 to skip a channel: VPI 0 with VCI 35 still gets a row. An empty text counts
    // as 0.
    if (Atol(vpi) == 0 && Atol(vci) == 0) continue;
    rows.push_back({std::to_string(n), vpi, vci,
                    Value(channels, n, catalogue::kChannelEncapsulation),
                    Value(channels, n, catalogue::kChannelRxPackets),
                    Value(channels, n, catalogue::kChannelTxPackets)});
  }
  return rows;
}

int FindRow(const ChannelTable& rows, std::string_view channel) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Exact text: "01" does not find channel "1". With duplicates the first row wins.
    if (rows[i].channel == channel) return static_cast<int>(i);
  }
  return -1;
}

bool HasUnsavedChanges(const ChannelTable& rows, const QxMVCPVarList& channels) {
  for (int n = 1; n <= catalogue::kChannelCount; ++n) {
    const int row = FindRow(rows, std::to_string(n));
    if (row >= 0) {
      const ChannelRow& r = rows[static_cast<std::size_t>(row)];
      // Texts are compared, not numbers, so "08" against "8" counts as a change. Packet counts are
      // left out, since traffic alone leaves nothing to save.
      if (r.vpi != Value(channels, n, catalogue::kChannelVpi) ||
          r.vci != Value(channels, n, catalogue::kChannelVci) ||
          r.encapsulation != Value(channels, n, catalogue::kChannelEncapsulation)) {
        return true;
      }
    } else if (Atol(Value(channels, n, catalogue::kChannelVpi)) > 0 &&
               Atol(Value(channels, n, catalogue::kChannelVci)) > 0) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> CheckCanAdd(const ChannelTable& rows) {
  // Seven rows still allow an add; eight do not.
  if (rows.size() >= static_cast<std::size_t>(kMaxChannelRows)) return kTableFullMessage;
  return std::nullopt;
}

std::optional<std::string> CheckNewChannel(const ChannelTable& rows, std::string_view channel) {
  if (FindRow(rows, channel) >= 0) return kDuplicateChannelMessage;
  return std::nullopt;
}

ChannelRow NewRow(std::string channel, std::string vpi, std::string vci,
                  std::string encapsulation) {
  return {std::move(channel), std::move(vpi), std::move(vci), std::move(encapsulation), "0", "0"};
}

void StoreIntoChannelList(const ChannelTable& rows, QxMVCPVarList& channels) {
  // Copied from a string rather than assigned from a literal: GCC 12 at -O3
  // takes the literal's copy for an overlapping one (-Wrestrict).
  const std::string zero = "0";
  // Walks the channels, not the rows, so that channels without a row are cleared too. A deleted
  // channel 3 becomes 0/0, which RowsFromChannelList skips on the next read.
  for (int n = 1; n <= catalogue::kChannelCount; ++n) {
    const int row = FindRow(rows, std::to_string(n));
    std::string& vpi = channels.Item(ChannelIndex(n, catalogue::kChannelVpi)).value;
    std::string& vci = channels.Item(ChannelIndex(n, catalogue::kChannelVci)).value;
    if (row < 0) {
      vpi = zero;
      vci = zero;
      continue;
    }
    const ChannelRow& r = rows[static_cast<std::size_t>(row)];
    vpi = r.vpi;
    vci = r.vci;
    channels.Item(ChannelIndex(n, catalogue::kChannelEncapsulation)).value = r.encapsulation;
  }
}

}  // namespace diagnostics
