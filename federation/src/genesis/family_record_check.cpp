#include "fenra/federation/genesis/family_record_check.hpp"

namespace fenra::federation::genesis {

std::string family_signature_error(std::string_view signer, const std::exception& error) {
  std::string out(signer);
  out += "'s signature over the family record: ";
  out += error.what();
  return out;
}

}  // namespace fenra::federation::genesis
