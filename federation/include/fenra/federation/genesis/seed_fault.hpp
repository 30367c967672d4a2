#pragma once

// The failure of the genesis seed install and of each of its legs. A value, not an exception:
// the store openings branch on its class (divergent fails the open, absent and unreadable boot
// the node pre-genesis) and the posture check reads all of it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {

// The legs in the order the install and the check visit them; displayed "anchor", "family",
// "canonical", "delegation", "community". The same enum the no-root error carries.
using GenesisLeg = records::ConstitutionalLeg;
std::string_view leg_word(GenesisLeg leg) noexcept;

// Why the compiled-in root was not adopted.
struct NotAdoptedCause {
  enum class Kind { StoredOlder, EqualVintage, Refused };
  Kind kind = Kind::StoredOlder;
  std::string refusal;  // Refused: the kind token of the refusing error; empty otherwise

  bool operator==(const NotAdoptedCause&) const = default;
};

// The reason of an absent fault.
struct NotSeeded {
  bool operator==(const NotSeeded&) const = default;
};
struct BakeNotAdopted {
  NotAdoptedCause why;
  // The node still holds its previous root, and that root stays in force.
  bool held_root_in_force = false;

  bool operator==(const BakeNotAdopted&) const = default;
};
using PreGenesisReason = std::variant<NotSeeded, BakeNotAdopted>;

class GenesisSeedFault {
 public:
  enum class Class { Absent, Divergent, Unreadable };

  static GenesisSeedFault absent(GenesisLeg leg, std::string detail,
                                 PreGenesisReason reason = NotSeeded{});
  static GenesisSeedFault divergent(GenesisLeg leg, std::string detail);
  static GenesisSeedFault unreadable(GenesisLeg leg, std::string detail);

  Class fault_class() const noexcept { return class_; }
  GenesisLeg leg() const noexcept { return leg_; }
  const std::string& detail() const noexcept { return detail_; }
  // Set exactly for an absent fault.
  const std::optional<PreGenesisReason>& reason() const noexcept { return reason_; }

  // "absent", "divergent" or "unreadable".
  std::string_view class_word() const noexcept;
  // "{class}({leg}): {detail}".
  std::string display() const;

  bool operator==(const GenesisSeedFault&) const = default;

 private:
  GenesisSeedFault(Class fault_class, GenesisLeg leg, std::string detail,
                   std::optional<PreGenesisReason> reason);

  Class class_;
  GenesisLeg leg_;
  std::string detail_;
  std::optional<PreGenesisReason> reason_;
};

}  // namespace fenra::federation::genesis
