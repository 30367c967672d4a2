/*
 * Turns the newest trace summaries into capacity attestations, one agent at a time.
 * run_scoring_pass reads a window through read_scoring_summaries, groups it by agent hash, hands
 * each group that has a key id to score_subject and counts the outcome in a PassTally.
 * log_summary_line then reports the tally as one line and, when nothing was authored, reads the
 * summaries a second time to help name the cause. Only a failure of the first read fails the pass;
 * trouble with a single agent is counted or logged, and the loop moves on.
 */
#include "loops/scoring/scoring_pass.hpp"

#include <cstdlib>
#include <map>

#include "fenra/base/log.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "fenra/store/common/read_query/pages.hpp"

namespace fenra::server::loops::scoring {

namespace rq = store::read_query;

namespace {

// Each agent lands in at most one of the seven outcome counters. A Failed outcome has no counter,
// so their sum falls short of n_agents by the number of failed agents; log_summary_line relies on
// that shortfall.
struct PassTally {
  std::uint64_t n_summaries = 0;
  std::uint64_t n_agents = 0;
  std::uint64_t emitted = 0;
  std::uint64_t unchanged_agents = 0;
  std::uint64_t not_consented_agents = 0;
  std::uint64_t consent_unreadable_agents = 0;
  std::uint64_t standing_unreadable_agents = 0;
  std::uint64_t empty_matrix_agents = 0;
  std::uint64_t unregistered_agents = 0;
};

// This and the texts below are values of the `narrowing` log field; log_summary_line picks one for
// a pass that authored nothing.
constexpr std::string_view kConsentFoldText =
    "THE CONSENT FOLD FAILED TO READ \u2014 this is NOT a subject declining. VR 3.4.5"
    "              makes `capacity:*` the one family gated on a consent read, so a fa"
    "iled read stops              the family. Check the federation directory backend "
    "handle, then                `resolve_scoped_consent` for the (attester, subject,"
    " `analyze`) triple";
constexpr std::string_view kStandingRowsText =
    "THE STANDING-ROWS READ FAILED \u2014 this is NOT \"nothing stands\". The scorer "
    "suppresses              rather than author a row whose signed `asserted_at` woul"
    "d be derived from the read              that just failed. Check `list_attestatio"
    "ns` (capacity:* about the subject) and              `revocations_for` on the att"
    "esting keys";
constexpr std::string_view kReadFailedText =
    "read FAILED \u2014 the summary read itself errored; the scorer cannot see the corpus";
constexpr std::string_view kNothingArrivedText =
    "nothing arrived \u2014 the corpus has no traces this scorer can read (delivery, not "
    "scoring)";
constexpr std::string_view kNarrowingText =
    "THE READ IS NARROWING \u2014 rows exist in the corpus but this pass saw none.   "
    "           Compare the scope gate (Unauthenticated admits affiliations/species/b"
    "iosphere/             federation), the filter, and whether this backend handle i"
    "s the one replication              writes through";
// The fallback when no read failed and both reads returned summaries: the cause then lies in the
// scoring of the agents.
constexpr std::string_view kFeatureSemanticsText =
    "feature semantics \u2014 summaries present but no capacity authored (empty matri"
    "ces,              the sample gate, or VR#46 analyze consent)";

// Read from the environment at each call and matched exactly, so "1" or "TRUE" do not count. Here
// it only raises the empty-matrix line from debug to info.
bool testing_mode() {
  const char* value = std::getenv("FENRA_TESTING_MODE");
  return value != nullptr && std::string_view(value) == "true";
}

// Fields for a pass that authored nothing, which is why `emitted` is absent. The authoring branch
// builds its own list, so a new counter has to be added in both places.
std::vector<base::log::Field> counters(const PassTally& t) {
  return {{"n_summaries", t.n_summaries},
          {"n_agents", t.n_agents},
          {"unchanged_agents", t.unchanged_agents},
          {"not_consented_agents", t.not_consented_agents},
          {"consent_unreadable_agents", t.consent_unreadable_agents},
          {"standing_unreadable_agents", t.standing_unreadable_agents},
          {"empty_matrix_agents", t.empty_matrix_agents},
          {"unregistered_agents", t.unregistered_agents}};
}

// Writes exactly one line per pass. Unreadable consent or standing rows raise it to a warning even
// if other agents were scored, and consent is named first when both occurred, though the fields
// carry both counts.
void log_summary_line(const engine::EngineParts& engine, const PassTally& t,
                      const ScorerParams& params) {
  using base::log::Level;
  if (t.emitted > 0) {
    const std::vector<base::log::Field> fields{
        {"n_summaries", t.n_summaries},
        {"n_agents", t.n_agents},
        {"emitted", t.emitted},
        {"unchanged_agents", t.unchanged_agents},
        {"not_consented_agents", t.not_consented_agents},
        {"consent_unreadable_agents", t.consent_unreadable_agents},
        {"standing_unreadable_agents", t.standing_unreadable_agents},
        {"unregistered_agents", t.unregistered_agents}};
    if (t.consent_unreadable_agents > 0) {
      base::log::emit(Level::kWarn, kScorerTarget,
                      "capacity scorer pass authored rows BUT the VR#46 `analyze` consent fold "
                      "failed to read for some subjects \u2014 those are NOT declines and were "
                      "not scored",
                      fields);
    } else if (t.standing_unreadable_agents > 0) {
      base::log::emit(Level::kWarn, kScorerTarget,
                      "capacity scorer pass authored rows BUT the standing-rows read failed for "
                      "some subjects \u2014 that is NOT \"nothing stands\", and those subjects "
                      "were not scored",
                      fields);
    } else {
      base::log::emit(Level::kInfo, kScorerTarget,
                      "capacity scorer pass complete (capacity attestations authored \u2192 "
                      "replication)",
                      fields);
    }
    return;
  }
  // -1 means the read below failed, which has to stay distinct from 0, a read that worked and
  // found nothing.
  std::int64_t raw_trace_events = -1;
  try {
    // A fresh read with the same window, made only when nothing was authored. Its count can differ
    // from n_summaries if traces arrived during the pass.
    raw_trace_events =
        static_cast<std::int64_t>(read_scoring_summaries(engine, params.window).size());
  } catch (const std::exception&) {
    raw_trace_events = -1;
  }
  // The first match wins. Failed reads for single agents come first because they explain the zero
  // directly; the state of the corpus matters only after them.
  std::string_view narrowing = kFeatureSemanticsText;
  if (t.consent_unreadable_agents > 0) {
    narrowing = kConsentFoldText;
  } else if (t.standing_unreadable_agents > 0) {
    narrowing = kStandingRowsText;
  } else if (raw_trace_events == -1) {
    narrowing = kReadFailedText;
  } else if (raw_trace_events == 0) {
    narrowing = kNothingArrivedText;
  } else if (t.n_summaries == 0) {
    narrowing = kNarrowingText;
  }
  std::vector<base::log::Field> fields = counters(t);
  // Agents with an explained, non-failing reason for no new row. Unreadable ones are left out
  // because the next branch takes them.
  const std::uint64_t accounted =
      t.unchanged_agents + t.not_consented_agents + t.empty_matrix_agents + t.unregistered_agents;
  if (t.consent_unreadable_agents > 0 || t.standing_unreadable_agents > 0) {
    fields.emplace_back("window", params.window);
    fields.emplace_back("raw_trace_events", raw_trace_events);
    fields.emplace_back("narrowing", narrowing);
    base::log::emit(
        Level::kWarn, kScorerTarget,
        t.consent_unreadable_agents > 0
            ? "capacity scorer pass emitted ZERO because the VR#46 `analyze` consent fold FAILED "
              "TO READ \u2014 these subjects did NOT decline, their answer is unreadable, and "
              "capacity:* is the one family VR 3.4.5 gates on that read"
            : "capacity scorer pass emitted ZERO because the STANDING-ROWS READ FAILED \u2014 "
              "this is NOT \"nothing stands\"; the scorer cannot tell whether it has already "
              "authored these scores, so it authored none",
        fields);
  } else if (t.unchanged_agents + t.not_consented_agents > 0 && accounted >= t.n_agents) {
    base::log::emit(Level::kInfo, kScorerTarget,
                    "capacity scorer pass authored nothing \u2014 every score already stands "
                    "within its coalescing bucket (steady state, not a fault)",
                    fields);
  } else {
    fields.emplace_back("window", params.window);
    fields.emplace_back("raw_trace_events", raw_trace_events);
    fields.emplace_back("sample_size_gate", params.sample_gate);
    fields.emplace_back("narrowing", narrowing);
    base::log::emit(Level::kWarn, kScorerTarget,
                    "capacity scorer pass emitted ZERO and the agents do not account for it "
                    "\u2014 see `narrowing` for which plane stopped it",
                    fields);
  }
}

}  // namespace

std::vector<rq::TraceSummary> read_scoring_summaries(const engine::EngineParts& engine,
                                                     std::uint64_t limit) {
  // The scope is fixed here, so every caller sees the corpus through the same gate.
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  std::string page;
  if (const auto store = engine::trace::trace_records_of(engine)) {
    // The empty filter and absent cursor ask for the first page. The callers pass 1 or a window
    // that scorer_params holds to at most 10000, so the cast to a signed limit loses nothing.
    page = store->list_trace_summaries({}, std::nullopt, static_cast<std::int64_t>(limit), scope);
  } else {
    throw base::Error(
        "this Engine has no read-capable backend (expected SQLite or PostgreSQL) \u2014 trace "
        "reads, and therefore capacity scoring, are unavailable on this node");
  }
  // The store answers with a serialized page; it is decoded here and only its items are kept.
  return codecs::detail::read_document(page, codecs::fields<rq::TraceListPage>, false).items;
}

// A count, even 0, means success to the scorer loop, which then moves its baseline. So a pass in
// which single agents failed still counts as done, and those agents are tried again when the
// corpus changes or the idle refresh comes due.
std::variant<std::uint64_t, std::string> run_scoring_pass(const engine::EngineParts& engine,
                                                          const engine::EngineServices& services,
                                                          std::string_view attester,
                                                          const ScorerParams& params) {
  std::vector<rq::TraceSummary> summaries;
  try {
    summaries = read_scoring_summaries(engine, params.window);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // std::map orders std::string keys byte by byte, shorter first on a common prefix.
  std::map<std::string, std::vector<const rq::TraceSummary*>> groups;
  // The groups hold pointers into summaries, which must not be resized or reordered until the loop
  // below ends. Within a group the newest-first order of the read is kept.
  for (const rq::TraceSummary& s : summaries) groups[s.agent_id_hash].push_back(&s);
  PassTally tally;
  tally.n_summaries = summaries.size();
  tally.n_agents = groups.size();

  for (const auto& [agent_id_hash, group] : groups) {
    // The first summary with a key id names the subject; as groups are newest first, that is the
    // most recent one. One such summary is enough for the whole group, including its traces
    // without a key id.
    const std::string* subject = nullptr;
    for (const rq::TraceSummary* s : group) {
      if (s->agent_key_id) {
        subject = &*s->agent_key_id;
        break;
      }
    }
    // Counted before any scoring, as an attestation needs a subject key. The agent still counts as
    // accounted for in the summary line.
    if (subject == nullptr) {
      ++tally.unregistered_agents;
      base::log::warn(kScorerTarget,
                      "capacity scorer: no registered agent_key_id on these traces "
                      "(unverified/legacy emitter) \u2014 cannot attest capacity about an "
                      "unregistered subject; skipping",
                      {{"agent_id_hash", agent_id_hash},
                       {"n_traces", static_cast<std::uint64_t>(group.size())}});
      continue;
    }
    const ScoringOutcome result = score_subject(services, attester, *subject, group, params);
    const std::uint64_t n_traces = group.size();
    // The branches are chosen by type at compile time and there is no final else, so a new outcome
    // alternative without a branch here would compile and pass uncounted and unlogged.
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, outcome::Authored>) {
            ++tally.emitted;
          } else if constexpr (std::is_same_v<T, outcome::EmptyMatrix>) {
            ++tally.empty_matrix_agents;
            if (testing_mode()) {
              base::log::info(kScorerTarget,
                              "capacity scorer: agent scored zero usable feature rows (skipped) "
                              "[testing-mode verbose]",
                              {{"agent", *subject}, {"n_traces", n_traces}});
            } else {
              base::log::debug(kScorerTarget,
                               "capacity scorer: agent scored zero usable feature rows (skipped)",
                               {{"agent", *subject}, {"n_traces", n_traces}});
            }
          } else if constexpr (std::is_same_v<T, outcome::NotConsented>) {
            ++tally.not_consented_agents;
            base::log::debug(kScorerTarget,
                             "capacity scorer: no live VR#46 `analyze` consent from this subject "
                             "\u2014 skipping (an allowed choice, not a fault)",
                             {{"agent", *subject}, {"stance", stance_name(o.stance)}});
          } else if constexpr (std::is_same_v<T, outcome::ConsentUnreadable>) {
            // Logged per subject only at debug level, since a nonzero count already turns the pass
            // line into a warning.
            ++tally.consent_unreadable_agents;
            base::log::debug(kScorerTarget,
                             "capacity scorer: the VR#46 `analyze` consent fold FAILED TO READ "
                             "for this subject \u2014 this is NOT a decline; see the pass line",
                             {{"agent", *subject}, {"error", o.error}});
          } else if constexpr (std::is_same_v<T, outcome::StandingUnreadable>) {
            // Kept apart from Unchanged: there the standing row was read and matches, here it is
            // unknown whether one exists.
            ++tally.standing_unreadable_agents;
            base::log::debug(kScorerTarget,
                             "capacity scorer: the standing-rows read FAILED for this subject "
                             "\u2014 this is NOT \"nothing stands\"; nothing was authored "
                             "because we cannot tell whether we already did; see the pass line",
                             {{"agent", *subject}, {"error", o.error}});
          } else if constexpr (std::is_same_v<T, outcome::Unchanged>) {
            ++tally.unchanged_agents;
            base::log::debug(kScorerTarget,
                             "capacity scorer: score unchanged and already standing \u2014 not "
                             "re-authoring",
                             {{"agent", *subject},
                              {"standing_since", base::format_rfc3339(o.standing_since)},
                              {"bucket_secs", o.bucket_secs}});
          } else if constexpr (std::is_same_v<T, outcome::Failed>) {
            // Has no counter in the tally, so this warning is the one place where the agent and
            // its error appear.
            base::log::warn(kScorerTarget, "capacity scoring failed for agent (skipping)",
                            {{"agent", *subject}, {"error", o.error}});
          }
        },
        result);
  }
  // Comes after the loop because the line is chosen from the finished tally.
  log_summary_line(engine, tally, params);
  return tally.emitted;
}

}  // namespace fenra::server::loops::scoring
