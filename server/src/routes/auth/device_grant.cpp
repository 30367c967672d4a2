/*
 * Lets an agent obtain a bearer token that acts for the owner, by way of short-lived grants held
 * in memory. A grant starts either with an agent asking for a device code or with the owner
 * delegating, which also stores a signed delegation row and approves the grant in the same
 * request. The agent collects by device code or by pin; both paths run through
 * DeviceGrantStore::poll, which hands an approved grant out once, and collect, which checks the
 * delegation again before minting. Where both store mutexes are held, the grants mutex is taken
 * first.
 */
#include "routes/auth/device_grant.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>

#include "node/sign_in/refusal.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/owner_gate.hpp"
#include "node/identity/owner_signer.hpp"
#include "node/identity/user_identity.hpp"

namespace fenra::server::routes::auth {

struct DeviceCodeRequest {
  std::string client_id;
  std::optional<std::string> scope;
};
struct TokenRequest {
  std::string device_code;
  std::string client_id;
};
// The pin is the user code of a grant, as returned by the delegate handler.
struct ClaimRequest {
  std::string pin;
};
// The mode decides which fields count: "create" needs label, "existing" needs existing_key_id. A
// sub_delegation_depth is accepted only together with sub_delegation.
struct DelegateRequest {
  std::string mode;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> scope;
  std::optional<std::string> existing_key_id;
  std::optional<GrantConstraints> constraints;
  bool sub_delegation = false;
  std::optional<std::uint32_t> sub_delegation_depth;
};

}  // namespace fenra::server::routes::auth

namespace fenra::codecs {
namespace sa = server::routes::auth;
// These tables tie JSON names to members. read_body selects one by its type parameter, so a body
// type needs its table before it can be read.
template <>
inline constexpr auto fields<sa::GrantConstraints> = table<sa::GrantConstraints>(
    "GrantConstraints", optional_null("actions_allow", &sa::GrantConstraints::actions_allow),
    defaulted("actions_deny", &sa::GrantConstraints::actions_deny),
    optional_null("goal", &sa::GrantConstraints::goal));
template <>
inline constexpr auto fields<sa::DeviceCodeRequest> = table<sa::DeviceCodeRequest>(
    "DeviceCodeRequest", required("client_id", &sa::DeviceCodeRequest::client_id),
    optional_omitted("scope", &sa::DeviceCodeRequest::scope));
template <>
inline constexpr auto fields<sa::TokenRequest> =
    table<sa::TokenRequest>("TokenRequest", required("device_code", &sa::TokenRequest::device_code),
                            required("client_id", &sa::TokenRequest::client_id));
template <>
inline constexpr auto fields<sa::ClaimRequest> =
    table<sa::ClaimRequest>("ClaimRequest", required("pin", &sa::ClaimRequest::pin));
template <>
inline constexpr auto fields<sa::DelegateRequest> = table<sa::DelegateRequest>(
    "DelegateRequest", required("mode", &sa::DelegateRequest::mode),
    optional_omitted("label", &sa::DelegateRequest::label),
    optional_omitted("scope", &sa::DelegateRequest::scope),
    optional_omitted("existing_key_id", &sa::DelegateRequest::existing_key_id),
    optional_omitted("constraints", &sa::DelegateRequest::constraints),
    defaulted("sub_delegation", &sa::DelegateRequest::sub_delegation),
    optional_omitted("sub_delegation_depth", &sa::DelegateRequest::sub_delegation_depth));
}  // namespace fenra::codecs

namespace fenra::server::routes::auth {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::device_grant";
constexpr std::string_view kDefaultScope = "owner:act-on-behalf";
// Exactly 32 symbols, which mint_user_code relies on when it indexes with five bits. I, O, 0 and 1
// are left out because they are easily confused when read aloud or typed.
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Passed to the reachability check both when delegations are listed and when a grant is collected,
// so the two agree on how long a chain may be.
constexpr std::uint64_t kDelegationDepth = 4;

// A clock set before 1970 yields 0, since casting a negative count to unsigned would give a huge
// time and make every grant look expired.
std::uint64_t unix_now() {
  const base::Instant now = base::Instant::now();
  return now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds);
}

// Any failure of the random source becomes a SessionRandomError, which the handlers that mint
// codes answer with 500. No partly filled buffer is ever returned.
template <std::size_t N>
std::array<std::uint8_t, N> draw() {
  std::array<std::uint8_t, N> bytes{};
  try {
    crypto::fill_random(bytes);
  } catch (const std::exception&) {
    throw node::sign_in::SessionRandomError("CSPRNG for device/user code");
  }
  return bytes;
}

// Yields either the decoded body or a finished 400 answer, so a handler can return the second
// alternative as it is. Only parse errors are turned into an answer; other exceptions pass
// through.
template <typename T>
std::variant<T, http::Response> read_body(const http::Request& request) {
  try {
    return codecs::detail::read_document(request.body, codecs::fields<T>, true);
  } catch (const json::ParseError& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
}

json::Value texts(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

http::Response answer(int status, json::Value body) {
  return http::Response::json(status, json::write_compact(body));
}

// A label names files inside the delegates folder only.
bool safe_label(std::string_view label) {
  if (label == "." || label == "..") return false;
  for (char c : label) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The bytes go to a ".partial" neighbour that is renamed at the end, so the final name does not
// appear for a half-written file. The mode is set before the first byte goes in. The inner block
// closes the stream, and thereby flushes it, before the rename.
void write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("write " + path.string());
    ::chmod(partial.c_str(), 0600);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write " + path.string());
  }
  std::filesystem::rename(partial, path);
}

// A software hybrid identity under `label` in `folder`: the seeds (raw 32 bytes, 0600) and
// the backend marker; an existing keyset of that label is opened as it is.
std::shared_ptr<const records::LocalSigner> mint_or_open_keyset(const std::filesystem::path& folder,
                                                                const std::string& label) {
  const auto ed = folder / (label + ".ed25519.seed");
  const auto pq = folder / (label + ".mldsa65.seed");
  if (!std::filesystem::exists(ed)) {
    // Both seeds are drawn before anything is written, so a failing random source leaves no files
    // behind. If a run stops before the last write, the next one finds no ed25519 seed and
    // replaces the other files with fresh ones.
    const auto ed_seed = draw<32>();
    const auto pq_seed = draw<32>();
    write_secret_file(pq, pq_seed);
    const std::string marker = "software";
    write_secret_file(folder / (label + ".backend"),
                      std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
    write_secret_file(ed, ed_seed);  // last: its presence marks a whole keyset
  }
  return records::LocalSigner::load(label, ed, label + "-pqc", pq);
}

std::string key_id_of(const records::LocalSigner& signer) { return engine::derive_key_id(signer); }

}  // namespace

// Eight random bytes give eight symbols in the form XXXX-XXXX. The mask keeps the low five bits,
// and as 256 is a multiple of 32 every symbol is equally likely. Bytes 0, 1, 31 and 32 give
// "AB9A". The total is 40 random bits.
std::string mint_user_code() {
  const auto bytes = draw<8>();
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    code += kUserCodeAlphabet[bytes[i] & 0x1F];
  }
  return code;
}

// 32 random bytes become 43 URL-safe characters without padding, so the code can travel in a URL
// or JSON without escaping.
std::string mint_device_code() {
  const auto bytes = draw<32>();
  return base::base64_encode(bytes, base::Base64Alphabet::kUrlSafe,
                             base::Base64Padding::kUnpadded);
}

// An empty clock falls back to system time. Expiry times must be computed from now() of the same
// store, because poll compares them with this clock.
DeviceGrantStore::DeviceGrantStore(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&unix_now)) {}

void DeviceGrantStore::insert(const std::string& device_code, DeviceGrant grant) {
  // Copied out because the grant is moved into the map before the index is written.
  const std::string user_code = grant.user_code;
  {
    // The grant goes in before its index entry, so a user code that can be found already has its
    // grant. The first lock is released before the second is taken, which keeps this clear of the
    // nested order in take_locked. If a user code is drawn twice, the index points to the newer
    // grant, and the older one stays reachable by its device code.
    std::lock_guard lock(grants_mutex_);
    grants_.insert_or_assign(device_code, std::move(grant));
  }
  std::lock_guard lock(index_mutex_);
  user_index_.insert_or_assign(user_code, device_code);
}

// Only the index is locked here, so the grant may be gone by the time the caller uses the returned
// code. poll then reports Unknown, which callers must handle.
std::optional<std::string> DeviceGrantStore::device_code_for(std::string_view user_code) const {
  std::lock_guard lock(index_mutex_);
  const auto found = user_index_.find(user_code);
  if (found == user_index_.end()) return std::nullopt;
  return found->second;
}

std::optional<DeviceGrant> DeviceGrantStore::read(std::string_view device_code) const {
  std::lock_guard lock(grants_mutex_);
  const auto found = grants_.find(device_code);
  if (found == grants_.end()) return std::nullopt;
  return found->second;
}

// Sets status and approval under one lock, so a poll cannot see an approved grant without its
// approval. False means the grant is no longer held, for example because a poll removed it after
// its expiry.
bool DeviceGrantStore::approve(std::string_view device_code, GrantApproval approval) {
  std::lock_guard lock(grants_mutex_);
  const auto found = grants_.find(device_code);
  if (found == grants_.end()) return false;
  found->second.status = GrantStatus::Approved;
  found->second.approval = std::move(approval);
  return true;
}

// The caller must hold grants_mutex_; index_mutex_ is taken inside it. Code that held the index
// mutex while waiting for the grants mutex could deadlock against this. The iterator is invalid
// afterwards.
void DeviceGrantStore::take_locked(std::map<std::string, DeviceGrant, std::less<>>::iterator at) {
  {
    std::lock_guard index(index_mutex_);
    const auto indexed = user_index_.find(at->second.user_code);
    // A later grant that drew the same user code keeps its index entry.
    if (indexed != user_index_.end() && indexed->second == at->first) user_index_.erase(indexed);
  }
  grants_.erase(at);
}

// Looks a grant up and, if it is approved, removes it and hands it out. Pending and Denied leave
// the grant in place, so later polls get the same answer until it expires. Without a client_id the
// client comparison is skipped, which is how the pin path calls it.
DeviceGrantStore::Poll DeviceGrantStore::poll(std::string_view device_code,
                                              const std::optional<std::string_view>& client_id) {
  std::lock_guard lock(grants_mutex_);
  const auto found = grants_.find(device_code);
  if (found == grants_.end()) return {Poll::Kind::Unknown, std::nullopt};
  // Tested before expiry and status, so a poll under another client's name changes nothing in the
  // store.
  if (client_id && found->second.client_id != *client_id) {
    return {Poll::Kind::WrongClient, std::nullopt};
  }
  // The expiry second itself counts as expired: a grant with expires_at 1000 is removed by a poll
  // at 1000. Expired grants are dropped here, when polled.
  if (clock_() >= found->second.expires_at) {
    take_locked(found);
    return {Poll::Kind::Expired, std::nullopt};
  }
  switch (found->second.status) {
    case GrantStatus::Pending:
      return {Poll::Kind::Pending, std::nullopt};
    case GrantStatus::Denied:
      return {Poll::Kind::Denied, std::nullopt};
    case GrantStatus::Approved:
      break;
  }
  // Copied first because take_locked destroys the stored grant. Both happen under the same lock,
  // so of two simultaneous polls only one collects and the other sees Unknown.
  DeviceGrant grant = found->second;
  take_locked(found);
  return {Poll::Kind::Collected, std::move(grant)};
}

// Lists the keys the owner has delegated to, keeping only rows whose delegation still holds now. A
// failing directory read gives an empty list, not an error. Two live rows for one key give two
// entries.
std::vector<ActOnBehalfDelegation> live_act_on_behalf_delegations(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id) {
  std::vector<ActOnBehalfDelegation> live;
  std::vector<records::Attestation> rows;
  try {
    rows = directory.list_attestations_by(owner_key_id);
  } catch (const std::exception&) {
    return live;
  }
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to" || !row.attestation_envelope.is_object()) continue;
    const json::Value* scope = row.attestation_envelope.find("scope");
    if (scope == nullptr) continue;
    std::string text;
    // The scope may be a string or an array. Of an array only the first entry counts, which
    // matches the single-entry array that the delegate handler writes.
    if (scope->is_string()) {
      text = scope->as_string();
    } else if (scope->is_array() && !scope->as_array().empty() &&
               scope->as_array().front().is_string()) {
      text = scope->as_array().front().as_string();
    } else {
      continue;
    }
    // Scopes starting with "infra:" are not act-on-behalf delegations and are left out of the
    // list.
    if (text.empty() || text.starts_with("infra:")) continue;
    try {
      // The row alone does not prove a live delegation, so reachability is asked for its key and
      // scope. A check that throws drops just this row and the loop goes on.
      if (!fenra::federation::admission::reachable_under_scope(directory, owner_key_id,
                                                        row.attested_key_id, text,
                                                        kDelegationDepth)) {
        continue;
      }
    } catch (const std::exception&) {
      continue;
    }
    live.push_back({row.attested_key_id, std::move(text), row.attestation_id});
  }
  return live;
}

std::variant<node::sign_in::AuthenticatedCaller, http::Response> device_grant_owner_gate(
    const http::Request& request, const node::sign_in::WaCertStore& store) {
  auto refusals =
      node::plain_owner_refusals("device-grant approval requires the owner (SYSTEM_ADMIN) role");
  // A delegated session gets the same refusal as a caller who is not the owner.
  refusals.delegated = refusals.not_owner;
  auto gated = node::owner_gate(request, &store, refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return node::plain_refusal(*refused);
  }
  return std::move(std::get<node::OwnerSession>(gated).caller);
}

http::Response handle_device_code(const DeviceGrantContext& context, const http::Request& request) {
  auto parsed = read_body<DeviceCodeRequest>(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  const auto& body = std::get<DeviceCodeRequest>(parsed);
  // Trimmed once and used in this form for both the lookup and the grant. A later token request is
  // compared with it exactly, without trimming.
  const std::string client_id(text::trim(body.client_id));
  if (client_id.empty()) return node::sign_in::json_error(400, "client_id is required");
  try {
    // Thrown so that a missing directory ends in the same 503 as a failing one, while a key that
    // is merely unknown gets 400.
    if (!context.directory) throw std::runtime_error("no federation directory on this node");
    if (!context.directory->lookup_public_key(client_id)) {
      return node::sign_in::json_error(400,
                        "invalid_client: the actor (client_id) must be a registered federation "
                        "identity — register the agent's fed-ID before requesting a device code");
    }
  } catch (const std::exception& error) {
    return node::sign_in::json_error(503, "store: " + std::string(error.what()));
  }
  DeviceGrant grant;
  std::string device_code;
  try {
    grant.user_code = mint_user_code();
    device_code = mint_device_code();
  } catch (const node::sign_in::SessionRandomError& error) {
    return node::sign_in::json_error(500, error.what());
  }
  grant.client_id = client_id;
  grant.scope = body.scope.value_or(std::string(kDefaultScope));
  // Uses the store's clock, the one poll will measure against.
  grant.expires_at = context.store->now() + kGrantLifetime;
  const std::string user_code = grant.user_code;
  context.store->insert(device_code, std::move(grant));
  json::Object out;
  out.push_back("device_code", device_code);
  out.push_back("user_code", user_code);
  out.push_back("verification_uri", "/v1/auth/device");
  out.push_back("verification_uri_complete", "/v1/auth/device?user_code=" + user_code);
  out.push_back("expires_in", json::Value(kGrantLifetime));
  out.push_back("interval", 5);
  return answer(200, json::Value(std::move(out)));
}

namespace {

// Turns the outcome of a poll into an answer, for the token and the claim route alike. They differ
// only in how an unknown code is reported: 400 "invalid_grant" for a device code, 404 "unknown
// pin" for a pin.
http::Response collect(const DeviceGrantContext& context, const DeviceGrantStore::Poll& poll,
                       std::string_view unknown_status_text, int unknown_status) {
  using Kind = DeviceGrantStore::Poll::Kind;
  switch (poll.kind) {
    case Kind::Unknown:
      return node::sign_in::json_error(unknown_status, unknown_status_text);
    case Kind::WrongClient:
      return node::sign_in::json_error(400, "invalid_client");
    case Kind::Expired:
      return node::sign_in::json_error(410, "expired_token");
    case Kind::Pending:
      return node::sign_in::json_error(428, "authorization_pending");
    case Kind::Denied:
      return node::sign_in::json_error(403, "access_denied");
    case Kind::Collected:
      break;
  }
  const DeviceGrant& grant = *poll.grant;
  // Both dereferences rest on the store: Collected always carries a grant, and approve fills in
  // the approval together with the status.
  const GrantApproval& approval = *grant.approval;
  try {
    // Asked again at collection because the delegation may have been withdrawn since the approval.
    // No token is minted unless the approving key still reaches the agent under the granted scope.
    if (!context.reachable(approval.issuer_key_id, grant.client_id, grant.scope)) {
      return node::sign_in::json_error(403, "access_denied");
    }
  } catch (const std::exception& error) {
    return node::sign_in::json_error(503, "store: " + std::string(error.what()));
  }
  // The actor is the agent that will use the token, while on_behalf_of and role come from the
  // approver. The grant's constraints are carried over, so the token holds the same limits.
  node::sign_in::DelegatedGrant delegated;
  delegated.actor = grant.client_id;
  delegated.on_behalf_of = approval.approved_by;
  delegated.owner_key_id = approval.issuer_key_id;
  delegated.role = approval.approver_role;
  delegated.scope = grant.scope;
  delegated.actions_allow = grant.constraints.actions_allow;
  delegated.actions_deny = grant.constraints.actions_deny;
  delegated.purpose = grant.constraints.goal;
  delegated.issued_at = unix_now();
  delegated.expires_at = unix_now() + kDelegatedTokenLifetime;
  std::string token;
  try {
    token = node::sign_in::mint_delegated_grant_token(std::move(delegated));
  } catch (const node::sign_in::SessionRandomError& error) {
    return node::sign_in::json_error(500, error.what());
  }
  // The new token is resolved at once, so the answer shows the delegation as the session code
  // reads it. It is null if the token does not resolve.
  const std::optional<std::string> view = node::sign_in::resolve_delegated_grant(token);
  json::Object out;
  out.push_back("access_token", token);
  out.push_back("token_type", "Bearer");
  out.push_back("expires_in", json::Value(kDelegatedTokenLifetime));
  out.push_back("delegation", view ? json::parse(*view) : json::Value());
  return answer(200, json::Value(std::move(out)));
}

}  // namespace

http::Response handle_device_token(const DeviceGrantContext& context,
                                   const http::Request& request) {
  auto parsed = read_body<TokenRequest>(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  const auto& body = std::get<TokenRequest>(parsed);
  // The client_id is passed on, so a device code works only for the client it was issued to.
  return collect(context, context.store->poll(body.device_code, std::string_view(body.client_id)),
                 "invalid_grant", 400);
}

http::Response handle_device_claim(const DeviceGrantContext& context,
                                   const http::Request& request) {
  auto parsed = read_body<ClaimRequest>(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  const auto& body = std::get<ClaimRequest>(parsed);
  // Surrounding blanks are removed, but letter case and the hyphen must match the minted form,
  // such as "ABCD-EFGH".
  const auto device_code = context.store->device_code_for(text::trim(body.pin));
  if (!device_code) return node::sign_in::json_error(404, "unknown pin");
  return collect(context, context.store->poll(*device_code, std::nullopt), "unknown pin", 404);
}

// Runs the owner's side in one request: settle the agent's key, insert a grant, store a signed
// delegation row, then approve the grant. The returned pin lets the agent collect its token
// through the claim route. The approval comes last, so a failure at an earlier step yields no
// token.
http::Response handle_device_delegate(const DeviceGrantContext& context,
                                      const http::Request& request) {
  // The owner check precedes reading the body, so other callers cause no key creation and learn
  // nothing about the body's errors.
  auto gate = device_grant_owner_gate(request, *context.certs);
  if (auto* refused = std::get_if<http::Response>(&gate)) return std::move(*refused);
  const node::sign_in::AuthenticatedCaller& caller = std::get<node::sign_in::AuthenticatedCaller>(gate);
  auto parsed = read_body<DelegateRequest>(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  const auto& body = std::get<DelegateRequest>(parsed);
  // A missing and an empty scope list both mean the default scope, so front() below has an element
  // to return.
  const std::vector<std::string> scopes =
      body.scope && !body.scope->empty() ? *body.scope
                                         : std::vector<std::string>{std::string(kDefaultScope)};
  const std::string& primary_scope = scopes.front();

  std::string agent_key_id;
  if (body.mode == "create") {
    const std::string label(text::trim(body.label.value_or("")));
    if (label.empty()) return node::sign_in::json_error(400, "label is required when mode=create");
    if (!safe_label(label)) {
      return node::sign_in::json_error(400, "label must name a file inside the delegates folder (no '/', '\\', "
                             "'.' or '..')");
    }
    const auto folder = context.keys_dir / "delegates";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return node::sign_in::json_error(500, "create delegate seed dir " + folder.string() + ": " + ec.message());
    }
    std::shared_ptr<const records::LocalSigner> agent;
    try {
      // Repeating a label opens the keyset already in the folder, so the same agent key is
      // delegated to again and no second identity arises.
      agent = mint_or_open_keyset(folder, label);
    } catch (const std::exception& error) {
      return node::sign_in::json_error(500, "mint agent identity: " + std::string(error.what()));
    }
    agent_key_id = key_id_of(*agent);
    bool registered = false;
    try {
      registered = context.directory && context.directory->lookup_public_key(agent_key_id);
    } catch (const std::exception&) {
      // Not reported: the key is registered below as if none were found.
    }
    if (!registered) {
      // The agent's own key is set as local signer, because the registration is made in the
      // agent's name and not the owner's.
      engine::EngineServices services;
      services.directory = context.directory;
      services.local_signer = agent;
      try {
        agent_key_id = engine::register_self_federation_key(
            services, [](const std::string&) {},
            {.identity_type = "agent", .identity_ref = label, .valid_until = std::nullopt,
             .registration_envelope = std::nullopt, .roles = {}});
      } catch (const std::exception& error) {
        return node::sign_in::json_error(500, "admit minted agent key into federation_keys: " +
                                   std::string(error.what()));
      }
    }
  } else if (body.mode == "existing") {
    // In this mode nothing is created: the key must already be registered, and an unknown one is
    // refused with 400 as in the device code handler.
    agent_key_id = std::string(text::trim(body.existing_key_id.value_or("")));
    if (agent_key_id.empty()) return node::sign_in::json_error(400, "existing_key_id is required when mode=existing");
    try {
      if (!context.directory) throw std::runtime_error("no federation directory on this node");
      if (!context.directory->lookup_public_key(agent_key_id)) {
        return node::sign_in::json_error(400, "invalid_client: existing_key_id is not a registered federation identity");
      }
    } catch (const std::exception& error) {
      return node::sign_in::json_error(503, "store: " + std::string(error.what()));
    }
  } else {
    return node::sign_in::json_error(400, "invalid mode \"" + body.mode + "\" (expected \"create\" or \"existing\")");
  }

  DeviceGrant grant;
  std::string device_code;
  try {
    grant.user_code = mint_user_code();
    device_code = mint_device_code();
  } catch (const node::sign_in::SessionRandomError& error) {
    return node::sign_in::json_error(500, error.what());
  }
  grant.client_id = agent_key_id;
  grant.scope = primary_scope;
  grant.constraints = body.constraints.value_or(GrantConstraints{});
  grant.expires_at = context.store->now() + kGrantLifetime;
  // Checked before the insert below, so this refusal leaves no grant in the store.
  if (body.sub_delegation_depth && !body.sub_delegation) {
    return node::sign_in::json_error(400,
                      "sub_delegation_depth was supplied without sub_delegation=true — a depth "
                      "budget means nothing unless the delegate may pass the scope on. Set "
                      "sub_delegation, or omit the depth.");
  }
  // These copies are needed further down, after the grant has been moved into the store.
  const std::string user_code = grant.user_code;
  const std::uint64_t expires_at = grant.expires_at;
  const GrantConstraints constraints = grant.constraints;
  // The grant is held but not yet approved. If signing or storing fails below, it stays that way
  // and cannot be collected.
  context.store->insert(device_code, std::move(grant));

  auto owner = delegation_owner_signer(context.keys_dir, context.default_alias);
  if (auto* refused = std::get_if<http::Response>(&owner)) return std::move(*refused);
  const auto& signer = std::get<std::shared_ptr<const records::LocalSigner>>(owner);

  json::Object payload;
  payload.push_back("kind", "delegates_to");
  payload.push_back("dimension", "self:delegates_to:v1");
  payload.push_back("delegate_key_id", agent_key_id);
  payload.push_back("scope", texts({primary_scope}));
  payload.push_back("sub_delegation", body.sub_delegation);
  // The constraints member is written only when at least one limit is set. An allow list that is
  // present but empty is still written, whereas an empty deny list is left out.
  if (!constraints.empty()) {
    json::Object limits;
    if (constraints.actions_allow) limits.push_back("actions_allow", texts(*constraints.actions_allow));
    if (!constraints.actions_deny.empty()) limits.push_back("actions_deny", texts(constraints.actions_deny));
    if (constraints.goal) limits.push_back("goal", *constraints.goal);
    payload.push_back("constraints", json::Value(std::move(limits)));
  }
  if (body.sub_delegation && body.sub_delegation_depth) {
    payload.push_back("sub_delegation_depth", json::Value(std::uint64_t{*body.sub_delegation_depth}));
  }
  std::string owner_key_id;
  std::string attestation_id;
  try {
    owner_key_id = key_id_of(*signer);
    records::EmitAttestationInput input;
    input.attestation_type = "delegates_to";
    input.cohort_scope = "federation";
    input.attestation_envelope = engine::parse_envelope_core(json::Value(std::move(payload)));
    input.attested_key_id = agent_key_id;
    input.subject_key_ids = {agent_key_id};
    // The row gets the same expiry second as the grant.
    input.expires_at = base::Instant{static_cast<std::int64_t>(expires_at), 0};
    // Works on a copy of the services, so filling in a missing directory does not alter the shared
    // context.
    engine::EngineServices services = context.services ? *context.services : engine::EngineServices{};
    if (!services.directory) services.directory = context.directory;
    attestation_id = engine::emit_attestation(services, *signer, std::move(input), {});
  } catch (const std::exception& error) {
    return node::sign_in::json_error(500, "emit delegates_to(owner→actor): " + std::string(error.what()));
  }
  // Done only after the row is stored, because collect checks reachability and would refuse a
  // grant whose delegation is not there yet. It fails if the grant was removed in the meantime.
  if (!context.store->approve(device_code, {caller.wa_id, owner_key_id, caller.role})) {
    return node::sign_in::json_error(500, "grant vanished during delegate");
  }
  base::log::info(kTarget,
                  "owner-initiated delegation — minted+approved grant, emitted signed "
                  "delegates_to (act-on-behalf)",
                  {{"actor", agent_key_id},
                   {"owner", owner_key_id},
                   {"attestation_id", attestation_id},
                   {"mode", body.mode}});
  const std::uint64_t now = context.store->now();
  // Guards the unsigned subtraction. With expires_at 1600, a clock of 1000 gives 600 and a clock
  // of 1700 gives 0 instead of a wrapped, huge number.
  const std::uint64_t left =
      now == 0 ? expires_at : (expires_at > now ? expires_at - now : 0);
  json::Object out;
  out.push_back("claim_url", "/v1/auth/device/claim");
  out.push_back("client_id", agent_key_id);
  out.push_back("expires_in", json::Value(left));
  out.push_back("pin", user_code);
  out.push_back("scope", texts(scopes));
  return answer(200, json::Value(std::move(out)));
}

// Builds the four routes over one shared context. A caller may supply its own reachability check;
// otherwise one over the directory is set here, which collect needs, as it calls the function
// without testing it.
http::Router device_grant_router(DeviceGrantContext context) {
  if (!context.reachable) {
    auto directory = context.directory;
    context.reachable = [directory](std::string_view issuer, std::string_view target,
                                    std::string_view scope) {
      // Ends as a 503 in collect, so a node without a directory mints no token by this check.
      if (!directory) throw std::runtime_error("no federation directory on this node");
      return fenra::federation::admission::reachable_under_scope(*directory, issuer, target, scope,
                                                          kDelegationDepth);
    };
  }
  // Each handler holds a share of this constant context, so it lives as long as the routes do and
  // can be read by concurrent requests.
  const auto shared = std::make_shared<const DeviceGrantContext>(std::move(context));
  http::Router router;
  // The handlers wait on directory reads, and the delegate route also on files and signing, so
  // they are registered as blocking.
  const auto blocking = http::Run::kBlocking;
  router.post("/v1/auth/device/code",
              [shared](const http::Request& r) { return handle_device_code(*shared, r); }, blocking);
  router.post("/v1/auth/device/token",
              [shared](const http::Request& r) { return handle_device_token(*shared, r); }, blocking);
  router.post("/v1/auth/device/claim",
              [shared](const http::Request& r) { return handle_device_claim(*shared, r); }, blocking);
  // Mints and registers keys, signs and stores the delegation.
  router.post("/v1/auth/device/delegate",
              [shared](const http::Request& r) { return handle_device_delegate(*shared, r); },
              blocking);
  return router;
}

}  // namespace fenra::server::routes::auth
