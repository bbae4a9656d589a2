/*
 * Holds the modem's variable tables and value texts as constant data inside one object that is
 * built on first use. Static row arrays feed the option lists, and the tables store the addresses
 * of those lists, so a variable's row leads straight to its texts. All accessors go through
 * Instance(): whichever runs first builds everything, and later calls hand out the same addresses.
 * No table carries its length; readers walk to a closing row without a name, so that row must stay
 * last.
 */
#include "app/catalogue/catalogue.h"

#include <array>

namespace catalogue {
namespace {

// The null text ends the rows, not the value 0, which is a real code here (Idle).
constexpr QxOptionRow kAdslStatusRows[] = {
    {0, "Idle"}, {1, "Connecting"}, {2, "Connected"}, {0, nullptr}};
// Here 2 means Idle, while in the ADSL rows above 2 means Connected, so a raw link status can be
// read only through its own variable's list.
constexpr QxOptionRow kEthernetLinkRows[] = {{1, "Connected"}, {2, "Idle"}, {0, nullptr}};
constexpr QxOptionRow kUsbLinkRows[] = {{1, "Connected"}, {2, "Idle"}, {0, nullptr}};
// OK is 1 for this test but 0 in the next two tables, where 1 is Failure; swapping the lists would
// turn a pass into a failure.
constexpr QxOptionRow kSyncTestRows[] = {{1, "OK"}, {2, "Failure"}, {0, nullptr}};
constexpr QxOptionRow kOamTestRows[] = {{0, "OK"}, {1, "Failure"}, {0, nullptr}};
constexpr QxOptionRow kAuthTestRows[] = {{0, "OK"}, {1, "Failure"}, {2, "PPPoA"}, {0, nullptr}};
constexpr QxOptionRow kIspTestRows[] = {{1, "Connected"}, {2, "Disconnect"}, {3, "LCP"},
                                        {4, "Authen"},    {5, "NCP"},        {6, "DHCP"},
                                        {0, nullptr}};
constexpr QxOptionRow kEncapsulationRows[] = {{1, "LLC"}, {2, "VC Mux"}, {0, nullptr}};
constexpr QxOptionRow kLineModeRows[] = {
    {0, "Link-Down"}, {1, "T1.413"}, {2, "G.Lite"}, {3, "G.DMT"}, {0, nullptr}};
constexpr QxOptionRow kDataPathRows[] = {{1, "Fast"}, {2, "Interleave"}, {0, nullptr}};

constexpr QxMVCPMemberDescriptor kDiscoveryMembers[] = {
    {kIdModuleName, "Module Name", MVCP_DISPLAYSTR},
    {kIdMacAddress, "Mac Address", MVCP_MACADDRESS},
    {kIdIpAddress, "IP Address", MVCP_IPADDRESS},
    {kIdNetmask, "Netmask", MVCP_IPADDRESS},
    {},
};

// Integer-kind lists whose texts are matched without regard to case.
QxOptionList IntegerOptions(const QxOptionRow* rows) {
  // The object is built directly in the Catalogue member it initialises, without a copy, so its
  // address is final from the start.
  return QxOptionList(rows, QX_OPTION_INTEGER, false);
}

// Members are constructed in declaration order and destroyed in reverse:
// the discovery responses first and last, the option lists before the
// tables that point at them.
struct Catalogue {
  const QxMVCPResponseVarList discovery_responses{kDiscoveryMembers};

  const QxOptionList adsl_status_options = IntegerOptions(kAdslStatusRows);
  const QxOptionList ethernet_link_options = IntegerOptions(kEthernetLinkRows);
  const QxOptionList usb_link_options = IntegerOptions(kUsbLinkRows);
  const QxOptionList sync_test_options = IntegerOptions(kSyncTestRows);
  const QxOptionList oam_test_options = IntegerOptions(kOamTestRows);
  const QxOptionList auth_test_options = IntegerOptions(kAuthTestRows);
  const QxOptionList isp_test_options = IntegerOptions(kIspTestRows);
  const QxOptionList encapsulation_options = IntegerOptions(kEncapsulationRows);
  const QxOptionList line_mode_options = IntegerOptions(kLineModeRows);
  const QxOptionList data_path_options = IntegerOptions(kDataPathRows);

  // A group row leaves the option-list field null and points at its members through the last
  // field. The array size counts the closing row; a row added without raising it fails to compile.
  const QxMVCPVarDescriptor discovery_list[2] = {
      {kIdDiscovery, "Discovery", MVCP_GROUP, readonly, nullptr, &discovery_responses},
      {},
  };

  // Rows come in threes, status then Rx then Tx, which puts the link states at indexes 0, 3 and 6.
  // Index and id are unrelated: the USB counters have id 106 for Rx and 105 for Tx.
  const QxMVCPVarDescriptor light_list[10] = {
      {kIdAdslLinkStatus, "ADSL Link Status", MVCP_UINT8, readonly, &adsl_status_options},
      {kIdAdslRxPackets, "ADSL Rx Packets", MVCP_UINT32, readonly},
      {kIdAdslTxPackets, "ADSL Tx Packets", MVCP_UINT32, readonly},
      {kIdEthernetLinkStatus, "Ethernet Link Status", MVCP_UINT8, readonly, &ethernet_link_options},
      {kIdEthernetRxPackets, "Ethernet Rx Packets", MVCP_UINT32, readonly},
      {kIdEthernetTxPackets, "Ethernet Tx Packets", MVCP_UINT32, readonly},
      {kIdUsbLinkStatus, "USB Link Status", MVCP_UINT8, readonly, &usb_link_options},
      {kIdUsbRxPackets, "USB Rx Packets", MVCP_UINT32, readonly},
      {kIdUsbTxPackets, "USB Tx Packets", MVCP_UINT32, readonly},
      {},
  };

  const QxMVCPVarDescriptor credentials_list[3] = {
      {kIdUserName, "UserName", MVCP_DISPLAYSTR, readwrite},
      {kIdPassword, "Password", MVCP_DISPLAYSTR, readwrite},
      {},
  };

  const QxMVCPVarDescriptor sync_test_list[2] = {
      {kIdSyncTest, "Testing ADSL line for sync", MVCP_UINT8, readonly, &sync_test_options},
      {},
  };
  const QxMVCPVarDescriptor oam_test_list[2] = {
      {kIdOamTest, "Testing ATM OAM segment ping", MVCP_UINT8, readonly, &oam_test_options},
      {},
  };
  const QxMVCPVarDescriptor auth_test_list[2] = {
      {kIdAuthTest, "Testing authentication with server", MVCP_UINT8, readonly, &auth_test_options},
      {},
  };
  const QxMVCPVarDescriptor isp_test_list[2] = {
      {kIdIspTest, "Testing ISP connectivity", MVCP_UINT8, readonly, &isp_test_options},
      {},
  };

  // The position of a row matters: ChannelIndex computes it as 5 * (channel - 1) + offset, and the
  // id is 50 plus that index, so channel 2's encapsulation is index 7, id 57. Names repeat for
  // each channel, so only index or id tells the rows apart. A swapped or missing row would still
  // compile but break that arithmetic. The size is 8 * 5 + 1 = 41.
  const QxMVCPVarDescriptor channel_list[kChannelCount * kVariablesPerChannel + 1] = {
      // channel 1
      {50, "VPI", MVCP_UINT32, readwrite},
      {51, "VCI", MVCP_UINT32, readwrite},
      {52, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {53, "Rx Packets", MVCP_UINT32, readonly},
      {54, "Tx Packets", MVCP_UINT32, readonly},
      // channel 2
      {55, "VPI", MVCP_UINT32, readwrite},
      {56, "VCI", MVCP_UINT32, readwrite},
      {57, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {58, "Rx Packets", MVCP_UINT32, readonly},
      {59, "Tx Packets", MVCP_UINT32, readonly},
      // channel 3
      {60, "VPI", MVCP_UINT32, readwrite},
      {61, "VCI", MVCP_UINT32, readwrite},
      {62, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {63, "Rx Packets", MVCP_UINT32, readonly},
      {64, "Tx Packets", MVCP_UINT32, readonly},
      // channel 4
      {65, "VPI", MVCP_UINT32, readwrite},
      {66, "VCI", MVCP_UINT32, readwrite},
      {67, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {68, "Rx Packets", MVCP_UINT32, readonly},
      {69, "Tx Packets", MVCP_UINT32, readonly},
      // channel 5
      {70, "VPI", MVCP_UINT32, readwrite},
      {71, "VCI", MVCP_UINT32, readwrite},
      {72, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {73, "Rx Packets", MVCP_UINT32, readonly},
      {74, "Tx Packets", MVCP_UINT32, readonly},
      // channel 6
      {75, "VPI", MVCP_UINT32, readwrite},
      {76, "VCI", MVCP_UINT32, readwrite},
      {77, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {78, "Rx Packets", MVCP_UINT32, readonly},
      {79, "Tx Packets", MVCP_UINT32, readonly},
      // channel 7
      {80, "VPI", MVCP_UINT32, readwrite},
      {81, "VCI", MVCP_UINT32, readwrite},
      {82, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {83, "Rx Packets", MVCP_UINT32, readonly},
      {84, "Tx Packets", MVCP_UINT32, readonly},
      // channel 8
      {85, "VPI", MVCP_UINT32, readwrite},
      {86, "VCI", MVCP_UINT32, readwrite},
      {87, "Encapsulation", MVCP_UINT8, readwrite, &encapsulation_options},
      {88, "Rx Packets", MVCP_UINT32, readonly},
      {89, "Tx Packets", MVCP_UINT32, readonly},
      {},
  };

  const QxMVCPVarDescriptor adsl_list[14] = {
      {kIdDriverMode, "Driver Mode", MVCP_UINT8, readonly, &line_mode_options},
      {kIdDataPath, "Data Path", MVCP_UINT8, readonly, &data_path_options},
      {kIdUpstream, "Upstream", MVCP_UINT32, readonly},
      {kIdDownstream, "Downstream", MVCP_UINT32, readonly},
      {kIdUpLineAttenuation, "Up Line Attenuation", MVCP_UINT8, readonly},
      {kIdDownLineAttenuation, "Down Line Attenuation", MVCP_UINT8, readonly},
      {kIdUpSnrMargin, "Up SNR Margin", MVCP_UINT8, readonly},
      {kIdDownSnrMargin, "Down SNR Margin", MVCP_UINT8, readonly},
      {kIdUpOutputPower, "Up Output Power", MVCP_UINT8, readonly},
      {kIdDownOutputPower, "Down Output Power", MVCP_UINT8, readonly},
      {kIdAdslFec, "ADSL FEC", MVCP_UINT32, readonly},
      {kIdAdslCrc, "ADSL CRC", MVCP_UINT32, readonly},
      {kIdAdslHec, "ADSL HEC", MVCP_UINT32, readonly},
      {},
  };

  // Rx comes before Tx although its id is the higher one (40, then 39); the AAL5 table below does
  // the same with 44 and 43.
  const QxMVCPVarDescriptor atm_list[4] = {
      {kIdAtmRxCells, "ATM Rx Cells", MVCP_UINT32, readonly},
      {kIdAtmTxCells, "ATM Tx Cells", MVCP_UINT32, readonly},
      {kIdAtmDroppedCells, "ATM Dropped Cells", MVCP_UINT32, readonly},
      {},
  };

  const QxMVCPVarDescriptor aal5_list[4] = {
      {kIdAal5RxPackets, "AAL5 Rx Packets", MVCP_UINT32, readonly},
      {kIdAal5TxPackets, "AAL5 Tx Packets", MVCP_UINT32, readonly},
      {kIdAal5CrcErrors, "AAL5 CRC Errors", MVCP_UINT32, readonly},
      {},
  };

  // Both rows also stand in light_list. An id used in several tables must keep the same name,
  // type, access and option list in each, and the tests compare them.
  const QxMVCPVarDescriptor ethernet_list[3] = {
      {kIdEthernetRxPackets, "Ethernet Rx Packets", MVCP_UINT32, readonly},
      {kIdEthernetTxPackets, "Ethernet Tx Packets", MVCP_UINT32, readonly},
      {},
  };

  const QxMVCPVarDescriptor version_list[3] = {
      {kIdAdslDriverVersion, "ADSL Driver Version", MVCP_DISPLAYSTR, readonly},
      {kIdRuntimeSoftwareVersion, "Runtime Software Version", MVCP_DISPLAYSTR, readonly},
      {},
  };

  // Being write-only, this row is left out of a get and goes out only in a set. It has no option
  // list, so the value is given as a number, such as 3 for kActionStore.
  const QxMVCPVarDescriptor action_list[2] = {
      {kIdAction, "Action", MVCP_UINT8, writeonly},
      {},
  };

  // A new table needs a row here and a higher count, otherwise code that walks the vocabulary
  // misses it even though its accessor works. A count above the number of rows would leave entries
  // with a null table.
  const std::array<NamedTable, 14> all_lists = {{
      {"discovery", discovery_list},
      {"light", light_list},
      {"credentials", credentials_list},
      {"sync test", sync_test_list},
      {"OAM test", oam_test_list},
      {"authentication test", auth_test_list},
      {"ISP test", isp_test_list},
      {"channel", channel_list},
      {"ADSL", adsl_list},
      {"ATM", atm_list},
      {"AAL5", aal5_list},
      {"Ethernet", ethernet_list},
      {"version", version_list},
      {"action", action_list},
  }};
};

const Catalogue& Instance() {
  // The language runs this initialisation once, even when several threads arrive together. The
  // object is handed out by reference because the tables in a copy would still point at the
  // original's option lists.
  static const Catalogue catalogue;
  return catalogue;
}

}  // namespace

void Build() {
  // The result is dropped because only the construction matters. Static objects whose construction
  // finishes later are destroyed before the catalogue, so their destructors can still use it.
  Instance();
}

// The pointer leads to the first row of an array inside the static object, so the caller must not
// free it. The same holds for the other table accessors.
const QxMVCPVarDescriptor* DiscoveryList() {
  return Instance().discovery_list;
}
const QxMVCPVarDescriptor* LightList() {
  return Instance().light_list;
}
const QxMVCPVarDescriptor* CredentialsList() {
  return Instance().credentials_list;
}
const QxMVCPVarDescriptor* SyncTestList() {
  return Instance().sync_test_list;
}
const QxMVCPVarDescriptor* OamTestList() {
  return Instance().oam_test_list;
}
const QxMVCPVarDescriptor* AuthTestList() {
  return Instance().auth_test_list;
}
const QxMVCPVarDescriptor* IspTestList() {
  return Instance().isp_test_list;
}
const QxMVCPVarDescriptor* ChannelList() {
  return Instance().channel_list;
}
const QxMVCPVarDescriptor* AdslList() {
  return Instance().adsl_list;
}
const QxMVCPVarDescriptor* AtmList() {
  return Instance().atm_list;
}
const QxMVCPVarDescriptor* Aal5List() {
  return Instance().aal5_list;
}
const QxMVCPVarDescriptor* EthernetList() {
  return Instance().ethernet_list;
}
const QxMVCPVarDescriptor* VersionList() {
  return Instance().version_list;
}
const QxMVCPVarDescriptor* ActionList() {
  return Instance().action_list;
}

const QxMVCPResponseVarList& DiscoveryResponses() {
  return Instance().discovery_responses;
}

// Returned by reference because identity counts: the table rows hold these same addresses, and a
// copy would no longer match a row's option_list pointer.
const QxOptionList& AdslStatusOptions() {
  return Instance().adsl_status_options;
}
const QxOptionList& EthernetLinkOptions() {
  return Instance().ethernet_link_options;
}
const QxOptionList& UsbLinkOptions() {
  return Instance().usb_link_options;
}
const QxOptionList& SyncTestOptions() {
  return Instance().sync_test_options;
}
const QxOptionList& OamTestOptions() {
  return Instance().oam_test_options;
}
const QxOptionList& AuthTestOptions() {
  return Instance().auth_test_options;
}
const QxOptionList& IspTestOptions() {
  return Instance().isp_test_options;
}
const QxOptionList& EncapsulationOptions() {
  return Instance().encapsulation_options;
}
const QxOptionList& LineModeOptions() {
  return Instance().line_mode_options;
}
const QxOptionList& DataPathOptions() {
  return Instance().data_path_options;
}

// The array converts to a span over the static object, so nothing is copied and the view stays
// valid as long as the catalogue does.
std::span<const NamedTable> AllVariableLists() {
  return Instance().all_lists;
}

}  // namespace catalogue
