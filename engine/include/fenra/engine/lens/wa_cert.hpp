#pragma once

// Wise-authority certificates: one row per `wa_id` in fenralens_wa_cert (SQLite) or
// fenralens.wa_cert (PostgreSQL), holding an authority's name, role, public key, JWT key id,
// optional credentials, adapter binding, place in a parent-child tree and activity. Sign-in
// reads the same table. The store verifies no key or signature: `pubkey` and
// `parent_signature` are kept as given.
//
// Threads: plain values and pure functions; WaCertStore is safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
}
namespace fenra::store::postgres {
class PostgresBackend;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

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

// An object (members in any order, stray ones skipped, a repeated one refused) or the array of
// 23 values; only white space after the value. Throws base::json::ParseError.
WaCert read_wa_cert(std::string_view text);
// Compact, members in column order, absent optional members left out.
std::string write_wa_cert_json(const WaCert& cert);

// Empty wa_id, name, pubkey, then jwt_kid: the first is reported (LensServiceError of the
// "wa_cert" service, invalid argument).
void validate_wa_cert(const WaCert& cert);

class WaCertStore {
 public:
  virtual ~WaCertStore() = default;

  // Insert, or on a known wa_id overwrite every column but wa_id and created. A failed upsert
  // writes nothing.
  virtual void upsert_wa_cert(const WaCert& cert) = 0;
  // None when no row matches; an empty argument is refused.
  virtual std::optional<WaCert> get_wa_cert(std::string_view wa_id) = 0;
  virtual std::optional<WaCert> get_by_kid(std::string_view jwt_kid) = 0;

  // True when a row matched; an empty wa_id is refused ("wa_id required").
  virtual bool set_active(std::string_view wa_id, bool active) = 0;
  virtual bool update_last_login(std::string_view wa_id, base::Instant at) = 0;
  // The active certificates of the role, newest `created` first, ties by wa_id descending
  // (byte order). `limit` must lie in [1, 10000]. A row that does not decode fails the listing.
  virtual std::vector<WaCert> list_by_role(WaRole role, std::int64_t limit) = 0;
  // A row whose primary OAuth identity is the pair, active or not; both parts required
  // ("oauth_provider required", then "oauth_external_id required").
  virtual std::optional<WaCert> get_by_oauth_pair(std::string_view provider,
                                                  std::string_view external_id) = 0;
};

// The widest listing list_by_role serves.
inline constexpr std::int64_t kWaCertListLimit = 10000;

std::unique_ptr<WaCertStore> make_sqlite_wa_cert_store(
    std::shared_ptr<store::sqlite::SqliteBackend> backend);
std::unique_ptr<WaCertStore> make_postgres_wa_cert_store(
    std::shared_ptr<store::postgres::PostgresBackend> backend);
std::unique_ptr<WaCertStore> wa_cert_store_of(const EngineParts& parts);

}  // namespace fenra::engine::lens

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<engine::lens::WaRole> =
    word_table<engine::lens::WaRole>("WaRole", EnumForm::external,
                                     {{engine::lens::WaRole::root, "root"},
                                      {engine::lens::WaRole::authority, "authority"},
                                      {engine::lens::WaRole::observer, "observer"}});

template <>
inline constexpr auto enum_words<engine::lens::WaTokenType> =
    word_table<engine::lens::WaTokenType>("WaTokenType", EnumForm::external,
                                          {{engine::lens::WaTokenType::standard, "standard"},
                                           {engine::lens::WaTokenType::session, "session"},
                                           {engine::lens::WaTokenType::api_key, "api_key"},
                                           {engine::lens::WaTokenType::oauth, "oauth"},
                                           {engine::lens::WaTokenType::service, "service"}});

template <>
inline constexpr auto fields<engine::lens::WaCert> = table<engine::lens::WaCert>(
    "WaCert", required("wa_id", &engine::lens::WaCert::wa_id),
    required("name", &engine::lens::WaCert::name), required("role", &engine::lens::WaCert::role),
    required("pubkey", &engine::lens::WaCert::pubkey),
    required("jwt_kid", &engine::lens::WaCert::jwt_kid),
    optional_omitted("password_hash", &engine::lens::WaCert::password_hash),
    optional_omitted("api_key_hash", &engine::lens::WaCert::api_key_hash),
    optional_omitted("oauth_provider", &engine::lens::WaCert::oauth_provider),
    optional_omitted("oauth_external_id", &engine::lens::WaCert::oauth_external_id),
    optional_omitted("oauth_links", &engine::lens::WaCert::oauth_links),
    optional_omitted("veilid_id", &engine::lens::WaCert::veilid_id),
    defaulted("auto_minted", &engine::lens::WaCert::auto_minted),
    optional_omitted("parent_wa_id", &engine::lens::WaCert::parent_wa_id),
    optional_omitted("parent_signature", &engine::lens::WaCert::parent_signature),
    required("scopes", &engine::lens::WaCert::scopes),
    optional_omitted("custom_permissions", &engine::lens::WaCert::custom_permissions),
    optional_omitted("adapter_id", &engine::lens::WaCert::adapter_id),
    optional_omitted("adapter_name", &engine::lens::WaCert::adapter_name),
    optional_omitted("adapter_metadata", &engine::lens::WaCert::adapter_metadata),
    defaulted("token_type", &engine::lens::WaCert::token_type),
    required("created", &engine::lens::WaCert::created),
    optional_omitted("last_login", &engine::lens::WaCert::last_login),
    defaulted("active", &engine::lens::WaCert::active));

}  // namespace fenra::codecs
