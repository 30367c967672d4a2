#pragma once

// Hardware-token custody evidence for test holders, under an attestation root the test makes:
// vectors/coscrub.json (tools/vectors/gen_coscrub_vectors.py, python3-cryptography) carries a
// test root and a FIPS-certified, touch-always token's certificates; evidence_for gives any
// holder a custody attestation over those certificates that names the holder's own keys and is
// signed with them, as a holder's own node would make it.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::federation::accord::test {

class CustodyFixture {
 public:
  // `vectors` is the path of coscrub.json.
  explicit CustodyFixture(const std::string& vectors) {
    std::ifstream in(vectors, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + vectors);
    std::stringstream text;
    text << in.rdbuf();
    const base::json::Value doc = base::json::parse(text.str());
    root_der_ = base::hex_decode(doc.find("custody_root_der_hex")->as_string());
    // The first holder's token passes custody (the generator's refusals are the last two).
    token_ = *doc.find("holders")->as_array().at(0).find("attestation_evidence");
  }

  const std::vector<std::uint8_t>& root_der() const { return root_der_; }

  base::json::Value evidence_for(const membership::test::HybridMember& holder) const {
    base::json::Value evidence = token_;
    evidence.as_object().set("key_id", base::json::Value(holder.key_id()));
    base::json::Value& body = *evidence.as_object().find("body");
    base::json::Value& envelope = *body.as_object().find("signed_envelope");
    const std::vector<std::uint8_t> pq = base::base64_decode(holder.mldsa65_public_base64());
    envelope.as_object().set("holder_key_id", base::json::Value(holder.key_id()));
    envelope.as_object().set("ed25519_public_key_base64",
                             base::json::Value(holder.ed25519_public_base64()));
    envelope.as_object().set("mldsa65_public_key_sha256",
                             base::json::Value(base::hex_encode(crypto::sha256(pq))));
    const records::ThresholdSignature signature = holder.cosign(envelope);
    body.as_object().set("ed25519_signature_base64",
                         base::json::Value(signature.ed25519_signature_base64));
    body.as_object().set("mldsa65_signature_base64",
                         base::json::Value(*signature.mldsa65_signature_base64));
    return evidence;
  }

 private:
  std::vector<std::uint8_t> root_der_;
  base::json::Value token_;
};

}  // namespace fenra::federation::accord::test
