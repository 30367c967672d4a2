#pragma once

// The column values of an attestation row rewritten in place (a re-seal, a crossing into the
// mesh), prepared before anything is written so that a bad value writes nothing.
//
// Threads: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store::sqlite {

struct RewrittenRowColumns {
  std::string envelope_text;
  std::vector<std::uint8_t> content_hash;
  std::string additional_scrubs;
};

// An envelope that does not serialise is a backend error; an `original_content_hash` that is not
// hex is the error `hex_fault` makes of the decoder's message.
RewrittenRowColumns rewritten_row_columns(const records::Attestation& row,
                                          records::FederationError (*hex_fault)(std::string));

// The stored text of an optional instant column.
std::optional<std::string> optional_instant_text(const std::optional<base::Instant>& instant);

}  // namespace fenra::store::sqlite
