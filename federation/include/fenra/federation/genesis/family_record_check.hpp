#pragma once

// Texts of the genesis bundle's accord family record check: the family record a bundle carries
// must be signed, with both halves, by holders of the bundle. Pure; any thread.

#include <exception>
#include <string>
#include <string_view>

namespace fenra::federation::genesis {

// "{signer}'s signature over the family record: {error}", the error's own text after the colon.
std::string family_signature_error(std::string_view signer, const std::exception& error);

}  // namespace fenra::federation::genesis
