/*
 * Supplies SQL fragments and argument checks for certificate rows, and keeps no state of its own.
 * The two checks return nothing on success and throw through the shared error factory otherwise,
 * so they have to run before the statement they guard. The upsert's assignments come from a
 * separate array of names, not from the select list, so a new column that an upsert should
 * overwrite has to be added to both.
 */
#pragma once

// What the two certificate stores share: the service's errors, the select list and the column
// list of the upsert.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/store/certificates.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::lens::detail {

inline constexpr ServiceErrors kWaCertErrors{"wa_cert"};

inline constexpr std::string_view kWaCertColumns =
    "wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, oauth_provider, "
    "oauth_external_id, oauth_links, veilid_id, auto_minted, parent_wa_id, parent_signature, "
    "scopes, custom_permissions, adapter_id, adapter_name, adapter_metadata, token_type, "
    "created, last_login, active";

// list_by_role's bound, checked before any database work.
inline void check_wa_cert_list_limit(std::int64_t limit) {
  // Both ends are inclusive: 1 passes, while 0 and negative values are refused rather than read as
  // "no limit".
  if (limit < 1 || limit > kWaCertListLimit) {
    // The text spells out the upper bound, so it has to change together with kWaCertListLimit.
    throw kWaCertErrors.invalid_argument("limit must be in [1, 10000], got " +
                                         std::to_string(limit));
  }
}

inline void check_oauth_pair(std::string_view provider, std::string_view external_id) {
  // The provider is tested first, so when both are empty the error names only oauth_provider. Only
  // emptiness is refused; a string of blanks passes.
  if (provider.empty()) throw kWaCertErrors.invalid_argument("oauth_provider required");
  if (external_id.empty()) throw kWaCertErrors.invalid_argument("oauth_external_id required");
}

// Every column but wa_id and created, from the excluded row; `excluded` is the dialect's word.
inline std::string wa_cert_update_list(std::string_view excluded) {
  // Leaving out created keeps a held row's creation time through an upsert, whereas last_login and
  // active take the incoming values.
  static constexpr std::string_view kUpdated[] = {"name",
                                                  "role",
                                                  "pubkey",
                                                  "jwt_kid",
                                                  "password_hash",
                                                  "api_key_hash",
                                                  "oauth_provider",
                                                  "oauth_external_id",
                                                  "oauth_links",
                                                  "veilid_id",
                                                  "auto_minted",
                                                  "parent_wa_id",
                                                  "parent_signature",
                                                  "scopes",
                                                  "custom_permissions",
                                                  "adapter_id",
                                                  "adapter_name",
                                                  "adapter_metadata",
                                                  "token_type",
                                                  "last_login",
                                                  "active"};
  std::string out;
  for (std::string_view column : kUpdated) {
    // `out` is empty only before the first column, so given "excluded" the result begins "name =
    // excluded.name, role = excluded.role" and has no trailing comma.
    if (!out.empty()) out += ", ";
    // `excluded` enters the SQL text unescaped, so it must be a fixed word, never a caller's
    // value.
    out += std::string(column) + " = " + std::string(excluded) + "." + std::string(column);
  }
  return out;
}

}  // namespace fenra::store::lens::detail
