#pragma once

// The form in which a key record travels: between nodes, across the capsule boundary, in the
// node server's requests and in the documents built into the module. The signatures that make
// it "signed" are fields of the key record itself (its scrub pair and additional scrubs); the
// wrapper adds none of its own.

#include "fenra/records/key_record.hpp"

namespace fenra::records {

struct SignedKeyRecord {
  KeyRecord record;

  bool operator==(const SignedKeyRecord&) const = default;
};

}  // namespace fenra::records
