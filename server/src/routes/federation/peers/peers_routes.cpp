/*
 * Answers the read routes for federation peers and allegiance, and binds these and the sideband
 * writes to their paths. The router factory fills one PeersState, which the handlers then share as
 * const. A listing resolves the node's own identity, takes one sideband snapshot, then adds
 * admitted keys before announced peers, with one set of key ids removing repeats. Allegiance
 * widens from the node's own keys to their owners and trusted roots, then keeps the delegations
 * that stay inside that circle. A failed read of admitted keys or attestations ends in a 503,
 * while a failed read of the snapshot, announced peers, owners or roots only thins the answer.
 */
#include "routes/federation/peers/peers_routes.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node/sign_in/refusal.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/consent/consent_stance.hpp"
#include "node/federation/allegiance_facts.hpp"
#include "routes/federation/peers/peer_row.hpp"
#include "routes/federation/peers/sideband.hpp"
#include "routes/federation/peers/sideband_writes.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::routes::federation::peers {

namespace {

namespace json = base::json;

// The identity types the listing asks the directory for, in this order.
constexpr std::string_view kListedIdentityTypes[] = {
    "node", "steward", "wise_authority", "accord_holder", "partner", "witness", "agent"};

// The writer sorts the members, so handlers may push them in whatever order suits the code.
http::Response sorted_answer(json::Object body) {
  return http::Response::json(200, json::write_compact_sorted(json::Value(std::move(body))));
}

// Every decodable sideband of one snapshot, by key id. The only sideband read of a listing: the
// peers are looked up here, never read from the plane one by one.
std::unordered_map<std::string, PeerSideband> sideband_map(const node::config_plane::ConfigPlane& plane) {
  std::unordered_map<std::string, PeerSideband> out;
  std::map<std::string, node::config_plane::ConfigEntry> entries;
  try {
    entries = node::config_plane::config_snapshot(plane, kSidebandPrefix);
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget,
                    "peer sideband prefix-scan failed (serving bare rows): " + failure_text(e));
    // Still empty at this point, so the listing goes on and each peer takes its default trust and
    // no appearance.
    return out;
  }
  for (const auto& [key, entry] : entries) {
    // A key without the prefix would be cut at the wrong place below and filed under a false key
    // id.
    if (!key.starts_with(kSidebandPrefix)) continue;
    try {
      out.emplace(key.substr(kSidebandPrefix.size()), read_sideband(entry.value.to_json()));
    } catch (const std::exception&) {
      // Not a sideband: that peer is shown bare, without a word logged.
    }
  }
  return out;
}

// The row of a peer known by its announce alone. Its trust defaults to "unknown" where an admitted
// key gets "trusted", it is not canonical whatever the sideband says, and it carries last_seen,
// which build_peer_row leaves unset.
PeerRow announced_row(const records::AnnouncedPeer& peer, const PeerSideband* sideband) {
  PeerRow row;
  row.key_id = peer.key_id;
  row.pubkey_ed25519_base64 = peer.pubkey_ed25519_base64;
  row.pubkey_ml_dsa_65_base64 = peer.pubkey_ml_dsa_65_base64;
  row.canonical = false;
  row.trust = sideband != nullptr && sideband->trust ? *sideband->trust : "unknown";
  row.first_seen = row_time_text(peer.first_seen_at);
  if (sideband != nullptr) row.appearance = sideband->appearance;
  row.last_seen = row_time_text(peer.last_seen_at);
  return row;
}

// Null means no sideband, which both row builders accept. The pointer reaches into the map, so the
// map must outlive its use and keep the entry.
template <typename Map>
const PeerSideband* sideband_of(const Map& sidebands, const std::string& key_id) {
  const auto found = sidebands.find(key_id);
  return found == sidebands.end() ? nullptr : &found->second;
}

http::Response allegiance_refusal(std::string directory_text) {
  return node::sign_in::json_error(503, "allegiance: directory: " + directory_text);
}

// A linear search that lets get_allegiance keep subjects and roots as plain vectors, free of
// repeats and in the order they were found.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Admitted keys are gathered first and announced peers second, so a key found in both is shown
// with its admitted row. The rows follow the order of kListedIdentityTypes and, within a type, the
// directory's own order.
http::Response list_peers(const PeersState& state) {
  auto own = require_node_identity(state.plane->services);
  if (auto* refusal = std::get_if<http::Response>(&own)) return std::move(*refusal);
  const std::string& own_key_id = std::get<std::string>(own);
  const fenra::federation::FederationDirectory& directory = *state.directory;

  const auto sidebands = sideband_map(*state.plane);
  // Key ids already listed. A record returned for both "node" and "steward" is added under "node"
  // and skipped the second time.
  std::unordered_set<std::string> taken;
  json::Array rows;
  for (std::string_view type : kListedIdentityTypes) {
    std::vector<records::KeyRecord> records;
    try {
      records = directory.list_keys_by_identity_type(type);
    } catch (const std::exception& e) {
      // One failed type drops the rows gathered so far; the caller gets an error, not a listing
      // that looks complete.
      return node::sign_in::json_error(503, "store: " + failure_text(e));
    }
    for (const records::KeyRecord& record : records) {
      // The own key id is tested first and so does not enter the set, which is why the announced
      // loop below has to test it again.
      if (record.key_id == own_key_id || !taken.insert(record.key_id).second) continue;
      rows.push_back(
          peer_row_value(build_peer_row(directory, record, sideband_of(sidebands, record.key_id))));
    }
  }

  std::vector<records::AnnouncedPeer> announced;
  try {
    // If this throws, the vector stays empty and the loop below adds nothing, leaving the admitted
    // rows to be answered.
    announced = directory.list_announced_peers();
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget,
                    "announced-peer bookmarks unavailable \u2014 listing admitted peers only. "
                    "Peers this node has heard announce but not admitted will not appear.",
                    {{"error", failure_text(e)}});
  }
  for (const records::AnnouncedPeer& peer : announced) {
    if (peer.key_id == own_key_id || !taken.insert(peer.key_id).second) continue;
    rows.push_back(peer_row_value(announced_row(peer, sideband_of(sidebands, peer.key_id))));
  }

  // Counted before the rows are moved into the body; afterwards the array's size would no longer
  // be reliable.
  const auto total = static_cast<std::uint64_t>(rows.size());
  json::Object body;
  body.push_back("peers", json::Value(std::move(rows)));
  body.push_back("total", json::Value(total));
  return sorted_answer(std::move(body));
}

// Looks up key records only, so a peer without one gets a 404 here even if the listing shows it
// from its announce. The node's own key id is not excluded.
http::Response get_peer(const PeersState& state, std::string_view key_id) {
  std::optional<records::KeyRecord> record;
  try {
    record = state.directory->lookup_public_key(key_id);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(503, "store: " + failure_text(e));
  }
  if (!record) return node::sign_in::json_error(404, "peer not found");
  // Unlike the listing, which falls back to bare rows, a sideband read that yields a refusal ends
  // this answer. A peer that simply has no sideband gives an empty optional, passed on as null.
  auto sideband = read_peer_sideband(*state.plane, key_id);
  if (auto* refusal = std::get_if<http::Response>(&sideband)) return std::move(*refusal);
  const std::optional<PeerSideband>& found = std::get<std::optional<PeerSideband>>(sideband);
  json::Object body;
  body.push_back(
      "peer", peer_row_value(build_peer_row(*state.directory, *record, found ? &*found : nullptr)));
  // Written as an explicit null, so the member is present in the answer.
  body.push_back("reachability", json::Value(nullptr));
  return sorted_answer(std::move(body));
}

// Works in widening steps: own keys, their owners, the roots trusted by either, and then the
// records and delegations of those subjects. The identity is resolved directly and not through
// require_node_identity, so a failure carries the allegiance wording.
http::Response get_allegiance(const PeersState& state) {
  std::string node_key_id;
  try {
    node_key_id = engine::federation_key_id_of(state.plane->services);
  } catch (const std::exception& e) {
    return allegiance_refusal("resolve node identity: " + failure_text(e));
  }
  // Taken once, so the roots of every subject are judged at the same instant.
  const base::Instant now = state.plane->services.clock();
  const fenra::federation::FederationDirectory& directory = *state.directory;

  // The keys this node acts as, then their owners (not the owners' owners).
  std::vector<std::string> subjects = node::consent::self_key_ids(node_key_id);
  // Fixed before the loop because owners are appended to the same vector. With two own keys and
  // one new owner the vector grows to three, yet the loop stops after two. Indexing is needed as
  // well, since push_back may reallocate and invalidate iterators.
  const std::size_t own_count = subjects.size();
  for (std::size_t i = 0; i < own_count; ++i) {
    std::optional<std::string> owner;
    try {
      owner = fenra::federation::admission::owner_of(directory, subjects[i]);
    } catch (const std::exception&) {
      // An owner that cannot be read adds nothing; the rest of the answer still stands.
    }
    // Two own keys with the same owner add it once, and an owner that is itself an own key is not
    // added again.
    if (owner && !contains(subjects, *owner)) subjects.push_back(*owner);
  }

  std::vector<std::string> roots;
  for (const std::string& subject : subjects) {
    try {
      for (std::string& root : fenra::federation::trust_root::trusted_roots_of(directory, subject, now)) {
        if (!contains(roots, root)) roots.push_back(std::move(root));
      }
    } catch (const std::exception&) {
      // Roots that cannot be read add nothing.
    }
  }

  std::vector<records::KeyRecord> key_records;
  for (const std::string& subject : subjects) {
    // Own keys stand before owners in subjects, so they take the places first when the cap is
    // reached. A subject without a record uses up no place.
    if (key_records.size() >= kAllegianceKeyRecordCap) break;
    try {
      if (auto record = directory.lookup_public_key(subject)) {
        key_records.push_back(std::move(*record));
      }
    } catch (const std::exception&) {
      // A record that cannot be read is left out.
    }
  }

  // Every subject is read even once the rows are full, so a later store failure still fails
  // the answer rather than leaving it silently short of that subject.
  std::vector<records::Attestation> rows;
  for (const std::string& subject : subjects) {
    std::vector<records::Attestation> issued;
    try {
      issued = directory.list_attestations_by(subject);
    } catch (const std::exception& e) {
      return allegiance_refusal("list_attestations_by(" + subject + "): " + failure_text(e));
    }
    for (records::Attestation& row : issued) {
      // Leaves only the inner loop; the next subject's attestations are still fetched.
      if (rows.size() >= kAllegianceRowCap) break;
      if (row.attestation_type != "delegates_to" || row.tier != "federation") continue;
      // The issuer is a subject already, so this test closes the other end: an owner's delegation
      // to one of the node's keys is kept, one to an unrelated key is dropped.
      if (!contains(subjects, row.attested_key_id) && !contains(roots, row.attested_key_id)) {
        continue;
      }
      rows.push_back(std::move(row));
    }
  }

  json::Object body;
  body.push_back("allegiance", allegiance_facts_value(key_records, rows));
  return sorted_answer(std::move(body));
}

// Each handler captures its own copy of the shared pointer, so the state lives as long as any
// route that uses it. The routes run as blocking because their handlers wait on the directory or
// the config plane.
http::Router federation_peers_router(std::shared_ptr<const PeersState> state) {
  http::Router router;
  router.route(
      "/v1/federation/peers", "GET", [state](const http::Request&) { return list_peers(*state); },
      http::Run::kBlocking);
  router.route(
      "/v1/federation/peers/{key_id}", "GET",
      [state](const http::Request& request) {
        return get_peer(*state, request.param("key_id").value_or(""));
      },
      http::Run::kBlocking);
  router.route(
      "/v1/federation/allegiance", "GET",
      [state](const http::Request&) { return get_allegiance(*state); }, http::Run::kBlocking);
  router.route(
      "/v1/federation/peers/{key_id}/sas", "GET",
      [state](const http::Request& request) {
        return get_peer_sas(*state, request.param("key_id").value_or(""));
      },
      http::Run::kBlocking);
  using Write = http::Response (*)(const PeersState&, std::string_view, const http::Request&);
  // The three writes share one signature, so a single loop can register them. The lambda copies
  // the function pointer, because this array is gone once the router is returned.
  const std::pair<const char*, Write> writes[] = {
      {"/v1/federation/peers/{key_id}/trust", &put_peer_trust},
      {"/v1/federation/peers/{key_id}/appearance", &put_peer_appearance},
      {"/v1/federation/peers/{key_id}/sas", &put_peer_sas},
  };
  for (const auto& [path, write] : writes) {
    router.route(
        path, "PUT",
        [state, write](const http::Request& request) {
          return write(*state, request.param("key_id").value_or(""), request);
        },
        http::Run::kBlocking);
  }
  return router;
}

// Builds the state from the node's parts. Without an engine or a signer it returns an empty
// router, so none of these paths is registered.
http::Router federation_peers_router(const node::NodeRouterParts& parts) {
  if (parts.node.engine == nullptr || parts.node.signer == nullptr) return {};
  auto state = std::make_shared<PeersState>();
  auto plane = std::make_shared<node::config_plane::ConfigPlane>(
      node::config_plane::config_plane_of(*parts.node.engine, parts.node.signer->ed25519));
  // Must come before the next line, which moves plane away and leaves it null.
  state->directory = plane->services.directory;
  state->plane = std::move(plane);
  state->certs = parts.cert_store;
  // Holds its own copy of the signer and reads the public key on each call. The null test
  // therefore throws when the key is asked for, not while the router is being built.
  state->local_public_key = [signer = parts.node.signer->ed25519] {
    if (!signer) throw std::runtime_error("this node has no Ed25519 signer");
    return signer->public_key();
  };
  // The state is complete by now and is handed on as const, so handlers on several threads cannot
  // reassign its members.
  return federation_peers_router(std::shared_ptr<const PeersState>(std::move(state)));
}

}  // namespace fenra::server::routes::federation::peers
