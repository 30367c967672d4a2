#include "routes/safety/signed_request.hpp"

#include <optional>
#include <span>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::server::routes::safety {

namespace {

// A header counts only when it holds visible ASCII (space and tab allowed).
std::optional<std::string_view> visible_header(const http::Request& request,
                                               std::string_view name) {
  const auto value = request.header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return value;
}

}  // namespace

SignedRequestVerdict verify_signed_request_headers(
    const fenra::federation::FederationDirectory& directory, const http::Request& request) {
  const auto key_id = visible_header(request, kSigningKeyIdHeader);
  if (!key_id) return MissingHeader{std::string(kSigningKeyIdHeader)};
  const auto ed25519 = visible_header(request, kEd25519Header);
  if (!ed25519) return MissingHeader{std::string(kEd25519Header)};
  const auto ml_dsa = visible_header(request, kMlDsa65Header);

  const std::span<const std::uint8_t> body(
      reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
  try {
    // The fallback policy passes an Ed25519-only request exactly when the key's record has no
    // ML-DSA-65 key; a half-present post-quantum side is refused.
    records::verify_hybrid_via_directory(directory, body, *key_id, *ed25519, ml_dsa,
                                         records::HybridPolicy::ed25519_fallback(), std::nullopt);
  } catch (const std::exception& e) {
    const std::string_view text = e.what();
    // The directory-side failures come wrapped as a crypto failure ("crypto: ..."); they are
    // reported by their own text.
    constexpr std::string_view kCrypto = "crypto: ";
    const std::string_view inner = text.starts_with(kCrypto) ? text.substr(kCrypto.size()) : text;
    if (inner == "verify_unknown_key" || inner.starts_with("federation directory lookup: ")) {
      return SignatureFailure{std::string(inner)};
    }
    return SignatureFailure{std::string(text)};
  }
  return std::string(*key_id);
}

http::Response safety_refusal(int status, std::string_view text) {
  base::json::Object body;
  body.push_back("error", base::json::Value(text));
  return http::Response::json(status,
                              base::json::write_compact(base::json::Value(std::move(body))));
}

}  // namespace fenra::server::routes::safety
