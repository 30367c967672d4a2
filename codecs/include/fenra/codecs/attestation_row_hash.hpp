#pragma once

// The attestation row hash (codecs/row_hashes.hpp) for a writer that holds the compact text of
// the row's envelope, as the local write does after making it storage-stable.
//
// Pure: no state, no lock, the caller's thread.

#include <string>
#include <string_view>

#include "fenra/records/attestation.hpp"

namespace fenra::codecs {

// attestation_row_hash(attestation), given `envelope_text`: the compact text of the row's
// `attestation_envelope` as it stands. When that text is already the envelope's part of the
// preimage (printable ASCII, every object's keys in rising byte order, no text the timestamp
// precision rule would rewrite), it is taken as it is instead of writing the envelope again.
std::string attestation_row_hash(const records::Attestation& attestation,
                                 std::string_view envelope_text);

}  // namespace fenra::codecs
