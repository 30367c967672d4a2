#pragma once

// The debug text of the trust-root verdict and its parts, and the values with which node
// composition reports the baked trust root it finds at start-up: which leg of the root chain a
// state refers to, the boot state itself, why a baked root was not adopted, and what adopting a
// scrubbed self-signed record during accord holder provisioning did (`AdoptScrubOutcome`, whose
// debug names are `Upgraded` and `AlreadyAdopted`).
//
// Every value here prints in the standard debug form (debug_writer.hpp), plain or alternate;
// variant and field order is the declaration order.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/trust_root_verdict.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::records {

// "Green", "Yellow", "Red".
std::string_view debug_name(DrillFreshness freshness) noexcept;
// "Key", "Family", "Community".
std::string_view debug_name(RootKind kind) noexcept;
// "Upgraded", "AlreadyAdopted".
std::string_view debug_name(AdoptScrubOutcome outcome) noexcept;
// The variant's name: "AndroidKeystore", ..., "ExternalSecureElement".
std::string_view debug_name(HardwareClass hardware_class) noexcept;

std::string debug_text(const CharterQuorum& value, bool alternate = false);
// HolderHardware { key_id: "...", class: None | Some(Variant), layer_a: bool, layer_b: None |
// Some(bool), refusal: None | Some("...") }.
std::string debug_text(const HolderHardware& value, bool alternate = false);
std::string debug_text(const TrustRootVerdict& value, bool alternate = false);

// The leg of the trust-root chain a boot state refers to.
enum class TrustRootLeg : std::uint8_t { Anchor, Family, Canonical, Delegation, Community };
std::string_view debug_name(TrustRootLeg leg) noexcept;

// Why the stored root refused the baked one.
namespace adoption_refusal {
struct StoredOlder {
  bool operator==(const StoredOlder&) const = default;
};
struct Refused {
  std::string refusal;
  bool operator==(const Refused&) const = default;
};
struct EqualVintage {
  bool operator==(const EqualVintage&) const = default;
};
}  // namespace adoption_refusal

using AdoptionRefusal = std::variant<adoption_refusal::StoredOlder, adoption_refusal::Refused,
                                     adoption_refusal::EqualVintage>;

// Why the baked root was not adopted.
namespace bake_refusal {
struct BakeNotAdopted {
  AdoptionRefusal why;
  bool held_root_in_force = false;  // the root already held stays in force
  bool operator==(const BakeNotAdopted&) const = default;
};
struct NotSeeded {
  bool operator==(const NotSeeded&) const = default;
};
}  // namespace bake_refusal

using BakeRefusal = std::variant<bake_refusal::BakeNotAdopted, bake_refusal::NotSeeded>;

// The state of the baked trust root at start-up.
namespace trust_root_boot_state {
struct Entrenched {
  bool operator==(const Entrenched&) const = default;
};
struct PreGenesis {
  TrustRootLeg leg = TrustRootLeg::Anchor;
  std::string detail;
  BakeRefusal reason;
  bool operator==(const PreGenesis&) const = default;
};
struct Divergent {
  bool operator==(const Divergent&) const = default;
};
struct Unreadable {
  TrustRootLeg leg = TrustRootLeg::Anchor;
  std::string detail;
  bool operator==(const Unreadable&) const = default;
};
}  // namespace trust_root_boot_state

using TrustRootBootState =
    std::variant<trust_root_boot_state::Entrenched, trust_root_boot_state::PreGenesis,
                 trust_root_boot_state::Divergent, trust_root_boot_state::Unreadable>;

std::string debug_text(const AdoptionRefusal& value, bool alternate = false);
std::string debug_text(const BakeRefusal& value, bool alternate = false);
std::string debug_text(const TrustRootBootState& value, bool alternate = false);

}  // namespace fenra::records
