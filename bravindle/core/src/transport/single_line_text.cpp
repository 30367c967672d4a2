// Free text published inside binary records stays on one line.

#include <cstdint>

#include "bravindle/core/transport.hpp"
#include "fenra/base/text.hpp"

namespace bravindle {

std::string single_line_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  return std::string(fenra::base::trim_unicode_white(joined));
}

}  // namespace bravindle
