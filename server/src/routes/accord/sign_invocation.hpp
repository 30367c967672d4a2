#pragma once

// The one step by which an accord request contributes a signature to an invocation: the
// holder app's ThresholdSignature handed in with the request, or one made here with the
// holder's token and USB key plugged into this node. Nothing is stored; a failure is the
// finished reply the route returns.
//
// Blocking: opening the token and the signing (which waits for a touch) block the calling
// thread; no accord lock is held.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "routes/accord/holder_signer.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::accord {

struct Invocation;

// The signing members of CreateInvocationRequest, HaltRequest, DrillRequest, ConcurRequest and
// AnnounceRequest.
struct InvocationSigning {
  std::optional<records::ThresholdSignature> signature;
  std::optional<std::string> key_id;
  std::optional<std::string> mldsa_usb_path;
  std::optional<HsmHolderRef> pkcs11;
  // Whether the request came from this host. Hardware signing loads a PKCS#11 module and reads
  // the holder's USB key, so only a caller on the node's own host, where the holder plugged
  // them in, may ask for it; a carried signature needs no such trust.
  bool local_caller = false;
  // The request's `authorization` header: hardware signing is the owner's to ask for.
  std::optional<std::string> authorization{};
};

// The given signature unchanged (not verified here: the roster counts it or not), else both
// halves made with the holder's hardware-rooted identity, `member_id` the trimmed key id, once
// the caller is on this host, holds the owner's session and names (or leaves to the setting) a
// module `access` allows.
std::variant<records::ThresholdSignature, http::Response> sign_invocation(
    const InvocationSigning& signing, const Invocation& invocation,
    const std::vector<records::ThresholdMember>& seats, const TokenAccess& access);

}  // namespace fenra::server::routes::accord
