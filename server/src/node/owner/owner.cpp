/*
 * Answers who owns a node and which nodes an owner holds, from attestations read out of a
 * federation directory, and hands out the owner's signer. Resolving an owner takes two stages: the
 * admission layer names one, then that key's revocations are loaded and, if there are any, at
 * least one owner-binding must pass the key-standing check. Picking the governing binding is
 * shared with the federation listing, which filters on its scope. Nothing is cached here, so each
 * call reads the directory again.
 */
#include "node/owner/owner.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "node/identity/owner_signer.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/record_peek.hpp"
#include "node/key_standing/key_standing.hpp"

namespace fenra::server::routes::setup {

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::ownership";

// Cuts the clock to whole microseconds: 1,234,567 nanos has remainder 567 and becomes 1,234,000.
base::Instant evaluation_instant() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

// The attester must be the owner itself, so a delegation signed by another key cannot vouch for
// this owner's binding.
bool is_owner_binding_edge(const records::Attestation& row, std::string_view owner) {
  return row.attesting_key_id == owner && row.attestation_type == "delegates_to" &&
         records::is_owner_binding_envelope(row.attestation_envelope);
}

}  // namespace

std::optional<std::string> owner_of(const fenra::federation::FederationDirectory& directory,
                                    std::string_view node_key_id) {
  std::optional<std::string> owner;
  try {
    owner = fenra::federation::admission::owner_of(directory, node_key_id);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "owner_of: unresolvable single owner \u2014 treating node as unowned (fail "
                    "closed)",
                    {{"node", node_key_id}, {"error", e.what()}});
    return std::nullopt;
  }
  // Having no owner is an ordinary answer, so unlike the failures around it this returns without a
  // warning.
  if (!owner) return std::nullopt;
  std::vector<records::Revocation> revocations;
  try {
    // Indexing by the owner gives an empty list when no revocations came back for that key, which
    // the check below takes as not revoked.
    revocations = std::move(node::key_standing::load_author_revocations(directory, {*owner})[*owner]);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "revoked_after: could not read revocations for the owner \u2014 treating the "
                    "node as unowned (fail closed)",
                    {{"node", node_key_id}, {"owner", *owner}, {"error", e.what()}});
    return std::nullopt;
  }
  // An unrevoked owner is settled here; the binding edges are read only when there is a revocation
  // to date them against.
  if (revocations.empty()) return owner;
  std::vector<records::Attestation> edges;
  try {
    for (records::Attestation& row :
         directory.list_attestations_for_of_types(node_key_id, {"delegates_to"})) {
      if (is_owner_binding_edge(row, *owner)) edges.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "revoked_after: the owner is revoked and this node's owner-binding edges could "
                    "not be read to date it \u2014 treating the node as unowned (fail closed)",
                    {{"node", node_key_id}, {"owner", *owner}, {"error", e.what()}});
    return std::nullopt;
  }
  // A successful read with no matching edge is also a refusal: with nothing to date, the binding
  // cannot be shown to precede the bound.
  if (edges.empty()) {
    base::log::warn(kTarget,
                    "revoked_after: the owner is revoked and no owner-binding edge is readable to "
                    "date against the bound \u2014 treating the node as unowned (fail closed)",
                    {{"node", node_key_id}, {"owner", *owner}});
    return std::nullopt;
  }
  // Taken once, so that every edge is judged against the same present moment.
  const base::Instant now = evaluation_instant();
  const std::string& fingerprint = revocations.front().revoked_key_sha256_ed25519_raw;
  std::vector<node::key_standing::StandingVerdict> folds;
  for (const records::Attestation& edge : edges) {
    // An edge without a readable signing time counts as signed at the latest instant, so a missing
    // date never makes a binding look older than the revocation.
    const base::Instant at =
        node::key_standing::signed_asserted_at(edge).value_or(node::key_standing::latest_instant());
    // One verdict is pushed per edge, which keeps folds[i] matched to edges[i] for the refusal log
    // after the loop.
    folds.push_back(
        node::key_standing::statement_key_standing(*owner, fingerprint, revocations, at, now));
    // Standing 0 is the passing verdict. One passing edge is enough, so later edges are not judged
    // and refusals of earlier ones are not logged.
    if (folds.back().standing == 0) {
      base::log::debug(
          kTarget,
          "revoked_after: the owner's key is revoked, but this owner-binding was "
          "signed at or before the history bound \u2014 ownership stands",
          {{"node", node_key_id}, {"owner", *owner}, {"attestation_id", edge.attestation_id}});
      return owner;
    }
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    node::key_standing::log_revoked_after_refusal("auth::ownership", edges[i], folds[i]);
  }
  return std::nullopt;
}

std::variant<std::vector<std::string>, std::string> owned_nodes_in_federation(
    const fenra::federation::FederationDirectory& directory, std::string_view user_key_id) {
  std::vector<std::string> nodes;
  try {
    nodes = fenra::federation::admission::nodes_owned_by(directory, user_key_id);
  } catch (const std::exception& e) {
    return "nodes_owned_by(" + std::string(user_key_id) + "): " + e.what();
  }
  // unique drops only adjacent repeats, so the sort must come first: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::vector<std::string> kept;
  for (const std::string& node : nodes) {
    std::vector<records::Attestation> rows;
    try {
      rows = directory.list_attestations_for(node);
    } catch (const std::exception& e) {
      // One unreadable node gives up the whole answer, including nodes already kept, so a caller
      // never takes a partial list for a full one.
      return "list_attestations_for(" + node + "): " + e.what();
    }
    // The selection falls back to a binding at another scope when there is none at federation
    // scope, so the scope has to be tested again before the node is kept.
    const std::optional<records::Attestation> binding = select_owner_binding(rows, user_key_id);
    if (binding && binding->cohort_scope == "federation") kept.push_back(node);
  }
  return kept;
}

// A failed read is not logged and looks the same as an owner with no nodes; a caller that must
// tell them apart cannot do so from this result.
std::vector<std::string> owned_nodes_of(const fenra::federation::FederationDirectory& directory,
                                        std::string_view owner_key_id) {
  try {
    std::vector<std::string> nodes =
        fenra::federation::admission::nodes_stewarded_by(directory, owner_key_id);
    std::erase(nodes, std::string(owner_key_id));
    return nodes;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<records::Attestation> select_owner_binding(
    const std::vector<records::Attestation>& attestations, std::string_view owner_key_id) {
  auto responsible = [&](const records::Attestation& row) {
    if (row.attestation_type != "delegates_to" || row.attesting_key_id != owner_key_id) {
      return false;
    }
    // The envelope must be an object before a member is looked up; a missing or non-string purpose
    // also disqualifies the row.
    if (!row.attestation_envelope.is_object()) return false;
    const base::json::Value* purpose = row.attestation_envelope.find("delegation_purpose");
    return purpose != nullptr && purpose->is_string() && purpose->as_string() == "responsible_for";
  };
  // Two passes let scope outrank position: with a matching row at another scope first and a
  // federation one second, the second is returned. Within a pass the earliest row wins, so the
  // caller's order matters.
  for (const records::Attestation& row : attestations) {
    if (responsible(row) && row.cohort_scope == "federation") return row;
  }
  for (const records::Attestation& row : attestations) {
    if (responsible(row)) return row;
  }
  return std::nullopt;
}

std::string owner_sign_refusal_text(OwnerSignRefusal refusal, std::string_view error) {
  switch (refusal) {
    case OwnerSignRefusal::NotSignedIn:
      return "not signed in \u2014 an owner session is required to sign as the owner";
    case OwnerSignRefusal::NotTheOwner:
      return "signed in, but not as this node's owner \u2014 signing as the owner is the owner's "
             "own act";
    case OwnerSignRefusal::Delegated:
      return "this is a DELEGATED session. A delegate may act for the owner but may not author "
             "the owner's signature: the signature outlives the delegation, so a temporary grant "
             "would become permanent authority";
    case OwnerSignRefusal::NoFedIdentity:
      return "no responsible-user identity minted yet \u2014 create the federation ID first";
    case OwnerSignRefusal::Unowned:
      return "this node is not claimed, so it has no owner to sign as \u2014 a background loop's "
             "authority IS the owner binding, and there is not one yet";
    case OwnerSignRefusal::Unavailable:
      return "identity store unavailable: " + std::string(error);
  }
  // Reached only by a value outside the listed enumerators, which yields empty text.
  return {};
}

std::function<std::shared_ptr<const records::LocalSigner>()> owner_pen_on_host(
    std::filesystem::path keys_dir, std::string default_alias) {
  // The closure owns its copies of the folder and alias, so it can outlive the caller's arguments.
  return [keys_dir = std::move(keys_dir),
          alias = std::move(default_alias)]() -> std::shared_ptr<const records::LocalSigner> {
    auto pen = routes::auth::delegation_owner_signer(keys_dir, alias);
    if (auto* signer = std::get_if<std::shared_ptr<const records::LocalSigner>>(&pen)) {
      return *signer;
    }
    // 409: no owner seed here; otherwise the seed could not be opened.
    const http::Response& refused = std::get<http::Response>(pen);
    if (refused.status == 409) return nullptr;
    throw std::runtime_error(refused.body);
  };
}

}  // namespace fenra::server::routes::setup
