/*
 * Maps transport names to delivery transports and renders accord signature refusals as debug text.
 * In both enum switches the last kind breaks out to the return after the switch, which also gives
 * a value outside the enum a defined answer.
 */
#include "fenra/records/accord_signature.hpp"

#include "fenra/base/text.hpp"

namespace fenra::records {

DeliveryTransport delivery_transport_for(std::string_view transport_name) noexcept {
  // Names match exactly, case included: "http" gives HttpOverTls, while "HTTP" or an empty name
  // falls through to Other.
  if (transport_name == "reticulum-rs" || transport_name == "bravindle") {
    return DeliveryTransport::Reticulum;
  }
  if (transport_name == "http") return DeliveryTransport::HttpOverTls;
  return DeliveryTransport::Other;
}

std::string_view debug_name(DelegationSubReason reason) noexcept {
  switch (reason) {
    case DelegationSubReason::NoTrustRoots:
      return "NoTrustRoots";
    case DelegationSubReason::SignerUnreached:
      return "SignerUnreached";
    case DelegationSubReason::RetractedAtRoot:
      return "RetractedAtRoot";
    case DelegationSubReason::MissingScope:
      return "MissingScope";
    case DelegationSubReason::SubstrateUnavailable:
      return "SubstrateUnavailable";
    case DelegationSubReason::BeyondDepthCap:
      break;
  }
  return "BeyondDepthCap";
}

std::string RefusalReason::debug_text() const {
  switch (kind) {
    case Kind::InsufficientAccordSignatures: {
      // With one signature found and two required, the fields read found 1 and required 2, as bare
      // numbers without quotes.
      const std::string found_text = std::to_string(found);
      const std::string required_text = std::to_string(required);
      return base::debug_struct("InsufficientAccordSignatures",
                                {{"found", found_text}, {"required", required_text}});
    }
    case Kind::InvalidAccordSignature:
      return "InvalidAccordSignature";
    case Kind::NoAccordHoldersConfigured:
      return "NoAccordHoldersConfigured";
    case Kind::DelegationNotAuthorized:
      break;
  }
  // The scope is quoted and escaped because it is free text; the sub-reason is a fixed name and
  // goes in bare.
  const std::string scope =
      base::quoted_debug(required_scope, base::DebugEscapes::kUnicodeControls);
  return base::debug_struct("DelegationNotAuthorized",
                            {{"required_scope", scope}, {"sub_reason", debug_name(sub_reason)}});
}

}  // namespace fenra::records
