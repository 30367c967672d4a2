/*
 * Serves the first-run claim that gives an unowned node its owner, and builds the state that claim
 * runs on. A request is decoded whole, checked against this node's identity, one-time PIN and
 * cohort, and only then is the signed owner-binding stored and a root certificate written under
 * the claim lock. Spending the PIN comes after the certificate write, so an earlier refusal leaves
 * it usable. The steps after that, such as retiring duplicates, anchoring the agent and accepting
 * roots, log their reported failures and leave the claim standing. The answer carries a session or
 * points the claimant to a local pickup.
 */
#include "routes/setup/setup_routes.hpp"

#include <algorithm>
#include <cstring>

#include "routes/accord/accord_object.hpp"
#include "routes/auth/device_grant.hpp"
#include "routes/auth/login.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/consent/consent_stance.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/server/config.hpp"
#include "fenra/verify/fedcode.hpp"
#include "node/owner/owner.hpp"
#include "routes/setup/owner_binding.hpp"
#include "node/replication/receive_axis.hpp"
#include "node/reconcile_nudge.hpp"
#include "node/trust_root/acceptance.hpp"

namespace fenra::server::routes::setup {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::auth::bootstrap";

// All members are optional so that decoding and checking stay apart: a missing member is refused
// later, by the step that needs it and with that step's own reason, rather than as a malformed
// body.
struct RootClaimRequest {
  std::optional<std::string> node_code;
  std::optional<std::string> key_id;
  std::optional<std::string> pubkey_ed25519_base64;
  std::optional<std::string> claim_pin;
  std::optional<std::string> cohort_scope;
  std::optional<SignedOwnerBinding> owner_binding;
  std::optional<std::string> owner_username;
  std::optional<std::string> owner_password;
  std::optional<std::string> owner_oauth_provider;
  std::optional<std::string> owner_oauth_external_id;
  std::optional<records::KeyRecord> claimer_key_record;
};

// A missing member and an explicit null both give nullopt. Any other non-string throws, which
// handle_root_claim answers with 400 body_invalid, so a wrong type is never mistaken for an absent
// member.
std::optional<std::string> text_of(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw std::runtime_error("invalid type: " + json::write_compact(*v) + ", expected a string");
  }
  return v->as_string();
}

RootClaimRequest read_claim(std::string_view body) {
  RootClaimRequest out;
  // An empty body counts as a claim without members, so the claimant is told that the node code is
  // missing instead of getting a JSON parse error.
  if (body.empty()) return out;
  const json::Value value = routes::accord::parse_strict(body);
  if (!value.is_object()) {
    throw std::runtime_error("invalid type: " + json::write_compact(value) +
                             ", expected struct RootClaimRequest");
  }
  out.node_code = text_of(value, "node_code");
  out.key_id = text_of(value, "key_id");
  out.pubkey_ed25519_base64 = text_of(value, "pubkey_ed25519_base64");
  out.claim_pin = text_of(value, "claim_pin");
  out.cohort_scope = text_of(value, "cohort_scope");
  if (const json::Value* b = value.find("owner_binding"); b != nullptr && !b->is_null()) {
    out.owner_binding = read_signed_owner_binding(*b);
  }
  out.owner_username = text_of(value, "owner_username");
  out.owner_password = text_of(value, "owner_password");
  out.owner_oauth_provider = text_of(value, "owner_oauth_provider");
  out.owner_oauth_external_id = text_of(value, "owner_oauth_external_id");
  if (const json::Value* k = value.find("claimer_key_record"); k != nullptr && !k->is_null()) {
    // A claiming node sends its signed key record, {"record": {...}}; a wizard may send the key
    // record itself.
    const json::Value* inner =
        k->is_object() && k->find("key_id") == nullptr ? k->find("record") : nullptr;
    // The wrapper is recognised by the lack of a top-level key_id. When there is no "record"
    // member either, inner stays null and the value itself goes to the reader, which then decides.
    // The value is written back to text because the reader takes text.
    out.claimer_key_record = codecs::read_key_record_text(json::write_compact(inner ? *inner : *k));
  }
  return out;
}

// Strips the six ASCII whitespace characters from both ends and keeps those inside. Text made only
// of whitespace becomes empty, which the callers treat the same as an absent value.
std::string trim(std::string_view text) {
  const auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Equal bytes and length, in time independent of where they first differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths start diff at 1, and since later steps only OR bits in, it can't return to
  // zero. Without that start, "12" and "12" followed by a zero byte would compare equal, because
  // positions past the end of the shorter text read as 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

http::Response refuse(int status, std::string_view reason, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason, message);
}

// Returns active root certificates in the store's order, stopping at at_most. The size is compared
// after the push, so at_most must be at least 1; with 0 the comparison would never match and the
// cap would not apply. Store exceptions pass through to the caller.
std::vector<node::sign_in::WaCert> active_roots(const node::sign_in::WaCertStore& store, std::size_t at_most) {
  std::vector<node::sign_in::WaCert> out;
  for (node::sign_in::WaCert& cert : store.list_by_role(node::sign_in::WaRole::root, 128)) {
    if (!cert.active) continue;
    out.push_back(std::move(cert));
    if (out.size() == at_most) break;
  }
  return out;
}

// Nullopt means the claim names this node. A supplied node_code takes precedence: key_id and
// pubkey_ed25519_base64 are then not consulted, even when the code can't be decoded. The pair
// counts only when both halves are present.
std::optional<http::Response> require_claim_node(const SetupState& state,
                                                 const RootClaimRequest& claim) {
  std::string key_id;
  std::string pubkey;
  if (claim.node_code) {
    try {
      const verify::Fedcode code = verify::parse_fedcode(*claim.node_code);
      key_id = code.key_id;
      pubkey = code.pubkey;
    } catch (const std::exception& e) {
      return refuse(400, "auth.claim.node_code_invalid",
                    std::string("supplied NodeCode is undecodable: ") + e.what());
    }
  } else if (claim.key_id && claim.pubkey_ed25519_base64) {
    key_id = *claim.key_id;
    pubkey = *claim.pubkey_ed25519_base64;
  } else {
    return refuse(400, "auth.claim.node_code_missing",
                  "first-run ROOT claim must pin this node's identity: supply `node_code` "
                  "(FENRA-V1-...) or `key_id` + `pubkey_ed25519_base64`");
  }
  // Both parts must match exactly. The key is compared as text, not as decoded bytes, so it has to
  // be spelled in the same base64 form that setup_state_of produces.
  if (key_id != state.node_key_id || pubkey != state.node_pubkey_b64) {
    return refuse(400, "auth.claim.wrong_node",
                  "supplied NodeCode does not match this node's identity \u2014 you may have "
                  "reached the wrong node");
  }
  return std::nullopt;
}

std::optional<http::Response> require_claim_pin(const SetupState& state,
                                                const RootClaimRequest& claim) {
  // A missing PIN holder and a holder without a current PIN are the same state: not armed. This is
  // tested before the claimant's PIN, so on a node whose PIN is spent the answer is not_armed
  // whatever PIN was sent.
  const std::optional<std::string> armed = state.pin ? state.pin->current() : std::nullopt;
  if (!armed) {
    return refuse(401, "auth.claim.not_armed",
                  "this node is not armed for a first-run claim (no one-time PIN) \u2014 "
                  "ownership may already be claimed");
  }
  if (!claim.claim_pin) {
    return refuse(401, "auth.claim.pin_missing",
                  "first-run ROOT claim must carry `claim_pin` (the one-time PIN printed on this "
                  "node's console at boot)");
  }
  // The claimant's PIN is compared untrimmed, so a trailing space or newline makes it invalid.
  if (!same_secret(*claim.claim_pin, *armed)) {
    return refuse(401, "auth.claim.pin_invalid", "invalid one-time claim PIN");
  }
  return std::nullopt;
}

// Yields the trimmed cohort or the refusal to send. Matching is case-sensitive after trimming: "
// self " is accepted and returned as "self", while "Self" is refused. "federation" is not accepted
// at this step either.
std::variant<std::string, http::Response> require_claim_cohort(const RootClaimRequest& claim) {
  const std::string cohort = trim(claim.cohort_scope.value_or(""));
  if (!claim.cohort_scope || cohort.empty()) {
    return refuse(400, "auth.claim.cohort_missing",
                  "first-run ROOT claim must carry `cohort_scope` (one of self|family|community)");
  }
  if (cohort != "self" && cohort != "family" && cohort != "community") {
    std::string quoted;
    // The claimant's text is quoted as a JSON string, so quotes and control characters in it
    // appear escaped in the message.
    json::write_string(cohort, quoted);
    return refuse(
        400, "auth.claim.cohort_invalid",
        "invalid cohort_scope " + quoted + " \u2014 must be one of self|family|community");
  }
  return cohort;
}

// Changes only A to Z, independent of the locale; the bytes of multi-byte UTF-8 characters lie
// outside that range and stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace {

// Does nothing when no anchor function was set. Otherwise the outcome is only logged and not
// returned, so a reported AnchorFailed does not change the claim's answer.
void anchor_agent_at_claim(const SetupState& state) {
  if (!state.anchor_agent) return;
  const boot::AnchorOutcome outcome = state.anchor_agent();
  if (const auto* failed = std::get_if<boot::AnchorFailed>(&outcome)) {
    base::log::warn(kTarget,
                    "first-run claim: anchoring the agent to its owner FAILED (non-fatal) \u2014 "
                    "the covering consent door retries",
                    {{"error", failed->error}});
  } else if (const auto* anchored = std::get_if<boot::AgentAnchored>(&outcome)) {
    base::log::info(kTarget,
                    "first-run claim: agent anchored to owner (the actor is an occurrence of its "
                    "human)",
                    {{"pair_id", anchored->bilateral_pair_id}});
  } else {
    base::log::info(kTarget,
                    "first-run claim: no agent to anchor (not a split home, already anchored, or "
                    "no owner pen on this host)");
  }
}

// The result has three meanings, told apart in order: nullopt when there is no owner pen here, an
// empty list when the acceptance was already on record, and a non-empty list naming the roots
// accepted just now.
void accept_roots_as_owner(const SetupState& state, const std::string& owner_key_id) {
  std::optional<std::vector<std::string>> roots;
  try {
    roots = routes::trust_root::owner_root_acceptance(state.services, owner_key_id, state.owner_pen);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "first-run claim: the owner's root acceptance FAILED (non-fatal) \u2014 "
                    "retried at boot",
                    {{"error", e.what()}});
    return;
  }
  if (!roots) {
    base::log::info(kTarget,
                    "first-run claim: no owner pen on this host \u2014 the owner's root "
                    "acceptance is written where the pen is");
    return;
  }
  if (roots->empty()) {
    base::log::info(kTarget, "first-run claim: the owner's root acceptance already on record");
    return;
  }
  json::Array listed;
  for (const std::string& root : *roots) listed.push_back(json::Value(root));
  base::log::info(kTarget, "first-run claim: the OWNER accepted the root(s)",
                  {{"roots", json::write_compact(json::Value(std::move(listed)))}});
  // Reached only when something new was accepted; the other outcomes return earlier and leave
  // replication alone.
  node::replication::kick_replication("owner accepted the root at claim");
}

}  // namespace

// Runs the claim in a fixed order: checks that write nothing, then the binding, the certificate
// and the PIN, then follow-up work. A refusal before the certificate write returns with the PIN
// unspent, and the lock is released by its destructor.
http::Response handle_root_claim(const SetupState& state, const http::Request& request) {
  const node::sign_in::WaCertStore& store = *state.store;
  // Held from the first look at the roots until the PIN is consumed. Two requests in this process
  // would otherwise both find no root, both match the same PIN and both write an owner.
  std::unique_lock claim_lock(*state.claim_lock);
  // 1. An OAuth placeholder ROOT the claim may be made beside.
  std::optional<node::sign_in::WaCert> placeholder;
  // A store failure here is swallowed on purpose: placeholder stays empty and step 2 asks the
  // store again, answering 503 if it still fails.
  try {
    std::vector<node::sign_in::WaCert> roots = active_roots(store, 8);
    // A placeholder must be the sole active root, hold both OAuth halves and have an id without
    // the "wa-root-" prefix that step 11 gives to claimed owners. A root made by an earlier claim
    // therefore never qualifies, even if it has an OAuth pair. Asking for up to eight is what lets
    // a second root show.
    if (roots.size() == 1 && !roots[0].wa_id.starts_with("wa-root-") && roots[0].oauth_provider &&
        roots[0].oauth_external_id) {
      placeholder = roots[0];
    }
  } catch (const std::exception&) {
  }
  // 2.
  try {
    // One active root is enough to close setup, so the search stops at the first. A placeholder
    // found in step 1 lifts this refusal.
    if (!active_roots(store, 1).empty() && !placeholder) {
      return refuse(409, "auth.claim.already_claimed",
                    "root already claimed; first-run setup is closed");
    }
  } catch (const std::exception& e) {
    return refuse(503, "auth.claim.store_unavailable", std::string("store: ") + e.what());
  }
  // 3.
  if (placeholder) {
    base::log::info(kTarget,
                    "adopting the OAuth placeholder ROOT: the claim names the owner after their "
                    "FEDERATION IDENTITY and carries the sign-in pair onto it (FENRAServer#391)",
                    {{"placeholder_wa_id", placeholder->wa_id},
                     {"provider", placeholder->oauth_provider.value_or("")}});
  }
  // 4. The body is decoded whole before any check.
  RootClaimRequest claim;
  try {
    claim = read_claim(request.body);
  } catch (const std::exception& e) {
    return refuse(400, "auth.claim.body_invalid",
                  std::string("setup/root body is not valid JSON: ") + e.what());
  }
  // 5-8.
  if (auto refusal = require_claim_node(state, claim)) return std::move(*refusal);
  // The PIN is looked at only after the node identity matched, so a claimant who reached the wrong
  // node learns that first and not that the PIN is bad.
  if (auto refusal = require_claim_pin(state, claim)) return std::move(*refusal);
  std::variant<std::string, http::Response> cohort_or = require_claim_cohort(claim);
  if (auto* refusal = std::get_if<http::Response>(&cohort_or)) return std::move(*refusal);
  const std::string cohort = std::get<std::string>(cohort_or);
  if (!claim.owner_binding) {
    return refuse(400, "auth.claim.owner_binding_missing",
                  "first-run ROOT claim must carry a complete `owner_binding` (the user-signed "
                  "delegates_to: envelope + signatures + key_id + pubkeys)");
  }
  // 9.
  PersistedOwnerBinding persisted;
  try {
    // First write of the claim. The cohort passed on is the trimmed one from step 7, and a
    // rejected binding ends the claim with the status its error kind maps to. Steps 10 to 12 can
    // still refuse after this, with the PIN unspent.
    persisted =
        persist_owner_binding(state.services, state.node_key_id, cohort, *claim.owner_binding);
  } catch (const OwnerBindingError& e) {
    return refuse(e.http_status(), "auth.claim.owner_binding_rejected",
                  std::string("owner-binding rejected: ") + e.what());
  }
  // 10. A concurrent claim in another process may have won meanwhile.
  try {
    if (!active_roots(store, 1).empty() && !placeholder) {
      return refuse(409, "auth.claim.already_claimed",
                    "root already claimed; first-run setup is closed");
    }
  } catch (const std::exception&) {
  }
  // 11.
  const std::string& identity = persisted.identity_key_id;
  node::sign_in::WaCert cert;
  // The ids derive from the identity alone, so the same person gets the same id on a repeated
  // claim. For identity "abc" they are wa_id "wa-root-abc" and jwt_kid "wa-root-abc-jwt", and a
  // blank username gives the name "root:abc".
  cert.wa_id = "wa-root-" + identity;
  const std::string name = trim(claim.owner_username.value_or(""));
  cert.name = name.empty() ? "root:" + identity : name;
  cert.role = node::sign_in::WaRole::root;
  cert.pubkey = identity;
  cert.jwt_kid = cert.wa_id + "-jwt";
  // An empty password counts as none and leaves password_hash unset. Unlike the username it is not
  // trimmed, so spaces are part of it.
  if (claim.owner_password && !claim.owner_password->empty()) {
    try {
      cert.password_hash = routes::auth::password_hash_for(*claim.owner_password);
    } catch (const std::exception& e) {
      return refuse(503, "auth.claim.store_unavailable",
                    std::string("store: CSPRNG for PBKDF2 salt: ") + e.what());
    }
  }
  const std::string provider = trim(claim.owner_oauth_provider.value_or(""));
  const std::string external = trim(claim.owner_oauth_external_id.value_or(""));
  // Only the provider is lower-cased; the external id keeps its case after trimming. " Example "
  // with " Ab1 " is stored as "example" and "Ab1", and step 14 searches with these stored forms.
  if (!provider.empty() && !external.empty()) {
    cert.oauth_provider = ascii_lower(provider);
    cert.oauth_external_id = external;
  } else if (!provider.empty() || !external.empty()) {
    base::log::warn(kTarget,
                    "setup/root: owner OAuth identity ignored \u2014 only one half supplied "
                    "(provider and external_id must BOTH be present); the owner will have no "
                    "OAuth session path");
  }
  cert.scopes = json::Value(json::Array{json::Value("*")});
  cert.token_type = engine::lens::WaTokenType::standard;
  cert.auto_minted = false;
  cert.active = true;
  cert.created = base::Instant::now();
  // 12.
  try {
    // Must succeed before the PIN is consumed below. If the write fails, the claimant gets 503 and
    // can try again with the same PIN.
    store.upsert_wa_cert(cert);
  } catch (const std::exception& e) {
    return refuse(503, "auth.claim.store_unavailable", std::string("store: ") + e.what());
  }
  // 13. The PIN is spent.
  state.pin->consume();
  if (state.claim_pin_file) {
    std::error_code ec;
    // With an error code, remove returns false without an error when the file does not exist. That
    // case passes silently; only a real failure to delete is warned about.
    if (std::filesystem::remove(*state.claim_pin_file, ec)) {
      base::log::info(kTarget,
                      "claim PIN file deleted on successful claim (one-time secret consumed)",
                      {{"pin_file", state.claim_pin_file->string()}});
    } else if (ec) {
      base::log::warn(kTarget,
                      "could not delete claim PIN file after claim \u2014 remove it manually",
                      {{"pin_file", state.claim_pin_file->string()}, {"error", ec.message()}});
    }
  }
  // The certificate is written and the PIN spent, so a waiting claim now meets that state. The
  // follow-up work below need not hold it up.
  claim_lock.unlock();
  // 14. Whoever else held the owner's sign-in pair is retired.
  if (cert.oauth_provider) {
    try {
      for (const node::sign_in::WaCert& duplicate :
           store.live_oauth_holders(*cert.oauth_provider, *cert.oauth_external_id)) {
        // The owner's certificate was just stored with this same pair, so it may appear in the
        // list too; without this test the claim could deactivate its own owner.
        if (duplicate.wa_id == cert.wa_id) continue;
        // Caught for each certificate separately, so one that can't be retired does not keep the
        // rest active. The outer catch covers a failing scan.
        try {
          store.set_active(duplicate.wa_id, false);
          base::log::info(kTarget,
                          "retired a duplicate cert holding the owner's sign-in pair \u2014 the "
                          "provider identity now resolves to the owner alone",
                          {{"retired_wa_id", duplicate.wa_id},
                           {"owner_wa_id", cert.wa_id},
                           {"provider", *cert.oauth_provider}});
        } catch (const std::exception& e) {
          base::log::warn(kTarget,
                          "could not retire a duplicate provider cert \u2014 sign-in will refuse "
                          "this identity as AMBIGUOUS until it is resolved",
                          {{"error", e.what()}, {"duplicate_wa_id", duplicate.wa_id}});
        }
      }
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "could not scan for duplicate provider certs after the claim",
                      {{"error", e.what()}});
    }
  }
  // 15.
  base::log::info(kTarget,
                  "first-run ROOT claim (1-phase, substrate-native): USER-SIGNED owner-binding "
                  "persisted; ROOT/SYSTEM_ADMIN bound to the responsible user; one-time claim PIN "
                  "consumed (VR 3.2 / VR 1.13.5)",
                  {{"identity", identity},
                   {"wa_id", cert.wa_id},
                   {"node_key_id", state.node_key_id},
                   {"cohort_scope", cohort},
                   {"owner_binding", persisted.attestation_id}});
  // 16. The owner's own rows are asked of the consent peers; the answer does not wait for it.
  if (state.receive_axis_pull) {
    try {
      state.receive_axis_pull(state.node_key_id);
    } catch (const std::exception& e) {
      base::log::debug(kTarget, "receive-axis pull could not start", {{"error", e.what()}});
    }
  }
  // 17. The agent anchored to its new owner where the owner's pen is; a failure leaves the
  // claim standing (the boot tries again).
  anchor_agent_at_claim(state);
  // 18. The owner accepts the roots this node trusts, signed where the owner's pen is; a
  // failure leaves the claim standing (the boot tries again).
  accept_roots_as_owner(state, identity);
  // 19. Who made the claim: this node when the claimer is one of this node's own key ids; a
  // federation identity that cannot be derived counts as another device.
  bool from_this_node =
      !claim.claimer_key_record || claim.claimer_key_record->key_id == state.node_key_id;
  // A claim without a key record has already counted as made from this node. The wider comparison
  // is needed because a node can be known by key ids other than node_key_id.
  if (!from_this_node) {
    try {
      const std::vector<std::string> own =
          node::consent::self_key_ids(engine::federation_key_id_of(state.services));
      from_this_node =
          std::find(own.begin(), own.end(), claim.claimer_key_record->key_id) != own.end();
    } catch (const std::exception&) {
      from_this_node = false;
    }
  }
  json::Object answer;
  answer.push_back("wa_id", json::Value(cert.wa_id));
  answer.push_back("identity_key_id", json::Value(identity));
  answer.push_back("cohort_scope", json::Value(cohort));
  answer.push_back("role", json::Value("SYSTEM_ADMIN"));
  answer.push_back("owner_binding_attestation_id", json::Value(persisted.attestation_id));
  // A claim from this node gets its session in the answer. A claim from another device gets no
  // token, only the pickup marker and whether its key was admitted.
  if (from_this_node) {
    // 21.
    const json::Value session = json::parse(
        node::sign_in::token_response(cert.wa_id, node::sign_in::UserRole::SYSTEM_ADMIN, routes::auth::kSessionExpiresIn));
    // The session's `role` is the claim's own, already answered above: one member, one value.
    for (const auto& [key, value] : session.as_object()) {
      // The session also has a role member; copying it would put a second "role" into the object.
      if (key != "role") answer.push_back(key, value);
    }
  } else {
    // 20. The claiming device's key is admitted so its first replication round is answered.
    const records::KeyRecord& claimer = *claim.claimer_key_record;
    // The record dereferenced above is present on this branch, since a missing one sets
    // from_this_node to true.
    bool admitted = false;
    try {
      // Matches the text anywhere in identity_type, so a combined type is caught as well. The
      // throw lands in the catch below: the key is not admitted, but the claim still answers 201.
      if (claimer.identity_type.find("accord_holder") != std::string::npos) {
        throw std::runtime_error(
            "refusing to register an accord_holder key via the peering route \u2014 accord "
            "holders must be admitted through the custody-gated POST /v1/accord/holder");
      }
      state.services.directory->put_public_key(records::SignedKeyRecord{claimer});
      admitted = true;
      base::log::info(kTarget,
                      "setup/root: admitted the key of the device that claimed this node \u2014 "
                      "its first replication round is answered, not dropped (FENRAServer#678)",
                      {{"claimer", claimer.key_id}});
      node::nudge_replication_reconcile("claimed by the owner's other device");
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "setup/root: the claiming device's key record was REFUSED (the claim "
                      "stands) \u2014 this node will not answer that device's rounds until it is "
                      "peered",
                      {{"claimer", claimer.key_id}, {"error", e.what()}});
    }
    {
      // The slot has its own lock because claim_lock is already released here. It keeps the PIN
      // used for the claim, which require_claim_pin has shown to be present, beside the owner's
      // wa_id. The steady clock keeps an age computed from it unaffected by wall-clock changes.
      std::lock_guard lock(*state.slot_lock);
      *state.claimed_session = ClaimedSession{claim.claim_pin.value_or(""), cert.wa_id,
                                              std::chrono::steady_clock::now()};
    }
    answer.push_back("session_pickup", json::Value("local"));
    answer.push_back("claimer_key_admitted", json::Value(admitted));
  }
  return http::Response::json(201, json::write_compact(json::Value(std::move(answer))));
}

http::Router setup_router(SetupState state) {
  http::Router router;
  // The handler holds the state through a shared pointer, so copies of the handler use one state,
  // and it stays alive as long as any of them.
  auto shared = std::make_shared<const SetupState>(std::move(state));
  // The password hash is 100000 PBKDF2 rounds and the binding a directory write: blocking pool.
  router.post(
      "/v1/setup/root",
      [shared](const http::Request& request) { return handle_root_claim(*shared, request); },
      http::Run::kBlocking);
  return http::with_loopback_guard(std::move(router));
}

// Nullopt when the claim PIN, certificate store, signer or engine is absent; the route group then
// leaves out the first-run claim. The pointers dereferenced below rely on this test.
std::optional<SetupState> setup_state_of(const node::NodeRouterParts& parts) {
  if (!parts.claim_pin || !parts.cert_store || !parts.node.signer || !parts.node.engine) {
    return std::nullopt;
  }
  SetupState setup;
  setup.node_key_id = parts.node.signer->key_id;
  // This text is what require_claim_node compares with the claimant's key, so changing the
  // encoding here would refuse node codes that carry the present form.
  setup.node_pubkey_b64 = base::base64_encode(parts.node.signer->ed25519->public_key());
  setup.claim_pin_file = parts.claim_pin_file;
  // The engine's own services carry no directory here: the node's is built over its backend.
  setup.services =
      node::config_plane::config_plane_of(*parts.node.engine, parts.node.signer->ed25519).services;
  setup.store = parts.cert_store;
  // The directory is copied into the closure at this point, so setup.services has to be assigned
  // first.
  setup.receive_axis_pull = [directory = setup.services.directory](const std::string& node) {
    loops::reconcile::spawn_receive_axis_pull(nullptr, node, directory);
  };
  setup.pin = parts.claim_pin;
  setup.anchor_agent = [engine = parts.node.engine] {
    return boot::anchor_agent_occurrence(*engine);
  };
  // Without a config, owner_pen stays empty. With one, the pen reads the "user" folder under
  // identity_dir, and a node_key_id of "n1" gives the default alias "n1-user".
  if (parts.node.config) {
    setup.owner_pen = owner_pen_on_host(parts.node.config->identity_dir / "user",
                                        parts.node.config->node_key_id + "-user");
  }
  return setup;
}

}  // namespace fenra::server::routes::setup
