/*
 * Three independent rules over text and records, with no shared state: one normalises a
 * comma-separated list, one derives an HTTP status from the wording of an error, one counts
 * distinct ids.
 */
#include "routes/accord/provision_ops.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "node/sign_in/text.hpp"

namespace fenra::server::routes::accord {

std::string canonical_identity_types(std::string_view identity_type) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // With `<=` the stretch after the last comma is still visited, even when empty, and empty input
  // makes one pass.
  while (start <= identity_type.size()) {
    std::size_t end = identity_type.find(',', start);
    if (end == std::string_view::npos) end = identity_type.size();
    const std::string_view piece = routes::auth::text::trim(identity_type.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  pieces.emplace_back("canonical");
  // `unique` drops only adjacent repeats, so the sort must come first: "node,canonical" sorts to
  // canonical, canonical, node.
  std::stable_sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined.push_back(',');
    joined += piece;
  }
  return joined;
}

int error_status_for(std::string_view error_text) {
  // The words are ASCII, and no other character lower-cases into an ASCII letter that could
  // complete one of them, so folding ASCII alone decides as a full Unicode fold would.
  std::string lower(error_text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested before "withdrawn", so a text naming both gives 403.
  for (std::string_view word : {"authority", "quorum", "proposal"}) {
    if (lower.find(word) != std::string::npos) return 403;
  }
  return lower.find("withdrawn") != std::string::npos ? 409 : 500;
}

std::uint64_t distinct_scrub_count(const records::KeyRecord& record) {
  // Starting from the record's own scrub makes the count at least 1.
  std::set<std::string> scrubbers{record.scrub_key_id};
  for (const auto& scrub : record.additional_scrubs) scrubbers.insert(scrub.scrub_key_id);
  return scrubbers.size();
}

}  // namespace fenra::server::routes::accord
