#pragma once

// The stored text of a key record's co-signatures, the same in every store that keeps them in
// one text column.
//
// Threads: a pure function.

#include <string>
#include <vector>

#include "fenra/records/key_record.hpp"

namespace fenra::store {

// The JSON array text of a record's co-signatures in their four-member form, members in their
// declared order; "[]" for none.
std::string additional_scrubs_text(const std::vector<records::ScrubSig>& scrubs);

}  // namespace fenra::store
