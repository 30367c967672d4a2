#include "fenra/store/common/stored_instant.hpp"

namespace fenra::store {

std::string stored_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer always ends in 'Z'
  text += "+00:00";
  return text;
}

}  // namespace fenra::store
