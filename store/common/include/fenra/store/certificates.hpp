#pragma once

// Wise-authority certificates: one row per `wa_id` in fenralens_wa_cert (SQLite) or
// fenralens.wa_cert (PostgreSQL), holding an authority's name, role, public key, JWT key id,
// optional credentials, adapter binding, place in a parent-child tree and activity. Sign-in
// reads the same table. The store verifies no key or signature: `pubkey` and
// `parent_signature` are kept as given.
//
// Threads: plain values and pure functions; a WaCertStore is safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::store::lens {

enum class WaRole : std::uint8_t { root, authority, observer };
enum class WaTokenType : std::uint8_t { standard, session, api_key, oauth, service };

std::string_view wa_role_word(WaRole role) noexcept;
std::optional<WaRole> parse_wa_role(std::string_view word) noexcept;
std::string_view wa_token_type_word(WaTokenType type) noexcept;
std::optional<WaTokenType> parse_wa_token_type(std::string_view word) noexcept;

// The 23 fields in column order.
struct WaCert {
  std::string wa_id;
  std::string name;
  WaRole role = WaRole::observer;
  std::string pubkey;
  std::string jwt_kid;  // unique over all rows
  std::optional<std::string> password_hash;
  std::optional<std::string> api_key_hash;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_external_id;
  std::optional<base::json::Value> oauth_links;
  std::optional<std::string> veilid_id;
  bool auto_minted = false;
  std::optional<std::string> parent_wa_id;  // must name an existing certificate
  std::optional<std::string> parent_signature;
  base::json::Value scopes;
  std::optional<base::json::Value> custom_permissions;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_name;
  std::optional<base::json::Value> adapter_metadata;
  WaTokenType token_type = WaTokenType::standard;
  base::Instant created;  // set by the first upsert, never changed
  std::optional<base::Instant> last_login;
  bool active = true;
};

// Empty wa_id, name, pubkey, then jwt_kid: the first is reported (LensServiceError of the
// "wa_cert" service, invalid argument).
void validate_wa_cert(const WaCert& cert);

// The operations check their arguments here, before any database work, and hand the rest to
// the backend's statements (the protected members).
class WaCertStore {
 public:
  virtual ~WaCertStore() = default;

  // Insert, or on a known wa_id overwrite every column but wa_id and created. A failed upsert
  // writes nothing.
  void upsert_wa_cert(const WaCert& cert);
  // None when no row matches; an empty argument is refused.
  std::optional<WaCert> get_wa_cert(std::string_view wa_id);
  std::optional<WaCert> get_by_kid(std::string_view jwt_kid);

  // True when a row matched; an empty wa_id is refused ("wa_id required").
  bool set_active(std::string_view wa_id, bool active);
  bool update_last_login(std::string_view wa_id, base::Instant at);
  // The active certificates of the role, newest `created` first, ties by wa_id descending
  // (byte order). `limit` must lie in [1, 10000]. A row that does not decode fails the listing.
  std::vector<WaCert> list_by_role(WaRole role, std::int64_t limit);
  // A row whose primary OAuth identity is the pair, active or not; both parts required
  // ("oauth_provider required", then "oauth_external_id required").
  std::optional<WaCert> get_by_oauth_pair(std::string_view provider,
                                          std::string_view external_id);

 protected:
  virtual void write_wa_cert(const WaCert& cert) = 0;
  // The row whose `column` (wa_id or jwt_kid) holds `value`; `context` names the operation in
  // the backend's failure texts.
  virtual std::optional<WaCert> find_by(std::string_view context, std::string_view column,
                                        std::string_view value) = 0;
  virtual bool write_active(std::string_view wa_id, bool active) = 0;
  virtual bool write_last_login(std::string_view wa_id, base::Instant at) = 0;
  virtual std::vector<WaCert> select_by_role(WaRole role, std::int64_t limit) = 0;
  virtual std::optional<WaCert> find_by_oauth_pair(std::string_view provider,
                                                   std::string_view external_id) = 0;
};

// The widest listing list_by_role serves.
inline constexpr std::int64_t kWaCertListLimit = 10000;

}  // namespace fenra::store::lens
