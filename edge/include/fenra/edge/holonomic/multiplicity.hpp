#pragma once

// The content multiplicity of an aggregation's members: one mass per member and the size of the
// largest cluster of near-duplicate members, computed alike on every node from the payloads
// alone. The inputs it refuses before it resamples anything: no members, a member with an empty
// payload (the first one, by position), or more members than an aggregation meta's u32
// source_count can count. The tests run in that order, so a list that is both too long and
// holds an empty member is refused for the empty member.
//
// Pure; any thread.

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::edge::holonomic {

class MultiplicityError : public base::Error {
 public:
  enum class Kind : std::uint8_t { NoMembers, EmptyMember, TooManyMembers };

  // "no members: the multiplicity surface requires at least one member"
  static MultiplicityError no_members();
  // "empty member at index {}: zero-length payloads cannot be resampled"
  static MultiplicityError empty_member(std::uint64_t index);
  // "too many members: {} exceeds the u32 source_count width"
  static MultiplicityError too_many_members(std::uint64_t count);

  Kind kind() const noexcept { return kind_; }
  // The member's position (EmptyMember) or the member count (TooManyMembers); 0 for NoMembers.
  std::uint64_t value() const noexcept { return value_; }

 private:
  MultiplicityError(Kind kind, std::uint64_t value, std::string text)
      : base::Error(std::move(text)), kind_(kind), value_(value) {}
  Kind kind_;
  std::uint64_t value_;
};

// Throws TooManyMembers when `count` does not fit in 32 unsigned bits.
void check_multiplicity_count(std::uint64_t count);

// Throws the first refusal for `members`, a sized range of byte payloads in the caller's order.
template <typename Members>
void check_multiplicity_inputs(const Members& members) {
  const std::uint64_t count = std::size(members);
  if (count == 0) throw MultiplicityError::no_members();
  std::uint64_t index = 0;
  for (const auto& payload : members) {
    if (std::empty(payload)) throw MultiplicityError::empty_member(index);
    ++index;
  }
  check_multiplicity_count(count);
}

// The masses, index-aligned with the members and summing to 1.0 up to rounding, and the size of
// the largest cluster of similar members (at least 1).
struct MultiplicityResult {
  std::vector<double> member_masses;
  std::uint32_t max_source_multiplicity = 1;
};

// Every member is resampled to the greatest member length d (byte j of member i is its byte
// floor(j * len_i / d)). A member's mass is its share of the resampled byte sums (1/n each when
// every byte is 0). Two members are similar when their mean absolute byte difference is below
// 12.75; clusters are the connected components of that relation. Throws MultiplicityError for
// the inputs above.
MultiplicityResult content_multiplicity(std::span<const std::vector<std::uint8_t>> members);

}  // namespace fenra::edge::holonomic
