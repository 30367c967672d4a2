/*
 * Measures how far a set of byte payloads are near copies of one another. Once the inputs are
 * checked, the members are stretched to the longest length, and the stretched bytes feed two
 * results: each member's share of the total byte sum, and the size of the largest cluster of
 * similar members. Clusters come from comparing the members pair by pair in a union-find, so the
 * cost grows with the square of their number.
 */
#include "fenra/edge/holonomic/multiplicity.hpp"

#include <algorithm>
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
  // The limit itself passes: 4294967295 members are accepted, 4294967296 throws.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw MultiplicityError::too_many_members(count);
  }
}

namespace {

// Union-find over member positions, with path halving.
struct Clusters {
  std::vector<std::size_t> parent;
  explicit Clusters(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  }
  std::size_t root(std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    // Joining is transitive: if A is near B and B near C, all three share a root even when A and C
    // are far apart.
    if (a != b) parent[b] = a;
  }
};

}  // namespace

MultiplicityResult content_multiplicity(std::span<const std::vector<std::uint8_t>> members) {
  check_multiplicity_inputs(members);
  const std::size_t n = members.size();
  std::size_t d = 0;
  for (const auto& member : members) d = std::max(d, member.size());

  // Every member stretched (or kept) to d bytes, and its byte sum.
  std::vector<std::vector<std::uint8_t>> resampled(n);
  std::vector<std::uint64_t> sums(n, 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& member = members[i];
    auto& out = resampled[i];
    out.resize(d);
    const auto length = static_cast<unsigned __int128>(member.size());
    for (std::size_t j = 0; j < d; ++j) {
      // A 2-byte member stretched to d = 5 reads positions 0, 0, 0, 1, 1; one of length d is
      // copied as it is. The member must not be empty, or index 0 would be out of range.
      out[j] = member[static_cast<std::size_t>(static_cast<unsigned __int128>(j) * length / d)];
      sums[i] += out[j];
    }
    total += sums[i];
  }

  MultiplicityResult result;
  result.member_masses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Payloads of zero bytes only give total 0, so the mass is split evenly instead of dividing by
    // zero.
    result.member_masses.push_back(total > 0 ? static_cast<double>(sums[i]) /
                                                   static_cast<double>(total)
                                             : 1.0 / static_cast<double>(n));
  }

  // Similar: distance * 1000 < d * 12750, the mean absolute difference below 12.75.
  const unsigned __int128 bound = static_cast<unsigned __int128>(d) * 12750;
  Clusters clusters(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = i + 1; k < n; ++k) {
      std::uint64_t distance = 0;
      const std::uint8_t* a = resampled[i].data();
      const std::uint8_t* b = resampled[k].data();
      for (std::size_t j = 0; j < d; ++j) distance += a[j] > b[j] ? a[j] - b[j] : b[j] - a[j];
      if (static_cast<unsigned __int128>(distance) * 1000 < bound) clusters.join(i, k);
    }
  }
  std::vector<std::uint32_t> sizes(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // A root's running count reaches its cluster size at the cluster's last member, so the maximum
    // over the steps is the largest cluster.
    result.max_source_multiplicity =
        std::max(result.max_source_multiplicity, ++sizes[clusters.root(i)]);
  }
  return result;
}

}  // namespace fenra::edge::holonomic
