/*
 * Maps a read error's kind to its fixed text token; kScopeRefused leaves the switch, so the last
 * return also covers an unlisted value.
 */
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::store::read_query {

std::string_view ReadError::token() const noexcept {
  switch (kind_) {
    case Kind::kInvalidArgument:
      return "read_invalid_argument";
    case Kind::kInvalidCursor:
      return "read_invalid_cursor";
    case Kind::kBackend:
      return "read_backend";
    case Kind::kScopeRefused:
      break;
  }
  return "read_scope_refused";
}

}  // namespace fenra::store::read_query
