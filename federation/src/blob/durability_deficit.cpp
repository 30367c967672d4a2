/*
 * Works out which devices should hold a blob and which of them do not. A cohort scope, a target
 * and an author are first turned into an audience: everyone, a list of node keys, or unresolvable.
 * Nodes of a listed audience are then sorted into live_here or missing by their custody state. One
 * entry point starts from an attestation row and looks the states up in the directory; the other
 * starts from a stored blob's provenance and reuses the states its custody view has already worked
 * out.
 */
#include "fenra/federation/blob/durability_deficit.hpp"

#include <set>
#include <string>
#include <utility>

#include "crossing/crossing_fields.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/blob_custody.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"

namespace fenra::federation::blob {

namespace {

using write_scope::CohortScope;
namespace kind = durability_audience_kind;

// An empty string counts as absent, so a blank target or author ends as Unresolvable and is not
// looked up.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

DurabilityAudience durability_audience(const FederationDirectory& directory,
                                       std::string_view cohort_scope,
                                       const std::optional<std::string>& target,
                                       const std::optional<std::string>& author) {
  const std::optional<CohortScope> scope = write_scope::parse_cohort_scope(cohort_scope);
  if (!scope) return kind::Unresolvable{};
  switch (*scope) {
    case CohortScope::species:
    case CohortScope::biosphere:
    case CohortScope::federation:
      return kind::Everyone{};
    case CohortScope::family:
    case CohortScope::community:
    // These scopes are resolved from the target alone; the author plays no part, and a missing
    // target leaves no cohort to look up.
    case CohortScope::affiliations: {
      if (!given(target)) return kind::Unresolvable{};
      audience::AudienceNodes nodes = audience::resolve_audience_nodes(directory, cohort_scope, target);
      auto* set = std::get_if<audience::audience_nodes::Nodes>(&nodes);
      // Any result other than a node list is read as unbounded reach. An empty list would instead
      // say that nobody needs the blob.
      if (set == nullptr) return kind::Everyone{};
      return kind::Nodes{std::vector<std::string>(set->keys.begin(), set->keys.end())};
    }
    // Self ignores the target and is resolved below from the author.
    case CohortScope::self:
      break;
  }
  if (!given(author)) return kind::Unresolvable{};
  // The ordered set merges the devices of all members, so a shared device is listed once: members
  // reaching {a, b} and {b, c} give a, b, c.
  std::set<std::string> keys;
  std::vector<std::string> members = audience::resolve_self_collective(directory, *author);
  // An author that stands for no owner is its own collective.
  if (members.empty()) members.push_back(*author);
  for (const std::string& member : members) {
    audience::AudienceNodes nodes =
        audience::resolve_audience_nodes(directory, "self", std::optional<std::string>(member));
    auto* set = std::get_if<audience::audience_nodes::Nodes>(&nodes);
    // One member whose devices reach everyone makes the whole collective's reach everyone.
    if (set == nullptr) return kind::Everyone{};
    keys.insert(set->keys.begin(), set->keys.end());
  }
  return kind::Nodes{std::vector<std::string>(keys.begin(), keys.end())};
}

DurabilityDeficit durability_deficit_of(
    const FederationDirectory& directory, std::string_view blob_sha256_hex,
    const DurabilityAudience& audience,
    const std::map<std::string, DeviceCustodyState, std::less<>>& known, base::Instant now) {
  DurabilityDeficit out;
  out.sha256_hex = std::string(blob_sha256_hex);
  out.audience = audience;
  const auto* nodes = std::get_if<kind::Nodes>(&audience);
  // Everyone and Unresolvable leave both lists empty and the mode at its default. An empty missing
  // list therefore proves full custody only when the audience is Nodes.
  if (nodes == nullptr) return out;
  for (const std::string& node : nodes->keys) {
    const auto held = known.find(node);
    // A state in known wins, and the directory is asked only about nodes absent from it. Every
    // state other than Here counts as missing.
    const DeviceCustodyState state =
        held != known.end() ? held->second
                            : device_custody(directory, node, blob_sha256_hex, std::nullopt, now).state;
    (state == DeviceCustodyState::Here ? out.live_here : out.missing).push_back(node);
  }
  // The mode depends on the size of the whole audience, not on how many nodes are missing. Exactly
  // kDeficitTupleThreshold nodes give Tuple even if all of them hold the blob; one fewer gives
  // Full.
  out.mode = nodes->keys.size() >= kDeficitTupleThreshold ? DeficitMode::Tuple : DeficitMode::Full;
  return out;
}

DurabilityDeficit row_durability_deficit(const FederationDirectory& directory,
                                         const records::Attestation& row, const BlobHash& blob,
                                         base::Instant now) {
  std::optional<std::string> target;
  // With no target, the family, community and affiliations scopes become Unresolvable, while self
  // and the public scopes are unaffected.
  try {
    if (auto named = crossing::cohort_target_of_payload(row.attestation_envelope))
      target = std::string(*named);
  } catch (const records::FederationError&) {
    // Aliases that disagree name no single cohort: no target.
  }
  // The attesting key stands in as the author. A FederationError from here on reaches the caller
  // as it is, whereas durability_deficit turns it into a BlobError.
  const DurabilityAudience audience = durability_audience(
      directory, row.cohort_scope, target, std::optional<std::string>(row.attesting_key_id));
  return durability_deficit_of(directory, base::hex_encode(blob), audience, {}, now);
}

DurabilityDeficit durability_deficit(const sealed_read::SealedStore& store,
                                     const StreamReceiptStore* receipts, const BlobHash& address,
                                     std::string_view viewer_key_id,
                                     const std::optional<std::string>& stream_id,
                                     base::Instant now) {
  const CustodyView view = custody_view(store, receipts, address, viewer_key_id, stream_id, now);
  const std::optional<BlobProvenance> provenance = store.blobs.blob_provenance(address);
  if (!provenance) throw BlobError::not_held(address);
  DurabilityAudience audience;
  try {
    audience = durability_audience(store.directory, provenance->cohort_scope,
                                   provenance->community_key_id, provenance->author_key_id);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("durability deficit: audience: ") + error.what());
  }
  std::map<std::string, DeviceCustodyState, std::less<>> known;
  // Emplace keeps the first state if the view lists a device twice. Audience nodes that the view
  // does not list are still looked up in the directory.
  for (const DeviceCustody& device : view.devices) known.emplace(device.device_key_id, device.state);
  try {
    return durability_deficit_of(store.directory, base::hex_encode(address), audience, known, now);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("durability deficit: ") + error.what());
  }
}

}  // namespace fenra::federation::blob
