#pragma once

// The one road by which the server writes an attestation it authors: the engine assembles the
// unsigned row (asserted_at, a fresh attestation id, the signed row mirror), the chosen signer
// hybrid-signs its canonical envelope bytes, the row goes into the directory as authored by this
// node, and a row that can change the node's configuration drops the engine's cached
// configuration snapshot. The steps are also offered one by one. Blocking (signing and the
// directory write); no state between calls; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/error.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/hybrid_signature.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::routes::self::identity {

class AttestError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Envelope, AssemblyRefused, Signature, Signing, Store };
  AttestError(Kind kind, std::string message);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Who signs: the engine's own signer under the node's federation key id, a signer under its own
// key id, or a signer under a given key id. Each borrowed.
struct EngineSigner {};
struct LocalSigned {
  const records::LocalSigner* signer;
};
struct LocalSignedAs {
  const records::LocalSigner* signer;
  std::string key_id;
};
using AttestSigner = std::variant<EngineSigner, LocalSigned, LocalSignedAs>;

struct PreparedAttestationRow {
  records::EmitAttestationInput input;  // stamped: exactly what is signed
  std::string attesting_key_id;
  std::string signing_bytes;  // RFC 8785 bytes of the stamped envelope
};

// Everything the road needs of the running engine: its services, and the identity of its cached
// configuration snapshot (null: no cache to drop).
struct AttestContext {
  const engine::EngineServices* services;
  const void* config_identity = nullptr;
};

std::string signer_key_id(const AttestContext& context, const AttestSigner& signer);
records::HybridSignature sign_with_signer(const AttestContext& context, const AttestSigner& signer,
                                          std::string_view bytes);
PreparedAttestationRow prepare_attestation_row(records::EmitAttestationInput input,
                                               const std::string& attesting_key_id,
                                               base::Instant now);
records::Attestation finish_attestation_row(const PreparedAttestationRow& prepared,
                                            const records::HybridSignature& signature);
// The signer's public keys are not carried by base64 texts alone: `signature` gives them, its
// two signature fields are replaced by the decoded texts.
records::Attestation finish_attestation_row_b64(const PreparedAttestationRow& prepared,
                                                records::HybridSignature keys,
                                                std::string_view ed25519_sig_b64,
                                                std::string_view ml_dsa_65_sig_b64);
records::Attestation sign_attestation_row(const AttestContext& context,
                                          const PreparedAttestationRow& prepared,
                                          const AttestSigner& signer);

// Its envelope's `dimension` is a text beginning "config:".
bool is_configuration_row(const records::Attestation& row);
std::string emit_attestation_row(const AttestContext& context, records::Attestation row);
std::string emit_attestation_as(const AttestContext& context, const AttestSigner& signer,
                                records::EmitAttestationInput input);

}  // namespace fenra::server::routes::self::identity
