/*
 * Reads contextual integrity descriptions and crossing bases as whole JSON documents, and writes
 * the former, each through a kind constant.
 */
#include "fenra/codecs/contextual_integrity.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

records::ContextualIntegrity read_contextual_integrity(std::string_view text) {
  return detail::read_whole_document(text, kContextualIntegrity);
}

records::CrossingBasis read_crossing_basis(std::string_view text) {
  return detail::read_whole_document(text, kCrossingBasis);
}

std::string write_contextual_integrity(const records::ContextualIntegrity& description) {
  using detail::write_kind;
  std::string out;
  // Called unqualified, so argument-dependent lookup can add overloads to the one brought in from
  // detail.
  write_kind(out, kContextualIntegrity, description);
  return out;
}

}  // namespace fenra::codecs
