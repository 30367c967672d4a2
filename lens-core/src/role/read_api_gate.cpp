// The signed-request gate and the read API's error answer.

#include <span>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/store/backend.hpp"
#include "role/read_api_state.hpp"

namespace fenra::lens {

namespace http = server::http;

namespace {

constexpr std::string_view kTarget = "fenra_lens_core::role::node";
constexpr std::string_view kKeyIdHeader = "x-fenra-signing-key-id";
constexpr std::string_view kEd25519Header = "x-fenra-signature-ed25519";
constexpr std::string_view kMlDsaHeader = "x-fenra-signature-ml-dsa-65";

// Visible ASCII, space or horizontal tab only; an empty value counts.
std::optional<std::string_view> visible_header(const http::Request& request,
                                               std::string_view name) {
  const std::optional<std::string_view> value = request.header(name);
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // One byte outside the range voids the whole value, so 0x7f or 0xc3 makes the header look
    // absent and the gate answers as if it had not been sent.
    if (!(u == 0x09 || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  return value;
}

http::Response missing(std::string_view header) {
  return ApiError{401, "unauthorized_signature", "missing " + std::string(header) + " header"}
      .response();
}

}  // namespace

// Writes {"error":code,"detail":text} by hand; write_string appends to body with quoting and
// escaping. An absent detail becomes null, so both keys are present in every error answer.
http::Response ApiError::response() const {
  std::string body = "{\"error\":";
  base::json::write_string(code, body);
  body += ",\"detail\":";
  if (detail) {
    base::json::write_string(*detail, body);
  } else {
    body += "null";
  }
  body += "}";
  return http::Response::json(status, std::move(body));
}

// Builds the check that runs ahead of the handlers: headers, directory, signatures, allow list,
// then next. The returned function shares ownership of the state and the directory, so both live
// as long as the layer does.
http::Layer signed_request_gate(ReadApiState state) {
  auto shared = std::make_shared<const ReadApiState>(std::move(state));
  // The directory over the engine's SQLite store, opened once for the gate's life.
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The pointer stays null without an engine, without a backend or with a store of another kind.
  // The gate is still installed then, and requests with the required headers get a 503.
  if (shared->engine && shared->engine->parts().backend &&
      shared->engine->parts().backend->kind() == store::StoreKind::kSqlite)
    directory = engine_directory(*shared->engine);
  return [shared, directory](const http::Request& request,
                             const http::Handler& next) -> http::Response {
    const std::optional<std::string_view> key_id = visible_header(request, kKeyIdHeader);
    if (!key_id) return missing(kKeyIdHeader);
    const std::optional<std::string_view> ed25519 = visible_header(request, kEd25519Header);
    if (!ed25519) return missing(kEd25519Header);
    // An absent ML-DSA header is no refusal at this point; the empty optional goes to the
    // verifier, which knows whether the key calls for one.
    const std::optional<std::string_view> ml_dsa = visible_header(request, kMlDsaHeader);
    if (!directory) {
      return ApiError{503, "engine_unavailable", "Engine not initialized"}.response();
    }
    // The verifier reports failure by throwing, so reaching the code after this block means that
    // the signatures held.
    try {
      // The signatures of a read request cover the empty message. An ML-DSA-65 signature is
      // checked exactly when the key record has an ML-DSA-65 key; one without the other fails.
      records::verify_hybrid_via_directory(*directory, std::span<const std::uint8_t>(), *key_id,
                                           *ed25519, ml_dsa,
                                           records::HybridPolicy::ed25519_fallback(), std::nullopt);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "lens read API rejected: signature verification failed",
                      {{"error", e.what()}, {"key_id", *key_id}});
      return ApiError{401, "unauthorized_signature",
                      std::string("signature verification failed: ") + e.what()}
          .response();
    }
    // Runs after verification, so the key id compared here is one whose signature has been
    // checked. Without an ACL, or with one of another kind, a verified key passes. Entries are
    // compared exactly, and an empty list refuses every key.
    if (shared->peer_acl && shared->peer_acl->kind == PeerAcl::Kind::AllowList) {
      bool listed = false;
      for (const std::string& entry : shared->peer_acl->allow_list) {
        if (entry == *key_id) {
          listed = true;
          break;
        }
      }
      if (!listed) {
        base::log::warn(kTarget, "lens read API rejected: key not permitted by ACL",
                        {{"key_id", *key_id}});
        return ApiError{403, "forbidden", "key " + std::string(*key_id) + " not permitted"}
            .response();
      }
    }
    return next(request);
  };
}

}  // namespace fenra::lens
