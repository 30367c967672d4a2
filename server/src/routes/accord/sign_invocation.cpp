/*
 * Turns the signing members of an accord request into one threshold signature or a finished error
 * reply. A carried signature leaves at once; otherwise the steps run in a fixed order: both names
 * present, caller local, owner and module admitted, holder identity opened, invocation signed.
 * Each step ends the call with its own reply on failure, so the token is not opened before
 * admission has passed.
 */
#include "routes/accord/sign_invocation.hpp"

#include <exception>

#include "routes/accord/accord_object.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::routes::accord {

std::variant<records::ThresholdSignature, http::Response> sign_invocation(
    const InvocationSigning& signing, const Invocation& invocation,
    const std::vector<records::ThresholdMember>& seats, const TokenAccess& access) {
  // Takes precedence even when `key_id` and the USB path are also given, and skips the
  // local-caller and owner checks because no hardware is used.
  if (signing.signature) return *signing.signature;
  const std::string key_id(routes::auth::text::trim(signing.key_id.value_or("")));
  const std::string usb_path(routes::auth::text::trim(signing.mldsa_usb_path.value_or("")));
  if (key_id.empty() || usb_path.empty()) {
    return node::sign_in::json_error(400,
                            "provide either a `signature` (from a holder app) or `key_id` + "
                            "`mldsa_usb_path` to hardware-sign the invocation on this node");
  }
  if (!signing.local_caller) {
    return node::sign_in::json_error(403,
                            "hardware signing is localhost-only: call this node from the host "
                            "the holder's token is plugged into, or carry a `signature`");
  }
  const HsmHolderRef pkcs11 = signing.pkcs11.value_or(HsmHolderRef{});
  // The AdmittedModule obtained here is an argument of open_holder_identity, which ties opening
  // the token to the owner and module checks having succeeded.
  auto admitted = admit_token_work(access, signing.authorization, pkcs11.module_path);
  if (const auto* refused = std::get_if<TokenRefusal>(&admitted)) {
    return node::sign_in::json_error(refused->status, refused->message);
  }
  auto opened = open_holder_identity(key_id, usb_path, pkcs11,
                                     std::get<AdmittedModule>(admitted), seats);
  if (const auto* error = std::get_if<HolderError>(&opened)) {
    return node::sign_in::json_error(error->status, error->message);
  }
  const auto& identity = std::get<std::shared_ptr<const verify::HardwareRootedSigner>>(opened);
  const std::string text = invocation_canonical_bytes(invocation);
  verify::HybridSignaturePair pair;
  try {
    // The signer gets a view into `text`, not a copy, so `text` must stay alive and unchanged
    // until the call returns.
    pair = identity->sign_hybrid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size()));
  } catch (const std::exception& error) {
    return node::sign_in::json_error(500, "hardware-sign the invocation: " + std::string(error.what()));
  }
  return records::ThresholdSignature{key_id, std::move(pair.ed25519), std::move(pair.ml_dsa_65)};
}

}  // namespace fenra::server::routes::accord
