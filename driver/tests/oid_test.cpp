// Information requests through NDIS: every supported OID in the manner of a
// certification suite (the list, each answer, too-short buffers with the
// exact length needed and nothing written, statistics against the frame
// layer's counters after traffic), the sets with their bad lengths and
// values, and the power transitions carried out by the device's worker.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/tests/adapter_fixture.h"

namespace {

using namespace adapter_test;

// The supported list as the adapter must report it, in order.
const NDIS_OID kSupportedList[] = {
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_MAC_OPTIONS,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_GEN_RCV_CRC_ERROR,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
    OID_PNP_CAPABILITIES,
    OID_PNP_QUERY_POWER,
    OID_PNP_SET_POWER,
    OID_PNP_ENABLE_WAKE_UP,
    OID_PNP_ADD_WAKE_UP_PATTERN,
    OID_PNP_REMOVE_WAKE_UP_PATTERN,
};

Bytes U32(ULONG v) {
  return Ulong(v);
}

// Every queryable OID and the exact answer of a fresh adapter with the
// default parameters, linked up, no traffic; NOT_SUPPORTED ones with none.
struct Expected {
  NDIS_OID oid;
  NDIS_STATUS status;
  // Empty for the refused OIDs, but also for OID_PNP_QUERY_POWER, which succeeds without returning
  // any bytes. An empty answer alone therefore does not mean a refusal.
  Bytes answer;
};
// Lists the answers in the order of kSupportedList, with one unknown OID added at the end. An OID
// added to that list needs a row here too, or the size check in the test fails.
std::vector<Expected> ExpectedAnswers() {
  // The answer to OID_GEN_SUPPORTED_LIST is built from kSupportedList itself, four bytes for each
  // OID, so comparing the bytes also checks the order. 41 entries give 164 bytes.
  Bytes list;
  for (NDIS_OID oid : kSupportedList) {
    const Bytes b = U32(oid);
    list.insert(list.end(), b.begin(), b.end());
  }
  const char description[] = "USB to Ethernet (LAN) Skarn Driver";
  // sizeof counts the terminating null, so the adapter must return it as part of the description.
  const Bytes text(description, description + sizeof description);
  const NDIS_STATUS ok = NDIS_STATUS_SUCCESS;
  const NDIS_STATUS no = NDIS_STATUS_NOT_SUPPORTED;
  // The sizes hang together: 1514 is the 1500-byte maximum frame plus the 14-byte Ethernet header,
  // and the buffer spaces are buffer counts times 1514, so 70 * 1514 = 105980 for transmit and 50
  // * 1514 = 75700 for receive. The link speed is in units of 100 bit/s, so 81280 means 8.128
  // Mbit/s.
  return {
      {OID_GEN_SUPPORTED_LIST, ok, list},
      {OID_GEN_HARDWARE_STATUS, ok, U32(0)},
      {OID_GEN_MEDIA_SUPPORTED, ok, U32(0)},
      {OID_GEN_MEDIA_IN_USE, ok, U32(0)},
      {OID_GEN_MAXIMUM_LOOKAHEAD, ok, U32(1500)},
      {OID_GEN_MAXIMUM_FRAME_SIZE, ok, U32(1500)},
      {OID_GEN_MAXIMUM_TOTAL_SIZE, ok, U32(1514)},
      {OID_GEN_MAC_OPTIONS, ok, U32(13)},
      {OID_GEN_PROTOCOL_OPTIONS, no, {}},
      {OID_GEN_LINK_SPEED, ok, U32(81280)},
      {OID_GEN_TRANSMIT_BUFFER_SPACE, ok, U32(70 * 1514)},
      {OID_GEN_RECEIVE_BUFFER_SPACE, ok, U32(50 * 1514)},
      {OID_GEN_TRANSMIT_BLOCK_SIZE, ok, U32(1514)},
      {OID_GEN_RECEIVE_BLOCK_SIZE, ok, U32(1514)},
      {OID_GEN_VENDOR_ID, ok, {0x02, 0xAB, 0x34, 0x00}},
      {OID_GEN_VENDOR_DESCRIPTION, ok, text},
      {OID_GEN_DRIVER_VERSION, ok, {0x00, 0x05}},
      {OID_GEN_CURRENT_PACKET_FILTER, ok, U32(0)},
      {OID_GEN_CURRENT_LOOKAHEAD, ok, U32(1500)},
      {OID_GEN_XMIT_OK, ok, U32(0)},
      {OID_GEN_RCV_OK, ok, U32(0)},
      {OID_GEN_XMIT_ERROR, ok, U32(0)},
      {OID_GEN_RCV_ERROR, ok, U32(0)},
      {OID_GEN_RCV_NO_BUFFER, ok, U32(0)},
      {OID_GEN_RCV_CRC_ERROR, ok, U32(0)},
      {OID_GEN_MEDIA_CONNECT_STATUS, ok, U32(NdisMediaStateConnected)},
      {OID_GEN_MAXIMUM_SEND_PACKETS, ok, U32(1)},
      {OID_GEN_VENDOR_DRIVER_VERSION, ok, U32(0x00010000)},
      {OID_802_3_PERMANENT_ADDRESS, ok, kModemAddress},
      {OID_802_3_CURRENT_ADDRESS, ok, kModemAddress},
      {OID_802_3_MULTICAST_LIST, no, {}},
      {OID_802_3_MAXIMUM_LIST_SIZE, ok, U32(32)},
      {OID_802_3_RCV_ERROR_ALIGNMENT, ok, U32(0)},
      {OID_802_3_XMIT_ONE_COLLISION, ok, U32(0)},
      {OID_802_3_XMIT_MORE_COLLISIONS, ok, U32(0)},
      {OID_PNP_CAPABILITIES, ok, Bytes(16, 0)},
      {OID_PNP_QUERY_POWER, ok, {}},
      {OID_PNP_SET_POWER, no, {}},
      {OID_PNP_ENABLE_WAKE_UP, no, {}},
      {OID_PNP_ADD_WAKE_UP_PATTERN, no, {}},
      {OID_PNP_REMOVE_WAKE_UP_PATTERN, no, {}},
      {0x00010199, no, {}},  // no such OID
  };
}

// Each answer with room to spare, with no room, and one byte short: the
// exact answer; BUFFER_TOO_SHORT with the exact length needed and nothing
// written (the host checks every byte past BytesWritten).
TEST(OidQuery, EverySupportedOidAnswersExactlyAndRefusesShortBuffers) {
  auto machine = StartedMachine();
  const std::vector<Expected> table = ExpectedAnswers();
  // Compares sizes only, and the extra one is the unknown OID. It stops the test early if the list
  // and the table have drifted apart.
  ASSERT_EQ(table.size(), std::size(kSupportedList) + 1);
  for (const Expected& e : table) {
    SCOPED_TRACE(testing::Message() << "OID 0x" << std::hex << e.oid);
    const ULONG n = static_cast<ULONG>(e.answer.size());
    // Sixteen bytes more than needed, so an answer that runs too long shows up as a wrong size and
    // is not cut off by the buffer. For a refused OID n is 0, and both byte counts must be 0 as
    // well.
    const EmuNdisRequest roomy = machine->Query(e.oid, n + 16);
    EXPECT_EQ(roomy.status, e.status);
    EXPECT_EQ(roomy.output, e.answer);
    EXPECT_EQ(roomy.bytes_done, n);
    EXPECT_EQ(roomy.bytes_needed, 0u);
    // Refused OIDs have no short-buffer case, and neither has an empty answer. With n at 0, the
    // unsigned n - 1 below would wrap round to a huge length.
    if (e.status != NDIS_STATUS_SUCCESS || n == 0) continue;
    // The two ends of the too-short range: for a four-byte answer 0 and 3, for the two-byte driver
    // version 0 and 1.
    for (ULONG length : {0u, n - 1}) {
      const EmuNdisRequest short_buffer = machine->Query(e.oid, length);
      EXPECT_EQ(short_buffer.status, NDIS_STATUS_BUFFER_TOO_SHORT) << length;
      EXPECT_EQ(short_buffer.bytes_needed, n) << length;
      EXPECT_EQ(short_buffer.bytes_done, 0u) << length;
    }
  }
  // 100 bytes would hold 25 of the 41 OIDs, but the list is not handed out in part: the query
  // fails and asks for the full 164 bytes.
  const EmuNdisRequest hundred = machine->Query(OID_GEN_SUPPORTED_LIST, 100);
  EXPECT_EQ(hundred.status, NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(hundred.bytes_needed, 164u);
  HaltAndExpectClean(*machine);
}

TEST(OidQuery, NullCountersFailAndANullBufferHoldsNothing) {
  auto machine = StartedMachine();
  // Calls the miniport's entry points directly with the adapter's context, so that the test itself
  // chooses which pointers are null.
  NDIS_HANDLE context = machine->Adapter().Context();
  ULONG needed = 0;
  ULONG written = 0;
  UCHAR buffer[8];
  KIRQL irql;
  // NDIS calls these handlers at DISPATCH_LEVEL, so the direct calls raise to it first. The level
  // must be lowered again before the halt, which belongs at PASSIVE_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  EXPECT_EQ(MiniportQueryInformation(context, OID_GEN_LINK_SPEED, buffer, 8, nullptr, &needed),
            NDIS_STATUS_FAILURE);
  EXPECT_EQ(MiniportQueryInformation(context, OID_GEN_LINK_SPEED, buffer, 8, &written, nullptr),
            NDIS_STATUS_FAILURE);
  EXPECT_EQ(MiniportSetInformation(context, OID_GEN_CURRENT_LOOKAHEAD, buffer, 4, nullptr, &needed),
            NDIS_STATUS_FAILURE);
  // A null buffer counts as having no room, whatever length is claimed: 8 would be enough for the
  // four-byte speed, yet the answer is too short with 4 needed.
  EXPECT_EQ(MiniportQueryInformation(context, OID_GEN_LINK_SPEED, nullptr, 8, &written, &needed),
            NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed, 4u);
  // The same rule for a set: 4 is the right length for a filter, but with a null buffer it is
  // refused as a bad length.
  EXPECT_EQ(
      MiniportSetInformation(context, OID_GEN_CURRENT_PACKET_FILTER, nullptr, 4, &written, &needed),
      NDIS_STATUS_INVALID_LENGTH);
  KeLowerIrql(irql);
  HaltAndExpectClean(*machine);
}

TEST(OidQuery, StatisticsFollowTheFrameLayersCountersAfterTraffic) {
  auto machine = StartedMachine();
  // A fresh adapter's filter is 0. Promiscuous mode accepts received frames whatever their
  // destination, so the receive counter has something to count.
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS);
  // A 63-byte transfer is too short for a cell.
  const FrameLinkStatistics s = MixedTraffic(*machine, 7, 5, Bytes(63, 0));
  // The frame layer's receive drops are reported under OID_GEN_RCV_ERROR alone. The no-buffer and
  // CRC counters stay 0 even though the traffic includes a bad transfer.
  const std::pair<NDIS_OID, ULONG> counters[] = {
      {OID_GEN_XMIT_OK, s.FramesSent},    {OID_GEN_RCV_OK, s.FramesReceived},
      {OID_GEN_XMIT_ERROR, s.SendErrors}, {OID_GEN_RCV_ERROR, s.ReceiveDrops},
      {OID_GEN_RCV_NO_BUFFER, 0},         {OID_GEN_RCV_CRC_ERROR, 0},
  };
  for (const auto& [oid, value] : counters) {
    EXPECT_EQ(AsUlong(machine->Query(oid, 4).output), value) << std::hex << oid;
  }
  HaltAndExpectClean(*machine);
}

TEST(OidQuery, LinkSpeedAndConnectStatusFollowTheLinkReports) {
  // Starts without the link, so the queries below see the state before any report from the modem:
  // disconnected, but already with the default speed.
  auto machine = StartedMachine({}, false);
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).output),
            static_cast<ULONG>(NdisMediaStateDisconnected));
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_LINK_SPEED, 4).output), 81280u);
  machine->LinkUp();
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).output),
            static_cast<ULONG>(NdisMediaStateConnected));
  // The adapter reports the second of the two speeds in units of 100 bit/s: 800000 / 100 = 8000.
  // The first would have given 20480.
  machine->modem.SendConnectionSpeedChange(2048000, 800000);
  // Lets the modem's report reach the adapter. Without it the query would be made before the new
  // speed has been delivered.
  machine->Run();
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_LINK_SPEED, 4).output), 8000u);
  HaltAndExpectClean(*machine);
}

TEST(OidQuery, BufferSpaceFollowsTheRegistryParameters) {
  UbethMachineOptions options;
  // An out-of-range count is neither used nor clamped to a limit: the receive space stays at the
  // default 50 buffers, while the valid 3 gives 3 * 1514 = 4542 bytes.
  options.parameters = {{"TxBufferCount", 3}, {"RxBufferCount", 2000}};  // 2000: out of range
  auto machine = StartedMachine(options);
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4).output), 3u * 1514);
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_RECEIVE_BUFFER_SPACE, 4).output), 50u * 1514);
  HaltAndExpectClean(*machine);
}

// ---- sets -----------------------------------------------------------------------------------

TEST(OidSet, PacketFilterIsCheckedStoredAndSentToTheDevice) {
  struct Case {
    Bytes value;
    NDIS_STATUS status;
    // The byte counts the set must report. A filter of the right length counts as read, 4 and 0,
    // even if its value is refused; a wrong length reads nothing and asks for 4.
    ULONG read, needed;
    // When false, a query afterwards must still return the filter accepted last.
    bool stored;
    int device;  // the class request's value, or -1 for none
  };
  // The device's filter bits differ from those of NDIS: promiscuous becomes 0x01, multicast and
  // all-multicast both 0x02, directed 0x04 and broadcast 0x08. So 0x0B, which is directed,
  // multicast and broadcast, is sent as 0x04 + 0x02 + 0x08 = 0x0E. One unsupported bit refuses the
  // whole value, even next to a supported one.
  const Case cases[] = {
      {Ulong(0x0B), NDIS_STATUS_SUCCESS, 4, 0, true, 0x000E},
      {Ulong(NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS, 4, 0, true, 0x0001},
      {Ulong(NDIS_PACKET_TYPE_ALL_MULTICAST), NDIS_STATUS_SUCCESS, 4, 0, true, 0x0002},
      {Ulong(0x3F & ~NDIS_PACKET_TYPE_SOURCE_ROUTING), NDIS_STATUS_SUCCESS, 4, 0, true, 0x000F},
      {Ulong(0), NDIS_STATUS_SUCCESS, 4, 0, true, 0x0000},
      {Ulong(NDIS_PACKET_TYPE_SOURCE_ROUTING), NDIS_STATUS_NOT_SUPPORTED, 4, 0, false, -1},
      {Ulong(0x0100 | NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_NOT_SUPPORTED, 4, 0, false, -1},
      {Bytes{0x0B, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 4, false, -1},
      {Bytes{0x0B, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 4, false, -1},
  };
  auto machine = StartedMachine();
  // The cases share one machine, so this carries the last accepted filter from one to the next.
  // The refused cases follow the accepted 0 and must all read back 0.
  ULONG current = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value of " << c.value.size() << " bytes, 0x" << std::hex
                                    << (c.value.empty() ? 0 : c.value[0]));
    // Taken before the set, so that afterwards exactly one new class request, or none for a
    // refused value, can be told from those of earlier cases.
    const size_t requests = machine->modem.PacketFilters().size();
    const EmuNdisRequest r = machine->Set(OID_GEN_CURRENT_PACKET_FILTER, c.value);
    machine->Run();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes_done, c.read);
    EXPECT_EQ(r.bytes_needed, c.needed);
    if (c.stored) current = AsUlong(c.value);
    EXPECT_EQ(AsUlong(machine->Query(OID_GEN_CURRENT_PACKET_FILTER, 4).output), current);
    const auto& sent = machine->modem.PacketFilters();
    if (c.device < 0) {
      EXPECT_EQ(sent.size(), requests);
    } else {
      // Has to stop the test on a mismatch, because back() on an empty list would be undefined.
      ASSERT_EQ(sent.size(), requests + 1);
      EXPECT_EQ(sent.back(), c.device);
    }
  }
  HaltAndExpectClean(*machine);
}

TEST(OidSet, MulticastListLengthsAndItsThirtyTwoEntries) {
  auto machine = StartedMachine();
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_MULTICAST);
  // Tells whether an address is on the list by its effect: the modem sends one frame to it, and
  // the adapter must indicate exactly that one. The list cannot be read back, since querying
  // OID_802_3_MULTICAST_LIST is not supported. Earlier receives are cleared first, or they would
  // be counted too.
  auto listed = [&](const Bytes& address) {
    machine->Adapter().ClearReceives();
    machine->ModemSend(Frame(address, 60));
    machine->Run();
    return machine->Adapter().Receives().size() == 1;
  };
  // Gives a different address for each i by changing only the last two bytes, so telling entry 31
  // from the unlisted 32 takes a comparison of the whole address.
  auto group = [](int i) {
    return Bytes{0x01, 0x00, 0x5E, 0x10, static_cast<UCHAR>(i >> 8), static_cast<UCHAR>(i)};
  };
  Bytes thirty_two;
  for (int i = 0; i < 32; ++i) {
    const Bytes g = group(i);
    thirty_two.insert(thirty_two.end(), g.begin(), g.end());
  }
  // Exactly full: 32 entries of 6 bytes are 192 bytes, the limit reported by
  // OID_802_3_MAXIMUM_LIST_SIZE. The first and last entries must pass, and the next address must
  // not.
  EmuNdisRequest r = machine->Set(OID_802_3_MULTICAST_LIST, thirty_two);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 32u * 6);
  EXPECT_TRUE(listed(group(0)));
  EXPECT_TRUE(listed(group(31)));
  EXPECT_FALSE(listed(group(32)));

  Bytes thirty_three = thirty_two;
  const Bytes extra = group(32);
  thirty_three.insert(thirty_three.end(), extra.begin(), extra.end());
  // 33 entries are 198 bytes, one entry too many. None of them is taken, not even the 32 that
  // would fit.
  r = machine->Set(OID_802_3_MULTICAST_LIST, thirty_three);
  EXPECT_EQ(r.status, NDIS_STATUS_MULTICAST_FULL);
  EXPECT_EQ(r.bytes_done, 0u);
  EXPECT_FALSE(listed(group(32))) << "a list that does not fit leaves the old one";
  EXPECT_TRUE(listed(group(31)));

  // 13 bytes are two whole addresses and one byte over. The list is refused as a whole and the old
  // one stays in force.
  r = machine->Set(OID_802_3_MULTICAST_LIST, Bytes(13, 0x01));
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_TRUE(listed(group(0)));

  r = machine->Set(OID_802_3_MULTICAST_LIST, {});
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(listed(group(0))) << "an empty list lists nothing";
  HaltAndExpectClean(*machine);
}

TEST(OidSet, LookaheadWakeUpAndUnknownOids) {
  auto machine = StartedMachine();
  // The set is accepted and its four bytes count as read, but it has no effect on the answer: the
  // lookahead stays at 1500.
  EmuNdisRequest r = machine->SetUlong(OID_GEN_CURRENT_LOOKAHEAD, 256);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 4u);
  EXPECT_EQ(AsUlong(machine->Query(OID_GEN_CURRENT_LOOKAHEAD, 4).output), 1500u);
  r = machine->Set(OID_GEN_CURRENT_LOOKAHEAD, {1, 0});
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 4u);
  // OID_GEN_LINK_SPEED is here because it can be queried but not set. It gets the same refusal as
  // an OID the adapter does not know.
  for (NDIS_OID oid : {OID_PNP_ENABLE_WAKE_UP, OID_PNP_ADD_WAKE_UP_PATTERN,
                       OID_PNP_REMOVE_WAKE_UP_PATTERN, OID_GEN_LINK_SPEED, NDIS_OID{0x00010199}}) {
    EXPECT_EQ(machine->SetUlong(oid, 1).status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
  }
  HaltAndExpectClean(*machine);
}

// ---- power ----------------------------------------------------------------------------------

TEST(OidPower, D3AndD0PendUntilTheWorkerHasCarriedThemOut) {
  auto machine = StartedMachine();
  EmuNdisAdapter& adapter = machine->Adapter();
  // Only starts the request and does not run the machine, so the checks that follow see it while
  // it is pending. The control name must still be there, since the worker has not yet acted.
  EmuNdisRequestId d3 = adapter.StartSet(OID_PNP_SET_POWER, Ulong(NdisDeviceStateD3));
  EXPECT_TRUE(adapter.Request(d3).pended);
  EXPECT_FALSE(adapter.Request(d3).done);
  EXPECT_TRUE(machine->ControlNamePresent());
  // Gives the worker its turn. Only after this may the request be complete, the control name gone
  // and no transfer left in flight.
  machine->Run();
  ASSERT_TRUE(adapter.Request(d3).done);
  EXPECT_EQ(adapter.Request(d3).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(machine->ControlNamePresent());
  EXPECT_EQ(machine->stack.InFlightCount(), 0u) << "the pipes have stopped";

  EmuNdisRequestId d0 = adapter.StartSet(OID_PNP_SET_POWER, Ulong(NdisDeviceStateD0));
  EXPECT_TRUE(adapter.Request(d0).pended);
  machine->Run();
  ASSERT_TRUE(adapter.Request(d0).done);
  EXPECT_EQ(adapter.Request(d0).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(machine->ControlNamePresent());
  // Success and the returned name alone would not prove that data flows again, so one frame has to
  // make it to the modem.
  machine->Send(Frame(kForeignAddress, 60));
  machine->Run();
  EXPECT_EQ(machine->FramesAtModem().size(), 1u);
  HaltAndExpectClean(*machine);
}

TEST(OidPower, OtherStatesAndShortBuffersChangeNothing) {
  auto machine = StartedMachine();
  // D1, D2 and a value that is no power state are answered with success at once. They never pend,
  // so the worker is not involved.
  for (ULONG state : {ULONG{NdisDeviceStateD1}, ULONG{NdisDeviceStateD2}, ULONG{9}}) {
    const EmuNdisRequest r = machine->SetUlong(OID_PNP_SET_POWER, state);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(r.pended);
  }
  // Two bytes that begin like the value of D3. If the length were not checked first, this could
  // power the adapter down, which the name and the frame below would reveal.
  const EmuNdisRequest r = machine->Set(OID_PNP_SET_POWER, {4, 0});
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 4u);
  EXPECT_TRUE(machine->ControlNamePresent());
  machine->Send(Frame(kForeignAddress, 60));
  machine->Run();
  EXPECT_EQ(machine->FramesAtModem().size(), 1u);
  HaltAndExpectClean(*machine);
}

// The modem comes back from D3 reconfigured, without the packet filter it
// had: D0 gives it the adapter's current filter again, also one set while
// the adapter was powered down.
TEST(OidPower, D0GivesTheRestartedModemTheCurrentFilter) {
  auto machine = StartedMachine();
  // 0x0B goes to the modem as 0x0E in its own filter bits, and that is the value the restart has
  // to bring back.
  machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, 0x0B);
  machine->Run();
  EXPECT_EQ(machine->modem.CurrentPacketFilter(), 0x000E);
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  machine->Run();
  EXPECT_EQ(machine->modem.CurrentPacketFilter(), 0x000E);

  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  // Accepted while powered down, when the modem cannot be told yet. The next D0 must send this
  // newer filter, broadcast as 0x08, and not the 0x0E from before.
  EXPECT_EQ(machine->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_BROADCAST).status,
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  machine->Run();
  EXPECT_EQ(machine->modem.CurrentPacketFilter(), 0x0008);
  HaltAndExpectClean(*machine);
}

// A D0 whose restart fails leaves the device stopped for good; later power
// requests find no worker to carry them out and are still answered.
TEST(OidPower, RequestsThatFindTheWorkerStoppedStillComplete) {
  auto machine = StartedMachine();
  ASSERT_EQ(machine->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  // Makes the port resets fail throughout the D0 that follows, so its restart cannot succeed. It
  // is lifted again below, so the later D0 fails because the device has stopped and not because of
  // the modem.
  machine->modem.FailPortResets(1000);
  const EmuNdisRequest failed = machine->SetPower(NdisDeviceStateD0);
  // This request still found a worker, so it pended and was completed with the failure once the
  // restart had failed.
  EXPECT_TRUE(failed.pended);
  EXPECT_EQ(failed.status, NDIS_STATUS_FAILURE);
  EXPECT_FALSE(machine->ControlNamePresent()) << "still powered down";
  machine->modem.FailPortResets(0);

  // A D3 succeeds because the device is already down, while a D0 fails because nothing can start
  // it again. Both must be done: a request left waiting for the stopped worker would never
  // complete.
  const EmuNdisRequest d3 = machine->SetPower(NdisDeviceStateD3);
  EXPECT_TRUE(d3.done);
  EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
  const EmuNdisRequest d0 = machine->SetPower(NdisDeviceStateD0);
  EXPECT_TRUE(d0.done);
  EXPECT_EQ(d0.status, NDIS_STATUS_FAILURE);
  // The send is still accepted with success, but the frame goes nowhere: the modem receives
  // nothing.
  EXPECT_EQ(machine->Send(Frame(kForeignAddress, 60)), NDIS_STATUS_SUCCESS);
  machine->Run();
  EXPECT_TRUE(machine->FramesAtModem().empty());
  HaltAndExpectClean(*machine);
}

// D0 without a D3 before it restarts nothing: the modem's sequence count
// goes on, so the adapter's must too.
TEST(OidPower, D0WithoutD3KeepsTheSequenceNumbers) {
  auto machine = StartedMachine();
  for (int i = 0; i < 3; ++i) machine->Send(Frame(kForeignAddress, 200, static_cast<UCHAR>(i)));
  machine->Run();
  const EmuNdisRequest d0 = machine->SetPower(NdisDeviceStateD0);
  EXPECT_EQ(d0.status, NDIS_STATUS_SUCCESS);
  // Nothing has to be restarted, so the request is answered on the spot and does not go to the
  // worker.
  EXPECT_FALSE(d0.pended);
  for (int i = 0; i < 3; ++i) machine->Send(Frame(kForeignAddress, 200, static_cast<UCHAR>(9 + i)));
  machine->Run();
  // All 3 + 3 frames must arrive. Had the D0 reset the adapter's sequence numbers, the modem would
  // count sequence errors from the fourth frame on.
  EXPECT_EQ(machine->FramesAtModem().size(), 6u);
  EXPECT_EQ(machine->modem.SequenceErrors(), 0u);
  EXPECT_TRUE(machine->modem.CellErrors().empty());
  HaltAndExpectClean(*machine);
}

}  // namespace
