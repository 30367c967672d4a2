// The certificate rules both relational stores share: the vocabulary words and the checks of
// a write.

#include <array>

#include "fenra/store/certificates.hpp"
#include "fenra/store/common/lens/wa_cert_rows.hpp"

namespace fenra::store::lens {

namespace {

// A word's position is the numeric value of its enumerator, because the code casts between index
// and enum in both directions. Reordering or inserting words without the same change in WaRole
// would silently change what a stored word means.
constexpr std::array<std::string_view, 3> kRoleWords = {"root", "authority", "observer"};
constexpr std::array<std::string_view, 5> kTokenTypeWords = {"standard", "session", "api_key",
                                                             "oauth", "service"};

// Scans for an exact, case-sensitive match and casts its index to E, so "observer" at index 2
// becomes the WaRole whose value is 2. An unknown word gives nullopt instead of an exception,
// which lets the noexcept parsers call this directly.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (word == words[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view wa_role_word(WaRole role) noexcept {
  // The remainder keeps the index inside the array whatever number the enum holds, so this
  // noexcept function cannot read past the table.
  return kRoleWords[static_cast<std::size_t>(role) % kRoleWords.size()];
}
std::optional<WaRole> parse_wa_role(std::string_view word) noexcept {
  return lookup<WaRole>(kRoleWords, word);
}
std::string_view wa_token_type_word(WaTokenType type) noexcept {
  return kTokenTypeWords[static_cast<std::size_t>(type) % kTokenTypeWords.size()];
}
std::optional<WaTokenType> parse_wa_token_type(std::string_view word) noexcept {
  return lookup<WaTokenType>(kTokenTypeWords, word);
}

// Tests only that the four identifying fields are non-empty, and stops at the first that fails: a
// certificate lacking both name and pubkey is reported for its name.
void validate_wa_cert(const WaCert& cert) {
  const auto& errors = detail::kWaCertErrors;
  if (cert.wa_id.empty()) throw errors.invalid_argument("wa_id required");
  if (cert.name.empty()) throw errors.invalid_argument("name required");
  if (cert.pubkey.empty()) throw errors.invalid_argument("pubkey required");
  if (cert.jwt_kid.empty()) throw errors.invalid_argument("jwt_kid required");
}

void WaCertStore::upsert_wa_cert(const WaCert& cert) {
  // Has to run before the write, so that a refused certificate never reaches write_wa_cert.
  validate_wa_cert(cert);
  write_wa_cert(cert);
}

std::optional<WaCert> WaCertStore::get_wa_cert(std::string_view wa_id) {
  // An empty key is reported as a caller's mistake, which keeps it distinct from a lookup that
  // finds no row.
  if (wa_id.empty()) throw detail::kWaCertErrors.invalid_argument("wa_id required");
  return find_by("get_wa_cert", "wa_id", wa_id);
}

std::optional<WaCert> WaCertStore::get_by_kid(std::string_view jwt_kid) {
  if (jwt_kid.empty()) throw detail::kWaCertErrors.invalid_argument("jwt_kid required");
  return find_by("get_by_kid", "jwt_kid", jwt_kid);
}

bool WaCertStore::set_active(std::string_view wa_id, bool active) {
  if (wa_id.empty()) throw detail::kWaCertErrors.invalid_argument("wa_id required");
  return write_active(wa_id, active);
}

bool WaCertStore::update_last_login(std::string_view wa_id, base::Instant at) {
  if (wa_id.empty()) throw detail::kWaCertErrors.invalid_argument("wa_id required");
  return write_last_login(wa_id, at);
}

std::vector<WaCert> WaCertStore::list_by_role(WaRole role, std::int64_t limit) {
  detail::check_wa_cert_list_limit(limit);
  return select_by_role(role, limit);
}

std::optional<WaCert> WaCertStore::get_by_oauth_pair(std::string_view provider,
                                                     std::string_view external_id) {
  detail::check_oauth_pair(provider, external_id);
  return find_by_oauth_pair(provider, external_id);
}

}  // namespace fenra::store::lens
