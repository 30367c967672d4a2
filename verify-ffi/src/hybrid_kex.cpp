// The classical and hybrid key exchange through the C boundary. No handle and no state: every
// key arrives as raw bytes, the handshake as JSON whose byte strings are arrays of integers.

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/kex.hpp"
#include "frame.hpp"

using namespace fenra::verify_ffi;
namespace json = fenra::base::json;
namespace crypto = fenra::crypto;

namespace {

// Each byte is widened to an unsigned integer so that it is written as a number, not a character:
// the bytes 0x01 0xff become [1,255].
json::Value byte_array(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) out.emplace_back(static_cast<std::uint64_t>(b));
  return json::Value(std::move(out));
}

// The last step of both initiators and responders. A false result from write_buffer becomes the
// internal-error status.
VerifyStatus write_result(const json::Object& object, uint8_t** out, size_t* out_len) {
  const std::string text = json::write_compact(json::Value(object));
  return write_buffer(std::string_view(text), out, out_len) ? FENRA_VERIFY_SUCCESS
                                                            : FENRA_VERIFY_INTERNAL_ERROR;
}

// These strings are part of the JSON that callers read, so changing one changes the interface.
const char* error_code(const crypto::KexError& error) {
  switch (error.kind()) {
    case crypto::KexError::Kind::Crypto:
      return "CRYPTO_ERROR";
    case crypto::KexError::Kind::AlgorithmMismatch:
      return "ALGORITHM_MISMATCH";
    case crypto::KexError::Kind::MlKemOnlyRejected:
      return "MLKEM_ONLY_REJECTED";
  }
  // Reached only if kind() holds a value outside the cases above. Leaving out a default label lets
  // compilers warn when a new kind is added without a case.
  return "CRYPTO_ERROR";
}

// A responder's answer: {"session_key": [...]} or {"error": {"code", "message"}}.
template <typename Respond>
VerifyStatus respond(Respond&& run, uint8_t** out, size_t* out_len) {
  // Exactly one of the two members ends up in the object, because run() throws before session_key
  // is added. A KexError still returns the success status once the JSON is written, so callers
  // must look for "error" in the output and not rely on the status alone. Other exceptions leave
  // this function.
  json::Object result;
  try {
    const crypto::SessionKey key = run();
    result.push_back("session_key", byte_array(key.bytes()));
  } catch (const crypto::KexError& error) {
    json::Object detail;
    detail.push_back("code", json::Value(error_code(error)));
    detail.push_back("message", json::Value(error.what()));
    result.push_back("error", json::Value(std::move(detail)));
  }
  return write_result(result, out, out_len);
}

// A view without a copy: it is valid only while the caller's bytes are, and needs no terminating
// zero because the length is given.
std::string_view text_of(const uint8_t* bytes, size_t len) {
  return {reinterpret_cast<const char*>(bytes), len};
}

}  // namespace

extern "C" {

VerifyStatus fenra_verify_kex_initiate_classical(const uint8_t* peer_x25519_public, uint8_t** out,
                                                 size_t* out_len) {
  // No length comes with the X25519 key, so a non-null pointer must refer to at least 32 readable
  // bytes; this check cannot detect a shorter buffer.
  if (peer_x25519_public == nullptr || out == nullptr || out_len == nullptr) {
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kKexTarget,
                 "PANIC in fenra_verify_kex_initiate_classical: ", [&]() -> VerifyStatus {
                   // Declared outside the try block so that it is still in scope when the JSON is
                   // built.
                   crypto::ClassicalKexInitiation initiation;
                   try {
                     initiation = crypto::kex_initiate_classical(
                         std::span<const std::uint8_t, 32>(peer_x25519_public, 32));
                   } catch (const crypto::KexError&) {
                     // Initiators report a failed exchange as a bare status and write no output,
                     // unlike responders, which describe it in JSON.
                     return FENRA_VERIFY_INTERNAL_ERROR;
                   }
                   // The object mixes two kinds of data: session_key is this side's result and is
                   // not part of the handshake message, while algorithm and x25519_ephemeral_pub
                   // come from the message meant for the peer.
                   json::Object result;
                   result.push_back("algorithm", json::Value(initiation.message.algorithm));
                   result.push_back("session_key", byte_array(initiation.session_key.bytes()));
                   result.push_back("x25519_ephemeral_pub",
                                    byte_array(initiation.message.x25519_ephemeral_pub));
                   return write_result(result, out, out_len);
                 });
}

VerifyStatus fenra_verify_kex_initiate_hybrid(const uint8_t* peer_x25519_public,
                                              const uint8_t* peer_mlkem768_public,
                                              size_t peer_mlkem768_public_len, uint8_t** out,
                                              size_t* out_len) {
  if (peer_x25519_public == nullptr || peer_mlkem768_public == nullptr || out == nullptr ||
      out_len == nullptr) {
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kKexTarget, "PANIC in fenra_verify_kex_initiate_hybrid: ", [&]() -> VerifyStatus {
    crypto::HybridKexInitiation initiation;
    try {
      // The X25519 key is taken as a fixed 32 bytes, but the ML-KEM key keeps the length the
      // caller gave. That length is not checked here; if kex_initiate rejects the key with a
      // KexError, the caller gets the internal-error status.
      initiation = crypto::kex_initiate(
          std::span<const std::uint8_t, 32>(peer_x25519_public, 32),
          std::span<const std::uint8_t>(peer_mlkem768_public, peer_mlkem768_public_len));
    } catch (const crypto::KexError&) {
      return FENRA_VERIFY_INTERNAL_ERROR;
    }
    json::Object result;
    result.push_back("algorithm", json::Value(initiation.message.algorithm));
    // The hybrid message carries this ciphertext besides the ephemeral key; in ML-KEM-768 it is
    // 1088 bytes, so the array has that many integers. The peer needs both to reach the same
    // session key.
    result.push_back("mlkem768_ciphertext", byte_array(initiation.message.mlkem768_ciphertext));
    result.push_back("session_key", byte_array(initiation.session_key.bytes()));
    result.push_back("x25519_ephemeral_pub", byte_array(initiation.message.x25519_ephemeral_pub));
    return write_result(result, out, out_len);
  });
}

VerifyStatus fenra_verify_kex_respond_classical(const uint8_t* own_x25519_secret,
                                                const uint8_t* message, size_t message_len,
                                                uint8_t** out, size_t* out_len) {
  if (own_x25519_secret == nullptr || message == nullptr || out == nullptr || out_len == nullptr) {
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(
      kKexTarget, "PANIC in fenra_verify_kex_respond_classical: ", [&]() -> VerifyStatus {
        crypto::ClassicalHandshakeMsg parsed;
        try {
          // Decoding happens before respond() so that a malformed message gives the serialization
          // status and no output. Only failures of the exchange itself become an "error" object.
          parsed = crypto::decode_classical_handshake_json(text_of(message, message_len));
        } catch (const fenra::base::Error&) {
          return FENRA_VERIFY_SERIALIZATION_ERROR;
        }
        // The exchange is passed as a callable so that it runs inside respond()'s try block, which
        // turns its KexError into JSON. Capturing by reference is fine because respond() calls it
        // before returning.
        return respond(
            [&] {
              return crypto::kex_respond_classical(
                  std::span<const std::uint8_t, 32>(own_x25519_secret, 32), parsed);
            },
            out, out_len);
      });
}

VerifyStatus fenra_verify_kex_respond_hybrid_with_public(const uint8_t* own_x25519_secret,
                                                         const uint8_t* own_mlkem768_secret,
                                                         size_t own_mlkem768_secret_len,
                                                         const uint8_t* own_mlkem768_public,
                                                         size_t own_mlkem768_public_len,
                                                         const uint8_t* message, size_t message_len,
                                                         uint8_t** out, size_t* out_len) {
  // The lengths are not tested here, only the pointers; a zero length with a non-null pointer goes
  // on as an empty span or an empty message.
  if (own_x25519_secret == nullptr || own_mlkem768_secret == nullptr ||
      own_mlkem768_public == nullptr || message == nullptr || out == nullptr ||
      out_len == nullptr) {
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(
      kKexTarget, "PANIC in fenra_verify_kex_respond_hybrid_with_public: ", [&]() -> VerifyStatus {
        crypto::HybridHandshakeMsg parsed;
        try {
          parsed = crypto::decode_hybrid_handshake_json(text_of(message, message_len));
        } catch (const fenra::base::Error&) {
          return FENRA_VERIFY_SERIALIZATION_ERROR;
        }
        return respond(
            [&] {
              // The responder's own ML-KEM public key is passed along with the secret one, so the
              // caller must supply both halves of the same key pair. The X25519 secret is again
              // read as exactly 32 bytes.
              return crypto::kex_respond_hybrid(
                  std::span<const std::uint8_t, 32>(own_x25519_secret, 32),
                  std::span<const std::uint8_t>(own_mlkem768_secret, own_mlkem768_secret_len),
                  std::span<const std::uint8_t>(own_mlkem768_public, own_mlkem768_public_len),
                  parsed);
            },
            out, out_len);
      });
}

}  // extern "C"
