/*
 * Reads an epoch request from text, requiring the form to cover the whole document.
 */
#include "fenra/codecs/epoch_request.hpp"

#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

records::EpochRequest read_epoch_request_text(std::string_view text) {
  return detail::read_whole_document(text, kEpochRequestForm);
}

}  // namespace fenra::codecs
