#pragma once

// Variable descriptors (constant table rows) and the variable lists built
// from them. A list owns a private, mutable copy of every variable; copies
// are deep, only option lists are shared (the catalogue owns those).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mvcp/value_types.h"

class QxOptionList;
class QxMVCPResponseVarList;

// One row of a constant variable table; a row whose name is null ends it.
// An aggregate, so catalogue tables can be constexpr arrays.
struct QxMVCPVarDescriptor {
  std::uint8_t id = 0;
  const char* name = nullptr;
  std::uint8_t type = MVCP_GROUP;
  std::uint32_t access = 0;
  const QxOptionList* option_list = nullptr;
  const QxMVCPResponseVarList* response_list = nullptr;  // the group's members
  const char* initial_value = nullptr;
};

// One row of a constant table of a group's members; a null name ends it.
struct QxMVCPMemberDescriptor {
  std::uint8_t id = 0;
  const char* name = nullptr;
  std::uint8_t type = MVCP_GROUP;
  const QxOptionList* option_list = nullptr;
  const char* initial_value = nullptr;
};

// A member of a group, owned by its response list.
struct QxMVCPMember {
  std::uint8_t id = 0;
  std::string name;
  std::uint8_t type = MVCP_GROUP;
  const QxOptionList* option_list = nullptr;  // shared, never owned
  std::string value;
};

class QxMVCPResponseVarList {
 public:
  QxMVCPResponseVarList() = default;
  explicit QxMVCPResponseVarList(const QxMVCPMemberDescriptor* table);

  // Frees its members, then deep-copies the other list's members.
  void Assign(const QxMVCPResponseVarList& other);
  // Adds one member per row, in table order, after the existing ones.
  void Append(const QxMVCPMemberDescriptor* table);

  int Count() const { return static_cast<int>(members_.size()); }
  // Member by index; an index outside 0..Count()-1 raises -12.
  QxMVCPMember& Member(int index);
  const QxMVCPMember& Member(int index) const;

 private:
  std::vector<QxMVCPMember> members_;
};

// A variable of a list. A group has a response list; its own value is unused.
struct QxMVCPVariable {
  std::uint8_t id = 0;
  std::string name;
  std::uint8_t type = MVCP_GROUP;
  std::uint32_t access = 0;
  const QxOptionList* option_list = nullptr;           // shared, never owned
  std::optional<QxMVCPResponseVarList> response_list;  // owned deep copy
  std::string value;                                   // display text

  bool IsGroup() const { return response_list.has_value(); }
};

class QxMVCPVarList {
 public:
  QxMVCPVarList() = default;
  explicit QxMVCPVarList(const QxMVCPVarDescriptor* table);
  // An empty list (empty name), then Assign.
  QxMVCPVarList(const QxMVCPVarList& other);
  // Assign: the name stays.
  QxMVCPVarList& operator=(const QxMVCPVarList& other);
  // Moves take the other list's variables and leave it empty; like a copy
  // they carry no name (a moved-to list keeps its own).
  QxMVCPVarList(QxMVCPVarList&& other) noexcept;
  QxMVCPVarList& operator=(QxMVCPVarList&& other) noexcept;

  // Frees its variables, then deep-copies every variable of the other list,
  // values and members included. The name is not changed.
  void Assign(const QxMVCPVarList& other);
  // The same without a copy: takes the other list's variables.
  void Assign(QxMVCPVarList&& other) noexcept;
  // Adds one variable per descriptor, in table order, after the existing ones.
  void Append(const QxMVCPVarDescriptor* table);

  int Count() const { return static_cast<int>(variables_.size()); }
  // Variable by index, to read or change in place; an index outside
  // 0..Count()-1 raises -12 ("Out of range at index of array or list").
  QxMVCPVariable& Item(int index);
  const QxMVCPVariable& Item(int index) const;

  // Number of values a get of this list yields: a group's member count,
  // otherwise 1 for a readable variable and 0 for a write-only one.
  int ValueCount() const;

  // Shown by the status texts in place of "[VARLIST]"; never copied.
  std::string name;

 private:
  std::vector<QxMVCPVariable> variables_;
};
