/*
 * Carries out one detector pass. scan_window reads pages of attestations, digests them and merges
 * them into the caller's EquivocationState, which carries the walk's position and the index from
 * pass to pass. The index is then searched for candidate pairs, and both rows of each pair are
 * read again from the directory before the pair counts as a contradiction. Confirmed pairs become
 * evidence, are recorded as hard cases and are logged. A scan failure ends the pass with an
 * exception, while a failed re-read or recording costs only that pair or event.
 */
#include "loops/equivocation/equivocation_pass.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "loops/equivocation/identity_view.hpp"
#include "loops/equivocation/page_digest.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/server/error.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"
#include "node/key_standing/key_standing.hpp"

namespace fenra::server::loops::equivocation {

namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRule = "VR 6.1.1 N4";
constexpr std::string_view kDetection =
    "local \u2014 this node holds both rows; no consensus, no penalty";

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

json::Value text_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

std::string list_text(const std::vector<std::string>& items) {
  return json::write_compact(text_array(items));
}

// The window of one pass: pages of the live federation tier valid at `now`, newest first, until
// the listing ends or the budget is spent. Every failure is thrown with its own context; the
// caller puts the scan's context over it.
void scan_window(std::string_view node_key_id, const engine::EngineServices& services,
                 const DetectorSettings& settings, EquivocationState& state, std::uint64_t pass,
                 PassReport& report) {
  const federation::FederationDirectory& directory = *services.directory;
  // The resolved scope is discarded; the call acts as a gate, since its exception stops the scan
  // before the first page is read.
  try {
    (void)store::read_query::resolve_caller_scope(directory, node_key_id);
  } catch (const std::exception& e) {
    // Like every failed scan, this one leaves no position: the next pass starts a fresh walk.
    (void)state.take_window();
    throw NodeError(std::string("resolve equivocation-scan caller admission: ") + e.what());
  }
  // Read once, so that all pages of this pass are filtered and digested against the same instant,
  // however long the scan takes.
  const base::Instant now = services.clock();
  // Must be read before the loop, because take_window empties the window on the first turn.
  report.resumed = state.has_window();
  std::uint64_t pass_rows = 0;
  while (true) {
    auto started = Clock::now();
    records::AttestationFilter filter;
    filter.tier = records::TierFilter::Federation;
    filter.lifecycle = records::LifecycleFilter::Live;
    filter.valid_at = now;
    // Held outside the state while the query runs: a failed query leaves no position behind.
    const std::optional<records::AttestationCursor> position = state.take_window();
    records::ScoresPage page = directory.list_scores(filter, position, settings.page, node_key_id);
    // Each page is cut to whole milliseconds before it is added, so three reads of 0.9 ms add 0.
    report.read_ms += whole_ms(Clock::now() - started);
    ++report.pages;
    report.rows += page.items.size();
    pass_rows += page.items.size();

    // Loaded anew for each page and only for the keys that attested its rows. The time this takes
    // goes into neither read_ms nor digest_ms, as the timer restarts below.
    std::map<std::string, std::vector<records::Revocation>> held;
    try {
      held = node::key_standing::load_author_revocations(directory,
                                                   node::key_standing::attester_key_ids(page.items));
    } catch (const std::exception& e) {
      throw NodeError::context("equivocation detector: read held revocations", e);
    }

    started = Clock::now();
    PageDigestResult digested;
    try {
      digested = equivocation_page_digest(page.items, held, pass, now);
    } catch (const std::exception& e) {
      throw NodeError::context("equivocation detector: digest page", e);
    }
    report.digest_ms += whole_ms(Clock::now() - started);
    report.suspect_rows += digested.suspect_rows;
    // Has to come before end_cycle: merging stamps the last page's rows with this pass, which
    // keeps them from being dropped as unseen.
    state.merge_page(digested.digests);

    // Tested before the budget, so a pass that reaches the end of the listing just as its budget
    // runs out reports wrapped, not truncated.
    if (!page.next_cursor) {
      const std::uint64_t evicted = state.end_cycle(pass);
      if (evicted > 0) {
        base::log::debug(kTarget,
                         "equivocation detector: index dropped rows the finished cycle no "
                         "longer produced",
                         {{"evicted", evicted}});
      }
      report.wrapped = true;
      report.truncated = false;
      break;
    }
    // Stored only after the page has been merged. If a read or digest throws earlier, the window
    // stays empty and the next pass walks from the start, with the cycle start unchanged.
    state.set_window(std::move(*page.next_cursor));
    // The budget is checked between pages, never inside one: with a budget of 1000 and full pages
    // of 400 rows, the pass stops after the third page at 1200.
    if (pass_rows >= settings.rows_per_pass) {
      report.truncated = true;
      break;
    }
  }
  report.index_rows = state.index_rows();
  report.index_coordinates = state.index_coordinates();
}

// Whether a re-read row still stands as evidence at `check`.
bool holds_at(const std::optional<records::Attestation>& row, base::Instant check) {
  // The row is valid from asserted_at inclusive to expires_at exclusive: one asserted exactly at
  // `check` holds, one expiring exactly then does not, and one without an expiry stays open-ended.
  // A row that was not found fails at the first test.
  return row && row->tier == "federation" && !(row->asserted_at > check) &&
         !(row->expires_at && !(*row->expires_at > check));
}

}  // namespace

// Writes UTC as a numeric offset by replacing a final Z: 12:30:00Z becomes 12:30:00+00:00. Text
// that is empty or ends otherwise is returned unchanged.
std::string utc_offset_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Compares the identity views of the envelopes, not the raw envelopes, and only at the top level:
// a change deep inside a nested value yields the name of the outer member.
std::vector<std::string> differing_fields(const json::Value& envelope_a,
                                          const json::Value& envelope_b) {
  const json::Value a = envelope_identity_view(envelope_a);
  const json::Value b = envelope_identity_view(envelope_b);
  // An empty list can therefore mean that a view was not an object, not that the envelopes agree.
  if (!a.is_object() || !b.is_object()) return {};
  // The set merges the names of both sides and sorts them, so the output order does not depend on
  // member order in either envelope.
  std::set<std::string> names;
  for (const auto& [name, value] : a.as_object()) names.insert(name);
  for (const auto& [name, value] : b.as_object()) names.insert(name);
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const json::Value* in_a = a.find(name);
    const json::Value* in_b = b.find(name);
    // A name counts when one side lacks it or the values differ: {x:1, y:2, w:5} against {y:3,
    // z:4, w:5} gives x, y, z.
    if (in_a == nullptr || in_b == nullptr || !(*in_a == *in_b)) out.push_back(name);
  }
  return out;
}

EquivocationEvidence evidence_of(const CandidatePair& candidate, const records::Attestation& a,
                                 const records::Attestation& b) {
  // The order is worked out again from the rows passed in, so each id stays with its own hash and
  // the smaller id is row_a whichever way round the caller hands them over.
  const bool a_first = a.attestation_id < b.attestation_id;
  const records::Attestation& first = a_first ? a : b;
  const records::Attestation& second = a_first ? b : a;
  EquivocationEvidence out;
  out.attesting_key_id = first.attesting_key_id;
  out.subject_key_id = first.attested_key_id;
  out.dimension = candidate.coordinate.dimension;
  out.row_a = first.attestation_id;
  out.row_b = second.attestation_id;
  out.content_hash_a = first.original_content_hash;
  out.content_hash_b = second.original_content_hash;
  out.differing_fields = differing_fields(first.attestation_envelope, second.attestation_envelope);
  out.signed_asserted_at = candidate.instant;
  return out;
}

records::HardCaseEvent hard_case_event(const EquivocationEvidence& evidence,
                                       base::Instant emitted_at) {
  std::vector<json::Object::Member> members = {
      {"attesting_key_id", json::Value(evidence.attesting_key_id)},
      {"subject_key_id", json::Value(evidence.subject_key_id)},
      {"dimension", json::Value(evidence.dimension)},
      {"signed_asserted_at", json::Value(utc_offset_text(evidence.signed_asserted_at))},
      {"attestation_ids", text_array({evidence.row_a, evidence.row_b})},
      {"content_hashes", text_array({evidence.content_hash_a, evidence.content_hash_b})},
      {"differing_fields", text_array(evidence.differing_fields)},
      {"rule", json::Value(kRule)},
      {"detection", json::Value(kDetection)},
  };
  // Puts the members in name order whatever their order in the list above, so attestation_ids
  // comes before attesting_key_id. A member added to the list needs no particular place.
  std::sort(members.begin(), members.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  json::Object detail;
  for (auto& [name, value] : members) detail.push_back(std::move(name), std::move(value));

  records::HardCaseEvent event;
  // Built from the kind and the two ordered row ids alone, with no pass number or time, so the
  // same pair gets the same event id in whichever pass it is found.
  event.event_id = std::string(kHardCaseKind) + ":" + evidence.row_a + ":" + evidence.row_b;
  event.kind = std::string(kHardCaseKind);
  event.target_key_id = evidence.attesting_key_id;
  event.subject_key_id = evidence.subject_key_id;
  event.detail = json::Value(std::move(detail));
  event.emitted_at = emitted_at;
  return event;
}

// Throws only for the scan's own failures with the scan context added; the state then keeps
// whatever pages were merged before the failure.
PassReport run_equivocation_pass(std::string_view node_key_id,
                                 const engine::EngineServices& services,
                                 const DetectorSettings& settings, EquivocationState& state) {
  const auto started = Clock::now();
  PassReport report;
  // Taken before the scan, so a failed pass still uses up its number and later stamps are always
  // higher than those it left in the index.
  report.pass = state.begin_pass();
  try {
    scan_window(node_key_id, services, settings, state, report.pass, report);
  } catch (const std::exception& e) {
    throw NodeError::context("equivocation detector: scan window", e);
  }

  // Searches the whole index, not just the rows read in this pass, so two conflicting rows met in
  // different passes are still paired. A pair is found again in each pass for as long as both
  // entries stay indexed unchanged.
  const CandidateSearch search = state.find_candidates();
  report.pairs = search.pairs;
  report.no_signed_instant = search.no_signed_instant;

  const federation::FederationDirectory& directory = *services.directory;
  // A second clock reading, taken after the scan: a row that was valid when its page was read may
  // have expired by now. The same instant is the emission time of each event below.
  const base::Instant check = services.clock();
  for (const CandidatePair& candidate : search.candidates) {
    std::optional<records::Attestation> a;
    std::optional<records::Attestation> b;
    try {
      // Both reads share one try block, so if either fails the pair is skipped as a whole and
      // counted once as unverified.
      a = directory.get_attestation(candidate.row_a);
      b = directory.get_attestation(candidate.row_b);
    } catch (const std::exception& e) {
      ++report.candidates_unverified;
      base::log::warn(
          kTarget,
          "equivocation detector: could not fetch a candidate pair for verification "
          "(not recorded; the next pass retries)",
          {{"error", e.what()}, {"row_a", candidate.row_a}, {"row_b", candidate.row_b}});
      continue;
    }
    // The index can lag behind the directory, since entries are dropped only when a cycle ends. A
    // pair with a row that has since gone, expired or left the federation tier is counted here but
    // not reported.
    if (!holds_at(a, check) || !holds_at(b, check)) {
      ++report.candidates_unverified;
      continue;
    }
    report.contradictions.push_back(evidence_of(candidate, *a, *b));
  }

  for (const EquivocationEvidence& evidence : report.contradictions) {
    const records::HardCaseEvent event = hard_case_event(evidence, check);
    try {
      // A failure here leaves the evidence in the report, so the pair still counts as a
      // contradiction and is still logged below, and the loop goes on to the next event.
      directory.record_hard_case(event);
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "equivocation detector: hard_case NOT recorded (the contradiction stands; "
                      "the next pass re-records it)",
                      {{"error", e.what()}, {"event_id", event.event_id}});
    }
  }

  report.elapsed_ms = whole_ms(Clock::now() - started);
  base::log::info(kTarget, "equivocation pass",
                  {{"pass", report.pass},
                   {"rows", report.rows},
                   {"pages", report.pages},
                   {"resumed", report.resumed},
                   {"wrapped", report.wrapped},
                   {"truncated", report.truncated},
                   {"index_rows", report.index_rows},
                   {"index_coordinates", report.index_coordinates},
                   {"pairs", report.pairs},
                   {"contradictions", static_cast<std::uint64_t>(report.contradictions.size())},
                   {"candidates_unverified", report.candidates_unverified},
                   {"suspect_rows", report.suspect_rows},
                   {"no_signed_instant", report.no_signed_instant},
                   {"read_ms", report.read_ms},
                   {"digest_ms", report.digest_ms},
                   {"elapsed_ms", report.elapsed_ms}});
  // Walks the evidence rather than the recorded events, so a contradiction is logged in full even
  // when its hard case could not be stored.
  for (const EquivocationEvidence& evidence : report.contradictions) {
    const std::string instant = utc_offset_text(evidence.signed_asserted_at);
    const std::string fields = list_text(evidence.differing_fields);
    base::log::warn(kTarget,
                    "SAME-KEY EQUIVOCATION (VR 6.1.1 N4): one key signed two different claims "
                    "about one subject at one instant \u2014 both rows retained as evidence, "
                    "neither reconciled",
                    {{"attesting_key_id", evidence.attesting_key_id},
                     {"subject_key_id", evidence.subject_key_id},
                     {"dimension", evidence.dimension},
                     {"signed_asserted_at", instant},
                     {"row_a", evidence.row_a},
                     {"row_b", evidence.row_b},
                     {"differing_fields", fields}});
  }
  return report;
}

}  // namespace fenra::server::loops::equivocation
