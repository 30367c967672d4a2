/*
 * Installs the compiled-in delegation rows in the directory and decides whether the rows held
 * there can be served on. seed_delegation_rows does the writing: it classifies each stored row
 * against the baked one, then leaves it, installs the baked row, or replaces it through
 * rebake_delegation_row. verify_delegation_leg writes nothing, reads the rows again and gives the
 * verdict, so cases that seeding passes over, such as a substituted row or a collision, are
 * settled there. Both stop at the first fault and return nullopt when there is none.
 */
#include <string>
#include <vector>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/admission/v31_shape.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/genesis/legs.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {

namespace {

using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::federation::genesis";
// Bounds the re-read loop when a row keeps changing between being read and being removed. After
// the fourth such change, seeding goes on to the next row without a fault.
constexpr int kAttempts = 4;

// Builds the fault for a refused write, with the error's kind token as the cause.
// held_root_in_force tells whether a verified earlier root is still held.
GenesisSeedFault refused(const std::string& detail, const FederationError& error,
                         bool held_root_in_force) {
  return GenesisSeedFault::absent(
      GenesisLeg::Delegation, detail,
      BakeNotAdopted{{NotAdoptedCause::Kind::Refused, std::string(error.kind_token())},
                     held_root_in_force});
}

std::string instant_text(const base::Instant& instant) { return admission::message_instant(instant); }

}  // namespace

// Recognises a row already stored under the same key. A Conflict says so directly; a Backend error
// is judged by its text, because the kind alone can't separate a duplicate from other storage
// failures. Errors of other kinds are not searched.
bool is_key_collision(const FederationError& error) {
  if (error.kind() == FederationError::Kind::Conflict) return true;
  if (error.kind() != FederationError::Kind::Backend) return false;
  const std::string_view text = error.what();
  // The first wording is SQLite's and the other two are PostgreSQL's, where 23505 is the state for
  // a unique violation. Matching is case-sensitive.
  return text.find("UNIQUE constraint") != std::string_view::npos ||
         text.find("duplicate key") != std::string_view::npos ||
         text.find("SQLSTATE 23505") != std::string_view::npos;
}

bool put_baked_attestation(const FederationDirectory& directory, const records::Attestation& row) {
  return directory.put_attestation(records::SignedAttestation{row}) ==
         records::AttestationOutcome::AlreadyHeld;
}

// Removal and installation are two separate calls, so the order matters: check the replacement,
// delete, then insert. The result is the mode on success, RebakeChanged when nothing was deleted,
// RebakeCollision when the id turns out to be taken again, or a fault.
RebakeOutcome rebake_delegation_row(const FederationDirectory& directory,
                                    const records::Attestation& baked,
                                    const std::string& classified_row_hash, RebakeMode mode,
                                    base::Instant now) {
  const std::string& id = baked.attestation_id;
  // Only in replace_previous is the stored row a verified earlier root. In restore, the material
  // around its envelope was altered, so a failure doesn't report a root in force.
  const bool held_in_force = mode == RebakeMode::replace_previous;
  try {
    // Runs before the delete, because a baked row refused afterwards would leave the directory
    // with no delegation row under this id.
    check_genesis_replacement_row(baked, now);
  } catch (const FederationError& e) {
    return refused("refusing to remove the installed delegation row " + id +
                       ": the replacement would be refused at the write door anyway (" +
                       e.what() + ") — nothing deleted",
                   e, held_in_force);
  }
  bool deleted = false;
  try {
    // The hash of the row as classified goes along, so that the deletion is tied to the row that
    // was judged and not to one written since.
    deleted = directory.purge_genesis_delegation_row_v31(id, classified_row_hash, std::nullopt);
  } catch (const FederationError& e) {
    if (e.kind() == FederationError::Kind::Unsupported) {
      return refused("delegation row " + id +
                         " needs replacing and this directory has no re-bake replacement door: " +
                         e.what(),
                     e, held_in_force);
    }
    return refused("delegation row " + id + " could not be removed for replacement: " + e.what(),
                   e, held_in_force);
  }
  if (!deleted) return RebakeChanged{};
  try {
    if (put_baked_attestation(directory, baked)) return RebakeCollision{};
  } catch (const FederationError& e) {
    if (is_key_collision(e)) return RebakeCollision{};
    // The predecessor has been deleted by now, so the flag is false whatever the mode was.
    return refused(
        "baked delegation row " + id + " could not be installed over its predecessor: " + e.what(),
        e, false);
  }
  return mode;
}

// Passes only when the reserved-row check accepts the row, the hybrid verification succeeds, and
// the hash it yields equals the stored one. The last comparison catches a content hash column that
// was changed while envelope and signatures stayed valid.
bool is_verified_holder_statement(const FederationDirectory& directory,
                                  const records::Attestation& row) {
  try {
    check_genesis_attestation_reserved(row);
    std::optional<std::string_view> pqc;
    if (row.scrub_signature_pqc) pqc = *row.scrub_signature_pqc;
    const std::string content_hash = crossing::verify_attestation_hybrid(
        directory, row.attesting_key_id, row.attestation_envelope, row.scrub_signature_classical,
        pqc);
    return content_hash == row.original_content_hash;
  } catch (const FederationError&) {
    // A FederationError from the directory during verification also ends here, so false means that
    // the statement was not proven, not that it was shown to be forged.
    return false;
  }
}

LegResult seed_delegation_rows(const FederationDirectory& directory, base::Instant now) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  for (const records::SignedAttestation& signed_baked : lookup.seeds->canonical_seed.attestations) {
    const records::Attestation& baked = signed_baked.attestation;
    const std::string& id = baked.attestation_id;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      std::optional<records::Attestation> stored;
      try {
        stored = directory.get_attestation(id);
      } catch (const FederationError& e) {
        // A failed lookup is reported as unreadable and kept apart from a missing row, which would
        // lead to an install.
        return GenesisSeedFault::unreadable(GenesisLeg::Delegation,
                                            "lookup delegation row " + id + ": " + e.what());
      }
      if (!stored) {
        try {
          // An absorbed duplicate is judged by the posture leg, as is a collision.
          (void)put_baked_attestation(directory, baked);
        } catch (const FederationError& e) {
          if (!is_key_collision(e)) {
            return refused("delegation row " + id + " could not be installed: " + e.what(), e,
                           false);
          }
        }
        break;
      }
      bool matches = false;
      try {
        matches = matches_baked_artifact(*stored, baked);
      } catch (const FederationError& e) {
        return GenesisSeedFault::unreadable(
            GenesisLeg::Delegation,
            "delegation row " + id + " could not be compared to the baked artifact: " + e.what());
      }
      if (matches) break;
      // Tested before the holder check: a row with damaged signature columns would fail
      // is_verified_holder_statement and be left alone, although its envelope equals the baked one
      // and the row can be restored.
      bool envelope_intact = false;
      try {
        envelope_intact = genesis_envelopes_equal(*stored, baked);
      } catch (const std::exception& e) {
        return GenesisSeedFault::unreadable(
            GenesisLeg::Delegation,
            "delegation row " + id + " envelope could not be canonicalized: " + e.what());
      }
      RebakeMode mode = RebakeMode::restore;
      if (envelope_intact) {
        base::log::error(
            kLogTarget,
            "genesis delegation seed: this ceremony's row is present with its SIGNED ENVELOPE "
            "intact but the material around it altered beneath persist (signature columns, "
            "co-signature set, or content hash). Restoring the baked artifact. The corpus was "
            "modified by something that is not a write door — investigate the host "
            "(FenraPersist#665)",
            {{"attestation_id", id}});
      } else if (!is_verified_holder_statement(directory, *stored)) {
        base::log::error(
            kLogTarget,
            "genesis delegation seed: a row under this baked id is present, does NOT match the "
            "baked artifact, and is NOT a verifiable statement by a seated accord holder — "
            "leaving it untouched. This is a SUBSTITUTED conferral row; the posture check that "
            "runs next will refuse to serve",
            {{"attestation_id", id},
             {"stored_content_hash", stored->original_content_hash},
             {"baked_content_hash", baked.original_content_hash}});
        break;
      } else if (!genesis_row_supersedes(baked, *stored, now)) {
        // Reached when the baked row doesn't supersede the stored one, which includes equal
        // vintage. Seeding leaves both kinds in place; verify_delegation_leg goes on only with a
        // row that supersedes the bake.
        base::log::info(
            kLogTarget,
            "genesis delegation seed: this node holds a verified accord-holder statement that is "
            "not older than the compiled-in one — leaving it in place. The mesh's root is ahead "
            "of this binary, which is allowed (FenraPersist#665)",
            {{"attestation_id", id},
             {"stored_asserted_at", instant_text(stored->asserted_at)},
             {"baked_asserted_at", instant_text(baked.asserted_at)}});
        break;
      } else {
        base::log::warn(kLogTarget,
                        "genesis delegation seed: replacing a PREVIOUS ceremony's row with the "
                        "baked artifact (FenraPersist#665)",
                        {{"attestation_id", id},
                         {"superseded_content_hash", stored->original_content_hash},
                         {"baked_content_hash", baked.original_content_hash}});
        mode = RebakeMode::replace_previous;
      }
      RebakeOutcome outcome =
          rebake_delegation_row(directory, baked, stored->persist_row_hash, mode, now);
      if (auto* fault = std::get_if<GenesisSeedFault>(&outcome)) return std::move(*fault);
      // Success and collision both finish this row. Only RebakeChanged goes round again, with a
      // fresh read, since the stored copy and its hash are out of date.
      if (!std::holds_alternative<RebakeChanged>(outcome)) break;
      base::log::info(kLogTarget,
                      "genesis delegation seed: the row changed under our classification — "
                      "re-reading and deciding again (FenraPersist#665)",
                      {{"attestation_id", id}, {"attempt", std::to_string(attempt)}});
    }
  }
  return std::nullopt;
}

// Checks each compiled row in a fixed order: presence, quorum, match or accepted difference,
// shape. The first failure is returned, so a row with too few signatures reports that even when it
// also differs from the bake.
LegResult verify_delegation_leg(const FederationDirectory& directory, base::Instant now) {
  const SeedLookup lookup = compiled_genesis_seeds();
  if (!lookup) return lookup.fault;
  for (const records::SignedAttestation& signed_baked : lookup.seeds->canonical_seed.attestations) {
    const records::Attestation& baked = signed_baked.attestation;
    const std::string& id = baked.attestation_id;
    std::optional<records::Attestation> stored;
    try {
      stored = directory.get_attestation(id);
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(GenesisLeg::Delegation,
                                          "lookup " + id + ": " + e.what());
    }
    if (!stored) {
      return GenesisSeedFault::absent(GenesisLeg::Delegation,
                                      "delegation row " + id + " is not installed");
    }
    try {
      // The tally needs the family record for its roster, so it runs only when the lookup returns
      // one. It comes before the comparison and therefore covers matching and differing rows
      // alike.
      if (const std::optional<records::Family> family =
              directory.lookup_family(kAccordFamilyKeyId)) {
        const records::CharterQuorum tally =
            trust_root::tally_family_signatures(directory, *stored, *family);
        // With 2 required, 1 distinct holder is divergent and 2 pass.
        if (tally.distinct_holders < tally.required) {
          return GenesisSeedFault::divergent(
              GenesisLeg::Delegation,
              "delegation row " + id +
                  " no longer reaches the accord quorum that confers it — " +
                  std::to_string(tally.distinct_holders) + " of " +
                  std::to_string(tally.required) + " required distinct holders (roster of " +
                  std::to_string(tally.roster_size) +
                  "). The row is present and its base signature may still verify, but the "
                  "distinct seated-holder co-signatures have fallen below the threshold, so this "
                  "plane CANNOT CONFER. Serving on it would report a constitutional root no peer "
                  "would accept");
        }
      }
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(
          GenesisLeg::Delegation,
          "delegation row " + id + ": the accord quorum could not be counted: " + e.what());
    }
    bool matches = false;
    try {
      matches = matches_baked_artifact(*stored, baked);
    } catch (const FederationError& e) {
      return GenesisSeedFault::unreadable(GenesisLeg::Delegation,
                                          "compare " + id + " to the bake: " + e.what());
    }
    if (!matches) {
      // Equal hashes with a failed match put the difference outside the signed envelope, which
      // allows a more exact message than the cases below.
      if (stored->original_content_hash == baked.original_content_hash) {
        return GenesisSeedFault::divergent(
            GenesisLeg::Delegation,
            "delegation row " + id +
                " carries the baked content hash but does not match the baked artifact — the "
                "unsigned material around the signed envelope (signature columns, or the "
                "co-signature quorum set) was altered beneath persist. The signed statement is "
                "intact; what carries it is not");
      }
      // A row must prove to be a holder's statement before its age counts for anything; otherwise
      // a later date alone would get a substituted row accepted.
      if (!is_verified_holder_statement(directory, *stored)) {
        return GenesisSeedFault::divergent(
            GenesisLeg::Delegation,
            "delegation row " + id + " is present with a content hash that is not the baked one "
                "(stored " + stored->original_content_hash + ", baked " +
                baked.original_content_hash +
                ") and is not a verifiable statement by a seated accord holder — a substituted "
                "conferral row");
      }
      // A stored row that supersedes the bake is accepted and goes on to the shape check.
      // Otherwise the reverse comparison picks the cause: StoredOlder if the bake supersedes the
      // stored row, EqualVintage if it doesn't. Both report a root in force, because the stored
      // row has just been verified.
      if (!genesis_row_supersedes_normalized(*stored, baked, now)) {
        const bool older = genesis_row_supersedes(baked, *stored, now);
        return GenesisSeedFault::absent(
            GenesisLeg::Delegation,
            "delegation row " + id +
                ": the compiled-in root was not adopted — the stored row is a verified "
                "accord-holder statement (asserted " +
                instant_text(stored->asserted_at) + ", content " + stored->original_content_hash +
                ") that is " +
                (older ? "OLDER than" : "of the SAME vintage as, and different from,") +
                " the baked one (asserted " + instant_text(baked.asserted_at) + ", content " +
                baked.original_content_hash + ")",
            BakeNotAdopted{{older ? NotAdoptedCause::Kind::StoredOlder
                                  : NotAdoptedCause::Kind::EqualVintage,
                            ""},
                           true});
      }
      base::log::info(kLogTarget,
                      "genesis delegation posture: serving on an accord-holder statement newer "
                      "than the compiled-in artifact (FenraPersist#665)",
                      {{"attestation_id", id},
                       {"stored_asserted_at", instant_text(stored->asserted_at)},
                       {"baked_asserted_at", instant_text(baked.asserted_at)}});
    }
    // Applies to matching and newer rows alike, so an accepted newer statement still has to have
    // the v31 shape as judged at now.
    if (const std::optional<std::string> problem = admission::v31_shape_problem(*stored, now)) {
      return GenesisSeedFault::absent(GenesisLeg::Delegation,
                                      "delegation row " + id + " is not v31-shaped: " + *problem);
    }
  }
  return std::nullopt;
}

}  // namespace fenra::federation::genesis
