#pragma once

// One page of a memory since-listing over rows keyed by one or two texts: the rows strictly
// after the cursor in (stamp, key) order, at most `limit` of them. A two-text key is compared as
// a pair and its cursor id is the two texts joined by one line feed (the relational stores'
// cursor form); a one-text key compares byte for byte, a proper prefix being the smaller.
//
// Works on copies the caller collected under the memory backend lock; no lock of its own.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/directory_op.hpp"

namespace fenra::store::memory {

template <typename Served>
struct KeyedFeedRow {
  base::Instant stamp;
  std::pair<std::string, std::string> key;  // the second text empty for a one-text key
  Served served;
};

inline std::pair<std::string, std::string> feed_cursor_key(const std::string& id, bool two_keys) {
  if (!two_keys) return {id, std::string()};
  const std::size_t feed = id.find('\n');
  if (feed == std::string::npos) return {id, std::string()};
  return {id.substr(0, feed), id.substr(feed + 1)};
}

template <typename Served>
std::vector<Served> keyed_feed_page(std::vector<KeyedFeedRow<Served>> rows,
                                    const std::optional<records::FeedPosition>& since,
                                    std::uint32_t limit, bool two_keys) {
  if (since) {
    const auto after = feed_cursor_key(since->second, two_keys);
    std::erase_if(rows, [&](const KeyedFeedRow<Served>& row) {
      if (row.stamp != since->first) return row.stamp < since->first;
      return !(row.key > after);
    });
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.key < b.key;
  });
  if (rows.size() > limit) rows.resize(limit);
  std::vector<Served> out;
  out.reserve(rows.size());
  for (KeyedFeedRow<Served>& row : rows) out.push_back(std::move(row.served));
  return out;
}

}  // namespace fenra::store::memory
