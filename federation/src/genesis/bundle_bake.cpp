/*
 * Installs a genesis bundle into this node's directory and reports, row by row, what happened.
 * bake_assembled_genesis parses the text, has the quorum verified, then hands each serve node and
 * each delegation row to one Bake object, which compares the bundled row with the stored one and
 * either writes, leaves it, replaces it, skips it or refuses. A refusal throws and ends the bake,
 * while a skip is recorded with its reason and the loop goes on. bake_report_json then turns the
 * report into compact JSON.
 */
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/bake.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {

namespace json = base::json;
using records::FederationError;
using Kind = BakeOutcome::Kind;

namespace {

// Nothing in this file catches this error, so it leaves bake_assembled_genesis without a report.
// Rows written earlier in the same run are not undone here.
[[noreturn]] void refuse(std::string message) {
  throw FederationError(FederationError::Payload(
      records::federation_error::GenesisBundleInvalid{std::move(message)}));
}

BakeOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }

// A test of the stored row that cannot be made counts as a mismatch.
template <typename Test>
bool holds(Test&& test) {
  // Only base::Error is turned into false; other exceptions still leave the bake.
  try {
    return test();
  } catch (const base::Error&) {
    return false;
  }
}

// Keeps references to the directory and the bundle, so both must outlive it. Reading the clock
// once means the rows of one bake are judged against the same instant.
class Bake {
 public:
  Bake(const FederationDirectory& directory, const records::GenesisBundle& bundle)
      : directory_(directory), bundle_(bundle), now_(base::Instant::now()) {}

  BakeOutcome serve_node(const records::KeyRecord& record) const {
    // The tests run from harmless to strict: no row means a plain write, an equal statement means
    // no write, a changed key is refused, and only then do the dates decide.
    const std::optional<records::KeyRecord> stored = directory_.lookup_public_key(record.key_id);
    if (!stored) {
      directory_.put_public_key(records::SignedKeyRecord{record});
      return {Kind::Anchored, {}};
    }
    // This comes before the date test so that baking the same bundle twice succeeds: the second
    // run has an equal valid_from, which the later test would treat as a rollback.
    if (key_record_statement_matches(*stored, record)) return {Kind::AlreadyPresent, {}};
    if (stored->pubkey_ed25519_base64 != record.pubkey_ed25519_base64) {
      refuse("serve node " + record.key_id +
             ": pubkey differs from the anchored row \u2014 a genesis bundle "
             "re-anchors a RECORD, "
             "never an identity");
    }
    // Strictly newer is needed. A stored valid_from of 10:00 with differing bundled content at
    // 10:00 falls through to the refusal; 10:01 is adopted.
    if (record.valid_from > stored->valid_from) {
      directory_.adopt_genesis_reanchor(record, bundle_);
      return {Kind::ReAnchored, {}};
    }
    refuse("serve node " + record.key_id + ": bundle record valid_from " +
           base::utc_text(record.valid_from) + " is not newer than the anchored " +
           base::utc_text(stored->valid_from) + " \u2014 rollback refused");
  }

  // Picks the outcome by comparing the bundled row with the one stored under its id, from the
  // closest match to the loosest: the same artifact, the same signed envelope, a superseding row,
  // and otherwise a refusal. Replacement is a purge followed by a fresh insert.
  BakeOutcome delegation_row(const records::Attestation& row) const {
    const std::optional<records::Attestation> stored =
        directory_.get_attestation(row.attestation_id);
    if (!stored) return first_write(row);
    if (holds([&] { return matches_baked_artifact(*stored, row); })) {
      return {Kind::AlreadyPresent, {}};
    }
    if (holds([&] { return genesis_envelopes_equal(*stored, row); })) {
      // The signed statement is intact; the material around it was altered:
      // restore the row.
      check_genesis_replacement_row(row, now_);
      // The replacement row is checked before the purge, so if that check throws, the stored row
      // is still in place. A false purge is taken to mean the row is no longer the one just
      // classified, and nothing is inserted.
      if (!purge(*stored)) {
        return skipped(
            "the damaged row changed while this bake was "
            "classifying it; nothing was written "
            "\u2014 re-run against the current state");
      }
      return replacement_write(row);
    }
    if (genesis_row_supersedes(row, *stored, now_)) {
      check_genesis_replacement_row(row, now_);
      // Deleting is limited to rows that verify as a holder's statement. This test stands before
      // the purge because the stored row could not be examined afterwards.
      if (!is_verified_holder_statement(directory_, *stored)) {
        return skipped(
            "the installed row is NOT a verifiable statement by a seated "
            "accord holder; refusing "
            "to delete it. It is evidence of a substitution and the posture "
            "leg must be able to "
            "report it \u2014 investigate the host before re-running");
      }
      if (!purge(*stored)) {
        return skipped(
            "the installed row changed while this bake was "
            "classifying it; nothing was written "
            "\u2014 re-run against the current state");
      }
      return replacement_write(row);
    }
    refuse("delegation row " + row.attestation_id + ": bundle asserted_at " +
           base::utc_text(row.asserted_at) + " is not newer than the installed " +
           base::utc_text(stored->asserted_at) + " \u2014 rollback refused");
  }

 private:
  // Passes the hash of the row that was classified along with its id, so the directory can tell
  // that row from a later one under the same id.
  bool purge(const records::Attestation& stored) const {
    return directory_.purge_genesis_delegation_row_v31(stored.attestation_id,
                                                       stored.persist_row_hash, bundle_);
  }

  // A write into an empty id: a refusal is reported and the bake goes on.
  BakeOutcome first_write(const records::Attestation& row) const {
    // A key collision is not reported from the handler; it falls out of the try block, as does a
    // false put_baked, and both end in concurrent_writer. Other federation errors become a skip
    // whose reason reads "kind: text".
    try {
      if (put_baked(row)) return {Kind::Anchored, {}};
    } catch (const FederationError& error) {
      if (!is_key_collision(error)) {
        return skipped(std::string(error.kind_token()) + ": " + error.what());
      }
    }
    return concurrent_writer(row);
  }

  // The write after a purge: a failure other than a lost race ends the bake.
  BakeOutcome replacement_write(const records::Attestation& row) const {
    try {
      if (put_baked(row)) return {Kind::ReAnchored, {}};
    } catch (const FederationError& error) {
      // By now the old row has been purged, so turning this failure into a skip would hide that
      // the id may be left empty. Only a collision, meaning another row took the id, goes on to
      // concurrent_writer.
      if (!is_key_collision(error)) throw;
    }
    return concurrent_writer(row);
  }

  // True when this write inserted the row, false when the id was already held.
  bool put_baked(const records::Attestation& row) const {
    // The result of put_baked_attestation is inverted: an empty or false result there counts as a
    // fresh insert.
    return !put_baked_attestation(directory_, row);
  }

  // Reads the id again after a lost insert and judges what is there now. The same artifact counts
  // as success, since the goal is met whoever wrote it; an absent or different row gives a skip
  // that asks for another run.
  BakeOutcome concurrent_writer(const records::Attestation& row) const {
    const std::optional<records::Attestation> now_held =
        directory_.get_attestation(row.attestation_id);
    if (!now_held) {
      return skipped(
          "a concurrent writer won the insert and the row was then removed; "
          "nothing this bake "
          "wrote is present \u2014 re-run against the current state");
    }
    if (holds([&] { return matches_baked_artifact(*now_held, row); })) {
      return {Kind::AlreadyPresent, {}};
    }
    return skipped(
        "a concurrent writer won this id with DIFFERENT content "
        "(installed content hash " +
        now_held->original_content_hash + ", this bundle's " + row.original_content_hash +
        "); nothing was written and this bundle's ceremony is NOT "
        "what the corpus holds "
        "\u2014 re-run against the current state");
  }

  const FederationDirectory& directory_;
  const records::GenesisBundle& bundle_;
  const base::Instant now_;  // read once per bake
};

}  // namespace

BakeReport bake_assembled_genesis(const FederationDirectory& directory,
                                  std::string_view bundle_json) {
  const records::GenesisBundle bundle = parse_genesis_bundle(bundle_json);
  // Nothing is written unless this node's holders authorized the bundle.
  BakeReport report;
  // Must stay ahead of both loops. It throws on failure, and the count it returns goes into the
  // report.
  report.quorum_verified = verify_genesis_quorum(directory, bundle);
  const Bake bake(directory, bundle);
  // Serve nodes come first, so a refusal among them stops the bake before a delegation row has
  // been written.
  for (const records::SignedKeyRecord& node : bundle.serve_nodes) {
    report.serve_nodes.emplace_back(node.record.key_id, bake.serve_node(node.record));
  }
  for (const records::SignedAttestation& row : bundle.attestations) {
    report.attestations.emplace_back(row.attestation.attestation_id,
                                     bake.delegation_row(row.attestation));
  }
  return report;
}

// Each list becomes an array of two-element arrays, in bake order. An anchored node gives
// ["node-a","Anchored"], while a skipped one gives ["node-a",{"Skipped":"reason"}], so a reader
// must accept both a string and an object in second place.
std::string bake_report_json(const BakeReport& report) {
  auto outcomes = [](const std::vector<std::pair<std::string, BakeOutcome>>& list) {
    json::Array out;
    for (const auto& [id, outcome] : list) {
      json::Value value;
      switch (outcome.kind) {
        case Kind::Anchored:
          value = json::Value("Anchored");
          break;
        case Kind::AlreadyPresent:
          value = json::Value("AlreadyPresent");
          break;
        case Kind::ReAnchored:
          value = json::Value("ReAnchored");
          break;
        case Kind::Skipped: {
          json::Object skipped;
          skipped.push_back("Skipped", json::Value(outcome.reason));
          value = json::Value(std::move(skipped));
          break;
        }
      }
      out.push_back(json::Value(json::Array{json::Value(id), std::move(value)}));
    }
    return json::Value(std::move(out));
  };
  json::Object out;
  out.push_back("quorum_verified", json::Value(report.quorum_verified));
  out.push_back("serve_nodes", outcomes(report.serve_nodes));
  out.push_back("attestations", outcomes(report.attestations));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::federation::genesis
