// The content-multiplicity measurement: its input refusals (their order and texts), then the
// masses and the largest cluster of similar members over small payloads that sit on the edges of
// its rules: stretching a short member, the similarity bound, clusters joined through a member.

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

TEST(Multiplicity, MassesAndTheLargestClusterOfSimilarMembers) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::vector<Bytes> members;
    std::vector<double> masses;
    std::uint32_t multiplicity;
  };
  const std::vector<Case> cases = {
      {"one member", {{7}}, {1.0}, 1},
      // Stretched to 6 bytes by repeating each byte twice: the same content as the long one.
      {"short member stretched", {{1, 2, 3}, {1, 1, 2, 2, 3, 3}}, {0.5, 0.5}, 2},
      {"masses are byte-sum shares", {{1}, {3}}, {0.25, 0.75}, 2},
      {"far apart", {{0}, {255}}, {0.0, 1.0}, 1},
      // A mean difference of exactly 12.75 is not similar; one unit less is.
      {"at the bound", {{0, 0, 0, 0}, {51, 0, 0, 0}}, {0.0, 1.0}, 1},
      {"below the bound", {{0, 0, 0, 0}, {50, 0, 0, 0}}, {0.0, 1.0}, 2},
      // A~B and B~C, A and C apart: one cluster of three all the same.
      {"joined through a member",
       {{0, 0, 0, 0}, {50, 0, 0, 0}, {50, 50, 0, 0}, {255, 255, 255, 255}},
       {0.0, 50.0 / 1170, 100.0 / 1170, 1020.0 / 1170},
       3},
      {"all zero bytes", {{0}, {0, 0}, {0, 0, 0, 0, 0}}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MultiplicityResult result = content_multiplicity(c.members);
    ASSERT_EQ(result.member_masses.size(), c.masses.size());
    double sum = 0;
    for (std::size_t i = 0; i < c.masses.size(); ++i) {
      EXPECT_DOUBLE_EQ(result.member_masses[i], c.masses[i]) << "member " << i;
      sum += result.member_masses[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(result.max_source_multiplicity, c.multiplicity);
  }
  try {
    (void)content_multiplicity(std::vector<Bytes>{{1}, {}});
    ADD_FAILURE() << "an empty member was measured";
  } catch (const MultiplicityError& error) {
    EXPECT_EQ(error.kind(), MultiplicityError::Kind::EmptyMember);
  }
}

}  // namespace
}  // namespace fenra::edge::holonomic
