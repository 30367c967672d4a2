#pragma once

// The engine's side of the service-token revocation list (fenra/store/service_tokens.hpp holds
// the record and its store): the record's JSON form and the store of the engine's backend.
//
// Threads: plain values and pure functions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/store/service_tokens.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

using store::lens::RevokedServiceToken;
using store::lens::RevokedServiceTokenStore;

// An object with all four members (in any order, a repeated one refused); only white space
// after the value. Throws base::json::ParseError.
RevokedServiceToken read_revoked_service_token(std::string_view text);
// Compact, members in column order.
std::string write_revoked_service_token(const RevokedServiceToken& token);
std::string write_revoked_service_tokens(const std::vector<RevokedServiceToken>& tokens);

// The store of whichever relational backend the engine opened (SQLite or PostgreSQL).
std::unique_ptr<RevokedServiceTokenStore> revocation_store_of(const EngineParts& parts);

}  // namespace fenra::engine::lens

namespace fenra::codecs {

template <>
inline constexpr auto fields<engine::lens::RevokedServiceToken> =
    table<engine::lens::RevokedServiceToken>(
        "RevokedServiceToken", required("token_hash", &engine::lens::RevokedServiceToken::token_hash),
        required("revoked_at", &engine::lens::RevokedServiceToken::revoked_at),
        required("revoked_by", &engine::lens::RevokedServiceToken::revoked_by),
        required("reason", &engine::lens::RevokedServiceToken::reason));

}  // namespace fenra::codecs
