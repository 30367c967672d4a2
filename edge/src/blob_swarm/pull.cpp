/*
 * Fetches the blobs that admitted rows refer to, checks them, and stores them with a signed
 * holding claim or through sealed adoption. PullQueue feeds the single loop thread of BlobPuller,
 * which starts one job thread per blob; run_pull_job marks the blob in flight and pull_row does
 * the work. Pulls that may succeed later leave an entry in the retry ledger or the scope waits of
 * PullerShared, and the loop's tick starts them again. Each of those maps has its own mutex, and
 * no two of these are held together here.
 */
#include "fenra/edge/blob_swarm/pull.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>

#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/custody.hpp"
#include "fenra/edge/blob_swarm/provenance.hpp"
#include "fenra/edge/blob_swarm/sealed_dag.hpp"
#include "fenra/edge/blob_swarm/store_gate.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/durability_deficit.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;
using records::Digest32;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPull = "fenra_edge::blob_swarm::pull";

// Used by both plaintext paths. Storing plaintext here goes together with a signed holding claim,
// which a LocalOnly verdict rules out.
constexpr std::string_view kLocalOnlyPlaintext =
    "the store gate said LocalOnly for PLAINTEXT bytes, and persist exposes no local-only "
    "plaintext door to a consumer (store_blob_local needs a StorageFloor only persist can mint, "
    "I22); refusing rather than announcing against the verdict";

// Escapes only quotes and backslashes; a line break in the text passes through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string boolean(bool value) { return value ? "true" : "false"; }

PullOutcome outcome_of(PullOutcome::Kind kind) { return PullOutcome::of(kind); }
PullOutcome with_text(PullOutcome::Kind kind, std::string text) {
  return PullOutcome::with_text(kind, std::move(text));
}
PullOutcome retried(PullOutcome::Kind kind, std::uint32_t attempts, bool retrying) {
  return PullOutcome::retried(kind, attempts, retrying);
}
PullOutcome fetch_failed(std::string reason, bool retrying) {
  return PullOutcome::fetch_failed(std::move(reason), retrying);
}

}  // namespace

// Called from the PullerShared constructor, so an oversized value throws before a puller can be
// built on it. The limit is 2 to the power 61, and a value equal to it is already refused. Zero
// passes here and is raised to 1 where the queue and the permits are set up.
void PullerConfig::check() const {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 61;
  if (queue_capacity >= kLimit) {
    throw EdgeError::config("pull queue_capacity " + std::to_string(queue_capacity) +
                            " is too large");
  }
  if (concurrency >= kLimit) {
    throw EdgeError::config("pull concurrency " + std::to_string(concurrency) + " is too large");
  }
}

PullOutcome PullOutcome::of(Kind kind) {
  PullOutcome outcome;
  outcome.kind = kind;
  return outcome;
}
PullOutcome PullOutcome::with_text(Kind kind, std::string text) {
  PullOutcome outcome = of(kind);
  outcome.text = std::move(text);
  return outcome;
}
PullOutcome PullOutcome::retried(Kind kind, std::uint32_t attempts, bool retrying) {
  PullOutcome outcome = of(kind);
  outcome.attempts = attempts;
  outcome.retrying = retrying;
  return outcome;
}

PullOutcome PullOutcome::fetch_failed(std::string reason, bool retrying) {
  PullOutcome outcome = with_text(Kind::FetchFailed, std::move(reason));
  outcome.retrying = retrying;
  return outcome;
}

// NoMeaning and DagRefused can be built through of() without their payload, in which case they
// print empty parentheses. DagRefused leaves the switch by break and is rendered by the final
// return, which also gives the function a result after the switch.
std::string PullOutcome::debug() const {
  switch (kind) {
    case Kind::AlreadyHeld:
      return "AlreadyHeld";
    case Kind::Stored:
      return "Stored { announced: " + boolean(announced) + " }";
    case Kind::InFlight:
      return "InFlight";
    case Kind::NoMeaning:
      return "NoMeaning(" + (meaning ? meaning_error_debug(*meaning) : std::string()) + ")";
    case Kind::Refused:
      return "Refused(" + quoted(text) + ")";
    case Kind::NoHolders:
    case Kind::NoOtherNode:
    case Kind::AuthorUnresolved:
    case Kind::DagAwaitingKey: {
      const std::string_view name = kind == Kind::NoHolders          ? "NoHolders"
                                    : kind == Kind::NoOtherNode      ? "NoOtherNode"
                                    : kind == Kind::AuthorUnresolved ? "AuthorUnresolved"
                                                                     : "DagAwaitingKey";
      return std::string(name) + " { attempts: " + std::to_string(attempts) +
             ", retrying: " + boolean(retrying) + " }";
    }
    case Kind::FetchFailed:
      return "FetchFailed { reason: " + quoted(text) + ", retrying: " + boolean(retrying) + " }";
    case Kind::StoreFailed:
      return "StoreFailed(" + quoted(text) + ")";
    case Kind::NoEpoch:
      return "NoEpoch";
    case Kind::SizeMismatch:
      return "SizeMismatch { declared: " + std::to_string(declared) +
             ", received: " + std::to_string(received) + " }";
    case Kind::DagRefused:
      break;
  }
  return "DagRefused(" + (dag ? dag_refusal_debug(*dag) : std::string()) + ")";
}

PullerShared::PullerShared(PullerConfig config_in, Edge edge_in,
                           std::shared_ptr<const federation::BlobStorage> storage_in,
                           std::shared_ptr<const records::LocalSigner> signer_in)
    : config(std::move(config_in)),
      edge(std::move(edge_in)),
      storage(std::move(storage_in)),
      signer(std::move(signer_in)) {
  // Checks the member, because the parameter has been moved from by now.
  config.check();
}

// ---- the retry ledger ----

bool schedule_retry(PullerShared& shared, const records::Attestation& row, const Digest32& blob,
                    std::uint32_t attempts) {
  // Widened to 64 bits so that adding one cannot wrap. Tries count from 0: with max_attempts 5,
  // tries 0 to 3 book a successor, while try 4 computes 5 and returns false, which makes five
  // tries in all. A false return leaves the ledger untouched.
  const std::uint64_t next = std::uint64_t{attempts} + 1;
  if (next >= shared.config.max_attempts) return false;
  // The wait doubles up to 64 periods: after try 0 it is 1 period, after try 3 it is 8, and from
  // try 6 on it stays at 64.
  const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(attempts, 6);
  const auto period = shared.config.period;
  auto delay = period;
  // Guards the multiplication below. A negative period, or one whose product would pass the 64-bit
  // range, is used without the factor.
  if (period.count() >= 0 &&
      static_cast<std::uint64_t>(period.count()) <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / factor) {
    delay = period * static_cast<std::int64_t>(factor);
  }
  std::lock_guard lock(shared.retry_mutex);
  auto& ledger = shared.retries;
  // The limit concerns only a blob without an entry, as rebooking replaces one. The test for an
  // empty ledger keeps min_element off an empty map at capacity 0, where one retry can still be
  // held.
  if (ledger.size() >= shared.config.retry_capacity && !ledger.empty() && !ledger.contains(blob)) {
    // Picks the entry that is due soonest, which need not be the one booked first.
    auto oldest = std::min_element(ledger.begin(), ledger.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    const std::string dropped = hex32(oldest->first);
    ledger.erase(oldest);
    log::warn(kPull, "pull retry ledger FULL — dropped the oldest pending retry (FenraEdge#601)",
              {{"dropped", dropped}});
  }
  // There is one entry per blob. A retry booked for another row with the same blob replaces the
  // earlier row, its due time and its try count.
  ledger[blob] = RetryEntry{row, Clock::now() + delay, blob, static_cast<std::uint32_t>(next)};
  return true;
}

// What is returned has left the ledger, so the caller must start each entry or that retry is lost.
// An entry due exactly at now is included.
std::vector<RetryEntry> take_due_retries(PullerShared& shared, Clock::time_point now) {
  std::vector<RetryEntry> due;
  std::lock_guard lock(shared.retry_mutex);
  for (auto it = shared.retries.begin(); it != shared.retries.end();) {
    if (it->second.due <= now) {
      due.push_back(std::move(it->second));
      it = shared.retries.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

// Common exit for DAG refusals: it counts the reason, logs it and builds the outcome. It books no
// retry. The refusal is moved last because the metric and the log line still read it.
PullOutcome refuse_dag(EdgeMetrics& metrics, const records::Attestation& row,
                       std::string_view blob_hex, DagRefusal refusal) {
  metrics.blob_pull_refusals.add(dag_refusal_reason(refusal));
  log::warn(kPull, "DAG pull refused (FenraEdge#717, RUZ/CONTENT_TRANSFER.md §6.7)",
            {{"blob", blob_hex},
             {"attestation_id", row.attestation_id},
             {"refusal", dag_refusal_debug(refusal)}});
  PullOutcome outcome = outcome_of(PullOutcome::Kind::DagRefused);
  outcome.dag = std::move(refusal);
  return outcome;
}

// Keeps the last count per blob and answers true only if the new one is lower. Counts of 5, 3, 3,
// 7, 6 give false, true, false, false, true: the comparison is with the previous call, not with
// the lowest count so far.
bool note_keyless(PullerShared& shared, const Digest32& blob, std::uint64_t count) {
  std::lock_guard lock(shared.keyless_mutex);
  auto& progress = shared.keyless;
  if (progress.size() >= shared.config.retry_capacity && !progress.empty() &&
      !progress.contains(blob)) {
    // A full map is emptied as a whole. Each blob then starts over, and its next call returns
    // false whatever the count.
    progress.clear();
  }
  const auto found = progress.find(blob);
  if (found == progress.end()) {
    progress[blob] = count;
    return false;
  }
  const bool moved = count < found->second;
  found->second = count;
  return moved;
}

void forget_keyless(PullerShared& shared, const Digest32& blob) {
  std::lock_guard lock(shared.keyless_mutex);
  shared.keyless.erase(blob);
}

// ---- pulls waiting on scope routing ----

std::string scope_table_view(const ScopeAddressTable& table) {
  // Flattens the table into text that can be compared: a group g1 of kind k at epoch 4 with 3
  // members adds "k/g1@4(3);". A changed epoch, a changed member count or another order of the
  // groups gives a different view.
  std::string view;
  for (const InstalledGroup& group : table.installed_groups()) {
    view += group.kind + "/" + group.group_id + "@" + std::to_string(group.current_epoch) + "(" +
            std::to_string(group.member_count) + ");";
  }
  return view;
}

// Parks a pull whose holders could not be routed, together with the table view of this moment,
// which take_scope_woken compares later. Without a table there is no change to wait for, and only
// the retry ledger can restart the pull.
void await_scope(PullerShared& shared, const records::Attestation& row, const Digest32& blob) {
  if (!shared.scope_table) return;
  std::string view = scope_table_view(*shared.scope_table);
  std::lock_guard lock(shared.scope_wait_mutex);
  auto& waits = shared.scope_waits;
  // A capacity of 0 is treated as 1. The entry given up is the first in the container's order, not
  // the longest waiting one; a retry booked for it stays in the ledger.
  if (waits.size() >= std::max<std::uint64_t>(shared.config.retry_capacity, 1) &&
      !waits.contains(blob)) {
    log::warn(kPull, "pulls waiting on scope routing FULL — dropped one waiting pull",
              {{"dropped", hex32(waits.begin()->first)}});
    waits.erase(waits.begin());
  }
  waits[blob] = ScopeWait{row, std::move(view)};
}

// Takes out the waits whose recorded view differs from the present one. A blob still in flight
// stays parked, because a second job for it would end at once as InFlight and the wake-up would be
// spent.
std::vector<std::pair<Digest32, records::Attestation>> take_scope_woken(
    PullerShared& shared, const std::set<Digest32>& in_flight) {
  std::vector<std::pair<Digest32, records::Attestation>> woken;
  if (!shared.scope_table) return woken;
  {
    std::lock_guard lock(shared.scope_wait_mutex);
    if (shared.scope_waits.empty()) return woken;
  }
  // Read outside the register's lock: the table has a lock of its own.
  const std::string view = scope_table_view(*shared.scope_table);
  {
    // The lock was released while the table was read, so this pass judges whatever is parked now,
    // including entries added in between.
    std::lock_guard lock(shared.scope_wait_mutex);
    for (auto it = shared.scope_waits.begin(); it != shared.scope_waits.end();) {
      if (it->second.table_view != view && !in_flight.contains(it->first)) {
        woken.emplace_back(it->first, std::move(it->second.row));
        it = shared.scope_waits.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!woken.empty()) {
    std::lock_guard lock(shared.retry_mutex);
    // The caller starts these blobs afresh, so a booked retry is removed to avoid starting the
    // same blob twice.
    for (const auto& [blob, row] : woken) shared.retries.erase(blob);
  }
  return woken;
}

void forget_scope_wait(PullerShared& shared, const Digest32& blob) {
  std::lock_guard lock(shared.scope_wait_mutex);
  shared.scope_waits.erase(blob);
}

// ---- one row ----

namespace {

// Label for the holder lookup metric. Public and Federation share one word, so the counts cannot
// tell them apart.
std::string_view scope_label(const BlobMeaning& meaning) {
  switch (content_scope_of(meaning).kind) {
    case ContentScope::Kind::SelfOnly:
      return "self";
    case ContentScope::Kind::Family:
      return "family";
    case ContentScope::Kind::Cohort:
      return "community";
    case ContentScope::Kind::Federation:
    case ContentScope::Kind::Public:
      break;
  }
  return "federation";
}

// The pointer's declared length of the stored bytes: the size, plus the seal at a sealed tier.
std::uint64_t declared_stored_size(const BlobPointer& pointer) {
  // The size must be set; pull_row tests that before it calls. A sealed blob declared as 1000
  // bytes has to arrive as 1036. A size too near the 64-bit maximum is pinned there, since
  // wrapping would give a small number that a short body could match.
  const std::uint64_t size = *pointer.size;
  if (pointer_tier(pointer) == federation::CryptoTier::Plaintext) return size;
  return size > std::numeric_limits<std::uint64_t>::max() - 36
             ? std::numeric_limits<std::uint64_t>::max()
             : size + 36;
}

}  // namespace

// Returns the nodes to ask, or an outcome that ends the pull. The caller still has to handle an
// empty list: the claim index path can return one and books no retry for it, whereas the author
// path books its own and answers NoOtherNode.
std::variant<std::vector<std::string>, PullOutcome> find_pull_holders(
    PullerShared& shared, const records::Attestation& row, const BlobMeaning& meaning,
    const Digest32& blob, std::uint32_t attempts) {
  const std::string& self = shared.edge.local_key_id();
  // The choice rests on the pointer's tier and not on the row's scope word. A self or family row
  // sealed under a community key is therefore looked up in the claim index.
  const bool self_family_rung =
      meaning.pointer && pointer_tier(*meaning.pointer) == federation::CryptoTier::InvisibleEncrypted;
  if (!self_family_rung) {
    shared.edge.metrics().blob_holder_lookups.add(std::string(scope_label(meaning)) +
                                                  ":claim_index");
    std::vector<std::string> holders;
    try {
      holders = shared.storage->list_holders(blob);
    } catch (const std::exception& e) {
      return with_text(PullOutcome::Kind::StoreFailed, std::string("list_holders: ") + e.what());
    }
    // The index may list this node as well, and it cannot fetch the bytes from itself.
    std::erase(holders, self);
    return holders;
  }
  // Self and family bytes are never announced in the claim index: their holders are the
  // author's nodes, as this node's directory resolves the row's author, and the audience nodes
  // whose custody reports say they hold the bytes.
  std::vector<std::string> candidates;
  const auto& directory = shared.edge.directory();
  if (!directory) {
    return with_text(PullOutcome::Kind::StoreFailed,
                     "author resolution: no federation directory is wired to this edge");
  }
  const rooms::DirectoryContacts contacts(*directory);
  auto resolved = rooms::resolve_contact_subject(contacts, row.attesting_key_id, false);
  if (auto* subject = std::get_if<rooms::ContactSubject>(&resolved)) {
    candidates = std::move(subject->node_key_ids);
  } else {
    const auto& stall = std::get<rooms::LadderFailure>(resolved);
    using Stall = rooms::LadderFailure::Kind;
    // Failures part three ways. An unreadable directory ends as StoreFailed. One that waiting
    // cannot mend ends as NoOtherNode with no retry. One that may clear falls through without
    // author nodes, so that a custody report can still supply a candidate.
    if (stall.kind == Stall::DirectoryUnreadable) {
      return with_text(PullOutcome::Kind::StoreFailed,
                       "author resolution: " + stall.debug() + " \u2014 " + stall.remedy());
    }
    if (!stall.waiting()) {
      log::warn(kPull,
                "self/family pull REFUSED at the holder rung: the row's author does not resolve "
                "to any node and no amount of waiting changes that (FenraEdge#646)",
                {{"blob", hex32(blob)},
                 {"author", row.attesting_key_id},
                 {"stall", stall.debug()},
                 {"remedy", stall.remedy()}});
      return retried(PullOutcome::Kind::NoOtherNode, attempts, false);
    }
    log::debug(kPull,
               "self/family pull: the author's nodes are not resolvable yet \u2014 retrying on "
               "the directory, never asking the claim index (FenraEdge#646)",
               {{"blob", hex32(blob)}, {"author", row.attesting_key_id}, {"stall", stall.debug()}});
  }
  shared.edge.metrics().blob_holder_lookups.add(std::string(scope_label(meaning)) +
                                                ":author_nodes");
  // The nodes of the audience that hold a live `here` report for the blob also hold its bytes;
  // they come after the author's nodes, each node once.
  try {
    // This step only adds candidates, so when it throws the author's nodes found above are still
    // asked.
    const federation::blob::DurabilityDeficit deficit =
        federation::blob::row_durability_deficit(*directory, row, blob, base::Instant::now());
    for (const std::string& node : deficit.live_here) {
      if (std::find(candidates.begin(), candidates.end(), node) == candidates.end())
        candidates.push_back(node);
    }
  } catch (const std::exception& e) {
    log::debug(kPull,
               "self/family pull: the durability deficit is unreadable \u2014 asking the author's "
               "nodes only (FenraEdge#763)",
               {{"blob", hex32(blob)}, {"error", e.what()}});
  }
  // Done after both sources have been merged, since either of them may name this node.
  std::erase(candidates, self);
  if (candidates.empty()) {
    const bool retrying = schedule_retry(shared, row, blob, attempts);
    return retried(PullOutcome::Kind::NoOtherNode, attempts, retrying);
  }
  return candidates;
}

// Checks the manifest, then fetches the chunks in manifest order, and stores nothing until all of
// them have passed. A piece that is unavailable books a retry; wrong content refuses the DAG
// without one. The bodies live in memory for the length of this call, so a retry begins again at
// the manifest.
PullOutcome pull_plaintext_dag(PullerShared& shared, const records::Attestation& row,
                               const Digest32& address, const BlobMeaning& meaning,
                               SwarmChunkFetcher& fetcher, std::uint32_t attempts,
                               StoreDisposition disposition) {
  const std::string blob = hex32(address);
  EdgeMetrics& metrics = shared.edge.metrics();
  if (!meaning.pointer) {
    return with_text(PullOutcome::Kind::Refused, "a DAG is named only by a typed pointer");
  }
  const BlobPointer& pointer = *meaning.pointer;
  // Tested before the first fetch, so no bytes are moved for a DAG that could not be stored.
  if (disposition == StoreDisposition::LocalOnly) {
    return with_text(PullOutcome::Kind::StoreFailed, std::string(kLocalOnlyPlaintext));
  }
  VerifiedFetch fetched = fetch_verified(fetcher, address);
  if (fetched.kind == VerifiedFetch::Kind::Unavailable) {
    const bool retrying = schedule_retry(shared, row, address, attempts);
    return fetch_failed("manifest: " + fetched.error, retrying);
  }
  if (fetched.kind == VerifiedFetch::Kind::WrongDigest) {
    return refuse_dag(
        metrics, row, blob,
        DagRefusal::manifest_mismatch("the bytes served at the pointer's address hash to " +
                                      hex32(fetched.digest)));
  }
  federation::ChunkManifest manifest;
  try {
    manifest = read_manifest_wire(fetched.bytes);
  } catch (const std::exception& e) {
    return refuse_dag(metrics, row, blob, DagRefusal::manifest_mismatch(e.what()));
  }
  // A manifest that states no tier is accepted; only a stated tier other than Plaintext
  // contradicts the pointer.
  if (manifest.chunk_tier && *manifest.chunk_tier != federation::CryptoTier::Plaintext) {
    return refuse_dag(metrics, row, blob,
                      DagRefusal::manifest_mismatch(
                          "a plaintext pointer names a manifest sealed at Some(" +
                          std::string(federation::crypto_tier_name(*manifest.chunk_tier)) + ")"));
  }
  ManifestShape shape = manifest_shape(manifest);
  // The shape is judged before any chunk is asked for. 67,108,864 is 64 MiB and 16,777,216 is 2 to
  // the power 24; only the limit per chunk comes from the config. The overhead is 0 because the
  // size of a plaintext chunk is compared with the manifest as it is.
  shape.in_memory_cap = 67'108'864;
  shape.max_chunks = 16'777'216;
  shape.max_chunk_bytes = shared.config.max_chunk_bytes;
  shape.chunk_overhead = 0;
  if (auto refusal = check_dag_manifest(pointer.stream_id.value_or(""), pointer.size, shape)) {
    return refuse_dag(metrics, row, blob, std::move(*refusal));
  }
  std::vector<federation::BlobBody> bodies;
  bodies.reserve(manifest.chunks.size());
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const federation::ManifestChunk& chunk = manifest.chunks[i];
    // Used only to name the chunk in messages, with its position standing in for a missing seq.
    // The order of fetching and storing is that of the manifest's list.
    const std::uint64_t seq = chunk.seq.value_or(i);
    VerifiedFetch got = fetch_verified(fetcher, chunk.sha256);
    switch (got.kind) {
      case VerifiedFetch::Kind::Verified:
        // The digest has already matched at this point, so a different length means that the
        // manifest contradicts itself and not that the transfer went wrong.
        if (got.bytes.size() != chunk.size) {
          return refuse_dag(
              metrics, row, blob,
              DagRefusal::chunk_mismatch(seq, std::to_string(got.bytes.size()) +
                                                  " bytes arrived but the manifest says " +
                                                  std::to_string(chunk.size)));
        }
        bodies.emplace_back(federation::blob_body::Inline{std::move(got.bytes)});
        break;
      case VerifiedFetch::Kind::WrongDigest:
        return refuse_dag(
            metrics, row, blob,
            DagRefusal::chunk_mismatch(seq, "the bytes served for " + hex32(chunk.sha256) +
                                                " hash to " + hex32(got.digest)));
      case VerifiedFetch::Kind::Unavailable: {
        const bool retrying = schedule_retry(shared, row, address, attempts);
        return fetch_failed("chunk seq " + std::to_string(seq) + ": " + got.error, retrying);
      }
    }
  }
  // The chunks and the manifest row in one transaction, then this node's signed claim for the
  // manifest (the row is already there, so the claim write only announces it).
  try {
    shared.storage->put_blob_chunks(manifest, bodies);
    if (!shared.signer) throw base::Error("no LocalSigner to sign the holding claim");
    federation::blob::AttestedBlobWrite write;
    write.sha256 = address;
    // The claim is signed over the manifest's canonical text, the bytes its address names;
    // the row stays the chunk_dag row just written.
    const std::string canonical = federation::blob::manifest_canonical_json(manifest);
    write.body = federation::blob_body::Inline{{canonical.begin(), canonical.end()}};
    write.author_key_id = row.attesting_key_id;
    write.cohort_scope = row.cohort_scope;
    write.attestation_id = federation::blob::random_claim_id();
    write.now = base::Instant::now();
    write.tier = federation::CryptoTier::Plaintext;
    federation::blob::put_blob_attested(*shared.storage, *shared.signer, write);
  } catch (const std::exception& e) {
    return with_text(PullOutcome::Kind::StoreFailed,
                     std::string("put_blob_chunks_signing: ") + e.what());
  }
  log::info(kPull, "plaintext DAG pulled and announced (FenraEdge#717)",
            {{"blob", blob},
             {"attestation_id", row.attestation_id},
             {"stream_id", pointer.stream_id.value_or("")}});
  PullOutcome stored = outcome_of(PullOutcome::Kind::Stored);
  stored.announced = true;
  return stored;
}

namespace {

std::atomic<bool> g_unarmed_pull_warned{false};

void warn_unarmed_scoped_pull() {
  // exchange tests and sets the flag in one step, so when several job threads arrive together just
  // one of them logs.
  if (g_unarmed_pull_warned.exchange(true)) return;
  log::warn(kPull,
            "blob pull scope routing UNARMED \u2014 scope-native addressing is not installed, so "
            "scoped content is asked for at each holder's federation address; the holder serves "
            "it only to a node in the content's audience. Warned once per process.");
}

// Sealed bytes pulled whole: stored as the envelope they are, under the provenance the
// referencing row signs (its author, its audience, the key plane its pointer names), announced
// unless the store gate held them LocalOnly. The associated data is not checked here: the
// adoption stores the envelope verbatim and opening it binds the row's fields again.
PullOutcome adopt_pulled_sealed(PullerShared& shared, const records::Attestation& row,
                                const Digest32& blob, const BlobPointer& pointer,
                                FetchedBlob fetched) {
  // Sealed bytes need their provenance recorded with them, so without an adopter they are refused
  // and not written as an ordinary blob.
  if (!shared.adopter) {
    return with_text(PullOutcome::Kind::Refused,
                     "sealed bytes are not adopted by this node: no sealed adoption door is "
                     "wired to record their provenance");
  }
  auto provenance =
      pulled_provenance(row, blob, pointer.epoch, pointer_tier(pointer), pointer.community_key_id);
  if (auto* refusal = std::get_if<std::string>(&provenance)) {
    return with_text(PullOutcome::Kind::StoreFailed, std::move(*refusal));
  }
  const auto& adopt = std::get<federation::blob::AdoptProvenance>(provenance);
  // LocalOnly if the store gate said so or if the adopted scope is self or family. The scope
  // tested is the one pulled_provenance settled on, which can differ from the row's.
  const engine::AdoptDisposition disposition =
      adopt_local_only(adopt, fetched.disposition == StoreDisposition::LocalOnly)
          ? engine::AdoptDisposition::LocalOnly
          : engine::AdoptDisposition::Announce;
  engine::AdoptOutcome adopted;
  try {
    adopted = engine::adopt_sealed_blob(*shared.adopter, std::move(fetched.bytes), adopt,
                                        disposition);
  } catch (const std::exception& e) {
    return with_text(PullOutcome::Kind::StoreFailed, e.what());
  }
  log::info(kPull, "sealed blob pulled and adopted",
            {{"blob", hex32(blob)},
             {"attestation_id", row.attestation_id},
             {"announced", adopted.announced},
             {"pending_wraps", adopted.pending_wraps}});
  PullOutcome stored = outcome_of(PullOutcome::Kind::Stored);
  // Reports what the adoption did, which is not taken for granted from the disposition it was
  // given.
  stored.announced = adopted.announced;
  return stored;
}

}  // namespace

// Climbs the rungs in order and stops at the first that settles the outcome. The first four need
// only the store and the row, so no holder is looked up for a blob that is held, has no meaning or
// lacks its epoch. Exceptions other than those caught here go up to run_pull_job, which turns them
// into StoreFailed.
PullOutcome pull_row(PullerShared& shared, const records::Attestation& row, const Digest32& blob,
                     std::uint32_t attempts) {
  const std::string hex = hex32(blob);
  EdgeMetrics& metrics = shared.edge.metrics();
  // 1. Held rung.
  bool held = false;
  try {
    held = shared.storage->has_blob(blob);
  } catch (const std::exception& e) {
    return with_text(PullOutcome::Kind::StoreFailed, std::string("has_blob: ") + e.what());
  }
  if (held) {
    std::optional<federation::BlobHead> head;
    try {
      head = shared.storage->blob_head(blob);
    } catch (const std::exception& e) {
      return with_text(PullOutcome::Kind::StoreFailed, std::string("blob_head: ") + e.what());
    }
    // A held blob is finished here unless its head shows a sealed DAG or a sealed inline body.
    // Those go on, because the row's pointer has to say whether they belong to a stream; if they
    // do, the DAG path runs although the root is present.
    if (!head || (head->storage_kind != "chunk_dag" && head->storage_kind != "inline") ||
        head->crypto_tier == federation::CryptoTier::Plaintext) {
      return outcome_of(PullOutcome::Kind::AlreadyHeld);
    }
  }
  // 2. Meaning rung.
  auto projected = BlobMeaning::project(row, blob, std::nullopt);
  if (auto* error = std::get_if<MeaningError>(&projected)) {
    PullOutcome outcome = outcome_of(PullOutcome::Kind::NoMeaning);
    outcome.meaning = *error;
    return outcome;
  }
  const BlobMeaning meaning = std::get<BlobMeaning>(std::move(projected));
  const std::optional<BlobPointer>& pointer = meaning.pointer;
  // 3.
  if ((!pointer || !pointer->stream_id) && held) return outcome_of(PullOutcome::Kind::AlreadyHeld);
  // 4. Epoch rung.
  if (pointer && pointer_tier(*pointer) == federation::CryptoTier::CommunityDek && !pointer->epoch) {
    // No retry is booked, since the same row would bring the same pointer without an epoch.
    metrics.blob_pull_refusals.add("no_epoch");
    log::warn(kPull,
              "pull refused: a community_dek pointer with no sealed-under epoch — the row "
              "predates the epoch-bearing pointer, and a guessed epoch is a blob that reads "
              "NotGranted forever (FenraEdge#601)",
              {{"blob", hex}, {"attestation_id", row.attestation_id}});
    return outcome_of(PullOutcome::Kind::NoEpoch);
  }
  // 5. The path, then the holder rung shared by both.
  auto found = find_pull_holders(shared, row, meaning, blob, attempts);
  if (auto* ended = std::get_if<PullOutcome>(&found)) return std::move(*ended);
  std::vector<std::string> holders = std::get<std::vector<std::string>>(std::move(found));
  // Only the claim index path gets here with an empty list; the author path has already ended as
  // NoOtherNode.
  if (holders.empty()) {
    const bool retrying = schedule_retry(shared, row, blob, attempts);
    return retried(PullOutcome::Kind::NoHolders, attempts, retrying);
  }
  SwarmScheduler scheduler(shared.edge, shared.config.swarm);
  scheduler.with_scope_table(shared.scope_table);
  // On the whole-blob path the scheduler applies this policy, and a refusal arrives as
  // StoreRefused. The DAG path asks the gate itself.
  scheduler.with_store_policy(shared.store_policy);

  // The stream id is what marks a blob as a DAG for the pull. A pointer without one, or no pointer
  // at all, leads to the whole-blob path.
  if (pointer && pointer->stream_id) {
    // 7. DAG path.
    SwarmChunkFetcher fetcher(scheduler, meaning, holders, blob,
                              shared.config.dag_chunk_concurrency);
    StoreDisposition disposition = StoreDisposition::Store;
    if (shared.store_policy) {
      // Asked once for the whole DAG and before its pieces are fetched. A refusal books no retry.
      // Without a policy the disposition stays Store.
      const StoreDecision decision =
          evaluate_store_gate(*shared.store_policy, meaning, fetcher.holders());
      if (!decision.passes()) {
        return with_text(PullOutcome::Kind::Refused, "axis " +
                                                         std::to_string(decision.refusal.axis()) +
                                                         ": " + decision.refusal.debug_text());
      }
      if (decision.kind == StoreDecision::Kind::LocalOnly) {
        disposition = StoreDisposition::LocalOnly;
      }
    }
    if (pointer_tier(*pointer) != federation::CryptoTier::Plaintext) {
      if (!shared.sealed_dags) {
        return with_text(PullOutcome::Kind::Refused,
                         "a sealed chunk DAG is not pulled by this node: no sealed adoption door "
                         "is wired to record its provenance");
      }
      PullOutcome outcome =
          pull_sealed_dag(shared, row, attempts, blob, pointer, disposition, fetcher);
      // Parks the pull whatever the outcome was. If the DAG was stored or refused all the same,
      // run_pull_job removes the wait again before the job ends.
      if (fetcher.unroutable()) await_scope(shared, row, blob);
      return outcome;
    }
    PullOutcome outcome =
        pull_plaintext_dag(shared, row, blob, meaning, fetcher, attempts, disposition);
    if (fetcher.unroutable()) await_scope(shared, row, blob);
    return outcome;
  }
  // 6. Whole-blob path: one chunk, the blob itself, with its size unknown.
  FetchedBlob fetched;
  try {
    if (!shared.scope_table && meaning.scope.kind == ChunkScope::Kind::Scoped) {
      // No scope address table: no holder has a derived address to be asked on, and the
      // holders' serve gates run unarmed too. The holders are asked at their federation
      // address; each serves only a requester in the content's audience.
      warn_unarmed_scoped_pull();
      fetched = scheduler.fetch_blob(blob, {{blob, 0}}, 0, holders);
    } else {
      fetched = scheduler.fetch_blob_scoped(blob, {{blob, 0}}, 0, holders, meaning);
    }
  } catch (const SwarmError& e) {
    // A store refusal and a federation-wide withdrawal are final and book nothing. The other kinds
    // book a retry, and a routing failure is parked as well, so that the due time or a change of
    // the groups restarts the pull, whichever comes first.
    if (e.kind() == SwarmError::Kind::StoreRefused) {
      return with_text(PullOutcome::Kind::Refused,
                       "axis " + std::to_string(e.axis()) + ": " + e.reason());
    }
    if (e.kind() == SwarmError::Kind::GoneFederationWide) {
      return with_text(PullOutcome::Kind::Refused, "withdrawn or revoked federation-wide");
    }
    if (e.kind() == SwarmError::Kind::ScopeRoutingFailed) await_scope(shared, row, blob);
    const bool retrying = schedule_retry(shared, row, blob, attempts);
    return fetch_failed(e.what(), retrying);
  }
  // A matching digest does not show that the row declares the right length, so that is compared on
  // its own. A plaintext row declaring 500 must bring 500 bytes, a sealed one 536. Without a
  // pointer or a size there is nothing to compare.
  if (pointer && pointer->size) {
    const std::uint64_t declared = declared_stored_size(*pointer);
    if (fetched.bytes.size() != declared) {
      metrics.blob_pull_refusals.add("size_mismatch");
      log::warn(kPull, "pull refused: the bytes are not the size the row declares (VR 5.3.2.5)",
                {{"blob", hex},
                 {"attestation_id", row.attestation_id},
                 {"declared", declared},
                 {"received", static_cast<std::uint64_t>(fetched.bytes.size())}});
      PullOutcome outcome = outcome_of(PullOutcome::Kind::SizeMismatch);
      outcome.declared = declared;
      outcome.received = fetched.bytes.size();
      return outcome;
    }
  }
  if (pointer && pointer_tier(*pointer) != federation::CryptoTier::Plaintext) {
    return adopt_pulled_sealed(shared, row, blob, *pointer, std::move(fetched));
  }
  // On this path the gate's verdict comes back with the bytes, so it can be looked at only after
  // the fetch.
  if (fetched.disposition == StoreDisposition::LocalOnly) {
    return with_text(PullOutcome::Kind::Refused, std::string(kLocalOnlyPlaintext));
  }
  try {
    // Thrown inside the try, so that a missing signer is reported as StoreFailed just like a
    // failed write.
    if (!shared.signer) throw base::Error("no LocalSigner to sign the holding claim");
    federation::blob::AttestedBlobWrite write;
    write.sha256 = blob;
    write.body = federation::blob_body::Inline{std::move(fetched.bytes)};
    write.cohort_scope = row.cohort_scope;
    write.attestation_id = federation::blob::random_claim_id();
    if (pointer) write.media_type = pointer->media_type;
    write.now = base::Instant::now();
    write.tier = federation::CryptoTier::Plaintext;
    federation::blob::put_blob_attested(*shared.storage, *shared.signer, write);
  } catch (const std::exception& e) {
    return with_text(PullOutcome::Kind::StoreFailed, e.what());
  }
  PullOutcome stored = outcome_of(PullOutcome::Kind::Stored);
  stored.announced = true;
  return stored;
}

// Surrounds pull_row with the rules that hold for each blob: one job at a time, an outcome in
// place of an exception, the custody and delivery reports, and the removal of waits that are no
// longer needed.
PullOutcome run_pull_job(PullerShared& shared, const records::Attestation& row,
                         const Digest32& blob, std::uint32_t attempts) {
  {
    std::lock_guard lock(shared.in_flight_mutex);
    // This return leaves the set as it is: the mark belongs to the job that placed it, and
    // removing it would let a third job run beside that one.
    if (!shared.in_flight.insert(blob).second) {
      PullOutcome outcome = outcome_of(PullOutcome::Kind::InFlight);
      log::debug(kPull, "pull",
                 {{"blob", hex32(blob)},
                  {"attestation_id", row.attestation_id},
                  {"outcome", outcome.debug()}});
      return outcome;
    }
  }
  PullOutcome outcome;
  try {
    outcome = pull_row(shared, row, blob, attempts);
  } catch (const std::exception& e) {
    // A pull never raises; whatever slipped through is a store failure of this try.
    outcome = with_text(PullOutcome::Kind::StoreFailed, e.what());
  }
  // Stored self or family bytes are reported `here`, so the audience counts this copy.
  if (outcome.kind == PullOutcome::Kind::Stored) {
    // Projected again because the outcome does not carry the pointer. If the projection fails, an
    // empty pointer is passed on.
    auto projected = BlobMeaning::project(row, blob, std::nullopt);
    std::optional<BlobPointer> pointer;
    if (auto* meaning = std::get_if<BlobMeaning>(&projected)) pointer = meaning->pointer;
    file_pulled_custody(shared, outcome, row, pointer, blob);
  }
  using K = PullOutcome::Kind;
  // AlreadyHeld counts as delivered too, since the bytes are in the store either way. An exception
  // from the callback is logged and does not alter the outcome.
  if (shared.on_delivered && (outcome.kind == K::Stored || outcome.kind == K::AlreadyHeld)) {
    try {
      shared.on_delivered(row);
    } catch (const std::exception& e) {
      log::warn(kPull, "a delivered row could not be acknowledged",
                {{"attestation_id", row.attestation_id}, {"error", e.what()}});
    }
  }
  // These outcomes would gain nothing from another wake-up. The waits are dropped before the
  // in-flight mark is lifted below; as take_scope_woken leaves marked blobs parked, no tick can
  // restart this one in between.
  if (outcome.kind == K::AlreadyHeld || outcome.kind == K::Stored ||
      outcome.kind == K::NoMeaning || outcome.kind == K::Refused ||
      outcome.kind == K::DagRefused) {
    if (shared.key_register) shared.key_register->forget(blob);
    forget_scope_wait(shared, blob);
  }
  {
    // From here on a new job for the same blob may begin, so work that must not overlap with one
    // belongs above.
    std::lock_guard lock(shared.in_flight_mutex);
    shared.in_flight.erase(blob);
  }
  log::debug(kPull, "pull",
             {{"blob", hex32(blob)},
              {"attestation_id", row.attestation_id},
              {"outcome", outcome.debug()}});
  return outcome;
}

// ---- the queue and the puller ----

PullQueue::PullQueue(std::uint64_t capacity)
    : capacity_(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1))) {}

// Does not wait for room: a full queue turns the row away and tells the caller. A row without blob
// references is answered first, even when the queue is closed. A drop caused by closing is logged
// but not added to dropped_total_.
OfferAnswer PullQueue::offer_row(const records::Attestation& row) {
  if (blob_refs(row).empty()) return OfferAnswer::NotABlobRow;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      log::error(kPull,
                 "pull queue CLOSED — the BlobPuller has exited; blob pulls are dark on this node "
                 "(FenraEdge#601)",
                 {{"attestation_id", row.attestation_id}});
      return OfferAnswer::Dropped;
    }
    if (rows_.size() < capacity_) {
      rows_.push_back(row);
      ready_.notify_one();
      return OfferAnswer::Queued;
    }
  }
  const std::uint64_t dropped = ++dropped_total_;
  log::warn(kPull,
            "pull queue FULL — an admitted row that references a blob was not queued for fetch. "
            "The row is held; the bytes will not be pulled until it is offered again "
            "(FenraEdge#601)",
            {{"attestation_id", row.attestation_id}, {"dropped_total", dropped}});
  return OfferAnswer::Dropped;
}

void PullQueue::close() {
  {
    // The flag is set under the mutex so that next cannot read it as false and then fall asleep
    // just after the notification has gone out.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Rows take precedence over closing: a closed queue is drained first. closed is written only when
// no row is returned, so the caller has to initialise it. No row together with closed still false
// means the timeout ran out.
std::optional<records::Attestation> PullQueue::next(std::chrono::milliseconds timeout,
                                                    bool& closed) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !rows_.empty(); });
  if (!rows_.empty()) {
    records::Attestation row = std::move(rows_.front());
    rows_.pop_front();
    return row;
  }
  closed = closed_;
  return std::nullopt;
}

BlobPuller::BlobPuller(std::shared_ptr<PullerShared> shared, std::shared_ptr<PullQueue> queue)
    : shared_(std::move(shared)), queue_(std::move(queue)), permits_(std::make_shared<Permits>()) {
  // At least one permit, as with none each job would wait for ever.
  permits_->available = std::max<std::uint64_t>(shared_->config.concurrency, 1);
  // Started last, because run uses the shared state and the queue straight away, and the jobs it
  // spawns need the permits.
  thread_ = std::thread([this] { run(); });
}

// The queue has to be closed before the join, or the loop would not end. Rows still queued are
// started before the loop leaves, so destruction also waits for their fetches.
BlobPuller::~BlobPuller() {
  queue_->close();
  if (thread_.joinable()) thread_.join();
  // Jobs hold their own references; waiting keeps the shared state's users inside its life.
  while (shared_->pulls_pending.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sees only jobs that have been spawned. Rows still in the queue and booked retries are not
// counted, so true does not mean that no further pull will follow. The count is polled every 10
// ms, and the call can overrun its timeout by about one such sleep.
bool BlobPuller::wait_idle(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (shared_->pulls_pending.load() != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void BlobPuller::spawn(records::Attestation row, Digest32 blob, std::uint32_t attempts) {
  // Counted on the calling thread before the job exists, so that wait_idle and the destructor
  // cannot see zero while a job is about to start.
  ++shared_->pulls_pending;
  // The detached thread holds its own references to the shared state and the permits, because it
  // may still be finishing when the puller is gone.
  std::thread([shared = shared_, permits = permits_, row = std::move(row), blob, attempts] {
    {
      std::unique_lock lock(permits->mutex);
      // The permits limit how many jobs work at once, not how many threads exist. With a
      // concurrency of 4 and ten blobs, ten threads are created and six of them wait here.
      permits->freed.wait(lock, [&] { return permits->available > 0; });
      --permits->available;
    }
    run_pull_job(*shared, row, blob, attempts);
    {
      std::lock_guard lock(permits->mutex);
      ++permits->available;
    }
    permits->freed.notify_one();
    // Comes after the permit has been handed back, since a count of zero lets the destructor
    // return.
    --shared->pulls_pending;
  }).detach();
}

// Each turn looks after the durability pass, then the tick, and then waits for a row until the
// next of the two is due. Both times are tested at the top of the turn, so a steady flow of rows
// does not hold the ticks back.
void BlobPuller::run() {
  // The floor of 50 ms keeps a zero or tiny period from making the loop spin. It applies to the
  // tick only; schedule_retry works with the configured period.
  const auto period = std::max(shared_->config.period, std::chrono::milliseconds(50));
  auto next_tick = Clock::now();  // the first tick is immediate
  // The durability tick: one interval after start, then on its cadence (missed ticks skipped).
  std::optional<std::chrono::milliseconds> durability;
  std::optional<Clock::time_point> next_durability;
  if (shared_->config.durability_interval) {
    durability = std::max(*shared_->config.durability_interval,
                          std::chrono::milliseconds(std::chrono::seconds(1)));
    next_durability = Clock::now() + *durability;
  }
  // The running pass, if any: at most one at a time.
  std::future<DurabilityPassReport> pass;
  for (;;) {
    const auto now = Clock::now();
    // If a pass is still running, the tick only moves its time forward. With a 10 s interval due
    // at 10 s and the loop arriving at 35 s, one pass starts and the next is due at 40 s.
    if (next_durability && now >= *next_durability) {
      if (!pass.valid()) {
        pass = std::async(std::launch::async,
                          [shared = shared_] { return durability_pass(*shared); });
      }
      while (*next_durability <= now) *next_durability += *durability;
    }
    // The zero wait only polls. get() rethrows a failure of the pass and leaves the future
    // invalid, which is what allows the next pass to start.
    if (pass.valid() && pass.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        DurabilityPassReport report = pass.get();
        for (RepairItem& repair : report.repairs) spawn(std::move(repair.row), repair.blob, 0);
      } catch (const std::exception& e) {
        log::warn(kPull, "durability pass task failed", {{"error", e.what()}});
      }
    }
    if (now >= next_tick) {
      // Retries keep their try count, so the backoff and the limit carry on. Repairs, woken blobs
      // and new rows start at 0.
      for (RetryEntry& entry : take_due_retries(*shared_, now)) {
        spawn(std::move(entry.row), entry.blob, entry.attempts);
      }
      // A copy, so that the registers are searched without in_flight_mutex held. It can be out of
      // date by the time a blob is spawned; run_pull_job then answers InFlight.
      std::set<Digest32> in_flight;
      {
        std::lock_guard lock(shared_->in_flight_mutex);
        in_flight = shared_->in_flight;
      }
      if (shared_->key_register) {
        auto woken = shared_->key_register->take_woken(in_flight);
        if (!woken.empty()) {
          // The blob is about to be started from its wait, so its booked retry is removed, as
          // take_scope_woken does for its own.
          std::lock_guard lock(shared_->retry_mutex);
          for (const auto& [blob, row] : woken) shared_->retries.erase(blob);
        }
        for (auto& [blob, row] : woken) spawn(std::move(row), blob, 0);
      }
      for (auto& [blob, row] : take_scope_woken(*shared_, in_flight)) {
        log::info(kPull,
                  "pull started again: the scope groups changed since its holders could not be "
                  "routed",
                  {{"blob", hex32(blob)}, {"attestation_id", row.attestation_id}});
        spawn(std::move(row), blob, 0);
      }
      // A late tick fires once; the next comes a full period later.
      next_tick = Clock::now() + period;
    }
    bool closed = false;
    auto wake = next_tick;
    if (next_durability) wake = std::min(wake, *next_durability);
    // Negative if the work above ran past the wake time. It is clamped to 0 below, and the queue
    // is still looked at once.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    std::optional<records::Attestation> row =
        queue_->next(std::max(wait, std::chrono::milliseconds(0)), closed);
    if (row) {
      // A row can refer to several blobs. Each gets a job of its own with a copy of the row, so
      // one that fails does not hold up the others.
      for (const Digest32& blob : blob_refs(*row)) spawn(*row, blob, 0);
    } else if (closed) {
      // A running pass stops at its next file; its repairs are not pulled.
      shared_->pass_abort.store(true);
      // wait and not get, because the report is no longer used and a failure of the pass should
      // not be rethrown on the way out.
      if (pass.valid()) pass.wait();
      log::info(kPull, "BlobPuller: sink closed, exiting");
      return;
    }
  }
}

}  // namespace fenra::edge::blob_swarm
