#pragma once
// The modem's side of the variable catalogue: for each id the modem knows,
// its type and whether get may read it and set may write it. Built from the
// utility's catalogue so that both ends always agree on ids and types.

#include <array>
#include <cstdint>
#include <optional>

namespace qbxsim {

struct VariableInfo {
  std::uint8_t type = 0;
  std::uint32_t access = 0;
  const char* name = nullptr;
};

class VariableDirectory {
 public:
  // The catalogue's variables, the members of the discovery group (readable
  // by their own ids too) and the group id 0 itself.
  static const VariableDirectory& Modem();

  std::optional<VariableInfo> Find(std::uint8_t id) const;

 private:
  VariableDirectory();
  std::array<std::optional<VariableInfo>, 256> by_id_{};
};

}  // namespace qbxsim
