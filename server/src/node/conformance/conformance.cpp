/*
 * Works out which conformance profiles the node holds itself to and gates verbs on them. A reader,
 * such as the one `plane_reader` builds, feeds `declared_conformance`, which parses the row into a
 * declaration; `require_conformance` then compares that with the verb's required profiles and
 * returns either the declaration or a finished 403. The conferred capabilities live in one
 * process-wide slot and are copied into each declaration for reporting; the gate does not look at
 * them.
 */
#include "node/conformance/conformance.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/text.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/contract_hashes.hpp"

namespace fenra::server::node::conformance {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::conformance";
constexpr ConformanceProfile kAll[] = {ConformanceProfile::VRP, ConformanceProfile::VRC,
                                       ConformanceProfile::VRS};

// An unset optional means nothing is known yet, which is not the same as an empty vector: the
// first is reported as null, the second as an empty array.
struct CapabilitySlot {
  std::shared_mutex mutex;
  std::optional<std::vector<std::string>> capabilities;
};
// The function-local static is built on first use, with initialisation that is safe across
// threads, so the writer and the readers share one slot whatever the start-up order.
CapabilitySlot& capability_slot() {
  static CapabilitySlot slot;
  return slot;
}

std::string_view long_name(ConformanceProfile profile) {
  switch (profile) {
    case ConformanceProfile::VRP:
      return "MRG-Conforming Producer";
    case ConformanceProfile::VRC:
      return "MRG-Conforming Consumer";
    case ConformanceProfile::VRS:
      return "MRG-Conforming Substrate";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

// The wire vocabulary hash this build was made against: the engine's pinned copy.
std::string wire_vocabulary_sha256() {
  // An engine table without this contract yields an empty string, so the declaration still carries
  // the field.
  for (const engine::ContractHash& c : engine::contract_hashes()) {
    if (c.contract == "envelope_vocabulary_sha256") return std::string(c.pinned);
  }
  return {};
}

// The order within a list is the order in which a refusal names what is missing. Verbs that fall
// to the default, such as ConfigWrite or ChatRead, need no profile and pass the gate even when the
// node declares nothing; a new wire verb needs its own case here to be gated.
std::vector<ConformanceProfile> required_by(DelegatedAction verb) {
  using A = DelegatedAction;
  using P = ConformanceProfile;
  switch (verb) {
    case A::ClaimRemote:
      return {P::VRP, P::VRC};
    case A::Announce:
    case A::ChatAuthor:
    case A::ChatCreate:
      return {P::VRP, P::VRS};
    case A::Peer:
      return {P::VRP, P::VRC, P::VRS};
    case A::MeshRelay:
      return {P::VRS};
    case A::Delegate:
    case A::AccordHalt:
      return {P::VRP};
    default:
      return {};
  }
}

json::Value tokens(const std::vector<ConformanceProfile>& profiles) {
  json::Array out;
  for (ConformanceProfile p : profiles) out.emplace_back(profile_token(p));
  return json::Value(std::move(out));
}

}  // namespace

std::string_view profile_token(ConformanceProfile profile) noexcept {
  switch (profile) {
    case ConformanceProfile::VRP:
      return "VRP";
    case ConformanceProfile::VRC:
      return "VRC";
    case ConformanceProfile::VRS:
      return "VRS";
  }
  return "";
}

std::string_view peering_token(ConformanceProfile profile) noexcept {
  switch (profile) {
    case ConformanceProfile::VRP:
      return "MCP";
    case ConformanceProfile::VRC:
      return "MCC";
    case ConformanceProfile::VRS:
      return "MCS";
  }
  return "";
}

std::string declaration_json(const ConformanceDeclaration& d) {
  json::Object out;
  out.push_back("profiles", tokens(d.profiles));
  // Lists all three profiles whatever the configuration says, so a reader can set what the build
  // offers beside what the node declares.
  out.push_back("build_profiles", tokens({std::begin(kAll), std::end(kAll)}));
  out.push_back("mrg_wire_version", json::Value(kMrgWireVersion));
  out.push_back("wire_vocabulary_sha256", json::Value(wire_vocabulary_sha256()));
  out.push_back("declared_by_config", json::Value(d.declared_by_config));
  if (d.capabilities) {
    json::Array names;
    for (const std::string& c : *d.capabilities) names.emplace_back(c);
    out.push_back("capabilities", json::Value(std::move(names)));
  } else {
    out.push_back("capabilities", json::Value(nullptr));
  }
  return json::write_compact(json::Value(std::move(out)));
}

void store_conferred_capabilities(std::optional<std::vector<std::string>> capabilities) {
  CapabilitySlot& slot = capability_slot();
  std::unique_lock lock(slot.mutex);
  slot.capabilities = std::move(capabilities);
}

ConformanceDeclaration declared_conformance(const ConfigRead& read) {
  ConformanceDeclaration d;
  {
    // Copied in a scope of its own so that the lock is released before `read` runs, and before the
    // early returns, so that a declaration that fails to parse still reports the capabilities.
    CapabilitySlot& slot = capability_slot();
    std::shared_lock lock(slot.mutex);
    d.capabilities = slot.capabilities;
  }
  std::optional<json::Value> value;
  try {
    value = read(kProfilesKey);
  } catch (const std::exception& e) {
    base::log::error(kTarget,
                     "VR 2.2: could not read the conformance declaration \u2014 the node declares "
                     "NOTHING (fail-closed)",
                     {{"key", kProfilesKey}, {"error", e.what()}});
    // The profiles stay empty and `declared_by_config` stays false, since it is not known whether
    // a row exists.
    return d;
  }
  // An absent row is not a failure: it declares all three profiles, where an unreadable one
  // declares none.
  if (!value) {
    d.profiles.assign(std::begin(kAll), std::end(kAll));
    return d;
  }
  // Set before the value is checked, so a malformed row is still reported as coming from the
  // configuration.
  d.declared_by_config = true;
  if (!value->is_array()) {
    base::log::error(kTarget,
                     "VR 2.2: conformance declaration is not a list of profile tokens \u2014 the "
                     "node declares NOTHING (fail-closed); every federation-wire op is refused "
                     "until it is fixed",
                     {{"key", kProfilesKey}});
    return d;
  }
  // Indexed by the enumerator's value, which removes duplicates and restores profile order:
  // ["vrs", "MCP", "VRS"] gives VRP, VRS.
  bool seen[3] = {false, false, false};
  for (const json::Value& element : value->as_array()) {
    // An element that is no string is taken as its JSON text, so the number 5 ends as the unknown
    // token '5' in the log.
    const std::string original =
        element.is_string() ? element.as_string() : json::write_compact(element);
    std::string token = std::string(base::trim_unicode_white(original));
    // Folds ASCII letters only; " mcp " is trimmed, becomes "MCP" and matches VRP.
    for (char& c : token) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::optional<ConformanceProfile> found;
    for (ConformanceProfile p : kAll) {
      if (token == profile_token(p) || token == peering_token(p)) found = p;
    }
    if (!found) {
      base::log::error(kTarget,
                       "VR 2.2: invalid conformance declaration \u2014 the node declares NOTHING "
                       "(fail-closed)",
                       {{"key", kProfilesKey},
                        {"error", "unknown VR 2.2 conformance profile token '" + original + "'"}});
      // One unknown token voids the whole list, because `profiles` is filled only after the loop:
      // ["VRP", "X"] declares nothing.
      return d;
    }
    seen[static_cast<int>(*found)] = true;
  }
  // An empty array gets here with nothing seen and so declares no profile, without an error being
  // logged.
  for (ConformanceProfile p : kAll) {
    if (seen[static_cast<int>(p)]) d.profiles.push_back(p);
  }
  return d;
}

// Collects all missing profiles before refusing, so one answer names them together. With only VRP
// declared, Announce (VRP and VRS) gets a 403 whose `missing` is ["VRS"].
std::variant<ConformanceDeclaration, http::Response> require_conformance(const ConfigRead& read,
                                                                         DelegatedAction verb) {
  ConformanceDeclaration d = declared_conformance(read);
  const std::vector<ConformanceProfile> required = required_by(verb);
  std::vector<ConformanceProfile> missing;
  for (ConformanceProfile p : required) {
    if (std::find(d.profiles.begin(), d.profiles.end(), p) == d.profiles.end()) {
      missing.push_back(p);
    }
  }
  if (missing.empty()) return d;
  std::string named;
  std::string bare;
  for (ConformanceProfile p : missing) {
    // The comma operator puts both separators under the one condition: `named` is joined with " +
    // ", `bare` with ", ".
    if (!named.empty()) named += " + ", bare += ", ";
    named += std::string(profile_token(p)) + " (" + std::string(long_name(p)) + ")";
    bare += profile_token(p);
  }
  const std::string token(action_token(verb));
  json::Object body;
  body.push_back("error", json::Value("conformance_level"));
  body.push_back("verb", json::Value(token));
  body.push_back("required", tokens(required));
  body.push_back("declared", tokens(d.profiles));
  body.push_back("missing", tokens(missing));
  body.push_back("detail",
                 json::Value("'" + token + "' requires the VR 2.2 conformance profile(s) " + named +
                             " \u2014 this node does not declare " + bare +
                             ". A node performs on the federation wire only the roles it CLAIMS "
                             "(VR 2.2). Fix the declaration: PUT /v1/config/" +
                             std::string(kProfilesKey) + " (e.g. [\"VRP\",\"VRC\",\"VRS\"])."));
  return http::Response::json(403, json::write_compact(json::Value(std::move(body))));
}

// The plane is held through a shared_ptr because a ConfigRead can be copied: the copies share one
// plane, which lives as long as the last of them. A node without a signer passes a null key.
ConfigRead plane_reader(const node::NodeRouterParts& parts) {
  auto plane = std::make_shared<const node::config_plane::ConfigPlane>(node::config_plane::config_plane_of(
      *parts.node.engine, parts.node.signer ? parts.node.signer->ed25519 : nullptr));
  return [plane](std::string_view key) -> std::optional<json::Value> {
    const auto entry = node::config_plane::read_config_value(*plane, key);
    if (!entry) return std::nullopt;
    return entry->value.to_json();
  };
}

}  // namespace fenra::server::node::conformance
