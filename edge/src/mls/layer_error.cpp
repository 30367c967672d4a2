/*
 * Turns an error kind and an optional detail string into the message of an MLS layer error. The
 * constructor asks carries_text whether the kind uses a detail, keeps or drops the string
 * accordingly, and then lets display compose the message from the stored values. The two switches
 * must agree: a kind whose wording is fixed in display belongs in the false list of carries_text.
 */
#include "fenra/edge/mls/layer_error.hpp"

#include <string_view>
#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::edge::mls {
namespace {

using Kind = MlsLayerError::Kind;

// The detail usually goes last: AddCommit with "x" gives "MLS Add commit failed: x". It leads for
// KemKeyMaterialMissing and sits quoted in mid-sentence for InviterNotInDirectory.
std::string display(Kind kind, const std::string& text) {
  const auto after = [&text](std::string_view fixed) { return std::string(fixed) + text; };
  switch (kind) {
    case Kind::KemKeyMaterialMissing:
      return text + " lacks ML-KEM-768 key material; required by ciphersuite 0x004D";
    case Kind::CiphersuiteUnavailable:
      return "MLS ciphersuite 0x004D (X-Wing) is not available in the MLS library build in use";
    case Kind::GroupCreation:
      return after("MLS group creation failed: ");
    case Kind::AddCommit:
      return after("MLS Add commit failed: ");
    case Kind::RemoveCommit:
      return after("MLS Remove commit failed: ");
    case Kind::ProcessMessage:
      return after("MLS process_message failed: ");
    case Kind::WelcomeProcessing:
      return after("MLS Welcome processing failed: ");
    case Kind::WireDeserialize:
      return after("MLS wire deserialize failed: ");
    case Kind::KeyPackageBuild:
      return after("MLS KeyPackage build failed: ");
    case Kind::ExporterSecretDerivation:
      return after("MLS exporter_secret derivation failed: ");
    case Kind::UnexpectedContentType:
      return "expected a Commit message, got a different MLS content type";
    case Kind::MemberNotFound:
      return after("member not found in group: ");
    case Kind::EmptyCommitBatch:
      return "commit_batch called with empty ops \u2014 no roster mutation requested";
    case Kind::InviterSignatureRejected:
      return "realtime Welcome inviter ML-DSA-65 signature rejected (VR 5.4.4)";
    case Kind::InviterNotInDirectory:
      return "realtime Welcome inviter pk_id " +
             base::quoted_debug(text, base::DebugEscapes::kUnicodeControls) +
             " not in federation directory";
    case Kind::WelcomeWrap:
      return after("realtime Welcome wrap/unwrap failed: ");
  }
  // Reached only when kind holds a value that no case lists; the message is then empty.
  return {};
}

}  // namespace

bool MlsLayerError::carries_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::CiphersuiteUnavailable:
    case Kind::UnexpectedContentType:
    case Kind::EmptyCommitBatch:
    case Kind::InviterSignatureRejected:
      return false;
    // A new kind keeps its detail unless it is listed above.
    default:
      return true;
  }
}

MlsLayerError::MlsLayerError(Kind kind, std::string text)
    : base::Error({}), kind_(kind), text_(carries_text(kind) ? std::move(text) : std::string()) {
  // Composed from the members, because the text parameter may already have been moved from.
  message_ = display(kind_, text_);
}

}  // namespace fenra::edge::mls
