#include "fenra/engine/lens/wa_cert.hpp"

#include <array>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "wa_cert_rows.hpp"

namespace fenra::engine::lens {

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

WaCert read_wa_cert(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<WaCert>, false);
}

std::string write_wa_cert_json(const WaCert& cert) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<WaCert>, cert, out);
  return out;
}

void validate_wa_cert(const WaCert& cert) {
  const auto& errors = detail::kWaCertErrors;
  if (cert.wa_id.empty()) throw errors.invalid_argument("wa_id required");
  if (cert.name.empty()) throw errors.invalid_argument("name required");
  if (cert.pubkey.empty()) throw errors.invalid_argument("pubkey required");
  if (cert.jwt_kid.empty()) throw errors.invalid_argument("jwt_kid required");
}

std::unique_ptr<WaCertStore> wa_cert_store_of(const EngineParts& parts) {
  if (store::postgres::backend_of(parts.backend)) return make_postgres_wa_cert_store(store::postgres::backend_of(parts.backend));
  return make_sqlite_wa_cert_store(store::sqlite::backend_of(parts.backend));
}

}  // namespace fenra::engine::lens
