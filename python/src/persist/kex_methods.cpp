// The key-exchange and data-key wrap doors. Each one decodes and checks its arguments, runs one
// exchange or wrap of the crypto library and writes the result; nothing of the engine (stores,
// signer, runtime) is read, nothing is stored or logged. Argument faults are value errors raised
// before any cryptographic work; a refusal of the operation itself is a runtime error carrying
// the operation's text after the door's prefix. Decoded private keys and data keys are wiped
// when the call ends, whichever way it ends.

#include "persist/kex_methods.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"
#include "fenra/crypto/kex.hpp"
#include "fenra/crypto/key_grant.hpp"
#include "fenra/crypto/secret.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// Written by the wrap door and required, byte for byte, by the unwrap door. Changing it would make
// envelopes already written unreadable here.
constexpr std::string_view kWrapAlgorithm = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
// Never accepted; it exists so that the unwrap door can recognise this spelling and answer with a
// more helpful refusal.
constexpr std::string_view kHyphenatedWrapAlgorithm = "x25519-mlkem768-aes256-gcm-hkdf-sha256";

// Being noreturn lets a catch block end a value-returning function or lambda with this call and no
// dummy return.
[[noreturn]] void invalid(std::string message) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(message));
}
// Counterpart of invalid for faults that arise in the operation itself: the kind is kEnvironment,
// and the library's text follows the door's prefix.
[[noreturn]] void refused(std::string_view prefix, const std::exception& error) {
  throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                            std::string(prefix) + error.what());
}

// Decoded bytes, wiped when dropped: the same holder serves public values and secrets.
struct Decoded {
  std::vector<std::uint8_t> bytes;
  // Declaring the destructor would suppress the implicit moves, so they are defaulted by hand.
  // That in turn deletes copying, so a secret cannot be duplicated by passing the holder around.
  Decoded() = default;
  explicit Decoded(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  Decoded(Decoded&&) = default;
  Decoded& operator=(Decoded&&) = default;
  // Runs before the vector frees its buffer, so the bytes are overwritten while still owned. A
  // holder whose bytes were moved out has nothing left to wipe.
  ~Decoded() { crypto::secure_wipe(bytes.data(), bytes.size()); }

  // Precondition: at least 32 decoded bytes, since the pointer form of a fixed-size span checks
  // nothing. Call it only on results of kex_x25519 or decode_b64_fixed32. The span borrows, so the
  // holder must outlive its use.
  std::span<const std::uint8_t, 32> key32() const {
    return std::span<const std::uint8_t, 32>(bytes.data(), 32);
  }
};

// Strict standard base64 with padding; `prefix` fronts the decoder's own text.
Decoded decode(std::string_view text, const std::string& prefix) {
  try {
    return Decoded(base::base64_decode(text));
  } catch (const base::EncodingError& error) {
    invalid(prefix + error.what());
  }
}

// Takes a span so that fixed arrays, vectors and the byte views of the key types all encode
// through one call.
std::string b64(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }

// ---- the exchange doors' decoders ----

Decoded kex_bytes(std::string_view text, std::string_view name) {
  // Checks the base64 only. ML-KEM values therefore reach the crypto library at whatever length
  // they decoded to, and judging that length is left to it.
  return decode(text, std::string(name) + ": base64 decode failed: ");
}
Decoded kex_x25519(std::string_view text, std::string_view name) {
  Decoded out = kex_bytes(text, name);
  // This check is what makes key32 and public_key_of valid on the result. A key that decodes to 31
  // bytes under the name recipient_x25519_pub_b64 gives "recipient_x25519_pub_b64: X25519 key MUST
  // be 32 bytes (got 31)".
  if (out.bytes.size() != crypto::kX25519KeyBytes) {
    invalid(std::string(name) + ": X25519 key MUST be 32 bytes (got " +
            std::to_string(out.bytes.size()) + ")");
  }
  return out;
}

// ---- the wrap doors' decoders ----

Decoded wrap_bytes(std::string_view text, std::string_view name) {
  // Same decoding as kex_bytes with the wrap doors' wording; the two families keep separate error
  // texts, so they should not be merged. No length is checked here either.
  return decode(text, std::string(name) + " decode: ");
}
// Exactly 32 bytes: the wraps' X25519 keys and the data key.
Decoded decode_b64_fixed32(std::string_view text, std::string_view name) {
  constexpr std::size_t kLength = 32;
  Decoded out = decode(text, std::string(name) + " b64 decode: ");
  // A 16-byte data key, for example, is refused with "dek_b64 must be 32 bytes, got 16". Past this
  // point key32 may be called on the result.
  if (out.bytes.size() != kLength) {
    invalid(std::string(name) + " must be " + std::to_string(kLength) + " bytes, got " +
            std::to_string(out.bytes.size()));
  }
  return out;
}

// ---- handshakes as the responder reads them ----

struct HybridHandshakeB64 {
  // All members are still text as received: the base64 is decoded later by the respond door, and
  // the algorithm is passed on to the crypto library without being compared here.
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  std::string mlkem768_ciphertext_b64;
};
// The hybrid form without the ML-KEM ciphertext, kept as its own type so that its table requires
// only the two members it has.
struct ClassicalHandshakeB64 {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
};

// Declaration order is the array form's order and the order missing members are reported in.
inline constexpr auto kHybridHandshake = codecs::table<HybridHandshakeB64>(
    "HybridHandshakeMsgB64", codecs::required("algorithm", &HybridHandshakeB64::algorithm),
    codecs::required("x25519_ephemeral_pub_b64", &HybridHandshakeB64::x25519_ephemeral_pub_b64),
    codecs::required("mlkem768_ciphertext_b64", &HybridHandshakeB64::mlkem768_ciphertext_b64));
// A separate table with its own record name; both members are required, so a handshake lacking
// either is refused while it is being read.
inline constexpr auto kClassicalHandshake = codecs::table<ClassicalHandshakeB64>(
    "ClassicalHandshakeMsgB64", codecs::required("algorithm", &ClassicalHandshakeB64::algorithm),
    codecs::required("x25519_ephemeral_pub_b64",
                     &ClassicalHandshakeB64::x25519_ephemeral_pub_b64));

template <typename Table>
auto read_handshake(const std::string& text, const Table& table) {
  // The table decides the returned type, so one reader serves both handshakes. Catching the common
  // base error gives malformed JSON and a document of the wrong shape the same prefix and the same
  // invalid-argument kind.
  try {
    return codecs::detail::read_whole_document(text, codecs::record(table));
  } catch (const base::Error& error) {
    invalid(std::string("handshake_msg_json parse failed: ") + error.what());
  }
}

crypto::X25519PublicKey public_key_of(const Decoded& decoded) {
  crypto::X25519PublicKey out{};
  // Copies out.size() bytes without looking at the source length, so the argument must already
  // have passed a 32-byte check, as it has at each call here.
  std::copy_n(decoded.bytes.begin(), out.size(), out.begin());
  return out;
}

// The compact object of `members`, in the order given.
std::string write_members(std::initializer_list<std::pair<const char*, std::string>> members,
                          std::string_view encode_prefix) {
  // Covers building and writing the object, and reports any standard exception as a runtime error.
  // The values were encoded by the caller beforehand, so a failure in b64 would not pass through
  // this handler.
  try {
    json::Object object;
    for (const auto& [name, value] : members) object.push_back(name, value);
    return json::write_compact(json::Value(std::move(object)));
  } catch (const std::exception& error) {
    refused(encode_prefix, error);
  }
}

// Shared by both respond doors, which return only the session key; the initiate doors write theirs
// alongside the handshake members.
std::string session_key_object(const crypto::SessionKey& key, std::string_view encode_prefix) {
  return write_members({{"session_key_b64", b64(key.bytes())}}, encode_prefix);
}

constexpr std::string_view kHybridEncode = "hybrid_kex JSON encode failed: ";
constexpr std::string_view kClassicalEncode = "classical_kex JSON encode failed: ";

// The member `name` of the envelope when it is a string; null otherwise.
const std::string* string_member(const json::Value& envelope, std::string_view name) {
  // An envelope that is not an object, an absent member and a member of another type all end as
  // null. The pointer leads into the envelope, which must stay alive and unchanged while it is
  // used.
  const json::Value* member = envelope.is_object() ? envelope.find(name) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}
const std::string& required_member(const json::Value& envelope, std::string_view name) {
  const std::string* member = string_member(envelope, name);
  // A wrong type is reported as missing too: an envelope with "nonce_b64": 5 gives "wrap_json:
  // missing nonce_b64".
  if (member == nullptr) invalid("wrap_json: missing " + std::string(name));
  return *member;
}

}  // namespace

std::string initiate_hybrid_kex_b64(engine::EngineHandle&,
                                    const std::string& recipient_x25519_pub_b64,
                                    const std::string& recipient_mlkem768_pub_b64) {
  // Arguments are decoded in parameter order, so when several are bad the first one is the one
  // named.
  const Decoded x25519 = kex_x25519(recipient_x25519_pub_b64, "recipient_x25519_pub_b64");
  const Decoded mlkem = kex_bytes(recipient_mlkem768_pub_b64, "recipient_mlkem768_pub_b64");
  // The lambda is called on the spot so that init can be initialised directly from inside a try.
  // As refused never returns, the successful return alone fixes the lambda's type.
  crypto::HybridKexInitiation init = [&] {
    try {
      return crypto::kex_initiate(x25519.key32(), mlkem.bytes);
    } catch (const crypto::KexError& error) {
      refused("hybrid_kex initiate failed: ", error);
    }
  }();
  // The first three members are the ones the responder's handshake table requires. The session key
  // is the initiator's own secret and must be taken out before the rest is sent to the peer.
  return write_members({{"algorithm", init.message.algorithm},
                        {"x25519_ephemeral_pub_b64", b64(init.message.x25519_ephemeral_pub)},
                        {"mlkem768_ciphertext_b64", b64(init.message.mlkem768_ciphertext)},
                        {"session_key_b64", b64(init.session_key.bytes())}},
                       kHybridEncode);
}

std::string respond_hybrid_kex_b64(engine::EngineHandle&,
                                   const std::string& recipient_x25519_priv_b64,
                                   const std::string& recipient_mlkem768_priv_b64,
                                   const std::string& recipient_mlkem768_pub_b64,
                                   const std::string& handshake_msg_json) {
  // The caller's own keys are checked before the handshake is parsed, so a bad private key is
  // reported even when the handshake is malformed as well.
  const Decoded x25519 = kex_x25519(recipient_x25519_priv_b64, "recipient_x25519_priv_b64");
  const Decoded seed = kex_bytes(recipient_mlkem768_priv_b64, "recipient_mlkem768_priv_b64");
  const Decoded own_pub = kex_bytes(recipient_mlkem768_pub_b64, "recipient_mlkem768_pub_b64");
  // Not const, because its algorithm string is moved into the message below.
  HybridHandshakeB64 wire = read_handshake(handshake_msg_json, kHybridHandshake);
  const Decoded ephemeral = kex_x25519(wire.x25519_ephemeral_pub_b64, "x25519_ephemeral_pub_b64");
  // Not const, so that its bytes can be moved into the message. They then leave the wiping holder,
  // which is acceptable because a KEM ciphertext is sent in the open; the private key and seed
  // stay in theirs.
  Decoded ciphertext = kex_bytes(wire.mlkem768_ciphertext_b64, "mlkem768_ciphertext_b64");
  const crypto::HybridHandshakeMsg message{std::move(wire.algorithm), public_key_of(ephemeral),
                                           std::move(ciphertext.bytes)};
  try {
    // Only KexError takes the respond prefix. A failure while writing the JSON has already become
    // an engine error with the encode prefix and passes through the handler untouched.
    return session_key_object(
        crypto::kex_respond_hybrid(x25519.key32(), seed.bytes, own_pub.bytes, message),
        kHybridEncode);
  } catch (const crypto::KexError& error) {
    refused("hybrid_kex respond failed: ", error);
  }
}

std::string initiate_classical_kex_b64(engine::EngineHandle&,
                                       const std::string& recipient_x25519_pub_b64) {
  const Decoded x25519 = kex_x25519(recipient_x25519_pub_b64, "recipient_x25519_pub_b64");
  // Same pattern as in the hybrid door, with the classical prefix so that the text shows which
  // exchange failed.
  crypto::ClassicalKexInitiation init = [&] {
    try {
      return crypto::kex_initiate_classical(x25519.key32());
    } catch (const crypto::KexError& error) {
      refused("classical_kex initiate failed: ", error);
    }
  }();
  // No ML-KEM member here: the algorithm and the ephemeral key form the handshake, and the session
  // key stays with the initiator.
  return write_members({{"algorithm", init.message.algorithm},
                        {"x25519_ephemeral_pub_b64", b64(init.message.x25519_ephemeral_pub)},
                        {"session_key_b64", b64(init.session_key.bytes())}},
                       kClassicalEncode);
}

std::string respond_classical_kex_b64(engine::EngineHandle&,
                                      const std::string& recipient_x25519_priv_b64,
                                      const std::string& handshake_msg_json) {
  const Decoded x25519 = kex_x25519(recipient_x25519_priv_b64, "recipient_x25519_priv_b64");
  ClassicalHandshakeB64 wire = read_handshake(handshake_msg_json, kClassicalHandshake);
  // The ephemeral key comes from the peer, so its length is checked like that of a caller's key
  // before public_key_of copies it.
  const Decoded ephemeral = kex_x25519(wire.x25519_ephemeral_pub_b64, "x25519_ephemeral_pub_b64");
  const crypto::ClassicalHandshakeMsg message{std::move(wire.algorithm), public_key_of(ephemeral)};
  try {
    return session_key_object(crypto::kex_respond_classical(x25519.key32(), message),
                              kClassicalEncode);
  } catch (const crypto::KexError& error) {
    refused("classical_kex respond failed: ", error);
  }
}

std::string wrap_dek_for_recipient_v2_b64(engine::EngineHandle&,
                                          const std::string& recipient_x25519_pub_b64,
                                          const std::string& recipient_ml_kem_pub_b64,
                                          const std::string& dek_b64) {
  // The X25519 key and the data key need exactly 32 bytes because both are passed on through
  // key32; the ML-KEM key is checked here for base64 only.
  const Decoded x25519 = decode_b64_fixed32(recipient_x25519_pub_b64, "recipient_x25519_pub_b64");
  const Decoded mlkem = wrap_bytes(recipient_ml_kem_pub_b64, "recipient_ml_kem_pub_b64");
  const Decoded dek = decode_b64_fixed32(dek_b64, "dek_b64");
  // A KeyGrantError raised by the wrap becomes a runtime error, while the argument faults above
  // have already left as value errors.
  crypto::KeyGrantWrapV2 wrap = [&] {
    try {
      return crypto::wrap_dek_for_recipient_v2(x25519.key32(), mlkem.bytes, dek.key32());
    } catch (const crypto::KeyGrantError& error) {
      refused("key_grant v2 wrap: ", error);
    }
  }();
  // Member names in byte order, as the envelope is written everywhere.
  return write_members({{"algorithm", std::string(kWrapAlgorithm)},
                        {"ciphertext_b64", b64(wrap.ciphertext)},
                        {"ephemeral_x25519_public_key_b64", b64(wrap.ephemeral_x25519_public_key)},
                        {"ml_kem_ciphertext_b64", b64(wrap.ml_kem_ciphertext)},
                        {"nonce_b64", b64(wrap.nonce)}},
                       "key_grant v2 envelope encode: ");
}

std::string unwrap_dek_v2_b64(engine::EngineHandle&, const std::string& recipient_x25519_priv_b64,
                              const std::string& recipient_ml_kem_priv_b64,
                              const std::string& recipient_ml_kem_pub_b64,
                              const std::string& wrap_json) {
  const Decoded x25519 = decode_b64_fixed32(recipient_x25519_priv_b64, "recipient_x25519_priv_b64");
  const Decoded seed = wrap_bytes(recipient_ml_kem_priv_b64, "recipient_ml_kem_priv_b64");
  const Decoded own_pub = wrap_bytes(recipient_ml_kem_pub_b64, "recipient_ml_kem_pub_b64");

  // Declared outside the try because the algorithm pointer and the four member references below
  // lead into it; it must not be reassigned or moved from until they have been decoded.
  json::Value envelope;
  try {
    envelope = json::parse(wrap_json);
  } catch (const json::ParseError& error) {
    invalid(std::string("wrap_json decode: ") + error.what());
  }
  // The identifier is judged before the other members, so an envelope of another scheme is refused
  // for its algorithm and not for members it was never meant to have.
  const std::string* algorithm = string_member(envelope, "algorithm");
  if (algorithm == nullptr) invalid("wrap_json: missing algorithm");
  if (*algorithm != kWrapAlgorithm) {
    // Exact comparison only: folding '-' into '_' would make two wire identifiers one.
    if (*algorithm == kHyphenatedWrapAlgorithm) {
      invalid("wrap_json: algorithm `" + *algorithm +
              "` is the VR 1.0-rc2 hyphenated spelling of the v2 hybrid wrap; VR 5.1 (the "
              "single-identifier change record of the wire vocabulary) ratified `" +
              std::string(kWrapAlgorithm) +
              "` as the single wire identifier and nothing accepts both spellings — respell and "
              "resubmit");
    }
    invalid("wrap_json: algorithm `" + *algorithm + "` is not the v2 hybrid wrap identifier `" +
            std::string(kWrapAlgorithm) +
            "` — this surface unwraps v2 envelopes only (the classical v1 wrap was removed)");
  }
  // All four members are looked up before any is decoded, so a missing ciphertext_b64 is reported
  // even if the nonce is also invalid base64.
  const std::string& ephemeral_b64 = required_member(envelope, "ephemeral_x25519_public_key_b64");
  const std::string& ml_kem_ciphertext_b64 = required_member(envelope, "ml_kem_ciphertext_b64");
  const std::string& nonce_b64 = required_member(envelope, "nonce_b64");
  const std::string& ciphertext_b64 = required_member(envelope, "ciphertext_b64");

  const Decoded ephemeral = decode_b64_fixed32(ephemeral_b64, "ephemeral_x25519_public_key_b64");
  Decoded ml_kem_ciphertext = wrap_bytes(ml_kem_ciphertext_b64, "ml_kem_ciphertext_b64");
  const Decoded nonce = wrap_bytes(nonce_b64, "nonce_b64");
  // Needed before the copy into wrap.nonce below, which takes a fixed number of bytes and would
  // read past the end of a shorter nonce.
  if (nonce.bytes.size() != crypto::kAes256GcmNonceBytes) {
    invalid("nonce must be 12 bytes, got " + std::to_string(nonce.bytes.size()));
  }
  Decoded ciphertext = wrap_bytes(ciphertext_b64, "ciphertext_b64");

  // Filled member by member: the fixed-size fields are copied from checked input, and the two
  // ciphertexts are moved in at the length they decoded to, which leaves their holders empty.
  crypto::KeyGrantWrapV2 wrap;
  wrap.ephemeral_x25519_public_key = public_key_of(ephemeral);
  wrap.ml_kem_ciphertext = std::move(ml_kem_ciphertext.bytes);
  std::copy_n(nonce.bytes.begin(), wrap.nonce.size(), wrap.nonce.begin());
  wrap.ciphertext = std::move(ciphertext.bytes);
  try {
    const crypto::GrantDek dek =
        crypto::unwrap_dek_v2(x25519.key32(), seed.bytes, own_pub.bytes, wrap);
    // The text is built while dek is still in scope, so the result does not refer to the key
    // object once that is gone.
    return b64(dek.bytes());
  } catch (const crypto::KeyGrantError& error) {
    refused("key_grant v2 unwrap: ", error);
  }
}

}  // namespace fenra::py::persist_engine
