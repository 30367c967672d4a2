#pragma once

// One labelled section of a digest built in a single streaming pass (the standing fingerprint
// of a trust-root community is made of such sections): the label's bytes, a 0x00 byte, the
// value as compact JSON with every object's members in ascending byte order of their names,
// and a 0x00 byte. Strings carry only the minimal escapes (quotation mark, backslash, \b \t \n
// \f \r, \u00xx for the other control bytes); every other character, `/`, U+007F and non-ASCII
// included, is written as its UTF-8 bytes; numbers keep the text they hold.
//
// Pure apart from the hasher it feeds; never fails. Threads: the hasher's owner.

#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::federation::standing {

void hash_digest_section(crypto::Sha256& hasher, std::string_view label,
                         const base::json::Value& value);

// The finished digest as 64 lower-case hexadecimal digits, high nibble first.
std::string finish_hex_digest(crypto::Sha256& hasher);

}  // namespace fenra::federation::standing
