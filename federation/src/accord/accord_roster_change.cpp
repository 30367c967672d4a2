/*
 * Judges an offered accord family version whose seat changes were decided beforehand by stored
 * proposals. The change envelope names decisions; each must cover its own entry, and their
 * removals and additions are replayed on the held seats to give the one roster the version may
 * carry. The standing roster must then have cosigned by strict majority, and the newly seated
 * holders must have signed and be accord-holder keys. The checks run in a fixed order, the first
 * failure throws, and the directory is only read.
 */
#include "fenra/federation/accord/accord_roster_change.hpp"

#include <map>
#include <set>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/roster_majority.hpp"
#include "fenra/federation/accord/seat_change.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::accord {

namespace json = base::json;

namespace {

using roster::kAccordFamilyKeyId;
using Seats = std::map<std::string, std::optional<std::string>, std::less<>>;

[[noreturn]] void refuse(std::string_view code, std::string text) {
  throw records::FederationError(
      records::federation_error::CharterInvalid{std::string(code) + ": " + std::move(text)});
}

// A member that is absent or not a text reads as the empty text, so it fails every comparison
// with a real hash or key id.
std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// Reduces a roster to key and role, so comparisons do not depend on the order of members or on
// their other fields, such as the joining time.
Seats seats_of(const records::Family& family) {
  Seats seats;
  for (const records::FamilyMember& m : family.members) seats.insert_or_assign(m.key_id, m.role);
  return seats;
}

// Decides from the offered version alone whether these rules apply. A version of another family,
// without a proof, or with an empty or differently marked envelope is not a roster change, and the
// verifier answers nothing instead of refusing it.
bool is_roster_change(const records::SignedFamily& offered) {
  if (offered.family.family_key_id != kAccordFamilyKeyId || !offered.supersede_proof) return false;
  const json::Value& envelope = offered.supersede_proof->change_envelope;
  if (!envelope.is_object() || envelope.as_object().empty()) return false;
  const json::Value* kind = envelope.find("kind");
  return kind != nullptr && kind->is_string() && kind->as_string() == kAccordRosterChangeKind;
}

// Closed (the window ends at or before now; an unreadable window is open), authorized, a roster
// change of the accord anchored on the held head, and binding exactly this change.
bool covers(const records::AccordDecision& decision, const records::Family& held,
            const RosterChangeDecision& change, const base::Instant& now) {
  const records::AccordProposal& p = decision.proposal;
  if (!decision.authorized || p.action != records::AccordAction::roster_change) return false;
  // The decision must have been taken against the head held now; one taken against an earlier head
  // lapses as soon as a newer version is held.
  if (p.family_key_id != kAccordFamilyKeyId || p.prior_family_digest != held.persist_row_hash) {
    return false;
  }
  try {
    if (now < base::parse_rfc3339_strict(p.window_until)) return false;
  } catch (const base::InstantParseError&) {
    return false;
  }
  // The proposal binds its change by digest, so the change decoded from the envelope is hashed and
  // compared. This stops an entry from naming a genuine decision while carrying a different
  // change.
  return p.payload_sha256 == seat_change_digest(kAccordFamilyKeyId, change);
}

}  // namespace

std::optional<std::vector<std::string>> verify_accord_roster_change(
    const FederationDirectory& directory, const records::SignedFamily& offered) {
  // Applicability is tested first so that the clock is read only for a roster change; the overload
  // below tests it again for callers that bring their own time.
  if (!is_roster_change(offered)) return std::nullopt;
  return verify_accord_roster_change(directory, offered, base::Instant::now());
}

// Returns nothing for a version that is not a roster change, and otherwise the newly seated keys
// in key order. That list is empty, though present, when the change only removes seats or alters
// roles, so callers must tell the two results apart.
std::optional<std::vector<std::string>> verify_accord_roster_change(
    const FederationDirectory& directory, const records::SignedFamily& offered,
    const base::Instant& now) {
  // 1. Applicability, before any read.
  if (!is_roster_change(offered)) return std::nullopt;
  const records::GroupSupersedeProof& proof = *offered.supersede_proof;
  const json::Value& envelope = proof.change_envelope;
  const records::Family& next = offered.family;

  // 2. The held head.
  const std::optional<records::Family> held = directory.lookup_family(kAccordFamilyKeyId);
  if (!held) refuse("accord_roster_change_no_held_accord", std::string(kAccordFamilyKeyId));

  // 3. Bound to the accord, the held head and this very version (its hash computed afresh).
  const std::string prior = text_member(envelope, "prior_persist_row_hash");
  // An absent prior hash reads as empty and fails against the held one. The version's own hash
  // stands last in the chain, so it is computed only when the other bindings hold.
  const bool bound =
      text_member(envelope, "family_key_id") == kAccordFamilyKeyId &&
      prior == held->persist_row_hash && proof.prior_persist_row_hash == prior &&
      next.prev_head_digest == prior &&
      text_member(envelope, "next_persist_row_hash") == codecs::family_row_hash(next);
  if (!bound) {
    refuse("accord_roster_change_unbound",
           "the envelope must name the accord, the held head it succeeds and this version");
  }

  // 4. Only the seats (and the charter) change.
  if (next.family_name != held->family_name || next.founded_at != held->founded_at ||
      next.consensus_protocol != held->consensus_protocol ||
      next.consensus_protocol_entrenched != held->consensus_protocol_entrenched ||
      next.dissolved_at != held->dissolved_at) {
    refuse("accord_roster_change_not_seats",
           "a roster change changes the seats (and the charter it names), nothing else");
  }

  // 5. At least one decided change.
  const json::Value* changes = envelope.find("changes");
  // Without this test an envelope with no changes would reach the roster comparison with the held
  // seats untouched and could match an unchanged roster.
  if (changes == nullptr || !changes->is_array() || changes->as_array().empty()) {
    refuse("accord_roster_change_uncovered", "no decision is named");
  }

  // 6-7. Each change, covered by its decision, applied to the held seats in order.
  Seats seats = seats_of(*held);
  std::set<std::string, std::less<>> seen;
  for (const json::Value& entry : changes->as_array()) {
    const std::string name = entry.is_object() ? text_member(entry, "decision") : std::string();
    // A decision may be spent once per version; otherwise one vote could be replayed under several
    // entries.
    if (!seen.insert(name).second) {
      refuse("accord_roster_change_uncovered", "a decision is named twice");
    }
    const RosterChangeDecision change = decode_seat_change(entry);
    const std::optional<records::StoredAccordDecision> stored = directory.get_accord_decision(name);
    if (!stored) refuse("accord_roster_change_uncovered", "no decision " + name);
    const records::AccordDecision* decision = &stored->decision;
    // Every entry is measured against the same held head, even after earlier entries have altered
    // the working seats. Several decisions can therefore be carried out in one version only if all
    // were taken on that head.
    if (!covers(*decision, *held, change, now)) {
      refuse("accord_roster_change_uncovered",
             "decision " + name +
                 " is not an authorized roster change of the held head, closed, binding exactly "
                 "this seat change");
    }
    // Removals come before additions, so one decision can change a holder's role by removing the
    // key and adding it back. Entries build on each other: from A, B, C, a first change that
    // removes C and adds D leaves A, B, D, and a second may then remove D but no longer C.
    for (const std::string& key : change.remove) {
      if (seats.erase(key) == 0) refuse("accord_roster_change_uncovered", key + " holds no seat");
    }
    for (const SeatAdd& seat : change.add) {
      // An addition never overwrites a seat: if the key is still present, its old role stays and
      // the version is refused.
      if (!seats.emplace(seat.key_id, seat.role).second) {
        refuse("accord_roster_change_uncovered", seat.key_id + " already holds a seat");
      }
    }
  }

  // 8. The offered roster is exactly the decided one.
  const Seats offered_seats = seats_of(next);
  // The maps must be equal both ways, so an extra seat, a missing seat and a differing role are
  // each refused.
  if (offered_seats != seats) {
    refuse("accord_roster_change_uncovered",
           "the offered roster is not the held roster with the decided changes applied");
  }

  // 9. A strict majority of the standing roster cosigned the envelope.
  std::vector<std::string> standing;
  standing.reserve(held->members.size());
  // The voters are the holders of the held version; holders being added have no vote on their own
  // admission, and holders being removed still count.
  for (const records::FamilyMember& m : held->members) standing.push_back(m.key_id);
  if (!verify_roster_majority(directory, standing, proof)) {
    // The threshold in the text is half the roster rounded down, plus one: 3 of 5, and also 3 of
    // 4.
    refuse("accord_roster_change_short",
           "yes-cosigns from fewer than a strict majority of the standing roster (" +
               std::to_string(standing.size() / 2 + 1) + " of " + std::to_string(standing.size()) +
               ")");
  }

  // 10. Every seated holder signed the version that seats them.
  const Seats held_seats = seats_of(*held);
  std::vector<std::string> added;
  for (const auto& [key, role] : offered_seats) {
    // Newness is judged by key alone, so a holder whose role changes is not asked for consent
    // here.
    if (!held_seats.contains(key)) added.push_back(key);
  }
  // Either the version's authority or any of its cosigners may be the new holder, so both sources
  // are pooled by key id. The envelope's majority signatures are a separate set and do not count
  // as consent.
  std::set<std::string, std::less<>> signers{offered.authority_key_id};
  for (const records::RosterCosignature& c : offered.cosignatures) {
    signers.insert(c.authority_key_id);
  }
  for (const std::string& key : added) {
    if (!signers.contains(key)) {
      refuse("accord_roster_change_unconsented",
             "added holder " + key + " did not sign the version that seats them");
    }
  }

  // 11. Every seated holder is an accord-holder key record.
  for (const std::string& key : added) {
    // This reads the directory once per added key and is left until the checks on the version
    // itself have passed; a change that adds no one skips it.
    if (!is_accord_holder_key(directory, key)) {
      refuse("accord_roster_change_not_a_holder_key",
             key + " is not an accord_holder key record (VR 4.2.6)");
    }
  }
  return added;
}

}  // namespace fenra::federation::accord
