/*
 * Fills a table indexed by variable id from the catalogue's lists, then from the discovery
 * members, which replace a listed variable of the same id; ids that neither names stay empty.
 */
#include "sim/variable_directory.h"

#include "app/catalogue/catalogue.h"

namespace qbxsim {

VariableDirectory::VariableDirectory() {
  for (const catalogue::NamedTable& named : catalogue::AllVariableLists()) {
    for (const QxMVCPVarDescriptor* row = named.table; row->name != nullptr; ++row) {
      by_id_[row->id] = VariableInfo{row->type, row->access, row->name};
    }
  }
  const QxMVCPResponseVarList& members = catalogue::DiscoveryResponses();
  for (int i = 0; i < members.Count(); ++i) {
    const QxMVCPMember& member = members.Member(i);
    // Only the pointer is stored, so the member's name must outlive the directory.
    by_id_[member.id] = VariableInfo{member.type, readonly, member.name.c_str()};
  }
}

const VariableDirectory& VariableDirectory::Modem() {
  static const VariableDirectory directory;
  return directory;
}

std::optional<VariableInfo> VariableDirectory::Find(std::uint8_t id) const {
  return by_id_[id];
}

}  // namespace qbxsim
