// The accord's record side on this node: the nonces the server issued to a family, the
// family's one active constitutional halt, the proposals admitted only against an issued
// nonce, the holders' votes on them, and the decision recorded once per proposal. The directory enforces the rules (an
// unissued nonce, a changed decision); these doors decode and answer. Every text argument is
// stored and compared exactly as given.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/threshold_member.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

// One vote as listed: the participation (its signature's post-quantum half written as null when
// it has none), the key it was verified against and the instant the engine took it in.
namespace listed {
using records::AccordParticipation;
using records::StoredAccordParticipation;
using records::ThresholdSignature;
inline constexpr auto kSignature = codecs::table<ThresholdSignature>(
    "ThresholdSignature", codecs::required("member_id", &ThresholdSignature::member_id),
    codecs::required("ed25519_signature_base64", &ThresholdSignature::ed25519_signature_base64),
    codecs::optional_null("mldsa65_signature_base64",
                          &ThresholdSignature::mldsa65_signature_base64));
inline constexpr auto kParticipation = codecs::table<AccordParticipation>(
    "AccordParticipation", codecs::required("family_key_id", &AccordParticipation::family_key_id),
    codecs::required("proposal_digest", &AccordParticipation::proposal_digest),
    codecs::required("member_id", &AccordParticipation::member_id),
    codecs::required("vote", &AccordParticipation::vote),
    codecs::required("window_until", &AccordParticipation::window_until),
    codecs::required("signed_at", &AccordParticipation::signed_at),
    codecs::required("signature", &AccordParticipation::signature, codecs::record(kSignature)));
inline constexpr auto kVote = codecs::table<StoredAccordParticipation>(
    "StoredAccordParticipation",
    codecs::required("participation", &StoredAccordParticipation::participation,
                     codecs::record(kParticipation)),
    codecs::required("pinned_pubkey", &StoredAccordParticipation::pinned_pubkey),
    codecs::required("server_arrival_at", &StoredAccordParticipation::server_arrival_at),
    codecs::required("persist_row_hash", &StoredAccordParticipation::persist_row_hash));
}  // namespace listed

// A seat of the standing roster as the caller sends it; `role`, when given, must be one of the
// two words, though it plays no part in admitting a vote.
struct SeatWire {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;
  std::optional<std::string> role;
};

inline constexpr auto kSeatWire = codecs::table<SeatWire>(
    "ThresholdMember", codecs::required("member_id", &SeatWire::member_id),
    codecs::required("ed25519_public_key_base64", &SeatWire::ed25519_public_key_base64),
    codecs::optional_null("mldsa65_public_key_base64", &SeatWire::mldsa65_public_key_base64),
    codecs::optional_null("role", &SeatWire::role));
inline constexpr auto kStandingRoster = codecs::list_of(codecs::record(kSeatWire));

records::ThresholdMember seat_of(SeatWire wire) {
  records::ThresholdMember seat{std::move(wire.member_id), std::nullopt,
                                std::move(wire.ed25519_public_key_base64),
                                std::move(wire.mldsa65_public_key_base64)};
  if (wire.role) {
    if (*wire.role == "founder") {
      seat.role = records::ThresholdRole::founder;
    } else if (*wire.role == "member") {
      seat.role = records::ThresholdRole::member;
    } else {
      throw base::Error("unknown role `" + *wire.role + "`, expected `founder` or `member`");
    }
  }
  return seat;
}

// Absent, null, not an array or a bad element: the whole roster is refused.
std::vector<records::ThresholdMember> read_standing_roster(const base::json::Value& value) {
  if (value.is_null()) throw base::Error("missing field `standing_roster`");
  codecs::detail::ValueSource source(value);
  std::vector<SeatWire> wires = codecs::detail::read_kind(source, kStandingRoster);
  std::vector<records::ThresholdMember> seats;
  seats.reserve(wires.size());
  for (SeatWire& wire : wires) seats.push_back(seat_of(std::move(wire)));
  return seats;
}

namespace json = base::json;

// The member `name` of the payload; null when the payload is no object or lacks it.
const json::Value& member_or_null(const json::Value& payload, std::string_view name) {
  static const json::Value kNull;
  const json::Value* found = payload.is_object() ? payload.as_object().find(name) : nullptr;
  return found != nullptr ? *found : kNull;
}

}  // namespace

void issue_accord_nonce(engine::EngineHandle& h, const std::string& family_key_id,
                        const std::string& nonce) {
  engine_store(h).services.directory->issue_accord_nonce(family_key_id, nonce);
}

bool accord_nonce_issued(engine::EngineHandle& h, const std::string& family_key_id,
                         const std::string& nonce) {
  return engine_store(h).services.directory->accord_nonce_issued(family_key_id, nonce);
}

void set_active_halt(engine::EngineHandle& h, const std::string& family_key_id,
                     const std::string& active_halt_id) {
  engine_store(h).services.directory->set_active_halt(family_key_id, active_halt_id);
}

void clear_active_halt(engine::EngineHandle& h, const std::string& family_key_id,
                       const std::string& active_halt_id) {
  // Lifts the halt only when it is the one named; says nothing of whether one was lifted.
  engine_store(h).services.directory->clear_active_halt(family_key_id, active_halt_id);
}

std::optional<std::string> get_active_halt_json(engine::EngineHandle& h,
                                                const std::string& family_key_id) {
  return written_or_none(engine_store(h).services.directory->get_active_halt(family_key_id),
                         "accord serialize: ", [](const records::ActiveHalt& halt) {
                           return codecs::write_active_halt(halt);
                         });
}

void put_accord_proposal_json(engine::EngineHandle& h, const std::string& payload_json) {
  const json::Value payload =
      or_invalid("accord proposal decode: ", [&] { return json::parse(payload_json); });
  const records::AccordProposal proposal = or_invalid("proposal decode: ", [&] {
    return codecs::read_accord_proposal(member_or_null(payload, "proposal"));
  });
  // Stored as given and never examined here; null or absence is no signature.
  std::optional<json::Value> authority_signature;
  if (const json::Value& given = member_or_null(payload, "authority_signature"); !given.is_null()) {
    authority_signature = given;
  }
  engine_store(h).services.directory->put_accord_proposal(proposal, authority_signature);
}

void put_accord_decision_json(engine::EngineHandle& h, const std::string& payload_json) {
  const json::Value payload =
      or_invalid("accord decision decode: ", [&] { return json::parse(payload_json); });
  const records::AccordDecision decision = or_invalid("decision decode: ", [&] {
    return codecs::read_accord_decision(member_or_null(payload, "decision"));
  });
  // Refused rather than dropped: a caller still sending them expects a backstop that is gone.
  if (!member_or_null(payload, "steward_signatures").is_null()) {
    throw group_invalid(
        "steward_signatures: the regional-steward backstop is removed (VR 4.2.6 rc7, "
        "FenraConstitution#139); a roster change is counted against the standing roster and an "
        "accord decision carries no steward signatures");
  }
  engine_store(h).services.directory->put_accord_decision(decision);
}

std::optional<std::string> get_accord_proposal_json(engine::EngineHandle& h,
                                                    const std::string& proposal_digest) {
  return written_or_none(engine_store(h).services.directory->get_accord_proposal(proposal_digest),
                         "accord serialize: ", [](const records::StoredAccordProposal& stored) {
                           return codecs::write_stored_accord_proposal(stored);
                         });
}

std::optional<std::string> get_accord_decision_json(engine::EngineHandle& h,
                                                    const std::string& proposal_digest) {
  return written_or_none(engine_store(h).services.directory->get_accord_decision(proposal_digest),
                         "accord serialize: ", [](const records::StoredAccordDecision& stored) {
                           return codecs::write_stored_accord_decision(stored);
                         });
}

void put_accord_participation_json(engine::EngineHandle& h, const std::string& payload_json) {
  const json::Value payload =
      or_invalid("accord participation decode: ", [&] { return json::parse(payload_json); });
  const records::AccordParticipation participation = or_invalid("participation decode: ", [&] {
    return codecs::read_accord_participation(member_or_null(payload, "participation"));
  });
  const std::vector<records::ThresholdMember> standing_roster = or_invalid(
      "standing_roster decode: ",
      [&] { return read_standing_roster(member_or_null(payload, "standing_roster")); });
  engine_store(h).services.directory->put_accord_participation(participation, standing_roster);
}

std::string list_accord_participations_json(engine::EngineHandle& h,
                                            const std::string& proposal_digest) {
  return written_array(engine_store(h).services.directory->list_accord_participations(
                           proposal_digest),
                       "accord serialize: ", [](const records::StoredAccordParticipation& vote) {
                         std::string out;
                         codecs::detail::write_record(listed::kVote, vote, out);
                         return out;
                       });
}

std::string list_accord_proposals_by_anchor_json(engine::EngineHandle& h,
                                                 const std::string& action,
                                                 const std::string& prior_family_digest) {
  return written_array(
      engine_store(h).services.directory->list_accord_proposals_by_anchor(action,
                                                                          prior_family_digest),
      "accord serialize: ", [](const records::StoredAccordProposal& stored) {
        return codecs::write_stored_accord_proposal(stored);
      });
}

}  // namespace fenra::py::persist_engine
