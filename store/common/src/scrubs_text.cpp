/*
 * Writes scrub signatures as one compact JSON array; no scrubs give "[]".
 */
#include "fenra/store/common/scrubs_text.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/scrub_sig.hpp"

namespace fenra::store {

std::string additional_scrubs_text(const std::vector<records::ScrubSig>& scrubs) {
  std::string out = "[";
  for (const records::ScrubSig& scrub : scrubs) {
    // Past the opening bracket, any further length means a record precedes this one.
    if (out.size() > 1) out += ',';
    codecs::detail::write_record(codecs::fields<records::ScrubSig>, scrub, out);
  }
  out += ']';
  return out;
}

}  // namespace fenra::store
