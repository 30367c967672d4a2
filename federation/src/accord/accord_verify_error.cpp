/*
 * Renders one accord verification failure as text in two forms. The readable sentence is built
 * once, in the constructor, and handed to the base error, while the debug form is built on demand
 * from the kept failure value. Both forms visit the failure variant with one overload per kind and
 * no catch-all, so a kind added to the variant does not compile until both visitors handle it.
 */
#include "fenra/federation/accord/accord_verify_error.hpp"

#include <string_view>
#include <utility>

#include "fenra/records/debug_writer.hpp"

namespace fenra::federation::accord {

namespace {

namespace e = accord_verify_error;

// ["a", "b"]: the plain debug form of a list of texts, which the recovery text embeds.
std::string quoted_list(const std::vector<std::string>& items) {
  // The alternate flag is fixed to off, so the list looks the same inside the sentence whatever
  // layout a caller asks of debug_text.
  return records::debug_detail::DebugWriter(false).texts(items);
}

std::string display(const AccordVerifyFailure& failure) {
  struct Render {
    // The sentence names the received digest first, while the debug form and the brace
    // initializers at the raise sites put the expected one first. Swapping the two there would
    // still compile, as both are strings.
    std::string operator()(const e::ProposalMismatch& v) const {
      return "participation binds proposal " + v.got + " but was verified against " + v.expected +
             " (C1/C3)";
    }
    std::string operator()(const e::FamilyMismatch& v) const {
      return "family mismatch: proposal " + v.proposal + " vs participation " + v.participation +
             " (M5)";
    }
    // The three ids appear in the order object, signature, roster seat, the same order in which
    // the raise sites fill them.
    std::string operator()(const e::MemberMismatch& v) const {
      return "member_id mismatch: object " + v.participation + " / sig " + v.signature +
             " / pinned " + v.pinned + " (M3)";
    }
    std::string operator()(const e::NotInStandingRoster& v) const {
      return "participant " + v.member_id + " is not in the pinned standing roster (C3)";
    }
    std::string operator()(const e::DuplicateParticipant& v) const {
      return "member " + v.member_id + " participated twice in one tally (M3)";
    }
    std::string operator()(const e::WrongAction& v) const {
      return "wrong proposal action: expected " + v.expected + ", got " + v.got;
    }
    std::string operator()(const e::Structure& v) const {
      return "roster-change structure invalid: " + v.text;
    }
    std::string operator()(const e::PayloadMismatch& v) const {
      return "proposal payload_sha256 " + v.got + " != proposed new-envelope digest " + v.expected;
    }
    std::string operator()(const e::AnchorMismatch& v) const {
      return "proposal prior_family_digest " + v.got + " != standing envelope digest " +
             v.expected + " (C3)";
    }
    // A size of 1 reads "proposed roster has 1 members; N_min is 2 (H5)". The minimum is literal
    // text here, so it does not follow a limit changed elsewhere.
    std::string operator()(const e::RosterTooSmall& v) const {
      return "proposed roster has " + std::to_string(v.size) + " members; N_min is 2 (H5)";
    }
    std::string operator()(const e::RemovedAbsentMember& v) const {
      // The escape stands for the not-an-element-of sign and keeps this source line plain ASCII.
      return "standing member " + v.member_id + " removed without proving life \u2209 L (H5)";
    }
    std::string operator()(const e::HaltMismatch& v) const {
      return "resumption payload " + v.got + " != active-halt commitment " + v.expected + " (H2)";
    }
    // With a recovered roster of a and b against a snapshot of a and c, the sentence shows ["a",
    // "b"] and then ["a", "c"], so the differing member can be seen.
    std::string operator()(const e::RecoveryNotKnownGood& v) const {
      return "recovery roster " + quoted_list(v.recovered) + " is not the known-good snapshot " +
             quoted_list(v.known_good) + " \u2014 stewards may restore, never install novel (H7)";
    }
    std::string operator()(const e::Signature& v) const {
      return "participation signature invalid: " + v.error;
    }
  };
  return std::visit(Render{}, failure);
}

}  // namespace

// The base class is initialized before the member, so the sentence is built while the failure is
// still whole and the move comes afterwards. The unnamed int is not read.
AccordVerifyError::AccordVerifyError(AccordVerifyFailure failure, int)
    : base::Error(display(failure)), failure_(std::move(failure)) {}

// The evidence code embeds this text in its refusal reasons, so renaming a field or reordering it
// here changes those messages too.
std::string debug_text(const AccordVerifyError& error, bool alternate) {
  const records::debug_detail::DebugWriter d(alternate);
  struct Render {
    // A local struct cannot use the enclosing function's automatic variables, so the writer is
    // carried as a reference. It stays valid because the visit ends before the writer goes out of
    // scope.
    const records::debug_detail::DebugWriter& d;
    std::string operator()(const e::ProposalMismatch& v) const {
      return d.structure("ProposalMismatch",
                         {{"expected", d.text(v.expected)}, {"got", d.text(v.got)}});
    }
    std::string operator()(const e::FamilyMismatch& v) const {
      return d.structure("FamilyMismatch", {{"proposal", d.text(v.proposal)},
                                            {"participation", d.text(v.participation)}});
    }
    std::string operator()(const e::MemberMismatch& v) const {
      return d.structure("MemberMismatch", {{"participation", d.text(v.participation)},
                                            {"signature", d.text(v.signature)},
                                            {"pinned", d.text(v.pinned)}});
    }
    std::string operator()(const e::NotInStandingRoster& v) const {
      return d.structure("NotInStandingRoster", {{"member_id", d.text(v.member_id)}});
    }
    std::string operator()(const e::DuplicateParticipant& v) const {
      return d.structure("DuplicateParticipant", {{"member_id", d.text(v.member_id)}});
    }
    std::string operator()(const e::WrongAction& v) const {
      return d.structure("WrongAction", {{"expected", d.text(v.expected)}, {"got", d.text(v.got)}});
    }
    // This kind holds one unnamed text, so it prints in tuple form, and unlike the signature kind
    // below its text goes through the writer's text call.
    std::string operator()(const e::Structure& v) const {
      return d.tuple("Structure", {d.text(v.text)});
    }
    std::string operator()(const e::PayloadMismatch& v) const {
      return d.structure("PayloadMismatch",
                         {{"expected", d.text(v.expected)}, {"got", d.text(v.got)}});
    }
    std::string operator()(const e::AnchorMismatch& v) const {
      return d.structure("AnchorMismatch",
                         {{"expected", d.text(v.expected)}, {"got", d.text(v.got)}});
    }
    // The size goes through the number call, not the text call, because it is a count and not a
    // string.
    std::string operator()(const e::RosterTooSmall& v) const {
      return d.structure("RosterTooSmall", {{"size", d.number(v.size)}});
    }
    std::string operator()(const e::RemovedAbsentMember& v) const {
      return d.structure("RemovedAbsentMember", {{"member_id", d.text(v.member_id)}});
    }
    std::string operator()(const e::HaltMismatch& v) const {
      return d.structure("HaltMismatch",
                         {{"expected", d.text(v.expected)}, {"got", d.text(v.got)}});
    }
    std::string operator()(const e::RecoveryNotKnownGood& v) const {
      return d.structure("RecoveryNotKnownGood", {{"recovered", d.texts(v.recovered)},
                                                  {"known_good", d.texts(v.known_good)}});
    }
    // The held text is itself a debug form: it prints unquoted.
    std::string operator()(const e::Signature& v) const { return d.tuple("Signature", {v.error}); }
  };
  return std::visit(Render{d}, error.failure());
}

}  // namespace fenra::federation::accord
