// Cost per element of the two codec paths a channel-table refresh and save
// go through: parsing a get answer of 40 values and building a set request
// of 24 values with its MD5 digest.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mvcp/codec.h"
#include "mvcp/value_types.h"
#include "mvcp/var_list.h"
#include "values/qx_option_list.h"

namespace {

// The null name ends the table, not the number: LLC also uses 0.
const QxOptionRow kEncapsulationRows[] = {{0, "LLC"}, {1, "VC Mux"}, {0, nullptr}};
const QxOptionList kEncapsulation(kEncapsulationRows, QX_OPTION_INTEGER, false);

// Eight channels of five variables: VPI, VCI, encapsulation (writable),
// received and transmitted packets (read-only).
std::vector<QxMVCPVarDescriptor> ChannelTable() {
  static const char* const kNames[] = {"VPI", "VCI", "Encapsulation", "Rx Packets", "Tx Packets"};
  std::vector<QxMVCPVarDescriptor> table;
  for (int channel = 0; channel < 8; ++channel) {
    for (int offset = 0; offset < 5; ++offset) {
      QxMVCPVarDescriptor row;
      // Ids run without gaps from 50 to 89; channel 3, offset 2 gives 50 + 15 + 2 = 67.
      row.id = static_cast<std::uint8_t>(50 + channel * 5 + offset);
      row.name = kNames[offset];
      row.type = offset == 2 ? MVCP_UINT8 : MVCP_UINT32;
      row.access = offset < 3 ? readwrite : readonly;
      row.option_list = offset == 2 ? &kEncapsulation : nullptr;
      table.push_back(row);
    }
  }
  // The list constructor gets only a pointer to the rows, so this empty row has to mark the end.
  table.push_back({});
  return table;
}

// Both counts follow from ChannelTable: 8 channels of 5 variables make 40, and the 3 writable ones
// in each make 24. Change them together with the table, since they are the divisors of the
// reported times and kValues - 1 indexes the last item.
constexpr int kValues = 40;
constexpr int kWritable = 24;
const MacAddress kMac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};

QxMVCPVarList FilledChannelList() {
  const std::vector<QxMVCPVarDescriptor> table = ChannelTable();
  QxMVCPVarList list(table.data());
  for (int i = 0; i < list.Count(); ++i) {
    const int offset = i % 5;
    // Values are held as text. Item 0 becomes "35" and item 39 "39035", while items 2 and 7 become
    // "LLC" and "VC Mux", alternating from channel to channel.
    list.Item(i).value = offset == 2 ? (i % 2 ? "VC Mux" : "LLC") : std::to_string(1000 * i + 35);
  }
  return list;
}

// The answer a modem gives to a get of the channel list.
std::vector<std::uint8_t> ChannelAnswer() {
  const QxMVCPVarList list = FilledChannelList();
  std::vector<std::uint8_t> datagram(MVCP_HEADER_SIZE, 0);
  std::copy(MVCP_MAGIC.begin(), MVCP_MAGIC.end(), datagram.begin());
  datagram[MVCP_OFF_COMMAND] = MVCP_CMD_GET;
  datagram[MVCP_OFF_STATUS] = 0x10;
  std::copy(kMac.begin(), kMac.end(), datagram.begin() + MVCP_OFF_MAC);
  for (int i = 0; i < list.Count(); ++i) {
    const QxMVCPVariable& v = list.Item(i);
    // An encapsulation is held as its option text, so it is turned back into the option's value
    // before encoding; the other variables already hold decimal text.
    EncodeValue(v.id, v.type, v.option_list ? v.option_list->TextToValue(v.value) : v.value,
                datagram);
  }
  // The length goes in last, once the elements have been appended, high byte first: 300 bytes
  // would be stored as 1 and 44.
  datagram[MVCP_OFF_LENGTH] = static_cast<std::uint8_t>(datagram.size() >> 8);
  datagram[MVCP_OFF_LENGTH + 1] = static_cast<std::uint8_t>(datagram.size());
  return datagram;
}

void BM_ParseChannelAnswer(benchmark::State& state) {
  const std::vector<std::uint8_t> answer = ChannelAnswer();
  // One list serves all iterations, so each decode overwrites the values left by the previous one.
  QxMVCPVarList list = FilledChannelList();
  for (auto _ : state) {
    if (!CheckAnswerHeader(answer)) state.SkipWithError("header refused");
    const int code = DecodeAnswer(MVCP_CMD_GET, answer, list);
    if (code != 0) state.SkipWithError("answer refused");
    benchmark::DoNotOptimize(list.Item(kValues - 1).value.data());
  }
  // The rate is 40 times the iterations over the elapsed time, and kInvert turns it into seconds
  // per element: 1000 iterations in 8 ms give 200 ns.
  state.counters["time_per_element"] = benchmark::Counter(
      kValues, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseChannelAnswer);

// The same with the deep copy of the list the client decodes into.
void BM_ParseChannelAnswerIntoCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> answer = ChannelAnswer();
  const QxMVCPVarList source = FilledChannelList();
  for (auto _ : state) {
    // Copying and destroying the list are both inside the timed loop. The header check is not, so
    // the gap to BM_ParseChannelAnswer is not the copy alone.
    QxMVCPVarList list(source);
    const int code = DecodeAnswer(MVCP_CMD_GET, answer, list);
    if (code != 0) state.SkipWithError("answer refused");
    benchmark::DoNotOptimize(list.Item(kValues - 1).value.data());
  }
  state.counters["time_per_element"] = benchmark::Counter(
      kValues, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseChannelAnswerIntoCopy);

void BM_BuildChannelSet(benchmark::State& state) {
  const QxMVCPVarList list = FilledChannelList();
  const std::string password = "pelto";
  std::uint8_t sequence = 0;
  for (auto _ : state) {
    // The sequence changes with each datagram and wraps from 255 to 0.
    std::vector<std::uint8_t> datagram =
        BuildRequestDatagram(MVCP_CMD_SET, sequence++, kMac, list, password);
    benchmark::DoNotOptimize(datagram.data());
  }
  // Divided by the 24 writable values, not the 40 in the list, so the per-datagram cost of header
  // and digest is spread over those 24.
  state.counters["time_per_element"] = benchmark::Counter(
      kWritable, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildChannelSet);

}  // namespace

BENCHMARK_MAIN();
