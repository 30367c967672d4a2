#pragma once

// The DER unwrapping of a token's CKA_EC_POINT, apart so that its length forms are tested
// without a token that writes each of them.

#include <cstddef>

#include "fenra/keyring/types.hpp"

namespace fenra::keyring::detail {

// The content of a DER OCTET STRING with a short or a one-byte long length (04 len ... or
// 04 81 len ...), which must be `expected` bytes long; bytes after it are ignored. Throws
// HardwareError naming what is wrong.
Bytes unwrap_ec_point(const Bytes& value, std::size_t expected);

}  // namespace fenra::keyring::detail
