#pragma once

// The error of the MLS layer as its callers see it: cohort and room group operations, the
// realtime Welcome handshake, wire decoding, KeyPackages, exporter secrets and the
// post-quantum key material of ciphersuite 0x004D. Its display text is the single source of
// these messages; callers show it unchanged.

#include <cstdint>
#include <string>

#include "fenra/base/error.hpp"

namespace fenra::edge::mls {

class MlsLayerError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    KemKeyMaterialMissing = 0,  // text: what lacks the key material
    CiphersuiteUnavailable,
    GroupCreation,              // text: the cause, as for every "... failed: {}" kind below
    AddCommit,
    RemoveCommit,
    ProcessMessage,
    WelcomeProcessing,
    WireDeserialize,
    KeyPackageBuild,
    ExporterSecretDerivation,
    UnexpectedContentType,
    MemberNotFound,             // text: the member
    EmptyCommitBatch,
    InviterSignatureRejected,
    InviterNotInDirectory,      // text: the inviter's pk_id, shown quoted
    WelcomeWrap,
  };

  // Whether `kind` carries a text.
  static bool carries_text(Kind kind) noexcept;

  // `text` is the payload of a kind that carries one; a kind without a payload keeps none.
  explicit MlsLayerError(Kind kind, std::string text = {});

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace fenra::edge::mls
