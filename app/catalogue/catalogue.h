#pragma once

// The variables of the QBX-460E that the utility knows: fourteen variable
// tables, the ten option lists that turn coded values into texts, and the
// members of the discovery answer. Read-only data for the whole run.
//
// A table is never used in place: each user copies it into its own request
// (QxMVCPVarList(table) or Assign), which shares the option lists and copies
// the discovery responses.
//
// Everything is built once, on first use, in one object: the discovery
// responses first, then the option lists in the order the utility has always
// built them, then the tables that point at them. Program start calls
// catalogue::Build() before any window or request exists, so that nothing
// depends on the order of static initialisation between files; the objects
// are destroyed after main returns, option lists in reverse order and the
// discovery responses last.

#include <cstdint>
#include <span>

#include "mvcp/var_list.h"
#include "values/qx_option_list.h"

namespace catalogue {

// Ids of the modem's variables on the wire.
enum VariableId : std::uint8_t {
  kIdDiscovery = 0,
  kIdModuleName = 1,
  kIdMacAddress = 2,
  kIdIpAddress = 3,
  kIdNetmask = 4,
  kIdAction = 5,
  kIdDriverMode = 8,
  kIdUpstream = 9,
  kIdDownstream = 10,
  kIdAdslDriverVersion = 11,
  kIdRuntimeSoftwareVersion = 12,
  kIdAdslRxPackets = 13,
  kIdAdslTxPackets = 14,
  kIdEthernetRxPackets = 15,
  kIdEthernetTxPackets = 16,
  kIdAdslLinkStatus = 17,
  kIdDataPath = 18,
  kIdAdslFec = 19,
  kIdAdslCrc = 20,
  kIdAdslHec = 21,
  kIdUpLineAttenuation = 27,
  kIdDownLineAttenuation = 28,
  kIdUpSnrMargin = 29,
  kIdDownSnrMargin = 30,
  kIdUpOutputPower = 31,
  kIdDownOutputPower = 32,
  kIdAtmTxCells = 39,
  kIdAtmRxCells = 40,
  kIdAtmDroppedCells = 41,
  kIdAal5TxPackets = 43,
  kIdAal5RxPackets = 44,
  kIdAal5CrcErrors = 46,
  kIdFirstChannel = 50,  // channel n (1..8), offset k (0..4): 50 + 5(n-1) + k
  kIdLastChannel = 89,
  kIdUserName = 101,
  kIdPassword = 102,
  kIdEthernetLinkStatus = 103,
  kIdUsbLinkStatus = 104,
  kIdUsbTxPackets = 105,
  kIdUsbRxPackets = 106,
  kIdSyncTest = 107,
  kIdOamTest = 108,
  kIdAuthTest = 109,
  kIdIspTest = 110,
};

// The channel list: five variables per channel, eight channels.
inline constexpr int kChannelCount = 8;
inline constexpr int kVariablesPerChannel = 5;
enum ChannelOffset : int {
  kChannelVpi = 0,
  kChannelVci = 1,
  kChannelEncapsulation = 2,
  kChannelRxPackets = 3,
  kChannelTxPackets = 4,
};
// Index in the channel list of a channel's (1..8) variable.
constexpr int ChannelIndex(int channel, int offset) {
  return kVariablesPerChannel * (channel - 1) + offset;
}
// Id of a channel's (1..8) variable.
constexpr std::uint8_t ChannelId(int channel, int offset) {
  return static_cast<std::uint8_t>(kIdFirstChannel + ChannelIndex(channel, offset));
}

// Values of "Action".
inline constexpr int kActionReboot = 1;
inline constexpr int kActionStore = 3;

// The longest PPP user name and password the modem holds; it refuses a set
// of a longer one.
inline constexpr std::size_t kMaxCredentialLength = 64;

// The model name a discovery answer must carry.
inline constexpr const char* kModelName = "QBX-460E";

// Builds every table and option list now (idempotent). Start-up calls it
// before anything else uses the catalogue.
void Build();

// Variable tables, each ending with a row without a name.
const QxMVCPVarDescriptor* DiscoveryList();    // one group: the discovery responses
const QxMVCPVarDescriptor* LightList();        // the five lights of the main window
const QxMVCPVarDescriptor* CredentialsList();  // PPP user name and password
const QxMVCPVarDescriptor* SyncTestList();
const QxMVCPVarDescriptor* OamTestList();
const QxMVCPVarDescriptor* AuthTestList();
const QxMVCPVarDescriptor* IspTestList();
const QxMVCPVarDescriptor* ChannelList();  // 40 variables, ids 50..89
const QxMVCPVarDescriptor* AdslList();
const QxMVCPVarDescriptor* AtmList();
const QxMVCPVarDescriptor* Aal5List();
const QxMVCPVarDescriptor* EthernetList();
const QxMVCPVarDescriptor* VersionList();
const QxMVCPVarDescriptor* ActionList();

// Members of the discovery group: module name, MAC address, IP address, netmask.
const QxMVCPResponseVarList& DiscoveryResponses();

const QxOptionList& AdslStatusOptions();
const QxOptionList& EthernetLinkOptions();
const QxOptionList& UsbLinkOptions();
const QxOptionList& SyncTestOptions();
const QxOptionList& OamTestOptions();
const QxOptionList& AuthTestOptions();
const QxOptionList& IspTestOptions();
const QxOptionList& EncapsulationOptions();
const QxOptionList& LineModeOptions();
const QxOptionList& DataPathOptions();

// Every variable table with a short name ("light", "channel", ...), for
// whoever needs to walk the whole vocabulary (the simulated modem, tests).
struct NamedTable {
  const char* name;
  const QxMVCPVarDescriptor* table;
};
std::span<const NamedTable> AllVariableLists();

}  // namespace catalogue
