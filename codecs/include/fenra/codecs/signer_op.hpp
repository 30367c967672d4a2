#pragma once

// The JSON form of signer capsule operations (records::SignerOp), externally tagged:
//
//   {"Sign":{"data":[1,2,3]}}   {"PqcSign":{"data":[1]}}   "PublicKey"   "PqcPublicKey"   "KeyId"
//
// `data` is an array of byte values (a text form is refused); a struct variant also takes its
// one field as a one-element array ({"Sign":[[1,2,3]]}) and is refused as a bare name. Only
// white space may follow the value.
//
// The reader throws base::json::ParseError, whose what() ends " at line L column C". The capsule
// answers such an operation with Err "signer op parse failure: " and that text.

#include <string_view>

#include "fenra/records/signer_op.hpp"

namespace fenra::codecs {

// One whole operation from outside bytes (strings checked to be UTF-8).
records::SignerOp read_signer_op(std::string_view bytes);

}  // namespace fenra::codecs
