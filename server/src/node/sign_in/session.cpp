#include "node/sign_in/session.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/siphash.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::server::node::sign_in {

namespace {

constexpr std::string_view kSessionPrefix = "sess:";
constexpr std::string_view kGrantPrefix = "dgrant:";
constexpr std::uint8_t kTagSeparator = 0x1F;

constexpr std::string_view kRoleWords[] = {"OBSERVER", "ADMIN", "AUTHORITY", "SYSTEM_ADMIN",
                                           "SERVICE_ACCOUNT"};
constexpr std::string_view kPermissionWords[kPermissionCount] = {"view_messages",
                                                                 "view_telemetry",
                                                                 "view_reasoning",
                                                                 "view_config",
                                                                 "view_memory",
                                                                 "view_audit",
                                                                 "view_tools",
                                                                 "view_logs",
                                                                 "send_messages",
                                                                 "manage_config",
                                                                 "runtime_control",
                                                                 "manage_incidents",
                                                                 "manage_tasks",
                                                                 "manage_filters",
                                                                 "trigger_analysis",
                                                                 "resolve_deferrals",
                                                                 "provide_guidance",
                                                                 "grant_permissions",
                                                                 "manage_user_permissions",
                                                                 "full_access",
                                                                 "emergency_shutdown",
                                                                 "manage_sensitive_config"};

using Secret = std::array<std::uint8_t, 32>;

template <std::size_t N>
std::array<std::uint8_t, N> draw(const char* purpose) {
  std::array<std::uint8_t, N> bytes{};
  try {
    crypto::fill_random(bytes);
  } catch (const std::exception&) {
    throw SessionRandomError(purpose);
  }
  return bytes;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  return base::base64_encode(bytes, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
}

// Hash tables keyed per process, so that outside texts cannot aim at one bucket.
struct KeyedHash {
  std::uint64_t k0;
  std::uint64_t k1;
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(base::siphash13(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), k0, k1));
  }
};
KeyedHash fresh_hash() {
  std::array<std::uint8_t, 16> key{};
  try {
    crypto::fill_random(key);
  } catch (const std::exception&) {
    // Only bucket spread depends on the key; the tables stay correct without one.
  }
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 = (k0 << 8) | key[i];
    k1 = (k1 << 8) | key[8 + i];
  }
  return {k0, k1};
}
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
struct TextHash {
  using is_transparent = void;
  KeyedHash keyed = fresh_hash();
  std::size_t operator()(std::string_view text) const noexcept { return keyed(text); }
};

struct SessionSecret {
  std::shared_mutex mutex;  // guards bytes
  std::optional<Secret> bytes;
};
SessionSecret& session_secret() {
  static SessionSecret secret;
  return secret;
}

Secret current_secret() {
  SessionSecret& secret = session_secret();
  {
    std::shared_lock read(secret.mutex);
    if (secret.bytes) return *secret.bytes;
  }
  std::unique_lock write(secret.mutex);
  if (!secret.bytes) secret.bytes = draw<32>("CSPRNG for the session secret");
  return *secret.bytes;
}

struct RevocationSet {
  std::mutex mutex;  // guards nonces
  std::unordered_set<std::string, TextHash, TextEq> nonces;
};
RevocationSet& revocation_set() {
  static RevocationSet set;
  return set;
}

struct GrantTable {
  std::mutex mutex;  // guards grants
  std::unordered_map<std::string, DelegatedGrant, TextHash, TextEq> grants;
};
GrantTable& grant_table() {
  static GrantTable table;
  return table;
}

struct Attendance {
  std::mutex mutex;  // guards last_seen
  std::optional<std::chrono::steady_clock::time_point> last_seen;
};
Attendance& attendance() {
  static Attendance value;
  return value;
}

std::uint64_t unix_seconds_now() {
  const base::Instant now = base::Instant::now();
  return now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

std::string_view user_role_word(UserRole role) noexcept {
  return kRoleWords[static_cast<std::size_t>(role)];
}

std::string_view permission_word(Permission permission) noexcept {
  return kPermissionWords[static_cast<std::size_t>(permission)];
}

std::vector<Permission> permissions_for_role(UserRole role) {
  const auto first = [](std::size_t n) {
    std::vector<Permission> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<Permission>(i));
    return out;
  };
  switch (role) {
    case UserRole::OBSERVER:
      return first(9);
    case UserRole::ADMIN:
      return first(15);
    case UserRole::AUTHORITY:
      return first(19);
    case UserRole::SYSTEM_ADMIN:
      return first(22);
    case UserRole::SERVICE_ACCOUNT:
      return {Permission::view_telemetry, Permission::view_config, Permission::runtime_control,
              Permission::view_tools,     Permission::view_logs,   Permission::send_messages};
  }
  return {};
}

std::string session_mac(std::string_view wa_id, std::string_view nonce) {
  const Secret key = current_secret();
  std::vector<std::uint8_t> message;
  message.reserve(wa_id.size() + 1 + nonce.size());
  message.insert(message.end(), wa_id.begin(), wa_id.end());
  message.push_back(kTagSeparator);
  message.insert(message.end(), nonce.begin(), nonce.end());
  const auto tag = crypto::hmac_sha256(key, message);
  return base64url(tag);
}

std::string mint_session_token(std::string_view wa_id) {
  const auto nonce_bytes = draw<24>("CSPRNG for session token");
  const std::string nonce = base64url(nonce_bytes);
  std::string token;
  token.reserve(kSessionPrefix.size() + wa_id.size() + 77);
  token.append(kSessionPrefix).append(wa_id).append(":").append(nonce).append(".");
  token.append(session_mac(wa_id, nonce));
  return token;
}

std::optional<SessionTokenParts> parse_session_token(std::string_view token) noexcept {
  if (token.size() < kSessionPrefix.size() || !token.starts_with(kSessionPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = token.substr(kSessionPrefix.size());
  // The nonce is base64url and holds neither ':' nor '.', so the last ':' ends the wa_id even
  // when the wa_id holds colons of its own.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(colon + 1);
  const std::size_t dot = after.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return SessionTokenParts{rest.substr(0, colon), after.substr(0, dot), after.substr(dot + 1)};
}

bool verify_session_token(std::string_view token) {
  const auto parts = parse_session_token(token);
  if (!parts) return false;
  return equal_in_constant_time(parts->tag, session_mac(parts->wa_id, parts->nonce));
}

bool is_live_session(std::string_view token) {
  if (!verify_session_token(token)) return false;
  const auto parts = parse_session_token(token);
  RevocationSet& set = revocation_set();
  std::lock_guard lock(set.mutex);
  return !set.nonces.contains(parts->nonce);
}

void revoke_session(std::string_view token) {
  const auto parts = parse_session_token(token);
  if (!parts) return;
  RevocationSet& set = revocation_set();
  std::lock_guard lock(set.mutex);
  if (set.nonces.size() < kSessionRevocationCap) {
    set.nonces.emplace(parts->nonce);
    return;
  }
  const Secret fresh = draw<32>("CSPRNG for the rotated session secret");
  {
    SessionSecret& secret = session_secret();
    std::unique_lock write(secret.mutex);
    secret.bytes = fresh;
  }
  set.nonces.clear();
  base::log::warn("fenra_server::auth::session",
                  "session revocation set reached its cap — ROTATED the session secret and "
                  "cleared the set. Every outstanding session is now invalid (the same semantics "
                  "as a node restart); every signed-in user must log in again. This is the "
                  "fail-safe answer: evicting old entries instead would silently resurrect "
                  "logged-out tokens.",
                  {{"cap", kSessionRevocationCap}});
}

std::string token_response(std::string_view wa_id, UserRole role, std::int64_t expires_in) {
  base::json::Object body;
  body.push_back("access_token", mint_session_token(wa_id));
  body.push_back("token_type", "Bearer");
  body.push_back("expires_in", base::json::Value(expires_in));
  body.push_back("role", user_role_word(role));
  body.push_back("user_id", wa_id);
  return base::json::write_compact(base::json::Value(std::move(body)));
}

std::string mint_delegated_grant_token(DelegatedGrant grant) {
  const auto bytes = draw<24>("CSPRNG for delegated-grant token");
  std::string token = std::string(kGrantPrefix) + base64url(bytes);
  GrantTable& table = grant_table();
  std::lock_guard lock(table.mutex);
  table.grants.insert_or_assign(token, std::move(grant));
  return token;
}

std::optional<DelegatedGrant> lookup_delegated_grant(std::string_view token) {
  GrantTable& table = grant_table();
  std::lock_guard lock(table.mutex);
  const auto found = table.grants.find(token);
  if (found == table.grants.end()) return std::nullopt;
  if (unix_seconds_now() < found->second.expires_at) return found->second;
  table.grants.erase(found);
  return std::nullopt;
}

std::optional<std::string> resolve_delegated_grant(std::string_view token) {
  if (token.size() < kGrantPrefix.size() || !token.starts_with(kGrantPrefix)) return std::nullopt;
  const std::optional<DelegatedGrant> grant = lookup_delegated_grant(token);
  if (!grant) return std::nullopt;
  namespace json = base::json;
  const auto texts = [](const std::vector<std::string>& items) {
    json::Array out;
    for (const std::string& item : items) out.emplace_back(item);
    return json::Value(std::move(out));
  };
  const std::uint64_t now = unix_seconds_now();
  const std::uint64_t expires_in =
      now == 0 ? grant->expires_at : (grant->expires_at > now ? grant->expires_at - now : 0);
  json::Object view;
  view.push_back("actor", grant->actor);
  view.push_back("on_behalf_of", grant->on_behalf_of);
  view.push_back("owner_key_id", grant->owner_key_id);
  view.push_back("role", user_role_word(grant->role));
  view.push_back("scope", texts({grant->scope}));
  if (grant->purpose) {
    view.push_back("purpose", *grant->purpose);
  } else if (grant->purpose_fallback) {
    view.push_back("purpose", *grant->purpose_fallback);
  } else {
    view.push_back("purpose", nullptr);
  }
  view.push_back("sub_delegation", false);
  view.push_back("issued_at", json::Value(grant->issued_at));
  view.push_back("expires_at", json::Value(grant->expires_at));
  view.push_back("expires_in", json::Value(expires_in));
  view.push_back("attestation_id",
                 grant->attestation_id ? json::Value(*grant->attestation_id) : json::Value());
  view.push_back("actions_allow",
                 grant->actions_allow ? texts(*grant->actions_allow) : json::Value());
  view.push_back("actions_deny", texts(grant->actions_deny));
  return json::write_compact(json::Value(std::move(view)));
}

void remove_delegated_grant(std::string_view token) {
  GrantTable& table = grant_table();
  std::lock_guard lock(table.mutex);
  const auto found = table.grants.find(token);
  if (found != table.grants.end()) table.grants.erase(found);
}

void remove_grants_of_actor(std::string_view actor) {
  GrantTable& table = grant_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.grants, [&](const auto& entry) { return entry.second.actor == actor; });
}

void mark_owner_attendance() {
  Attendance& value = attendance();
  std::lock_guard lock(value.mutex);
  value.last_seen = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> owner_last_seen() {
  Attendance& value = attendance();
  std::lock_guard lock(value.mutex);
  return value.last_seen;
}

}  // namespace fenra::server::node::sign_in
