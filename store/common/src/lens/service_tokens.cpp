/*
 * Guards the revocation store's two entry points, so that a record with a missing field, or a
 * lookup by an empty hash, throws an invalid-argument error before insert or find is called.
 */
#include "fenra/store/service_tokens.hpp"

namespace fenra::store::lens {

// Checks the fields in order, so the error names only the first missing one.
void validate_revoked_service_token(const RevokedServiceToken& token) {
  if (token.token_hash.empty()) throw kRevocationErrors.invalid_argument("token_hash required");
  if (token.revoked_by.empty()) throw kRevocationErrors.invalid_argument("revoked_by required");
  if (token.reason.empty()) throw kRevocationErrors.invalid_argument("reason required");
}

void RevokedServiceTokenStore::record_revocation(const RevokedServiceToken& token) {
  validate_revoked_service_token(token);
  insert(token);
}

std::optional<RevokedServiceToken> RevokedServiceTokenStore::check_revocation(
    std::string_view token_hash) {
  if (token_hash.empty()) throw kRevocationErrors.invalid_argument("token_hash required");
  return find(token_hash);
}

}  // namespace fenra::store::lens
