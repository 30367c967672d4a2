#pragma once

// The authority of a safety write: a hybrid signature over the raw request body by a key the
// directory holds (never a key taken from the request), standing for the acting key the body
// names. No session, bearer or owner is consulted.

#include <string>
#include <string_view>
#include <variant>

#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::safety {

inline constexpr std::string_view kSigningKeyIdHeader = "x-fenra-signing-key-id";
inline constexpr std::string_view kEd25519Header = "x-fenra-signature-ed25519";
inline constexpr std::string_view kMlDsa65Header = "x-fenra-signature-ml-dsa-65";

struct MissingHeader {
  std::string name;
};
struct SignatureFailure {
  std::string text;
};
using SignedRequestVerdict = std::variant<std::string, MissingHeader, SignatureFailure>;

// The signing key id when the headers' hybrid signature over `request.body` verifies against the
// directory's record of that key: Ed25519 always, ML-DSA-65 when the record carries its key (a
// signature without a key, or a key without a signature, is refused).
SignedRequestVerdict verify_signed_request_headers(
    const fenra::federation::FederationDirectory& directory, const http::Request& request);

// {"error": text} with `status`.
http::Response safety_refusal(int status, std::string_view text);

}  // namespace fenra::server::routes::safety
