/*
 * Counts accepted and refused batches and keeps recent refusals in a queue that is trimmed by age
 * and size whenever one is recorded; the totals are unaffected by trimming.
 */
#include "node/traces/ingest_ledger.hpp"

#include <limits>

namespace fenra::server::routes::traces {

namespace {

// Stays at the maximum instead of wrapping round to 0.
void saturating_add(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

// ---- the ledger ----------------------------------------------------------------------------

base::Instant IngestRefusals::prune(base::Instant now) {
  const base::Instant window_start{now.seconds - kWindowSeconds, now.nanos};
  while (!refusals.empty() && refusals.front().at < window_start) refusals.pop_front();
  while (refusals.size() > kCap) {
    refusals.pop_front();
    cap_at = now;
  }
  return window_start;
}

void IngestRefusals::record_refusal(std::string kind, std::optional<std::string> signer_key_id,
                                    base::Instant now) {
  // Cut before the lock is taken, so the copying does not hold up other users of the ledger.
  if (signer_key_id) signer_key_id = cut_utf8(*signer_key_id, kKeyIdLimit);
  std::lock_guard lock(mutex);
  saturating_add(refused_total);
  refusals.push_back(Entry{std::move(signer_key_id), std::move(kind), now});
  prune(now);
}

void IngestRefusals::record_accepted() {
  std::lock_guard lock(mutex);
  saturating_add(accepted_total);
}

std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // For the bytes 61 C3 A9 and limit 2, text[2] is a continuation byte, so end moves back to 1 and
  // only 61 is kept.
  std::size_t end = limit;
  // A continuation byte at the cut means the character it belongs to would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace fenra::server::routes::traces
