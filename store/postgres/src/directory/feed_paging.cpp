// The cursor parameter builders of the PostgreSQL directory's signed feeds.

#include "directory/feed_paging.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"

namespace fenra::store::postgres {

// Turns a feed position into the parameters a paged statement binds, in placeholder order. Each
// builder pushes the position, then its key parts, then the limit, and fills the same number of
// slots with or without a cursor, so one statement serves the first page and the later ones. The
// builders differ only in how far they split the id at line feeds.
std::vector<PgParam> one_key_cursor(const std::optional<records::FeedPosition>& since,
                                    std::uint32_t limit) {
  std::vector<PgParam> params;
  if (since) {
    params.emplace_back(since->first);
    params.emplace_back(since->second);
  } else {
    params.emplace_back(std::nullopt);
    params.emplace_back(std::nullopt);
  }
  params.emplace_back(static_cast<std::int64_t>(limit));
  return params;
}

std::vector<PgParam> two_key_cursor(const std::optional<records::FeedPosition>& since,
                                    std::uint32_t limit) {
  std::vector<PgParam> params;
  if (!since) {
    // One NULL for the position and one for each of the two key parts, so that the limit stays at
    // $4.
    for (int i = 0; i < 3; ++i) params.emplace_back(std::nullopt);
  } else {
    const std::string_view id = since->second;
    const std::size_t split = id.find('\n');
    params.emplace_back(since->first);
    params.emplace_back(id.substr(0, split));
    // The test is needed because npos + 1 wraps to 0, and substr would then bind the whole id a
    // second time.
    params.emplace_back(split == std::string_view::npos ? std::string_view()
                                                        : id.substr(split + 1));
  }
  params.emplace_back(static_cast<std::int64_t>(limit));
  return params;
}

std::vector<PgParam> three_part_cursor(const std::optional<records::FeedPosition>& since,
                                       std::uint32_t limit) {
  std::vector<PgParam> params;
  if (!since) {
    // Position and three key parts, which keeps the limit at $5.
    for (int i = 0; i < 4; ++i) params.emplace_back(std::nullopt);
  } else {
    const std::string_view id = since->second;
    const std::size_t first = id.find('\n');
    const std::string_view head = id.substr(0, first);
    const std::string_view rest =
        first == std::string_view::npos ? std::string_view() : id.substr(first + 1);
    // Searches the remainder, not the id. For "a\nb" the head is "a", the middle "b", and the
    // instant text is empty.
    const std::size_t second = rest.find('\n');
    const std::string_view middle = rest.substr(0, second);
    const std::string_view instant_text =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    std::optional<base::Instant> effective_at;
    // Empty text does not parse either, so an id with fewer than two line feeds leaves
    // effective_at unset and binds NULL.
    try {
      effective_at = base::parse_rfc3339(instant_text);
    } catch (const base::Error&) {
      // An unparsable part binds NULL: the row comparison then stops at the two text columns.
    }
    params.emplace_back(since->first);
    params.emplace_back(head);
    params.emplace_back(middle);
    params.emplace_back(effective_at);
  }
  params.emplace_back(static_cast<std::int64_t>(limit));
  return params;
}

}  // namespace fenra::store::postgres
