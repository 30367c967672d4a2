#pragma once

// The owner-binding: the one statement by which a person becomes the responsible party of a
// node, a delegates_to from the person's user key to the node that delegates only infra:*
// duties. The node never signs it for the person: it checks the person's own hybrid signature,
// registers the person's key when it does not know it, and stores the row as signed
// ("USER-SIGNED"). A mismatch between what the person signed and what the node would apply is
// refused, never reconciled.
//
// Blocking (directory reads and the admission-gated write); no lock of its own; any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
struct Attestation;
class LocalSigner;
}

namespace fenra::server::routes::setup {

class OwnerBindingError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InfraScopesOnly,
    Canonicalize,
    HybridSign,
    Persist,
    Validation,
    SignatureVerify
  };
  static OwnerBindingError infra_scopes_only();
  static OwnerBindingError canonicalize(std::string_view detail);
  static OwnerBindingError hybrid_sign(std::string_view detail);
  static OwnerBindingError persist(std::string_view detail);
  static OwnerBindingError validation(std::string_view detail);
  static OwnerBindingError signature_verify(std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // The first-run claim's answer status for the kind.
  int http_status() const noexcept;

 private:
  OwnerBindingError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct SignedOwnerBinding {
  base::json::Value envelope;
  std::string attesting_key_id;
  std::string ed25519_pubkey_b64;
  std::string ml_dsa_65_pubkey_b64;
  std::string ed25519_sig_b64;
  std::string ml_dsa_65_sig_b64;
  std::optional<std::string> reg_envelope_ed25519_sig_b64;
  std::optional<std::string> reg_envelope_ml_dsa_65_sig_b64;
};
// Throws std::runtime_error with the reader's text ("missing field `envelope`", a wrong type).
SignedOwnerBinding read_signed_owner_binding(const base::json::Value& value);
base::json::Value signed_owner_binding_value(const SignedOwnerBinding& binding);

// The scope strings of an envelope: a string member, or the string elements of an array.
std::vector<std::string> envelope_scopes(const base::json::Value& envelope);
// Non-empty, and every trimmed scope at least six bytes and beginning "infra:".
bool all_infra_scopes(const std::vector<std::string>& scopes);
// The six-member envelope, scopes sorted without exact repeats. Throws InfraScopesOnly.
base::json::Value owner_binding_envelope(const std::string& user_key_id,
                                         const std::string& node_key_id,
                                         std::vector<std::string> scopes);

// The person's hybrid signer: Ed25519 then ML-DSA-65 over the bytes followed by the Ed25519
// signature, both standard base64. Throws with the signer's text.
struct HybridSigner {
  std::string ed25519_pubkey_b64;
  std::string ml_dsa_65_pubkey_b64;
  std::function<std::pair<std::string, std::string>(const std::string& bytes)> sign;
};

// Built where the person's signer is held: the completed envelope (asserted_at and the row it
// stands for bound in) signed by the person, and the person's registration envelope signed too.
SignedOwnerBinding sign_owner_binding(const HybridSigner& user_signer,
                                      const std::string& user_key_id,
                                      const std::string& node_key_id,
                                      std::vector<std::string> scopes,
                                      const std::string& cohort_scope);

struct PersistedOwnerBinding {
  std::string identity_key_id;
  std::string attestation_id;
};
// Checks the binding against this node and stores it. Throws OwnerBindingError.
PersistedOwnerBinding persist_owner_binding(const engine::EngineServices& services,
                                            const std::string& node_key_id,
                                            const std::string& cohort_scope,
                                            const SignedOwnerBinding& binding);

// The owner-binding among `rows`: a delegates_to issued by `owner_key_id` whose envelope names
// the purpose "responsible_for"; the first at cohort scope "federation", else the first at all.
// Null when there is none; the pointer is into `rows`.
const records::Attestation* find_owner_binding(const std::vector<records::Attestation>& rows,
                                               const std::string& owner_key_id);

// The person's hybrid signer over a software or hardware identity.
HybridSigner hybrid_signer_of(std::shared_ptr<const records::LocalSigner> signer);

struct PromotedOwnerBinding {
  std::string owner_key_id;
  // None: the binding already was federation-scoped and nothing was re-signed.
  std::optional<std::string> attestation_id;
};
// Re-signs this node's owner-binding at cohort scope "federation" with the owner's own signer
// and stores it, keeping the scopes the owner first granted. Idempotent. Throws
// OwnerBindingError: Validation for a node that is not owner-bound or a signer that is not the
// bound owner; the storing step's kinds otherwise.
PromotedOwnerBinding promote_owner_binding(const engine::EngineServices& services,
                                           const std::string& node_key_id,
                                           std::shared_ptr<const records::LocalSigner> signer);

}  // namespace fenra::server::routes::setup
