// The vocabulary tightening run (see maintenance/vocabulary.hpp).

#include "fenra/engine/maintenance/vocabulary.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::engine::maintenance::tightening_report {

// Positions are the reasons' fixed numbering.
enum class SkipReason : std::uint8_t {
  // The numbering is not the order of the checks: tighten_vocabulary tests StructuralComposer
  // first, then ForeignAttester, NonFederationTier and AlreadyRetired, so a row that fits several
  // gets the first of those.
  ForeignAttester,
  AlreadyRetired,
  StructuralComposer,
  NonFederationTier,
  EnvelopeNotTightenable,
  ReplacementRefused,
  SupersedeRefused,
};

// What happened to one matched row: "planned" (a dry run), superseded, or skipped.
struct Outcome {
  enum class Kind : std::uint8_t { Planned, Superseded, Skipped };
  Kind kind = Kind::Planned;
  std::string replacement_attestation_id;
  // The id of the newly written supersedes row, not of the row that was retired.
  std::string supersedes_attestation_id;
  bool resumed = false;  // the replacement already existed and was reused
  // Has meaning only when kind is Skipped; the initial value is a filler and says nothing about
  // the row.
  SkipReason reason = SkipReason::ForeignAttester;
  std::optional<std::string> detail;
};

struct Action {
  std::string attestation_id;
  std::string attestation_type;
  Outcome outcome;
};

// The tallies and the per-row actions of one run. Outside a dry run each matched row ends as
// superseded or skipped, so 5 matched rows with 3 superseded leave 2 skipped. In a dry run, rows
// that are not skipped appear in no tally past matched.
struct Report {
  std::string tightening_id;
  std::string citation;
  std::string family;
  std::string field_path;
  std::string non_conformant;
  std::string conformant;
  std::string attester_key_id;
  bool dry_run = false;
  std::uint64_t examined = 0;
  std::uint64_t matched = 0;
  std::uint64_t superseded = 0;
  // Counts rows written by this run. It can fall below superseded when a replacement was reused,
  // and rise above it when the supersedes row was refused after the replacement went in.
  std::uint64_t replacements_emitted = 0;
  std::uint64_t skipped = 0;
  std::map<std::string, std::uint64_t> skipped_by_reason;  // lexical key order
  std::vector<Action> actions;                             // scan order
  bool scan_complete = false;
  std::string started_at;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace fenra::engine::maintenance::tightening_report

namespace fenra::codecs {

namespace tr = engine::maintenance::tightening_report;

// These words are output twice, as an action's reason and as the keys of skipped_by_reason, so
// renaming one changes both places.
template <>
inline constexpr auto enum_words<tr::SkipReason> = word_table<tr::SkipReason>(
    "TighteningSkipReason", EnumForm::bare,
    {{tr::SkipReason::ForeignAttester, "foreign_attester"},
     {tr::SkipReason::AlreadyRetired, "already_retired"},
     {tr::SkipReason::StructuralComposer, "structural_composer"},
     {tr::SkipReason::NonFederationTier, "non_federation_tier"},
     {tr::SkipReason::EnvelopeNotTightenable, "envelope_not_tightenable"},
     {tr::SkipReason::ReplacementRefused, "replacement_refused"},
     {tr::SkipReason::SupersedeRefused, "supersede_refused"}});

namespace tightening_report_tables {
inline constexpr auto kPlanned = table<tr::Outcome>("variant TighteningOutcome::Planned");
inline constexpr auto kSuperseded = table<tr::Outcome>(
    "variant TighteningOutcome::Superseded",
    required("replacement_attestation_id", &tr::Outcome::replacement_attestation_id),
    required("supersedes_attestation_id", &tr::Outcome::supersedes_attestation_id),
    required("resumed", &tr::Outcome::resumed));
inline constexpr auto kSkipped = table<tr::Outcome>("variant TighteningOutcome::Skipped",
                                                    required("reason", &tr::Outcome::reason),
                                                    optional_null("detail", &tr::Outcome::detail));
inline constexpr auto kOutcomeForm =
    kinded<tr::Outcome>("TighteningOutcome", EnumForm::external, "", &tr::Outcome::kind,
                        kind_variant(tr::Outcome::Kind::Planned, "planned", kPlanned),
                        kind_variant(tr::Outcome::Kind::Superseded, "superseded", kSuperseded),
                        kind_variant(tr::Outcome::Kind::Skipped, "skipped", kSkipped));
}  // namespace tightening_report_tables

template <>
inline constexpr auto fields<tr::Action> = table<tr::Action>(
    "TighteningAction", required("attestation_id", &tr::Action::attestation_id),
    required("attestation_type", &tr::Action::attestation_type),
    required("outcome", &tr::Action::outcome, tightening_report_tables::kOutcomeForm));

template <>
inline constexpr auto fields<tr::Report> = table<tr::Report>(
    "VocabularyTighteningReport", required("tightening_id", &tr::Report::tightening_id),
    required("citation", &tr::Report::citation), required("family", &tr::Report::family),
    required("field_path", &tr::Report::field_path),
    required("non_conformant", &tr::Report::non_conformant),
    required("conformant", &tr::Report::conformant),
    required("attester_key_id", &tr::Report::attester_key_id),
    required("dry_run", &tr::Report::dry_run), required("examined", &tr::Report::examined),
    required("matched", &tr::Report::matched), required("superseded", &tr::Report::superseded),
    required("replacements_emitted", &tr::Report::replacements_emitted),
    required("skipped", &tr::Report::skipped),
    required("skipped_by_reason", &tr::Report::skipped_by_reason),
    required("actions", &tr::Report::actions),
    required("scan_complete", &tr::Report::scan_complete),
    required("started_at", &tr::Report::started_at),
    required("elapsed_ms", &tr::Report::elapsed_ms));

}  // namespace fenra::codecs

namespace fenra::engine::maintenance {

namespace {

namespace json = base::json;
using federation::vocabulary::TighteningFamily;
using federation::vocabulary::VocabularyTightening;
using records::Attestation;
using tightening_report::Action;
using tightening_report::Outcome;
using tightening_report::Report;
using tightening_report::SkipReason;

// Serves both as the requested page size and as the test for the last page: fewer rows than this
// end the scan, so the directory must not cap its pages below this number.
constexpr std::uint32_t kPageRows = 2000;
const lens::ServiceErrors kErrors{"maintenance"};

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

std::string_view reason_word(SkipReason reason) { return codecs::detail::word_of(reason); }

std::string family_text(const TighteningFamily& family) {
  switch (family.kind) {
    case TighteningFamily::Kind::Exact:
      return "exact:" + family.value;
    case TighteningFamily::Kind::Prefix:
      return "prefix:" + family.value;
    case TighteningFamily::Kind::Any:
      break;
  }
  return "any";
}

// The types that act on another row by naming it. They matter twice: their references mark rows as
// retired, and such rows are themselves never rewritten.
bool is_structural(std::string_view type) {
  return type == "recants" || type == "withdraws" || type == "supersedes";
}

// The whole federation tier, pages of kPageRows in (admission instant, attestation id) order; a
// row met twice (its admission moved past the cursor while the scan ran) is kept once.
std::vector<Attestation> scan_federation_tier(const federation::FederationDirectory& directory) {
  std::vector<Attestation> rows;
  std::unordered_set<std::string> seen;
  std::optional<records::FeedPosition> cursor;
  for (;;) {
    std::vector<records::ServedAttestation> page;
    try {
      page = directory.list_attestations_since(cursor, kPageRows);
    } catch (const std::exception& error) {
      // A listing failure ends the whole run before a single row has been written, because a
      // partial scan could miss retirements and earlier replacements.
      throw kErrors.backend("vocabulary tightening scan: " + std::string(error.what()));
    }
    if (!page.empty()) {
      // Taken before the loop below moves the attestations out, since page.back() could then have
      // lost its id.
      cursor =
          records::FeedPosition{page.back().admitted_at, page.back().attestation.attestation_id};
    }
    // A short page is the end. With exactly 4000 rows the scan reads two full pages and then an
    // empty one, which stops it.
    const bool full = page.size() == kPageRows;
    for (records::ServedAttestation& served : page) {
      if (seen.insert(served.attestation.attestation_id).second) {
        rows.push_back(std::move(served.attestation));
      }
    }
    if (!full) return rows;
  }
}

// The ids some retiring statement in the tier names.
std::unordered_set<std::string> retired_ids(const std::vector<Attestation>& rows) {
  std::unordered_set<std::string> out;
  for (const Attestation& row : rows) {
    if (!is_structural(row.attestation_type) || !row.attestation_envelope.is_object()) continue;
    const json::Value* reference = row.attestation_envelope.find("references_attestation_id");
    if (reference != nullptr && reference->is_string()) out.insert(reference->as_string());
  }
  return out;
}

// An envelope as emission writes it back for a replacement of `row`: the row mirror is the
// emission's own (it names the new row's id) and the expiry is re-stamped from the typed column,
// so both are set aside before two envelopes are compared.
json::Value comparable(json::Value envelope) {
  // Works on its own copy, so the caller's envelope keeps both members. An envelope that is not an
  // object is returned as it came.
  if (envelope.is_object()) {
    envelope.as_object().erase("row");
    envelope.as_object().erase("expires_at");
  }
  return envelope;
}

// The first scanned row a previous run emitted as `row`'s replacement: another id, the same
// attester, subject, type, audience and expiry, and the tightened envelope.
std::optional<std::size_t> resumable_replacement(const std::vector<Attestation>& rows,
                                                 const Attestation& row,
                                                 const json::Value& tightened) {
  const json::Value wanted = comparable(tightened);
  std::optional<base::Instant> expiry;
  // Only the row's expiry is cut to milliseconds; the candidate's is compared as stored. A row
  // expiring at .123456 of a second thus matches a replacement stored with .123.
  if (row.expires_at) expiry = truncate_to_millis(*row.expires_at);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Attestation& candidate = rows[i];
    // The plain field comparisons come first because comparable() copies a whole envelope, and
    // this loop can run over the full scan for each row to be tightened.
    if (candidate.attestation_id == row.attestation_id ||
        candidate.attesting_key_id != row.attesting_key_id ||
        candidate.attested_key_id != row.attested_key_id ||
        candidate.attestation_type != row.attestation_type ||
        candidate.cohort_scope != row.cohort_scope || candidate.expires_at != expiry)
      continue;
    if (comparable(candidate.attestation_envelope) == wanted) return i;
  }
  return std::nullopt;
}

// A matched row's class before anything is written.
struct Classified {
  // Points into the scanned vector, which must outlive the matched list and not grow while it is
  // in use.
  const Attestation* row = nullptr;
  // When empty, the row goes on to be planned or rewritten; when set, neither tightened nor
  // resumable is used.
  std::optional<SkipReason> skip;
  std::optional<std::string> detail;
  json::Value tightened;                 // planned rows: the envelope with the conformant value
  std::optional<std::size_t> resumable;  // planned rows: the replacement to reuse
};

// The replacement of `row`: the same row, freshly signed, with the tightened envelope.
EmitAttestationInput replacement_of(const Attestation& row, const json::Value& tightened) {
  // The core is parsed from the tightened envelope, not the row's own, and an exception thrown
  // here is turned into a skip by the caller. The attester is not set: emission signs as this
  // node, which is also the attester of each row that gets this far.
  EmitAttestationInput input =
      emit_input(row.attestation_type, parse_envelope_core(tightened), row.cohort_scope);
  input.attested_key_id = row.attested_key_id;
  input.subject_key_ids = row.subject_key_ids;
  input.expires_at = row.expires_at;
  input.weight = row.weight;
  return input;
}

// Must be called at most once per row, or the row would be counted twice. It fills in the action's
// outcome but leaves adding the action to the report to the caller.
void record_skip(Report& report, Action& action, SkipReason reason,
                 std::optional<std::string> detail) {
  ++report.skipped;
  // operator[] starts a new reason at zero, so only reasons that occurred appear in the map.
  ++report.skipped_by_reason[std::string(reason_word(reason))];
  action.outcome.kind = Outcome::Kind::Skipped;
  action.outcome.reason = reason;
  action.outcome.detail = std::move(detail);
}

}  // namespace

// Runs in two passes: the first classifies every matching row without writing, the second emits a
// replacement and then a supersedes row for each one left over. A missing signer, an invalid
// target, a failed scan or a failed encoding throws, whereas a refusal that concerns a single row
// becomes a skip and the run goes on. A dry run goes through the same classification and stops
// short of emitting.
std::string tighten_vocabulary(const EngineServices& services, const VocabularyTightening& target,
                               bool dry_run, const ConsentSweep& consent_sweep) {
  std::string own_key_id;
  try {
    // The node's own identity: its hybrid LocalSigner when the engine holds one. An engine opened
    // on its key store composes a platform key that can neither name nor sign a replacement.
    own_key_id = emitting_node_key_id(services);
  } catch (const std::exception& error) {
    throw kErrors.backend(
        "tighten_vocabulary derive attester key_id: " + std::string(error.what()) +
        " \u2014 a tightening emits SIGNED replacement rows, so it needs the "
        "node's own hybrid signer");
  }
  if (std::optional<std::string> refusal = federation::vocabulary::validate_tightening(target)) {
    throw kErrors.invalid_argument(*refusal);
  }

  Report report;
  report.tightening_id = target.tightening_id;
  report.citation = target.citation;
  report.family = family_text(target.family);
  report.field_path = target.field_path;
  report.non_conformant = target.non_conformant;
  report.conformant = target.conformant;
  report.attester_key_id = own_key_id;
  report.dry_run = dry_run;
  report.started_at = base::format_rfc3339(services.clock());
  const auto monotonic_start = std::chrono::steady_clock::now();

  // The scan is complete before the first emission, so rows written by this run are neither
  // examined nor matched.
  const std::vector<Attestation> rows = scan_federation_tier(*services.directory);
  report.examined = rows.size();
  const std::unordered_set<std::string> retired = retired_ids(rows);

  std::vector<Classified> matched;
  for (const Attestation& row : rows) {
    if (!federation::vocabulary::tightening_matches(target, row.attestation_type,
                                                    row.attestation_envelope))
      continue;
    Classified c;
    c.row = &row;
    // Checked ahead of ownership, so another node's withdraws row counts as structural_composer
    // rather than foreign_attester.
    if (is_structural(row.attestation_type)) {
      c.skip = SkipReason::StructuralComposer;
    } else if (row.attesting_key_id != own_key_id) {
      c.skip = SkipReason::ForeignAttester;
      c.detail = "attested by " + quoted(row.attesting_key_id) + "; this node signs as " +
                 quoted(own_key_id);
    } else if (row.tier != "federation") {
      c.skip = SkipReason::NonFederationTier;
      c.detail = "tier=" + quoted(row.tier);
    } else if (retired.contains(row.attestation_id)) {
      c.skip = SkipReason::AlreadyRetired;
    } else {
      c.tightened = row.attestation_envelope;
      if (!federation::vocabulary::apply_tightening(target, c.tightened)) {
        c.skip = SkipReason::EnvelopeNotTightenable;
        c.detail = "field_path " + quoted(target.field_path) + " not traversable";
      } else {
        // Searches only the rows scanned above, so a replacement written later in this run is not
        // found here. It is filled in for a dry run too, where the plan does not mention it.
        c.resumable = resumable_replacement(rows, row, c.tightened);
      }
    }
    matched.push_back(std::move(c));
  }
  report.matched = matched.size();

  for (Classified& c : matched) {
    const Attestation& row = *c.row;
    Action action{row.attestation_id, row.attestation_type, {}};
    if (c.skip) {
      record_skip(report, action, *c.skip, std::move(c.detail));
    } else if (dry_run) {
      action.outcome.kind = Outcome::Kind::Planned;
    } else {
      std::optional<std::string> replacement_id;
      if (c.resumable) {
        replacement_id = rows[*c.resumable].attestation_id;
      } else {
        // Building the input and emitting it are tried separately so that a bad envelope and a
        // refused write get different reasons. A failed build leaves this empty and the emission
        // is passed over.
        std::optional<EmitAttestationInput> input;
        try {
          input = replacement_of(row, c.tightened);
        } catch (const std::exception& error) {
          record_skip(report, action, SkipReason::EnvelopeNotTightenable, error.what());
        }
        if (input) {
          try {
            replacement_id = emit_attestation_as_node(services, std::move(*input), consent_sweep);
            ++report.replacements_emitted;
          } catch (const std::exception& error) {
            record_skip(report, action, SkipReason::ReplacementRefused, error.what());
          }
        }
      }
      // The supersedes row names the replacement's id, so the replacement has to exist first, and
      // a row without one is never retired.
      if (replacement_id) {
        // The composer names the old row; a refused one leaves the replacement in place, and the
        // next run finds that replacement again and reuses it.
        try {
          // The replacement keeps the audience of the old row, while the supersedes row is emitted
          // with "federation".
          const std::string composer_id = emit_attestation_as_node(
              services,
              emit_input("supersedes",
                         federation::vocabulary::tightening_supersedes_envelope(
                             target, row.attestation_id, *replacement_id),
                         "federation"),
              consent_sweep);
          ++report.superseded;
          action.outcome.kind = Outcome::Kind::Superseded;
          action.outcome.replacement_attestation_id = *replacement_id;
          action.outcome.supersedes_attestation_id = composer_id;
          action.outcome.resumed = c.resumable.has_value();
        } catch (const std::exception& error) {
          // The action then holds the error but no replacement id; a replacement written just
          // before shows only in replacements_emitted.
          record_skip(report, action, SkipReason::SupersedeRefused, error.what());
        }
      }
    }
    report.actions.push_back(std::move(action));
  }

  report.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - monotonic_start)
                                     .count());
  // A failed scan has already thrown, so a report that reaches the caller says true here.
  report.scan_complete = true;
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<Report>, report, out);
  } catch (const std::exception& error) {
    // By now the rows of a real run are written, so this error does not mean that nothing changed.
    throw kErrors.internal("VocabularyTighteningReport encode: " + std::string(error.what()));
  }
  return out;
}

}  // namespace fenra::engine::maintenance
