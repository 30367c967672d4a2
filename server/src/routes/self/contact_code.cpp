/*
 * Builds the code that others paste to add the owner as a contact, and serves it on one GET route.
 * The handler gates the caller, reads the query, works out which key ids this node acts as and
 * hands all of that to `contact_code_answer`. That function first proves the owner's key record
 * fit for a code, then settles which announced nodes go in, looks up their transport keys and
 * encodes one `Fedcode` in two forms. Steps that can refuse return a variant holding either their
 * value or a finished response, and the first refusal ends the request. Requests share only the
 * const context.
 */
#include "routes/self/contact_code.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>

#include "node/context.hpp"
#include "node/consent/consent_stance.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/verify/fedcode.hpp"
#include "routes/families/caller.hpp"
#include "routes/self/device_labels.hpp"
#include "routes/self/owner_gate.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::self {

namespace json = base::json;

namespace {

namespace text {
// These sentences are for the person reading the screen. The machine-readable reason id and the
// detail travel beside them in the same refusal.
inline constexpr std::string_view kOwnerKeyAbsent =
    "This node does not hold your identity's key record, so it can't make your contact code.";
inline constexpr std::string_view kNotAPerson =
    "Your identity is not registered as a person, and only a person can be added as a contact.";
inline constexpr std::string_view kKeyNotDerived =
    "Your identity's key id does not match its key, so everyone you shared a code with would "
    "refuse it.";
inline constexpr std::string_view kNoPqcHalf =
    "Your identity has no post-quantum key half, so no one could add you from a code.";
inline constexpr std::string_view kNodeNotAnnounced =
    "That device isn't reachable, so it can't go in a code.";
inline constexpr std::string_view kUnencodable =
    "Your contact code could not be made from the keys this node holds.";
// Used as the detail of two refusals: a query string that can't be read, and a `nodes` list that
// names no id.
inline constexpr std::string_view kNodesForm =
    "nodes must be `none` or a comma-separated list of announced node key ids";
}  // namespace text

// 503 is for directory reads that threw and for a stored Ed25519 half that won't decode. `detail`
// names the call that failed and carries its error text.
http::Response unavailable(std::string_view detail) {
  return device_refusal_with_detail(503, "self.store_unavailable", message::kStoreUnavailable,
                                    detail);
}

// 409 is for an owner whose record was looked up without error but can't be turned into a code,
// including the case where there is no record.
http::Response conflict(std::string_view reason_id, std::string_view message,
                        std::string_view detail) {
  return device_refusal_with_detail(409, reason_id, message, detail);
}

// Keeps empty parts and trims nothing, so callers must do both: "a,,b" gives "a", "" and "b".
// Empty text gives one empty part, so the result has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // On the last part `end` is npos, and passing npos as the count takes everything up to the end
    // of the text.
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Matches `none` in any ASCII letter case once outer white space is gone, so " None " passes. The
// length test keeps a list such as "none,x" from matching and keeps the loop inside the four
// characters.
bool is_none(std::string_view value) {
  const std::string_view trimmed = base::trim_unicode_white(value);
  if (trimmed.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = trimmed[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != "none"[i]) return false;
  }
  return true;
}

// The first live Reticulum transport key held for any of `key_ids`, searched in that order.
std::variant<std::optional<std::string>, http::Response> transport_key_of(
    const fenra::federation::FederationDirectory& directory, const std::vector<std::string>& key_ids) {
  for (const std::string& key_id : key_ids) {
    std::vector<records::TransportDestination> destinations;
    try {
      destinations = directory.list_transport_destinations_for(key_id);
    } catch (const std::exception& e) {
      // A failed read stops the search instead of moving to the next id. Otherwise an unreadable
      // store would look the same as a node that has no transport key.
      return unavailable("list_transport_destinations_for(" + key_id + "): " + e.what());
    }
    for (const records::TransportDestination& d : destinations) {
      // A retired destination, or one without an Ed25519 key, is passed over and the scan goes on
      // through the rest of this id's rows and then the next id.
      if (d.transport_kind == "reticulum" && !d.retired_at && d.transport_ed25519_pubkey_base64)
        return std::optional<std::string>(*d.transport_ed25519_pubkey_base64);
    }
  }
  // An empty optional is a successful answer meaning no key was found. Callers must tell it apart
  // from the response alternative, which means refused.
  return std::optional<std::string>();
}

}  // namespace

std::variant<json::Value, http::Response> contact_code_answer(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id,
    const std::optional<std::string>& nodes, const std::vector<std::string>& this_node_key_ids) {
  const std::string owner(owner_key_id);
  std::optional<records::KeyRecord> record;
  try {
    record = directory.lookup_public_key(owner);
  } catch (const std::exception& e) {
    return unavailable("lookup_public_key(" + owner + "): " + e.what());
  }
  if (!record) return conflict("self.contact_code_owner_key_absent", text::kOwnerKeyAbsent, owner);

  // `identity_type` can list several types separated by commas, and one of them must be exactly
  // "user". "node,user" passes, while "superuser" does not, and neither does "node, user", whose
  // second part keeps its space.
  const std::vector<std::string> types = split(record->identity_type, ',');
  if (std::find(types.begin(), types.end(), "user") == types.end())
    return conflict("self.contact_code_not_a_person", text::kNotAPerson, record->identity_type);

  std::vector<std::uint8_t> ed25519;
  try {
    ed25519 = base::base64_decode(record->pubkey_ed25519_base64);
  } catch (const std::exception&) {
    return unavailable("the Ed25519 half registered for " + owner + " is not base64");
  }
  // The code's key id must derive from its key, or every reader refuses the code.
  const std::string label = owner.substr(0, std::min(owner.find('-'), owner.size()));
  // The label is the owner id up to its first dash, or the whole id if it has none: "alice-3f9c"
  // gives "alice". The id is then rebuilt from that label and the key and must come out identical.
  // The size test has to stay first, because the fixed span of 32 bytes may only be formed over a
  // vector that holds them.
  if (ed25519.size() != 32 ||
      records::format_key_id(label, std::span<const std::uint8_t, 32>(ed25519.data(), 32)) != owner)
    return conflict("self.contact_code_key_not_derived", text::kKeyNotDerived, owner);

  std::string commitment;
  try {
    // The throw lands in the catch just below, so a missing post-quantum half and an undecodable
    // one give the same 409. The hash covers the decoded key bytes, not their base64 text, and
    // comes out as 64 hex digits.
    if (!record->pubkey_ml_dsa_65_base64) throw std::invalid_argument("no post-quantum half");
    const std::vector<std::uint8_t> pqc = base::base64_decode(*record->pubkey_ml_dsa_65_base64);
    commitment = base::hex_encode(crypto::sha256(pqc));
  } catch (const std::exception&) {
    return conflict("self.contact_code_no_pqc_half", text::kNoPqcHalf, owner);
  }

  std::vector<std::string> announced;
  try {
    announced = fenra::federation::admission::nodes_owned_by(directory, owner);
  } catch (const std::exception& e) {
    return unavailable("nodes_owned_by(" + owner + "): " + e.what());
  }
  // `unique` drops only neighbouring duplicates, so the sort must come first. It also fixes the
  // order of nodes in the code and in the answer's lists, whatever order the directory returned.
  std::sort(announced.begin(), announced.end());
  announced.erase(std::unique(announced.begin(), announced.end()), announced.end());
  const std::set<std::string, std::less<>> announced_set(announced.begin(), announced.end());

  std::set<std::string, std::less<>> requested;
  // Three cases: no `nodes` value asks for every announced node, `none` leaves `requested` empty
  // so the code carries no node, and a list asks for just the ids in it.
  if (!nodes) {
    requested = announced_set;
  } else if (!is_none(*nodes)) {
    for (const std::string& part : split(*nodes, ',')) {
      const std::string_view id = base::trim_unicode_white(part);
      if (!id.empty()) requested.emplace(id);
    }
    // A value such as "," or one of blanks alone names nothing. It is refused rather than read as
    // `none`, which has to be written out.
    if (requested.empty())
      return device_refusal_with_detail(400, "self.bad_request", message::kBadRequest,
                                        text::kNodesForm);
    // All unknown ids are gathered before refusing, so one answer names every one of them.
    std::vector<std::string> unannounced;
    for (const std::string& id : requested) {
      if (!announced_set.contains(id)) unannounced.push_back(id);
    }
    if (!unannounced.empty())
      return device_refusal_with_detail(400, "self.node_not_announced", text::kNodeNotAnnounced,
                                        base::joined(unannounced, ","));
  }

  const std::set<std::string, std::less<>> this_node(this_node_key_ids.begin(),
                                                     this_node_key_ids.end());
  // Labels are decoration here: if they can't be read the map is empty and entries merely lack a
  // `label`, whereas a failed transport read refuses the request.
  const std::map<std::string, std::string, std::less<>> labels =
      list_self_devices(directory, owner);

  json::Array available;
  json::Array included;
  json::Array without_transport;
  verify::Fedcode code;
  for (const std::string& node : announced) {
    const bool is_this_node = this_node.contains(node);
    // The announced id is searched first so that its own key and label win. For this node the
    // other ids it acts as follow: with ids A and B and announced node A, the search is A, then B.
    std::vector<std::string> search{node};
    if (is_this_node) {
      for (const std::string& id : this_node_key_ids)
        if (id != node) search.push_back(id);
    }
    // The lookup runs before the test for requested nodes because `available_nodes` reports
    // `has_transport` for each announced node, even under `none`.
    auto transport = transport_key_of(directory, search);
    if (auto* refused = std::get_if<http::Response>(&transport)) return std::move(*refused);
    const std::optional<std::string>& key = std::get<std::optional<std::string>>(transport);

    json::Object entry;
    entry.push_back("node_key_id", json::Value(node));
    entry.push_back("announced", json::Value(true));
    entry.push_back("has_transport", json::Value(key.has_value()));
    entry.push_back("this_node", json::Value(is_this_node));
    // Stops at the first id with a label, so an entry gets at most one `label` member.
    for (const std::string& id : search) {
      if (const auto found = labels.find(id); found != labels.end()) {
        entry.push_back("label", json::Value(found->second));
        break;
      }
    }
    available.push_back(json::Value(std::move(entry)));

    if (!requested.contains(node)) continue;
    // A requested node without a key is reported, not refused. With A, B and C announced,
    // `nodes=A,B` and no key for B, `available_nodes` lists all three, `included_nodes` holds A
    // and `nodes_without_transport` holds B.
    if (!key) {
      without_transport.push_back(json::Value(node));
      continue;
    }
    json::Object carried;
    carried.push_back("key_id", json::Value(node));
    carried.push_back("transport_pubkey_ed25519_base64", json::Value(*key));
    included.push_back(json::Value(std::move(carried)));
    code.owned_nodes.push_back(verify::OwnedNode{node, *key});
  }

  code.kind = verify::FedcodeKind::User;
  code.key_id = owner;
  // Encoded again from the decoded bytes that the key id was checked against, rather than copied
  // from the record's text.
  code.pubkey = base::base64_encode(ed25519);
  if (!label.empty()) code.label = label;
  code.ml_dsa_65_pubkey_sha256 = commitment;
  std::string grouped;
  std::string compact;
  // Both forms come from the same filled struct, so they carry the same contact. An encoder that
  // throws refuses the request before any body is built.
  try {
    grouped = verify::encode_fedcode(code);
    compact = verify::encode_fedcode_compact(code);
  } catch (const std::exception& e) {
    return conflict("self.contact_code_unencodable", text::kUnencodable, e.what());
  }

  // True once at least one node with a transport key went into the code. It is false for `none`
  // and when no requested node has such a key.
  const bool reachable = !code.owned_nodes.empty();
  json::Object body;
  body.push_back("key_id", json::Value(owner));
  body.push_back("code", json::Value(std::move(grouped)));
  body.push_back("qr_payload", json::Value(std::move(compact)));
  body.push_back("format", json::Value("fedcode-v3"));
  body.push_back("ml_dsa_65_pubkey_sha256", json::Value(std::move(commitment)));
  body.push_back("available_nodes", json::Value(std::move(available)));
  body.push_back("included_nodes", json::Value(std::move(included)));
  body.push_back("nodes_without_transport", json::Value(std::move(without_transport)));
  body.push_back("reachable_without_directory", json::Value(reachable));
  return json::Value(std::move(body));
}

// The handler holds the context through a shared pointer, so it outlives this function for as long
// as the route exists. Without an engine or a certificate store the route is not registered at
// all.
http::Router self_contact_code_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (parts.node.engine == nullptr || !parts.cert_store) return router;
  auto context = std::make_shared<const routes::families::HouseholdContext>(
      routes::families::HouseholdContext::of(parts));
  router.route(
      "/v1/self/contact-code", "GET",
      [context](const http::Request& request) -> http::Response {
        // The gate comes before the query is read, so a caller it refuses gets that refusal
        // whatever the query says.
        auto gated = owner_gate_refusal(
            routes::families::resolve_caller(request, *context, /*allow_delegated=*/false));
        if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
        const auto& caller = std::get<routes::families::HouseholdCaller>(gated);
        routes::traces::QueryParams query;
        if (routes::traces::read_query(request.query, query))
          return device_refusal_with_detail(400, "self.bad_request", message::kBadRequest,
                                            text::kNodesForm);
        // The gate derived this node's key id; every key id the node acts as follows it.
        const std::vector<std::string> this_node = node::consent::self_key_ids(caller.node_key_id);
        auto answer =
            contact_code_answer(*context->directory, caller.owner_key_id, query.get("nodes"),
                                this_node);
        if (auto* refused = std::get_if<http::Response>(&answer)) return std::move(*refused);
        return http::Response::json(
            200, json::write_compact_sorted(std::get<json::Value>(answer)));
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::self
