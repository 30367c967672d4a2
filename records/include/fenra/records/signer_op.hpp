#pragma once

// Operations of the signer capsule: one value names what a separately built module asks of the
// engine's signers (a signature by the classical or the post-quantum key, either public key, or
// the signing key id). The engine picks the signer and the algorithm from the alternative, in
// its own code. The alternative and field names are wire words.
//
// Plain values; codecs/signer_op.hpp gives the JSON form.

#include <cstdint>
#include <variant>
#include <vector>

namespace fenra::records {

namespace signer_op {

// The classical (Ed25519) signature over exactly `data`.
struct Sign {
  std::vector<std::uint8_t> data;
  bool operator==(const Sign&) const = default;
};
// The ML-DSA-65 signature over exactly `data` (no binding to a classical signature).
struct PqcSign {
  std::vector<std::uint8_t> data;
  bool operator==(const PqcSign&) const = default;
};
struct PublicKey {
  bool operator==(const PublicKey&) const = default;
};
struct PqcPublicKey {
  bool operator==(const PqcPublicKey&) const = default;
};
struct KeyId {
  bool operator==(const KeyId&) const = default;
};

}  // namespace signer_op

// Alternatives in their declaration order.
using SignerOp = std::variant<signer_op::Sign, signer_op::PqcSign, signer_op::PublicKey,
                              signer_op::PqcPublicKey, signer_op::KeyId>;

}  // namespace fenra::records
