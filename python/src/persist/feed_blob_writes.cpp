// Whole plaintext blob writes at cohort scope federation: `put_blob_json` stores the bytes (or an
// external reference) together with the holder's pre-signed holds_bytes claim, so peers learn
// the blob is held; the two local stores keep the bytes unannounced, with no claim and no signer.
// None of them seals anything. The payload is read, and its address and inline bytes decoded,
// before the store is touched; the store checks the bytes against the address and writes the row
// and the claim in one transaction, so a refusal stores nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/blob_read_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/feed_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// Shared by all three writes, so a blob kept by a local store carries the same scope as an
// announced one; what differs is the missing claim.
constexpr std::string_view kScope = "federation";

// Builds the error without throwing it; the caller writes the throw.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// A body as it travels: {"inline": base64} or {"external": {uri, size_bytes, media_type?}}.
struct BodyWire {
  // read_body sets exactly one of these two. decode_body depends on that: when external is empty
  // it dereferences inline_b64 without a test.
  std::optional<std::string> inline_b64;
  std::optional<federation::blob_body::External> external;
};

// The members are optional so that an absent field differs from an empty one. read_payload checks
// the required ones before it returns, which is why the writers dereference them directly. The
// attestation stays empty when no claim was asked for.
struct PayloadWire {
  std::optional<std::string> sha256;
  std::optional<BodyWire> body;
  std::optional<std::string> media_type;
  std::optional<federation::HoldsBytesClaim> attestation;
};

// Reads one object's members: each at most once, unknown ones skipped, the required ones named
// in their order when absent.
class Members {
 public:
  // Construction already enters the object, so a Members must be created exactly where the reader
  // stands before an object value.
  explicit Members(json::Reader& reader) : reader_(reader) { reader_.begin_object(); }
  std::optional<std::string_view> next() {
    std::optional<std::string_view> key = reader_.next_key();
    if (key) {
      // Unknown names are recorded too, so a repeated unknown field is refused just like a known
      // one. In {"uri":"a","uri":"b"} the second key throws before its value is read.
      const std::string name(*key);
      if (!seen_.insert(name).second) throw reader_.error("duplicate field `" + name + "`");
    }
    // Empty at the end of the object. Otherwise the caller must read or skip the value before
    // calling next again.
    return key;
  }
  void require(bool present, std::string_view name) const {
    if (!present) throw reader_.error("missing field `" + std::string(name) + "`");
  }
  // An explicit null gives the same result as a missing field, while "" stays a present, empty
  // text.
  std::optional<std::string> optional_text() {
    if (reader_.take_null()) return std::nullopt;
    return reader_.read_string();
  }

 private:
  // Nested objects share this one reader but have their own Members, so seen_ applies to one
  // object at a time: media_type may appear both in the payload and in its external body.
  json::Reader& reader_;
  std::set<std::string, std::less<>> seen_;
};

federation::blob_body::External read_external(json::Reader& reader) {
  federation::blob_body::External ref;
  Members m(reader);
  // Separate flags are needed because the fields' values cannot show absence: a size_bytes of 0 is
  // accepted, a missing one is not.
  bool uri = false, size = false;
  while (const std::optional<std::string_view> key = m.next()) {
    if (*key == "uri") {
      ref.uri = reader.read_string();
      uri = true;
    } else if (*key == "size_bytes") {
      ref.size_bytes = reader.read_integer<std::uint64_t>();
      size = true;
    } else if (*key == "media_type") {
      ref.media_type = m.optional_text();
    } else {
      reader.skip_value();
    }
  }
  m.require(uri, "uri");
  m.require(size, "size_bytes");
  return ref;
}

// Exactly one member, naming the variant.
BodyWire read_body(json::Reader& reader) {
  BodyWire body;
  // Read straight from the reader and not through Members, because a second key is refused here
  // whatever its name.
  reader.begin_object("enum BlobBodyWire");
  const std::optional<std::string_view> key = reader.next_key();
  if (!key) throw reader.error("expected value");
  if (*key == "inline") {
    body.inline_b64 = reader.read_string();
  } else if (*key == "external") {
    body.external = read_external(reader);
  } else {
    throw reader.error("unknown variant `" + std::string(*key) +
                       "`, expected `inline` or `external`");
  }
  // This call also moves past the end of the object, so it is needed for a valid body too. A body
  // with both inline and external fails here, after the first value was read.
  if (reader.next_key()) throw reader.error("expected a map with a single key");
  return body;
}

federation::HoldsBytesClaim read_claim(json::Reader& reader) {
  federation::HoldsBytesClaim claim;
  Members m(reader);
  // One flag for each required field, at the same index as its name in kRequired below; a new
  // required field needs both, and the array size and loop bound changed with them.
  bool have[7] = {};
  std::optional<base::Instant> asserted_at;
  const auto instant = [&]() {
    const std::string text = reader.read_string();
    // A bad timestamp is rethrown as a reader error, so it is reported like other malformed
    // fields, with the method prefix that read_payload adds.
    try {
      return base::parse_rfc3339(text);
    } catch (const base::InstantParseError& error) {
      throw reader.error(error.what());
    }
  };
  while (const std::optional<std::string_view> key = m.next()) {
    if (*key == "attesting_key_id") {
      claim.attesting_key_id = reader.read_string();
      have[0] = true;
    } else if (*key == "attestation_id") {
      claim.attestation_id = reader.read_string();
      have[1] = true;
    } else if (*key == "size") {
      claim.size = reader.read_integer<std::uint64_t>();
      have[2] = true;
    } else if (*key == "original_content_hash_hex") {
      claim.original_content_hash = reader.read_string();
      have[3] = true;
    } else if (*key == "scrub_signature_classical") {
      claim.scrub_signature_classical = reader.read_string();
      have[4] = true;
    } else if (*key == "scrub_signature_pqc") {
      // Has no flag because it may be absent or null; the claim then goes on without this
      // signature.
      claim.scrub_signature_pqc = m.optional_text();
    } else if (*key == "scrub_key_id") {
      claim.scrub_key_id = reader.read_string();
      have[5] = true;
    } else if (*key == "scrub_timestamp") {
      claim.scrub_timestamp = instant();
      have[6] = true;
    } else if (*key == "asserted_at") {
      // Null counts as not stated, so the fallback below applies to it as well.
      if (!reader.take_null()) asserted_at = instant();
    } else {
      reader.skip_value();
    }
  }
  constexpr std::string_view kRequired[] = {
      "attesting_key_id",          "attestation_id", "size",           "original_content_hash_hex",
      "scrub_signature_classical", "scrub_key_id",   "scrub_timestamp"};
  // The first gap in this order is the one named: a claim lacking both size (2) and scrub_key_id
  // (5) is reported as missing size.
  for (std::size_t i = 0; i < 7; ++i) m.require(have[i], kRequired[i]);
  // A claim that states no assertion instant asserts at its signing instant.
  claim.asserted_at = asserted_at.value_or(claim.scrub_timestamp);
  return claim;
}

PayloadWire read_payload(std::string_view method, const std::string& text, bool with_claim) {
  try {
    json::Reader reader(text, {.check_utf8 = true});
    PayloadWire wire;
    Members m(reader);
    while (const std::optional<std::string_view> key = m.next()) {
      if (*key == "sha256") {
        wire.sha256 = reader.read_string();
      } else if (*key == "body") {
        wire.body = read_body(reader);
      } else if (*key == "media_type") {
        wire.media_type = m.optional_text();
      } else if (with_claim && *key == "attestation") {
        // When with_claim is false this name falls through to skip_value, so a local store ignores
        // a claim in its payload and does not check its fields.
        wire.attestation = read_claim(reader);
      } else {
        reader.skip_value();
      }
    }
    m.require(wire.sha256.has_value(), "sha256");
    m.require(wire.body.has_value(), "body");
    if (with_claim) m.require(wire.attestation.has_value(), "attestation");
    // Kept inside the try so that an error from finish gets the same prefix as the others.
    reader.finish();
    return wire;
  } catch (const json::ParseError& error) {
    // The prefix tells the caller which door refused the text, as in "put_blob_json decode: "
    // followed by the reader's message.
    throw invalid(std::string(method) + " decode: " + error.what());
  }
}

federation::BlobBody decode_body(std::string_view method, const BodyWire& wire) {
  // An external reference is passed on as stated; nothing is fetched and its size is the payload's
  // own figure.
  if (wire.external) return *wire.external;
  return federation::blob_body::Inline{
      decode_b64(*wire.inline_b64, std::string(method) + " inline base64")};
}

}  // namespace

void put_blob_json(engine::EngineHandle& h, const std::string& payload_json) {
  constexpr std::string_view kMethod = "put_blob_json";
  const PayloadWire wire = read_payload(kMethod, payload_json, true);
  // The address is parsed before the body is decoded, so when both are malformed the address is
  // the one reported.
  const federation::BlobHash sha256 = parse_sha256_hex(*wire.sha256);
  const federation::BlobBody body = decode_body(kMethod, *wire.body);
  // Refers into wire, which lives until the function returns. The dereference relies on the true
  // passed to read_payload, which makes the claim required.
  const federation::HoldsBytesClaim& claim = *wire.attestation;

  const ViewerStore viewer(h);
  federation::audience::HoldContext hold;
  hold.self_key_id = local_derived_key_id(h);
  // The same local key fills both roles in this context.
  hold.node_key_id = hold.self_key_id;
  // Runs before put_blob, so an exception from it leaves the store unwritten. The holder given is
  // the key named in the claim, not the local key set above.
  federation::audience::would_hold(viewer.audience(), hold,
                                   {claim.attesting_key_id, std::string(kScope), std::nullopt});
  viewer.store().storage->put_blob(sha256, body, wire.media_type, kScope,
                                   federation::CryptoTier::Plaintext, std::nullopt, claim);
}

void store_blob_local_json(engine::EngineHandle& h, const std::string& payload_json) {
  constexpr std::string_view kMethod = "store_blob_local_json";
  const PayloadWire wire = read_payload(kMethod, payload_json, false);
  const federation::BlobHash sha256 = parse_sha256_hex(*wire.sha256);
  const federation::BlobBody body = decode_body(kMethod, *wire.body);
  // The same write as in put_blob_json but through store_blob_local, which takes no claim, so no
  // audience check precedes it.
  engine_store(h).storage->store_blob_local(sha256, body, wire.media_type, kScope,
                                            federation::CryptoTier::Plaintext, std::nullopt);
}

void store_plaintext_local(engine::EngineHandle& h, const std::string& sha256_hex,
                           const std::vector<std::uint8_t>& bytes,
                           const std::optional<std::string>& media_type) {
  const federation::BlobHash sha256 = parse_sha256_hex(sha256_hex);
  // The bytes arrive raw, so there is no base64 step. They are copied into the body, which then
  // owns them independently of the caller's vector; an empty vector gives an empty inline body.
  const federation::BlobBody body =
      federation::blob_body::Inline{federation::BlobBytes(bytes.begin(), bytes.end())};
  engine_store(h).storage->store_blob_local(sha256, body, media_type, kScope,
                                            federation::CryptoTier::Plaintext, std::nullopt);
}

}  // namespace fenra::py::persist_engine
