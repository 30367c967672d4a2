#include "fenra/edge/holonomic/multiplicity.hpp"

#include <limits>

namespace fenra::edge::holonomic {

MultiplicityError MultiplicityError::no_members() {
  return MultiplicityError(Kind::NoMembers, 0,
                           "no members: the multiplicity surface requires at least one member");
}

MultiplicityError MultiplicityError::empty_member(std::uint64_t index) {
  return MultiplicityError(Kind::EmptyMember, index,
                           "empty member at index " + std::to_string(index) +
                               ": zero-length payloads cannot be resampled");
}

MultiplicityError MultiplicityError::too_many_members(std::uint64_t count) {
  return MultiplicityError(Kind::TooManyMembers, count,
                           "too many members: " + std::to_string(count) +
                               " exceeds the u32 source_count width");
}

void check_multiplicity_count(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw MultiplicityError::too_many_members(count);
  }
}

}  // namespace fenra::edge::holonomic
