/*
 * Handles the owner's request to peer with another node. The owner gate, declared profiles, body
 * parsing, wire check, key id match and ledger screening run first, and only then is the peer's
 * key registered, the replication consent recorded and the reconciler woken. Helpers hand a
 * refusal back as a value, or throw while the body is parsed, and the handler turns either into an
 * HTTP status. One context, built with the router, is shared by the requests and passed to the
 * handler as const, so per-request state lives in locals.
 */
#include "routes/federation/peering/peering.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/routes.hpp"
#include "routes/admin/selection.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/conformance/conformance.hpp"
#include "node/consent/consent_grants.hpp"
#include "routes/self/identity/key_gate.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/contract_hashes.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "routes/federation/peering/wire_check.hpp"
#include "node/reconcile_nudge.hpp"

namespace fenra::server::routes::federation::peering {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::federation_admin";
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 federation peering refused; an "
    "unowned node serves cleartext from the canonical root only (VR 3.2 / VR 1.13.5). Claim "
    "ownership first via POST /v1/setup/root.";
constexpr std::string_view kReconcilerNote =
    "consent:replication recorded; the node's reconcile loop converges the live replication "
    "runtime to it at runtime via set_peers \u2014 the peer becomes an active Initiator "
    "immediately, no restart (edge v5.1.0, FenraEdge#173 resolved)";
// Serves both as the list a node must declare in full to peer and as the build_profiles of the
// reply. The order here is also the order of the required and missing lists in a refusal.
constexpr const char* kProfileTokens[] = {"MCP", "MCC", "MCS"};
// Used when the config holds no usable threshold. The comparison is inclusive, so a ratio of
// exactly 5 still passes.
constexpr double kDefaultRatio = 5.0;
// Counted back from the moment of the request as whole days of 86400 seconds, so the default
// window spans 2592000 seconds.
constexpr std::int64_t kDefaultWindowDays = 30;

// Built once in peering_router and shared by the requests. The two raw pointers are borrowed from
// the node, which must outlive the router.
struct PeeringContext {
  routes::admin::AdminNode admin;
  // May be null. Config reads then find no value, and ensure_peer_consent returns an error,
  // because no grant can be authored without an engine.
  const engine::EngineHandle* engine = nullptr;
  // May be null, in which case the config plane is built with a null signing key.
  const node::FederationSigner* signer = nullptr;
};

struct PeeringRequest {
  std::string peer_key_id;
  // Kept as raw JSON. Parsing checks only that it is an object with a `record` object inside;
  // register_peer_with_consent does the full decoding.
  json::Value peer_key_record;
  // Empty when the field is absent, null or an empty array; later steps cannot tell these cases
  // apart.
  std::vector<std::string> attestation_prefixes;
  std::optional<std::string> mrg_wire_version;
  std::optional<std::string> wire_vocabulary_sha256;
};

// Used while reading the body; the exception is caught in peering and its text ends up in a 400
// answer after "bad request: ".
[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Treats an explicit null like an absent field, while any other type that is not a string is an
// error and is not quietly ignored. The name serves only the error text.
std::optional<std::string> optional_text(const json::Value& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) fail("invalid type for `" + std::string(name) + "`, expected a string");
  return value.as_string();
}

// Reads the body in two passes: a streaming pass that looks only for repeated known fields, then a
// tree pass that checks types and copies the values. Unknown fields are ignored, even when
// repeated. The function throws on the first problem, so a returned request has both mandatory
// fields and the right JSON types.
PeeringRequest read_request(std::string_view body) {
  // The tree reader keeps one value of a repeated key: repeats are looked for first.
  {
    json::Reader reader(body);
    // A body of another kind skips this pass and is rejected by the is_object test after the tree
    // parse.
    if (reader.peek() == json::Token::Object) {
      std::set<std::string, std::less<>> seen;
      reader.begin_object();
      while (const auto key = reader.next_key()) {
        const std::string name(*key);
        const bool known = name == "peer_key_id" || name == "peer_key_record" ||
                           name == "attestation_prefixes" || name == "mrg_wire_version" ||
                           name == "wire_vocabulary_sha256";
        // The insert reports whether the name is new, so the second `peer_key_id` in a body fails
        // here, before a tree that holds just one of the two values is built.
        if (known && !seen.insert(name).second) fail("duplicate field `" + name + "`");
        reader.skip_value();
      }
    }
  }
  const json::Value value = json::parse(body);
  if (!value.is_object()) fail("invalid type, expected struct PeeringRequest");
  PeeringRequest request;
  const json::Value* key_id = value.find("peer_key_id");
  if (key_id == nullptr) fail("missing field `peer_key_id`");
  if (!key_id->is_string()) fail("invalid type for `peer_key_id`, expected a string");
  request.peer_key_id = key_id->as_string();
  const json::Value* record = value.find("peer_key_record");
  if (record == nullptr) fail("missing field `peer_key_record`");
  // The handler later dereferences find("record") without a null test and relies on this check.
  if (!record->is_object() || record->find("record") == nullptr ||
      !record->find("record")->is_object()) {
    fail("invalid type for `peer_key_record`, expected a signed key record");
  }
  request.peer_key_record = *record;
  if (const json::Value* prefixes = value.find("attestation_prefixes");
      prefixes != nullptr && !prefixes->is_null()) {
    if (!prefixes->is_array()) fail("invalid type for `attestation_prefixes`, expected a sequence");
    for (const json::Value& item : prefixes->as_array()) {
      if (!item.is_string()) fail("invalid type in `attestation_prefixes`, expected a string");
      request.attestation_prefixes.push_back(item.as_string());
    }
  }
  if (const json::Value* v = value.find("mrg_wire_version")) {
    request.mrg_wire_version = optional_text(*v, "mrg_wire_version");
  }
  if (const json::Value* v = value.find("wire_vocabulary_sha256")) {
    request.wire_vocabulary_sha256 = optional_text(*v, "wire_vocabulary_sha256");
  }
  return request;
}

// Finds this build's pinned vocabulary hash among the engine's contract hashes. If the contract is
// not listed the result is empty, and check_peer_wire then refuses a peer that announces a hash,
// since a 64-character value cannot equal it.
std::string local_vocabulary() {
  for (const engine::ContractHash& c : engine::contract_hashes()) {
    if (c.contract == "envelope_vocabulary_sha256") return std::string(c.pinned);
  }
  return {};
}

// Gives no value both for a missing engine and for whatever the plane reports as unset, so callers
// need just one fallback. Exceptions from the plane pass through to the caller.
std::optional<node::config_plane::ConfigEntry> config_value(const PeeringContext& context,
                                                      std::string_view key) {
  if (context.engine == nullptr) return std::nullopt;
  const auto plane = node::config_plane::config_plane_of(
      *context.engine, context.signer != nullptr ? context.signer->ed25519 : nullptr);
  return node::config_plane::read_config_value(plane, key);
}

// The node's one conformance reading, in this route's spelling of the profiles. The reader
// fails closed (and logs why) on an unreadable, malformed or unknown declaration.
Conformance declared_conformance(const PeeringContext& context) {
  const node::conformance::ConformanceDeclaration declared = node::conformance::declared_conformance(
      [&context](std::string_view key) -> std::optional<json::Value> {
        const std::optional<node::config_plane::ConfigEntry> entry = config_value(context, key);
        // An unset key is passed on as no value, which keeps it distinct from an entry whose value
        // is JSON null.
        if (!entry) return std::nullopt;
        return entry->value.to_json();
      });
  Conformance out;
  out.declared_by_config = declared.declared_by_config;
  for (const node::conformance::ConformanceProfile p : declared.profiles) {
    out.profiles.emplace_back(node::conformance::peering_token(p));
  }
  return out;
}

// Builds the conformance block of the success reply. `profiles` is what the node declared, whereas
// `build_profiles` is the fixed token list; the wire version and vocabulary hash are the same
// local values the peer was checked against.
json::Value conformance_json(const Conformance& conformance) {
  json::Array profiles;
  for (const std::string& p : conformance.profiles) profiles.emplace_back(p);
  json::Array build;
  for (const char* p : kProfileTokens) build.emplace_back(p);
  json::Object out;
  out.push_back("profiles", json::Value(std::move(profiles)));
  out.push_back("build_profiles", json::Value(std::move(build)));
  out.push_back("mrg_wire_version", kLocalWireVersion);
  out.push_back("wire_vocabulary_sha256", local_vocabulary());
  out.push_back("declared_by_config", conformance.declared_by_config);
  return json::Value(std::move(out));
}

// `peer` requires all three profiles.
std::optional<http::Response> require_conformance(const Conformance& conformance) {
  std::vector<std::string> missing;
  for (const char* p : kProfileTokens) {
    // The element type is std::string, so this compares text and not pointers, and the order of
    // the declared profiles does not matter. A node declaring only MCC gets a missing list of MCP
    // and MCS.
    if (std::find(conformance.profiles.begin(), conformance.profiles.end(), p) ==
        conformance.profiles.end()) {
      missing.emplace_back(p);
    }
  }
  if (missing.empty()) return std::nullopt;
  const auto list = [](const std::vector<std::string>& items) {
    json::Array out;
    for (const std::string& item : items) out.emplace_back(item);
    return json::Value(std::move(out));
  };
  std::vector<std::string> required(std::begin(kProfileTokens), std::end(kProfileTokens));
  // Written as a compact JSON array because the error text shows it twice: as the requirement and
  // as the value to send in the PUT.
  const std::string required_text = json::write_compact(list(required));
  json::Object body;
  body.push_back("error", "'peer' requires the VR 2.2 conformance profile(s) " + required_text +
                              " \u2014 this node does not declare " +
                              json::write_compact(list(missing)) +
                              ". A node performs on the federation wire only the roles it CLAIMS "
                              "(VR 2.2). Fix the declaration: PUT /v1/config/"
                              "node.conformance_profiles " +
                              required_text);
  body.push_back("conformance_level", "VR 2.2");
  body.push_back("verb", "peer");
  body.push_back("required", list(required));
  body.push_back("declared", list(conformance.profiles));
  body.push_back("missing", list(missing));
  body.push_back("detail", "a node that does not declare a role performs none of its operations");
  return http::Response::json(403, json::write_compact(json::Value(std::move(body))));
}

// Two decimals for the refusal text only; the decision uses the unrounded numbers, so 5001
// withdraws to 1000 recants is refused at threshold 5 although both print as 5.00. The buffer is
// ample for this use: a ratio of 64-bit counts has at most 20 digits before the point, and a
// threshold is printed only when it is smaller than the ratio.
std::string fixed2(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The refusal's text, or none when the peer's in-window ratio stays within the threshold.
std::optional<std::string> check_withdraws_arbitrage(const PeeringContext& context,
                                                     const std::string& attester) {
  // The defaults are set first and replaced one by one, so a missing or unusable entry, or an
  // exception halfway, leaves a working value in place. A config problem therefore never blocks
  // peering by itself, unlike an unreadable ledger below.
  double ratio_threshold = kDefaultRatio;
  std::int64_t window_days = kDefaultWindowDays;
  try {
    if (auto entry = config_value(context, "policy.withdraws_arbitrage.ratio_threshold")) {
      const json::Value v = entry->value.to_json();
      // Anything but a number becomes -1 and so fails the test below. That test also turns away
      // zero, negative values and numbers that overflow to infinity, such as 1e999, which would
      // make the threshold meaningless.
      const double read = v.is_number() ? std::strtod(v.as_number().text.c_str(), nullptr) : -1;
      if (std::isfinite(read) && read > 0) {
        ratio_threshold = read;
      } else {
        base::log::warn(kTarget,
                        "VR 4.1.4: unusable withdraws-arbitrage ratio threshold in config \u2014 "
                        "using default",
                        {});
      }
    }
    if (auto entry = config_value(context, "policy.withdraws_arbitrage.window_days")) {
      const json::Value v = entry->value.to_json();
      // atoll stops at the decimal point, so 0.5 reads as 0 and falls back to the default, while
      // 7.9 gives a window of 7 days.
      const long long read = v.is_number() ? std::atoll(v.as_number().text.c_str()) : 0;
      if (read > 0) {
        window_days = read;
      } else {
        base::log::warn(kTarget,
                        "VR 4.1.4: unusable withdraws-arbitrage window in config \u2014 using "
                        "default",
                        {});
      }
    }
  } catch (const std::exception&) {
    base::log::warn(kTarget,
                    "VR 4.1.4: config read failed \u2014 using the default withdraws-arbitrage "
                    "threshold",
                    {});
  }
  const base::Instant now = base::Instant::now();
  const base::Instant since{now.seconds - window_days * 86400, now.nanos};
  std::vector<records::Attestation> rows;
  try {
    // A failed read must not look like an empty ledger: no rows would give a ratio of 0 and let
    // the peer pass.
    rows = context.admin.directory->list_attestations_by(attester);
  } catch (const std::exception& error) {
    return "VR 4.1.4 withdraws-arbitrage refusal: the behavioral ledger for attester " + attester +
           " could not be read (" + error.what() + ") \u2014 failing closed";
  }
  std::uint64_t withdraws = 0;
  std::uint64_t recants = 0;
  for (const records::Attestation& row : rows) {
    // Both ends of the window count, so a row asserted exactly at `since` or at `now` is included.
    // Rows dated in the future are left out along with those that are too old.
    if (row.asserted_at < since || now < row.asserted_at) continue;
    if (row.attestation_type == "withdraws") ++withdraws;
    if (row.attestation_type == "recants") ++recants;
  }
  // The divisor is at least 1, which avoids a division by zero and makes the ratio equal the count
  // of withdraws when there are no recants. At the default threshold, 5 withdraws and 0 recants
  // give 5 and pass, 6 and 0 are refused, and 12 and 2 give 6 and are refused too. An empty ledger
  // gives 0.
  const double ratio =
      static_cast<double>(withdraws) / static_cast<double>(std::max<std::uint64_t>(recants, 1));
  if (ratio <= ratio_threshold) return std::nullopt;
  return "VR 4.1.4 withdraws-arbitrage refusal: attester " + attester +
         " has an in-window withdraws:recants ratio of " + fixed2(ratio) + ":1 (" +
         std::to_string(withdraws) + " withdraws / " + std::to_string(recants) + " recants since " +
         routes::admin::offset_rfc3339(since) + "), exceeding the configured " + fixed2(ratio_threshold) +
         ":1 threshold \u2014 it retracts instead of recanting and never pays the epistemic-error "
         "price";
}

// Registers the peer's self-signed key; a key already held counts as registered.
std::optional<std::string> register_peer_with_consent(const PeeringContext& context,
                                                      const json::Value& signed_record) {
  records::SignedKeyRecord record;
  try {
    // Decoding errors are returned as text like the other refusals, so the handler sees one kind
    // of failure: a string means refused, no value means the key is held.
    record = codecs::read_signed_key_record(signed_record);
  } catch (const std::exception& error) {
    return "register Node B federation key (fail-secure verify): " + std::string(error.what());
  }
  // Tested before the lookup, so such a record is refused here even if its key is already in the
  // directory.
  if (record.record.identity_type == "accord_holder") {
    return std::string(
        "refusing to register an accord_holder key via the peering route \u2014 accord holders "
        "must be admitted through the custody-gated POST /v1/accord/holder");
  }
  const auto& directory = *context.admin.directory;
  try {
    // Makes a repeated request succeed at this step, so a retry after a failed consent can go on
    // to record the grant.
    if (directory.lookup_public_key(record.record.key_id)) {
      base::log::info(kTarget,
                      "peer-key registration is a benign conflict (key already present) \u2014 "
                      "continuing",
                      {{"peer_key_id", record.record.key_id}});
      return std::nullopt;
    }
    // Any hardware custody the record claims is proven first, then the whole registration
    // proof, both halves, before the write.
    routes::self::identity::register_federation_key_gated(record, directory);
  } catch (const std::exception& error) {
    return "register Node B federation key (fail-secure verify): " + std::string(error.what());
  }
  base::log::info(kTarget,
                  "registered Node B's self-signed key via register_federation_key (fail-secure "
                  "admission gate; directed-consent replication admission)",
                  {{"peer_key_id", record.record.key_id}});
  return std::nullopt;
}

// The live replication grant toward the peer covering the prefixes, authored (or widened) by
// the node's consent procedure.
std::variant<node::consent::CoverageOutcome, std::string> ensure_peer_consent(
    const PeeringContext& context, const std::string& self_key, const std::string& peer,
    const std::vector<std::string>& prefixes) {
  if (context.engine == nullptr) return std::string("no engine on this node");
  try {
    const auto plane = node::config_plane::config_plane_of(
        *context.engine, context.signer != nullptr ? context.signer->ed25519 : nullptr);
    return node::consent::ensure_consent_coverage(plane.services, self_key, peer, prefixes);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// Runs the checks and answers with the first that fails: the owner gate's own response, 403 for
// undeclared profiles, 400 for a bad body, 409 for an incompatible wire, 400 for a key id
// mismatch, 403 for the ledger screening, 400 for a rejected key and 500 for a failed consent. New
// checks belong before register_peer_with_consent, which makes the first write to the directory.
http::Response peering(const http::Request& request, const PeeringContext& context) {
  auto guard =
      routes::admin::owner_guard(request, context.admin, routes::admin::OwnerGate::kFederation, kUnowned, "peer");
  if (auto* refusal = std::get_if<http::Response>(&guard)) return std::move(*refusal);
  const Conformance conformance = declared_conformance(context);
  if (auto refusal = require_conformance(conformance)) return std::move(*refusal);
  PeeringRequest body;
  try {
    body = read_request(request.body);
  } catch (const std::exception& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  // A peer that announces neither version nor vocabulary passes this check, because
  // check_peer_wire then assumes the local version.
  auto wire =
      check_peer_wire(body.mrg_wire_version, body.wire_vocabulary_sha256, local_vocabulary());
  if (auto* refusal = std::get_if<WireRefusal>(&wire)) {
    base::log::warn(kTarget, "VR 2.6.4: peering REFUSED \u2014 incompatible peer wire",
                    {{"peer_key_id", body.peer_key_id},
                     {"error", refusal->code},
                     {"peer_wire", refusal->peer_version},
                     {"local_wire", refusal->local_version}});
    json::Object reply;
    reply.push_back("error", refusal->code);
    reply.push_back("local_mrg_wire_version", refusal->local_version);
    reply.push_back("peer_mrg_wire_version", refusal->peer_version);
    reply.push_back("local_wire_vocabulary_sha256", refusal->local_vocabulary);
    // Null tells the caller that no hash was announced; otherwise the value is echoed as it was
    // sent, before trimming and lowercasing.
    reply.push_back("peer_wire_vocabulary_sha256", refusal->peer_vocabulary
                                                       ? json::Value(*refusal->peer_vocabulary)
                                                       : json::Value());
    reply.push_back("detail", refusal->message);
    return http::Response::json(409, json::write_compact(json::Value(std::move(reply))));
  }
  // This is the peer's version, not the local one, and it becomes negotiated_mrg_wire_version in
  // the reply. A peer announcing 1.0.7-rc2 to a 1.0.0-rc2 node reads back 1.0.7-rc2.
  const WireVersion accepted = std::get<WireVersion>(wire);
  // The ledger screening and the consent use the id from the request, while registration uses the
  // id inside the record. Requiring them to be equal makes sure the key that was screened is the
  // one registered and granted to.
  const json::Value* record_key = body.peer_key_record.find("record")->find("key_id");
  if (record_key == nullptr || !record_key->is_string() ||
      record_key->as_string() != body.peer_key_id) {
    return node::sign_in::json_error(400, "peer_key_id does not match peer_key_record.record.key_id");
  }
  if (auto refusal = check_withdraws_arbitrage(context, body.peer_key_id)) {
    base::log::warn(kTarget, "VR 4.1.4 withdraws-arbitrage: REFUSING federation peering",
                    {{"peer_key_id", body.peer_key_id}, {"refusal", *refusal}});
    return node::sign_in::json_error(403, *refusal);
  }
  // From here on state changes. If the consent step then fails, the key stays registered, and the
  // same request can be sent again.
  if (auto failure = register_peer_with_consent(context, body.peer_key_record)) {
    return node::sign_in::json_error(400, "peer key registration rejected: " + *failure);
  }
  // The normalized set, not the list as sent, goes into the grant and is echoed in the reply, so
  // the caller sees what was actually asked for.
  const std::vector<std::string> prefixes = node::consent::normalize_string_set(body.attestation_prefixes);
  auto grant =
      ensure_peer_consent(context, *context.admin.signer_key_id, body.peer_key_id, prefixes);
  if (auto* failure = std::get_if<std::string>(&grant)) {
    return node::sign_in::json_error(500, "emit replication consent: " + *failure);
  }
  const node::consent::CoverageOutcome& live = std::get<node::consent::CoverageOutcome>(grant);
  // The recorded consent reaches the live runtime through the reconciler; woken now, it does
  // not wait out its cadence.
  node::nudge_replication_reconcile("federation peering recorded");
  json::Array prefix_list;
  for (const std::string& p : prefixes) prefix_list.emplace_back(p);
  json::Object reply;
  reply.push_back("peer_key_id", body.peer_key_id);
  reply.push_back("grant_attestation_id", live.attestation_id);
  reply.push_back("grant_content_hash", live.content_hash);
  reply.push_back("freshly_emitted", live.freshly_created);
  reply.push_back("attestation_prefixes", json::Value(std::move(prefix_list)));
  reply.push_back("reconciler_note", kReconcilerNote);
  reply.push_back("negotiated_mrg_wire_version", accepted.text());
  reply.push_back("conformance", conformance_json(conformance));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

}  // namespace

// The handler captures the shared pointer by value, so the context lives as long as the handler
// does. The engine and signer behind it are not kept alive this way.
http::Router peering_router(const node::NodeRouterParts& parts) {
  auto context = std::make_shared<PeeringContext>();
  context->admin = routes::admin::admin_node_of(parts);
  context->engine = parts.node.engine;
  context->signer = parts.node.signer;
  http::Router router;
  router.post(
      "/v1/federation/peering",
      [context](const http::Request& request) { return peering(request, *context); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::federation::peering
