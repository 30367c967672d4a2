#pragma once

// The engine's side of the wise-authority certificates (fenra/store/certificates.hpp holds the
// record and its store): the record's JSON form and the store of the engine's backend.
//
// Threads: plain values and pure functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/store/certificates.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

using store::lens::kWaCertListLimit;
using store::lens::parse_wa_role;
using store::lens::parse_wa_token_type;
using store::lens::validate_wa_cert;
using store::lens::wa_role_word;
using store::lens::wa_token_type_word;
using store::lens::WaCert;
using store::lens::WaCertStore;
using store::lens::WaRole;
using store::lens::WaTokenType;

// An object (members in any order, stray ones skipped, a repeated one refused) or the array of
// 23 values; only white space after the value. Throws base::json::ParseError.
WaCert read_wa_cert(std::string_view text);
// Compact, members in column order, absent optional members left out.
std::string write_wa_cert_json(const WaCert& cert);

// The store of whichever backend the engine opened.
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
