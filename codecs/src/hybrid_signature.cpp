#include "fenra/codecs/hybrid_signature.hpp"

#include "fenra/codecs/detail/fixed_list_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::HybridSignature read_hybrid_signature_text(std::string_view text) {
  return detail::read_document(text, fields<records::HybridSignature>, false);
}

std::string write_hybrid_signature(const records::HybridSignature& signature) {
  std::string out;
  detail::write_record(fields<records::HybridSignature>, signature, out);
  return out;
}

}  // namespace fenra::codecs
