/*
 * Derives a SHA-256 fingerprint over an identity's public keys, checks a pair of transport keys,
 * and renders the whole identity as compact JSON. The JSON writer recomputes the fingerprint on
 * each call, so the hash always belongs to the keys printed beside it. The check returns a refusal
 * text instead of throwing, and neither the hash nor the JSON writer calls it, so a caller that
 * wants it must run it separately.
 */
#include "fenra/engine/local_identity_aggregate.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::engine {

namespace json = base::json;

std::string identity_hash(const LocalIdentityAggregate& a) {
  // The label, the four bytes below and the order of the entries are all hashed, so changing any
  // of them changes the hash of every identity.
  std::string stream = "LocalIdentityAggregate:v1.0";
  stream.push_back('\0');
  // The explicit length of 4 is needed because the literal holds NUL bytes; without it the string
  // would end after the first byte.
  stream += std::string("\x01\x00\x00\x00", 4);
  const std::optional<std::string> signing(a.ed25519_pubkey_b64);
  const std::pair<const char*, const std::optional<std::string>*> labelled[] = {
      {"sign.ed25519", &signing},
      {"sign.ml_dsa_65", &a.ml_dsa_65_pubkey_b64},
      {"ret.x25519", &a.reticulum_x25519_pubkey_b64},
      {"ret.ed25519", &a.reticulum_ed25519_pubkey_b64},
      {"kem.x25519", &a.content_x25519_pubkey_b64},
      {"kem.ml_kem_768", &a.content_ml_kem_768_pubkey_b64},
  };
  for (const auto& [label, value] : labelled) {
    stream += label;
    stream.push_back('\0');
    // An absent key adds a zero byte and no length, while a present but empty one adds a one byte
    // and eight zero length bytes, so the two hash differently.
    if (!*value) {
      stream.push_back('\0');
      continue;
    }
    stream.push_back('\x01');
    const std::uint64_t n = (*value)->size();
    // The length goes in lowest byte first: 44 becomes 2c followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    stream += **value;
  }
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  return base::hex_encode(digest);
}

std::optional<std::string> transport_pubkeys_refusal(const std::optional<std::string>& x25519,
                                                     const std::optional<std::string>& ed25519,
                                                     const std::optional<std::string>& content) {
  if (x25519.has_value() != ed25519.has_value()) {
    return "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one "
           "of transport_x25519_b64 / transport_ed25519_b64)";
  }
  // Both are absent here, as a lone key was refused above.
  if (!x25519) return std::nullopt;
  for (const auto& [which, value] :
       {std::pair{"transport x25519", &x25519}, std::pair{"transport ed25519", &ed25519}}) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = base::base64_decode(**value);
    } catch (const std::exception& e) {
      return std::string("local_identity_aggregate: ") + which + " base64: " + e.what();
    }
    if (bytes.size() != 32) {
      return std::string("local_identity_aggregate: ") + which + " is " +
             std::to_string(bytes.size()) + " bytes, expected 32";
    }
  }
  if (content && *content == *x25519) {
    return "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 \u2014 "
           "cross-protocol key reuse (MRG \u00a75.6.8.8.2 / #71-C4)";
  }
  return std::nullopt;
}

std::string local_identity_aggregate_json(const LocalIdentityAggregate& a) {
  const auto text = [](const std::optional<std::string>& v) {
    // An absent key still gets its member, so the JSON has the same members for every identity.
    return v ? json::Value(*v) : json::Value();
  };
  json::Object object;
  object.push_back("aggregate_version", json::Value(1));
  object.push_back("key_id", json::Value(a.key_id));
  object.push_back("pqc_key_id", text(a.pqc_key_id));
  object.push_back("ed25519_pubkey_b64", json::Value(a.ed25519_pubkey_b64));
  object.push_back("ml_dsa_65_pubkey_b64", text(a.ml_dsa_65_pubkey_b64));
  object.push_back("reticulum_x25519_pubkey_b64", text(a.reticulum_x25519_pubkey_b64));
  object.push_back("reticulum_ed25519_pubkey_b64", text(a.reticulum_ed25519_pubkey_b64));
  object.push_back("content_x25519_pubkey_b64", text(a.content_x25519_pubkey_b64));
  object.push_back("content_ml_kem_768_pubkey_b64", text(a.content_ml_kem_768_pubkey_b64));
  object.push_back("did_key", json::Value());
  object.push_back("identity_hash", json::Value(identity_hash(a)));
  object.push_back("evaluated_at_unix_ms", json::Value(a.evaluated_at_unix_ms));
  return json::write_compact(json::Value(std::move(object)));
}

}  // namespace fenra::engine
