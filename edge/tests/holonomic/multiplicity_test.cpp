// The input refusals of the content-multiplicity measurement: their order and their texts.

#include "fenra/edge/holonomic/multiplicity.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fenra::edge::holonomic {
namespace {

template <typename Members>
std::string refusal_of(const Members& members) {
  try {
    check_multiplicity_inputs(members);
  } catch (const MultiplicityError& error) {
    return error.what();
  }
  return "passes";
}

// A sized range of `count` payloads, each empty exactly when its position is `empty_at`; nothing
// is stored, so a count past 32 bits costs nothing until the walk reaches it.
struct Payloads {
  std::uint64_t count;
  std::uint64_t empty_at;
  struct iterator {
    std::uint64_t at;
    std::uint64_t empty_at;
    std::string operator*() const { return at == empty_at ? std::string() : std::string("x"); }
    iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at != other.at; }
  };
  iterator begin() const { return {0, empty_at}; }
  iterator end() const { return {count, empty_at}; }
  std::size_t size() const { return count; }
};

TEST(Multiplicity, InputsAreRefusedInOrderWithFixedTexts) {
  EXPECT_EQ(refusal_of(std::vector<std::string>{}),
            "no members: the multiplicity surface requires at least one member");
  EXPECT_EQ(refusal_of(std::vector<std::string>{"a", "", ""}),
            "empty member at index 1: zero-length payloads cannot be resampled");
  EXPECT_EQ(refusal_of(std::vector<std::string>{""}),
            "empty member at index 0: zero-length payloads cannot be resampled");
  EXPECT_EQ(refusal_of(std::vector<std::string>{"a"}), "passes");

  // Too long and holding an empty member: the empty member is reported.
  EXPECT_EQ(refusal_of(Payloads{4294967296u, 0}),
            "empty member at index 0: zero-length payloads cannot be resampled");

  EXPECT_NO_THROW(check_multiplicity_count(4294967295u));
  try {
    check_multiplicity_count(4294967296u);
    ADD_FAILURE() << "a count past 32 bits passed";
  } catch (const MultiplicityError& error) {
    EXPECT_EQ(error.kind(), MultiplicityError::Kind::TooManyMembers);
    EXPECT_EQ(error.value(), 4294967296u);
    EXPECT_EQ(std::string(error.what()),
              "too many members: 4294967296 exceeds the u32 source_count width");
  }
  const MultiplicityError empty = MultiplicityError::empty_member(18446744073709551615u);
  EXPECT_EQ(empty.kind(), MultiplicityError::Kind::EmptyMember);
  EXPECT_EQ(std::string(empty.what()),
            "empty member at index 18446744073709551615: zero-length payloads cannot be resampled");
}

}  // namespace
}  // namespace fenra::edge::holonomic
