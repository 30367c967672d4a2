/*
 * Renders trust root boot states, refusals and verdicts as debug text in which a structure carries
 * its type and field names and an optional prints as Some or None. Each public debug_text builds
 * one DebugWriter from the alternate flag and hands it down through the helpers for nested values,
 * so inner structures are laid out by the same writer as the outer one. Enum values go through the
 * debug_name overloads, which return views of string literals and so stay valid after the call. No
 * state is kept between calls.
 */
#include "fenra/records/trust_root_boot.hpp"

#include <array>
#include <vector>

#include "fenra/base/overloaded.hpp"
#include "fenra/records/debug_writer.hpp"

namespace fenra::records {
namespace {

using debug_detail::DebugWriter;

using base::Overloaded;

// A time prints as its RFC 3339 text, unquoted, as the instant type's own debug form does.
std::string optional_time(const DebugWriter& d, const std::optional<std::string>& at) {
  // The string is passed on as it stands rather than through d.text, which is what the other
  // string fields use.
  return at ? d.tuple("Some", {*at}) : "None";
}

std::string quorum_debug(const DebugWriter& d, const CharterQuorum& q) {
  return d.structure("CharterQuorum", {{"distinct_holders", d.number(q.distinct_holders)},
                                       {"required", d.number(q.required)},
                                       {"roster_size", d.number(q.roster_size)}});
}

// Works on the caller's writer instead of making its own, because the same rendering serves a lone
// holder and each entry of a verdict's list.
std::string holder_debug(const DebugWriter& d, const HolderHardware& h) {
  const std::string hardware_class =
      h.class_ ? d.tuple("Some", {std::string(debug_name(*h.class_))}) : "None";
  // The condition asks whether a value is present, not whether it is true. The three states stay
  // distinct: no value prints None, while a present false still prints inside Some.
  const std::string layer_b = h.layer_b ? d.tuple("Some", {d.flag(*h.layer_b)}) : "None";
  return d.structure("HolderHardware", {{"key_id", d.text(h.key_id)},
                                        {"class", hardware_class},
                                        {"layer_a", d.flag(h.layer_a)},
                                        {"layer_b", layer_b},
                                        {"refusal", d.optional(h.refusal)}});
}

std::string adoption_debug(const DebugWriter& d, const AdoptionRefusal& value) {
  namespace a = adoption_refusal;
  // The visitor has no catch-all, so a new alternative in the variant stops the build here until
  // it is given a rendering. Alternatives without fields print as their bare name.
  return std::visit(Overloaded{
                        [](const a::StoredOlder&) { return std::string("StoredOlder"); },
                        [&](const a::Refused& v) {
                          return d.structure("Refused", {{"refusal", d.text(v.refusal)}});
                        },
                        [](const a::EqualVintage&) { return std::string("EqualVintage"); },
                    },
                    value);
}

std::string bake_debug(const DebugWriter& d, const BakeRefusal& value) {
  namespace b = bake_refusal;
  return std::visit(
      Overloaded{
          [&](const b::BakeNotAdopted& v) {
            // The adoption refusal is rendered first and placed in the field as finished text, so
            // a Refused inside a BakeNotAdopted keeps its own structure.
            return d.structure("BakeNotAdopted",
                               {{"why", adoption_debug(d, v.why)},
                                {"held_root_in_force", d.flag(v.held_root_in_force)}});
          },
          [](const b::NotSeeded&) { return std::string("NotSeeded"); },
      },
      value);
}

}  // namespace

// The enumerator's numeric value is the index, so the names must stand in the order of the enum's
// declaration, with values running from 0 to 12. The index is unchecked: a new enumerator needs
// its name added here in the same change.
std::string_view debug_name(HardwareClass hardware_class) noexcept {
  static constexpr std::array<std::string_view, 13> kNames = {
      "AndroidKeystore", "AndroidStrongbox", "IosSecureEnclave", "MacOsSecureEnclave",
      "TpmDiscrete",     "TpmFirmware",      "IntelSgx",         "SoftwareOnly",
      "AwsCloudHsm",     "AzureHsm",         "GcpCloudHsm",      "YubiHsm",
      "ExternalSecureElement"};
  return kNames[static_cast<std::size_t>(hardware_class)];
}

std::string_view debug_name(DrillFreshness freshness) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Green", "Yellow", "Red"};
  return kNames[static_cast<std::size_t>(freshness)];
}

std::string_view debug_name(RootKind kind) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Key", "Family", "Community"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Anything other than Upgraded prints as AlreadyAdopted, so a third outcome would need its own
// branch.
std::string_view debug_name(AdoptScrubOutcome outcome) noexcept {
  return outcome == AdoptScrubOutcome::Upgraded ? "Upgraded" : "AlreadyAdopted";
}

std::string_view debug_name(TrustRootLeg leg) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Anchor", "Family", "Canonical",
                                                             "Delegation", "Community"};
  return kNames[static_cast<std::size_t>(leg)];
}

std::string debug_text(const CharterQuorum& value, bool alternate) {
  return quorum_debug(DebugWriter(alternate), value);
}

std::string debug_text(const HolderHardware& value, bool alternate) {
  return holder_debug(DebugWriter(alternate), value);
}

// Fields print in the order of the list below, which is therefore part of the output.
std::string debug_text(const TrustRootVerdict& v, bool alternate) {
  const DebugWriter d(alternate);
  std::vector<std::string> holders;
  holders.reserve(v.holders_hardware.size());
  // Holders are rendered in their stored order with the verdict's writer, before the structure is
  // put together, because d.sequence takes finished strings.
  for (const HolderHardware& h : v.holders_hardware) holders.push_back(holder_debug(d, h));
  return d.structure(
      "TrustRootVerdict",
      {{"edge_exists", d.flag(v.edge_exists)},
       {"root_self_declares", d.flag(v.root_self_declares)},
       {"charter_has_recovery", d.flag(v.charter_has_recovery)},
       {"last_drill_at", optional_time(d, v.last_drill_at)},
       {"drill_freshness", std::string(debug_name(v.drill_freshness))},
       {"halt_latched", v.halt_latched ? d.tuple("Some", {d.flag(*v.halt_latched)}) : "None"},
       {"valid", d.flag(v.valid)},
       {"root_kind", std::string(debug_name(v.root_kind))},
       {"charter_quorum",
        v.charter_quorum ? d.tuple("Some", {quorum_debug(d, *v.charter_quorum)}) : "None"},
       {"holders_hardware", d.sequence(holders)},
       {"holders_hardware_attested", d.flag(v.holders_hardware_attested)},
       {"bounded_until", optional_time(d, v.bounded_until)}});
}

std::string debug_text(const AdoptionRefusal& value, bool alternate) {
  return adoption_debug(DebugWriter(alternate), value);
}

std::string debug_text(const BakeRefusal& value, bool alternate) {
  return bake_debug(DebugWriter(alternate), value);
}

// The deepest path runs through PreGenesis: its reason may be a BakeNotAdopted, whose why may in
// turn be a Refused, all rendered by this one writer.
std::string debug_text(const TrustRootBootState& value, bool alternate) {
  const DebugWriter d(alternate);
  namespace s = trust_root_boot_state;
  return std::visit(Overloaded{
                        [](const s::Entrenched&) { return std::string("Entrenched"); },
                        [&](const s::PreGenesis& v) {
                          return d.structure("PreGenesis",
                                             {{"leg", std::string(debug_name(v.leg))},
                                              {"detail", d.text(v.detail)},
                                              {"reason", bake_debug(d, v.reason)}});
                        },
                        [](const s::Divergent&) { return std::string("Divergent"); },
                        [&](const s::Unreadable& v) {
                          return d.structure("Unreadable", {{"leg", std::string(debug_name(v.leg))},
                                                            {"detail", d.text(v.detail)}});
                        },
                    },
                    value);
}

}  // namespace fenra::records
