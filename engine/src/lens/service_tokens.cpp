/*
 * Reads and writes revoked service tokens as JSON through the codec's field table, and obtains the
 * store that keeps them. Codec errors are not caught here.
 */
#include "fenra/engine/lens/service_tokens.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine::lens {

RevokedServiceToken read_revoked_service_token(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<RevokedServiceToken>, false);
}

std::string write_revoked_service_token(const RevokedServiceToken& token) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<RevokedServiceToken>, token, out);
  return out;
}

// Commas go before every element but the first, so an empty list gives "[]". The reserve is only a
// starting size.
std::string write_revoked_service_tokens(const std::vector<RevokedServiceToken>& tokens) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i != 0) out += ',';
    codecs::detail::write_record(codecs::fields<RevokedServiceToken>, tokens[i], out);
  }
  out += ']';
  return out;
}

// Passes the whole backend on, so the choice of database is not made here.
std::unique_ptr<RevokedServiceTokenStore> revocation_store_of(const EngineParts& parts) {
  return store::lens::revocation_store(parts.backend);
}

}  // namespace fenra::engine::lens
