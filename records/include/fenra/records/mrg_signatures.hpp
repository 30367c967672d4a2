#pragma once

// The producer's signature pair over a signed MRG object, as texts: the codec carries them
// unchecked, and verification decodes and checks them.

#include <string>

namespace fenra::records {

struct MrgSignatures {
  std::string ed25519;
  std::string ml_dsa_65;

  bool operator==(const MrgSignatures&) const = default;
};

}  // namespace fenra::records
