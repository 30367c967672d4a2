// The bearer check of the TLS listener: a compact JWT signed with the caller's own federation
// Ed25519 key, the key found in the federation directory by the token's `kid`. No state of its
// own; a failed directory lookup refuses (fail closed).

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"

namespace fenra::edge::http {
namespace {

namespace json = base::json;

constexpr std::string_view kScheme = "Bearer ";
constexpr std::int64_t kExpiryLeewaySeconds = 60;

struct DecodeFailure {
  std::string text;
};

BearerOutcome refuse(std::string text) { return BearerOutcome{std::nullopt, std::move(text)}; }

json::Value decode_segment(std::string_view segment) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(segment, base::Base64Alphabet::kUrlSafe,
                                base::Base64Padding::kUnpadded);
  } catch (const std::exception& e) {
    throw DecodeFailure{std::string("invalid base64: ") + e.what()};
  }
  try {
    json::Value value = json::parse_bytes(bytes);
    if (!value.is_object()) throw DecodeFailure{"not a JSON object"};
    return value;
  } catch (const DecodeFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw DecodeFailure{std::string("invalid JSON: ") + e.what()};
  }
}

// A whole JSON number that fits a signed 64-bit integer.
std::optional<std::int64_t> as_i64(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string& text = v.as_number().text;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

const std::string& required_text(const json::Value& claims, std::string_view name) {
  const json::Value* v = claims.find(name);
  if (v == nullptr) throw DecodeFailure{"missing required claim `" + std::string(name) + "`"};
  if (!v->is_string()) throw DecodeFailure{"claim `" + std::string(name) + "` is not a string"};
  return v->as_string();
}

std::int64_t required_i64(const json::Value& claims, std::string_view name) {
  const json::Value* v = claims.find(name);
  if (v == nullptr) throw DecodeFailure{"missing required claim `" + std::string(name) + "`"};
  std::optional<std::int64_t> n = as_i64(*v);
  if (!n) throw DecodeFailure{"claim `" + std::string(name) + "` is not a 64-bit integer"};
  return *n;
}

}  // namespace

BearerOutcome authorize_bearer(std::optional<std::string_view> authorization,
                               const BearerSettings& settings) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return authorize_bearer(authorization, settings, now);
}

BearerOutcome authorize_bearer(std::optional<std::string_view> authorization,
                               const BearerSettings& settings, std::int64_t now_unix_seconds) {
  if (!authorization) return refuse("missing Authorization header");
  for (unsigned char c : *authorization) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return refuse("Authorization header not ASCII");
  }
  if (authorization->size() < kScheme.size() || !authorization->starts_with(kScheme)) {
    return refuse("Authorization header missing Bearer scheme");
  }
  const std::string_view token = authorization->substr(kScheme.size());

  // Header: three dot-separated parts, the first a base64url JSON object.
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  json::Value header;
  try {
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
      throw DecodeFailure{"not a compact token of three parts"};
    }
    header = decode_segment(token.substr(0, dot1));
  } catch (const DecodeFailure& f) {
    return refuse("jwt header decode: " + f.text);
  }
  const json::Value* kid_value = header.find("kid");
  if (kid_value == nullptr || kid_value->is_null()) return refuse("jwt header missing kid");
  if (!kid_value->is_string()) return refuse("jwt header decode: `kid` is not a string");
  const std::string& kid = kid_value->as_string();

  std::optional<std::array<std::uint8_t, 32>> key;
  try {
    if (!settings.directory) throw std::runtime_error("no directory configured");
    key = settings.directory->lookup_public_key(kid);
  } catch (const std::exception& e) {
    return refuse(std::string("directory lookup_public_key: ") + e.what());
  }
  if (!key) return refuse("federation_keys row missing for kid=" + kid);

  std::string iss;
  try {
    const json::Value* alg = header.find("alg");
    if (alg == nullptr || !alg->is_string() || alg->as_string() != "EdDSA") {
      throw DecodeFailure{"algorithm is not EdDSA"};
    }
    std::vector<std::uint8_t> signature;
    try {
      signature = base::base64_decode(token.substr(dot2 + 1), base::Base64Alphabet::kUrlSafe,
                                      base::Base64Padding::kUnpadded);
    } catch (const std::exception& e) {
      throw DecodeFailure{std::string("invalid signature base64: ") + e.what()};
    }
    const std::string_view signing_input = token.substr(0, dot2);
    if (!crypto::ed25519_verify(
            *key,
            std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()),
                      signing_input.size()),
            signature)) {
      throw DecodeFailure{"invalid signature"};
    }
    const json::Value claims = decode_segment(token.substr(dot1 + 1, dot2 - dot1 - 1));
    iss = required_text(claims, "iss");
    (void)required_text(claims, "sub");
    (void)required_i64(claims, "iat");
    const std::int64_t exp = required_i64(claims, "exp");
    std::optional<std::string> aud;
    if (const json::Value* a = claims.find("aud"); a != nullptr && !a->is_null()) {
      if (!a->is_string()) throw DecodeFailure{"claim `aud` is not a string"};
      aud = a->as_string();
    }
    if (exp < now_unix_seconds - kExpiryLeewaySeconds) throw DecodeFailure{"token expired"};
    if (settings.audience && aud != settings.audience) throw DecodeFailure{"invalid audience"};
  } catch (const DecodeFailure& f) {
    return refuse("jwt decode: " + f.text);
  }
  if (iss != kid) return refuse("jwt iss=" + iss + " does not match kid=" + kid);
  return BearerOutcome{kid, {}};
}

}  // namespace fenra::edge::http
