/*
 * Extends, walks and lists per-tenant audit chains in which each entry carries the hash of the one
 * before it. A writer asks next_chain_position what to build on, hashes and signs the entry, and
 * gives it to record_entry, which checks it alone and then against the tail during the insert.
 * Afterwards the entry is mirrored into the tenant's Merkle tree if a signer is installed, and a
 * trust grant is also projected. verify_chain repeats the checks on stored rows and returns the
 * first break in its result.
 */
#include "fenra/engine/audit/audit_service.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/audit/trust_grant.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine::audit {

namespace {

bool all_zero(const store::Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The hash and signature checks of one walked row; a failing check is the row's break.
std::optional<ChainBreak> content_break(const AuditEntry& entry) {
  // A changed payload with the old hash fails here; one with a recomputed hash gets past this and
  // fails at the signature.
  const Hash derived = compute_entry_hash(entry);
  // The length comes first because std::equal reads 32 bytes from entry_hash whatever its size.
  if (entry.entry_hash.size() != 32 ||
      !std::equal(derived.begin(), derived.end(), entry.entry_hash.begin())) {
    return ChainBreak{entry.sequence_number, ChainBreakReason::EntryHashMismatch,
                      "entry_hash at seq " + std::to_string(entry.sequence_number) +
                          " does not match canonical-bytes derivation"};
  }
  try {
    verify_entry_signature(entry);
  } catch (const AuditError& error) {
    // An empty signature or actor_id also arrives here as an AuditError and counts as a signature
    // failure.
    return ChainBreak{
        entry.sequence_number, ChainBreakReason::SignatureFailure,
        "signature failed at seq " + std::to_string(entry.sequence_number) + ": " + error.what()};
  }
  return std::nullopt;
}

}  // namespace

// These words go into the JSON of write_chain_verification; break_kind_name spells the same
// reasons differently for the summary, so the two are not interchangeable.
std::string_view wire_word(ChainBreakReason reason) noexcept {
  switch (reason) {
    case ChainBreakReason::EntryHashMismatch:
      return "entry_hash_mismatch";
    case ChainBreakReason::PrevHashMismatch:
      return "prev_hash_mismatch";
    case ChainBreakReason::SequenceGap:
      return "sequence_gap";
    case ChainBreakReason::SignatureFailure:
      return "signature_failure";
    case ChainBreakReason::GenesisPrevHashNotZero:
      return "genesis_prev_hash_not_zero";
  }
  return "entry_hash_mismatch";
}

std::string write_chain_verification(const ChainVerification& v) {
  base::json::Object outcome;
  if (!v.broken) {
    outcome.push_back("outcome", "ok");
  } else {
    outcome.push_back("outcome", "break");
    outcome.push_back("at_sequence", v.broken->at_sequence);
    outcome.push_back("reason", std::string(wire_word(v.broken->reason)));
    outcome.push_back("detail", v.broken->detail);
  }
  base::json::Object object;
  object.push_back("tenant_id", v.tenant_id);
  object.push_back("from_sequence", v.from_sequence);
  object.push_back("to_sequence", v.to_sequence);
  object.push_back("entries_walked", static_cast<std::uint64_t>(v.entries_walked));
  object.push_back("outcome", base::json::Value(std::move(outcome)));
  return base::json::write_compact(base::json::Value(std::move(object)));
}

AuditService::AuditService(std::shared_ptr<store::AuditRows> rows,
                           std::function<base::Instant()> clock)
    : rows_(std::move(rows)), clock_(std::move(clock)) {}

// May run while entries are being recorded: record_entry copies the pointer under the shared lock,
// so a call already past that point finishes with the old signer.
void AuditService::install_signer(std::shared_ptr<const records::LocalSigner> signer) {
  std::unique_lock lock(signer_lock_);
  signer_ = std::move(signer);
}

// Reserves nothing: another writer may take the position first, and record_entry then refuses the
// later entry with a chain integrity error. With a tail at 7 the answer is 8 and the entry_hash of
// row 7.
ChainHead AuditService::next_chain_position(std::string_view tenant_id) const {
  if (tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
  const auto tail = rows_->chain_tail(tenant_id);
  ChainHead head;
  if (!tail) return head;
  // std::copy below takes its length from the source, so a hash of another size is refused before
  // it is copied.
  if (tail->entry_hash.size() != 32) {
    throw AuditError::backend("entry_hash column expected 32 bytes, got " +
                              std::to_string(tail->entry_hash.size()));
  }
  head.next_sequence_number = tail->sequence_number + 1;
  std::copy(tail->entry_hash.begin(), tail->entry_hash.end(), head.prev_hash.begin());
  return head;
}

ChainVerification AuditService::verify_chain(std::string_view tenant_id, std::int64_t from_sequence,
                                             std::optional<std::int64_t> to_sequence) const {
  if (tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
  if (from_sequence < 1) throw AuditError::invalid_argument("from_sequence must be >= 1");
  ChainVerification result;
  result.tenant_id = std::string(tenant_id);
  result.from_sequence = from_sequence;
  std::int64_t bound = 0;
  if (to_sequence) {
    if (*to_sequence < from_sequence) {
      throw AuditError::invalid_argument("to_sequence (" + std::to_string(*to_sequence) +
                                         ") < from_sequence (" + std::to_string(from_sequence) +
                                         ")");
    }
    bound = *to_sequence;
  } else {
    bound = rows_->tail_sequence(tenant_id);
    // A chain with nothing at or past from_sequence is reported as unbroken with no entries
    // walked; from 5 with a tail at 3 gives to_sequence 3.
    if (bound < from_sequence) {
      result.to_sequence = bound;
      return result;
    }
  }
  result.to_sequence = bound;

  std::optional<std::pair<std::int64_t, store::Bytes>> previous;
  rows_->scan_range(tenant_id, from_sequence, bound, [&](const AuditEntry& entry) {
    // Counted before the checks, so the row that breaks the chain is included.
    ++result.entries_walked;
    if (!previous) {
      // A walk that starts inside the chain trusts its first link.
      if (entry.sequence_number == 1 &&
          !(entry.prev_hash.size() == 32 && all_zero(entry.prev_hash))) {
        result.broken = ChainBreak{1, ChainBreakReason::GenesisPrevHashNotZero,
                                   "genesis entry must have prev_hash = all zeros"};
        return false;
      }
    } else {
      // The gap is tested before the link, because a missing row would upset the link as well.
      // Rows 1, 2, 4 stop at 4 with "expected 3 got 4" and three entries walked.
      if (entry.sequence_number != previous->first + 1) {
        result.broken = ChainBreak{entry.sequence_number, ChainBreakReason::SequenceGap,
                                   "expected " + std::to_string(previous->first + 1) + " got " +
                                       std::to_string(entry.sequence_number)};
        return false;
      }
      if (entry.prev_hash != previous->second) {
        result.broken = ChainBreak{entry.sequence_number, ChainBreakReason::PrevHashMismatch,
                                   "prev_hash at seq " + std::to_string(entry.sequence_number) +
                                       " did not match prior entry's entry_hash"};
        return false;
      }
    }
    if (auto broken = content_break(entry)) {
      result.broken = std::move(broken);
      return false;
    }
    // Reached only when content_break found nothing, so the next row is linked to a hash that has
    // just been derived again.
    previous.emplace(entry.sequence_number, entry.entry_hash);
    return true;
  });
  return result;
}

std::vector<ChainVerification> AuditService::verify_all_chains() const {
  std::vector<ChainVerification> out;
  for (const auto& tenant : rows_->chain_tenants()) {
    // An exception from one tenant ends the whole pass and drops the results so far;
    // verify_all_audit_chains instead records it and goes on.
    out.push_back(verify_chain(tenant, 1, std::nullopt));
  }
  return out;
}

// Refuses what verify_chain would later report as a break, except a bridge entry. The entry must
// come finished, with its hash and signature set, as nothing is filled in here.
void AuditService::record_entry(AuditEntry entry) const {
  if (entry.sequence_number < 1) {
    throw AuditError::invalid_argument("sequence_number must be >= 1");
  }
  if (entry.tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
  if (entry.prev_hash.size() != 32) {
    throw AuditError::invalid_argument("prev_hash must be 32 bytes, got " +
                                       std::to_string(entry.prev_hash.size()));
  }
  if (entry.entry_hash.size() != 32) {
    throw AuditError::invalid_argument("entry_hash must be 32 bytes, got " +
                                       std::to_string(entry.entry_hash.size()));
  }
  // Both backends keep recorded_at to the microsecond; finer digits would be hashed here and
  // lost in the row, so the stored entry could never verify again.
  if (entry.recorded_at.nanos % 1000 != 0) {
    throw AuditError::invalid_argument(
        "recorded_at must be a whole number of microseconds (the chain keeps six fractional "
        "digits)");
  }
  const Hash derived = compute_entry_hash(entry);
  if (!std::equal(derived.begin(), derived.end(), entry.entry_hash.begin())) {
    throw AuditError::chain_integrity(
        "entry_hash mismatch: caller-claimed differs from canonical-bytes derivation");
  }
  verify_entry_signature(entry);

  // The tail is judged inside the insert, since one read earlier may have moved on. After a tail
  // at 7 only number 8 carrying row 7's entry_hash is accepted; a tenant without rows must start
  // at 1.
  rows_->insert_extending(entry, [&](const std::optional<store::ChainTail>& tail) {
    if (tail) {
      if (entry.sequence_number != tail->sequence_number + 1) {
        throw AuditError::chain_integrity("sequence gap: expected " +
                                          std::to_string(tail->sequence_number + 1) + " but got " +
                                          std::to_string(entry.sequence_number));
      }
      if (entry.prev_hash != tail->entry_hash) {
        throw AuditError::chain_integrity("prev_hash mismatch at sequence " +
                                          std::to_string(entry.sequence_number) + " for tenant " +
                                          entry.tenant_id);
      }
      return;
    }
    if (entry.sequence_number != 1) {
      throw AuditError::chain_integrity("first entry for tenant " + entry.tenant_id +
                                        " must have sequence_number=1, got " +
                                        std::to_string(entry.sequence_number));
    }
    if (!all_zero(entry.prev_hash)) {
      // A bridge entry continues a chain kept elsewhere; a later walk reports it.
      base::log::info(
          rows_->log_target(),
          "audit chain bridge entry \xE2\x80\x94 non-zero prev_hash on sequence_number=1",
          {{"tenant_id", entry.tenant_id}, {"prev_hash_hex", base::hex_encode(entry.prev_hash)}});
    }
  });

  // insert_extending has returned by now, so a failure in mirror or in the projection reaches the
  // caller after the insert, not instead of it.
  std::shared_ptr<const records::LocalSigner> signer;
  {
    // Held only for the copy: signing and store work run unlocked, and the copied pointer keeps
    // the signer alive if it is replaced meanwhile.
    std::shared_lock lock(signer_lock_);
    signer = signer_;
  }
  if (signer) mirror(entry, *signer);

  if (entry.subject_kind == kTrustGrantSubjectKind) project_trust_grant(*rows_, entry, clock_());
}

AuditListPage AuditService::list_entries(const AuditFilter& filter,
                                         const std::optional<AuditCursor>& cursor,
                                         std::int64_t limit) const {
  if (filter.tenant_id.empty()) {
    throw AuditError::invalid_argument(
        "tenant_id is required (AV-51 \xE2\x80\x94 no cross-tenant reads)");
  }
  // The lower bound also matters further down, where a full page must have a last item.
  if (limit < 1 || limit > kMaxAuditPageLimit) {
    throw AuditError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  }
  if (cursor && cursor->version != kAuditCursorVersion) {
    throw AuditError::invalid_argument("AuditCursor version " + cursor->version +
                                       " unsupported (expected v1)");
  }
  // A cursor without an id adds no condition: the page starts again at the newest entry.
  std::optional<AuditCursor> keyset = cursor;
  if (keyset && keyset->last_id.empty()) keyset.reset();
  AuditListPage page;
  page.items = rows_->list_entries(filter, keyset, limit);
  // A full page yields a cursor even when it holds the last rows: 20 entries at limit 10 give two
  // pages with cursors, then an empty one without.
  if (static_cast<std::int64_t>(page.items.size()) == limit) {
    const AuditEntry& last = page.items.back();
    page.next_cursor =
        AuditCursor{std::string(kAuditCursorVersion), last.recorded_at, last.entry_id};
  }
  return page;
}

// Appends the leaf, signs a head over the whole tree and stores that head, in that order; the
// prefix in each error tells which step failed. As a head is computed from all the leaves, the
// next one also covers a leaf whose own signing failed.
void AuditService::mirror(const AuditEntry& entry, const records::LocalSigner& signer) const {
  const TransparencyStore store = merkle_store(entry.tenant_id);
  std::uint64_t size = 0;
  Hash root{};
  try {
    store.append_leaf(AuditLeaf{entry, entry.sequence_number});
    // One read of the leaves gives both the size and the root the head signs.
    const std::vector<Hash> leaves = store.all_leaf_hashes();
    size = leaves.size();
    root = tree_hash(leaves);
  } catch (const TransparencyError& error) {
    throw AuditError::merkle(std::string("append: ") + error.what());
  }
  SignedTreeHead head;
  head.log_id = merkle_log_id(entry.tenant_id);
  head.tree_size = size;
  head.root_hash = root;
  // Both backends keep a head's time to the microsecond: signing finer digits would leave a
  // stored head whose signature no reader can check, so the time is cut before signing.
  const base::Instant now = clock_();
  // The integer division drops the last three digits: 123456789 becomes 123456000.
  head.timestamp = base::Instant{now.seconds, now.nanos / 1000 * 1000};
  try {
    head.signature = signer.sign_hybrid(sth_signing_bytes(head.log_id, size, root, head.timestamp));
  } catch (const base::Error& error) {
    throw AuditError::merkle(std::string("sign_hybrid: ") + error.what());
  }
  try {
    store.put_sth(head);
  } catch (const TransparencyError& error) {
    throw AuditError::merkle(std::string("store_sth: ") + error.what());
  }
}

std::vector<store::TrustGrantRow> AuditService::list_trust_grants(
    const store::TrustGrantFilter& filter) const {
  return rows_->list_trust_grants(filter, clock_());
}

// Compares the chain with its leaves by sequence number. With a tail at 5 and leaves for 1, 2 and
// 4, tree_size is 3 and missing holds 3 and 5. Entries recorded while no signer was installed are
// not mirrored by record_entry, so they can show up here as missing.
MerkleMirrorReport AuditService::merkle_mirror_report(std::string_view tenant_id) const {
  if (tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
  MerkleMirrorReport report;
  report.tenant_id = std::string(tenant_id);
  report.chain_tail = rows_->tail_sequence(tenant_id);
  try {
    const auto ids = rows_->leaf_chain_event_ids(tenant_id);
    report.tree_size = ids.size();
    const std::set<std::int64_t> held(ids.begin(), ids.end());
    for (std::int64_t seq = 1; seq <= report.chain_tail; ++seq) {
      if (!held.contains(seq)) report.missing.push_back(seq);
    }
  } catch (const TransparencyError& error) {
    throw AuditError::merkle(error.what());
  }
  return report;
}

}  // namespace fenra::engine::audit
