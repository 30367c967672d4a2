#pragma once

// A device's content-KEM key pair for the at-rest tests: the private halves an unwrap takes and
// the base64 public keys a directory publishes.

#include <algorithm>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest::test {

struct DeviceKeys {
  ContentKemPrivateHalves halves;
  std::string x25519_b64;
  std::string ml_kem_b64;

  static DeviceKeys generate() {
    DeviceKeys keys;
    const crypto::X25519KeyPair x25519 = crypto::x25519_generate();
    const crypto::MlKem768KeyPair ml_kem = crypto::mlkem768_generate();
    std::copy(x25519.private_key.bytes().begin(), x25519.private_key.bytes().end(),
              keys.halves.x25519_private.begin());
    keys.halves.ml_kem_768_private.assign(ml_kem.decapsulation_key_seed.bytes().begin(),
                                          ml_kem.decapsulation_key_seed.bytes().end());
    keys.halves.ml_kem_768_public.assign(ml_kem.encapsulation_key.begin(),
                                         ml_kem.encapsulation_key.end());
    keys.x25519_b64 = base::base64_encode(x25519.public_key);
    keys.ml_kem_b64 = base::base64_encode(ml_kem.encapsulation_key);
    return keys;
  }
};

}  // namespace fenra::federation::at_rest::test
