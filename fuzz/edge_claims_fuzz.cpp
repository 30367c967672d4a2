// fuzz-links: fenra::edge
// Feeds arbitrary text to the two lenient-or-strict readers dispatch applies to contributions and
// holding claims. The first byte picks the reader, the rest is the body text. The contribution
// peek never fails and gives all six members or none of them from a body that is not an object;
// a holding claim either reads or refuses with a reader error, and a claim that reads is recorded
// in a claim table once. Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/edge/holding_claims.hpp"
#include "fenra/edge/inbound.hpp"

namespace {

namespace edge = fenra::edge;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const edge::ContributionPeek peek = edge::read_contribution_peek(text);
    // Only an object gives members; its reading is the same every time.
    if (peek != edge::ContributionPeek{}) require(text.find('{') != std::string_view::npos);
    require(edge::read_contribution_peek(text) == peek);
    return 0;
  }
  edge::HoldingClaim claim;
  try {
    claim = edge::read_holding_claim_text(text);
  } catch (const fenra::base::json::ParseError&) {
    return 0;
  }
  edge::HoldingClaimTable table;
  table.record(claim, edge::HoldingClaimTable::Clock::now());
  const auto entry = table.entry(claim.content_id, claim.peer_id);
  require(entry && entry->symbol_count == claim.symbol_ids.size() && table.size() == 1);
  return 0;
}
