// The certificate rules both relational stores share: the vocabulary words and the checks of
// a write.

#include <array>

#include "fenra/store/certificates.hpp"
#include "fenra/store/common/lens/wa_cert_rows.hpp"

namespace fenra::store::lens {

namespace {

constexpr std::array<std::string_view, 3> kRoleWords = {"root", "authority", "observer"};
constexpr std::array<std::string_view, 5> kTokenTypeWords = {"standard", "session", "api_key",
                                                             "oauth", "service"};

template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (word == words[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view wa_role_word(WaRole role) noexcept {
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

void validate_wa_cert(const WaCert& cert) {
  const auto& errors = detail::kWaCertErrors;
  if (cert.wa_id.empty()) throw errors.invalid_argument("wa_id required");
  if (cert.name.empty()) throw errors.invalid_argument("name required");
  if (cert.pubkey.empty()) throw errors.invalid_argument("pubkey required");
  if (cert.jwt_kid.empty()) throw errors.invalid_argument("jwt_kid required");
}

}  // namespace fenra::store::lens
