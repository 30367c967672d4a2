// The roster doors of the Engine: who is on a family's, community's, affiliations group's or
// identity's roster, the signed changes to it, the group's version chain, and the roster change
// a quorum of the current roster has cosigned.
//
// Order inside every door: the cohort word, then the JSON arguments in the order the method
// names them, each refused with its own prefix (ValueError) before any store work; then the
// directory operations of the engine's store. A directory refusal is raised through its own
// conversion (the kind token alone for the kinds met here, the detail only logged), so the
// decode helpers below wrap nothing that reads the store.
//
// Threads: each door runs on the calling thread with the interpreter lock released (the frame
// holds the runtime for the call); the directory reads one at a time, takes what its backend
// needs and no lock spans two operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/group_view.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/roster_change.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/cohort_groups.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/records/signed_family.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"
#include "persist/roster_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;
using records::Cohort;

// The store's own directory for one call.
std::shared_ptr<const federation::FederationDirectory> directory_of(engine::EngineHandle& h) {
  // The caller gets shared ownership. In a chained call such as
  // directory_of(h)->active_members(...) the temporary pointer lives until the whole expression
  // ends, so the directory cannot go away during the operation.
  return engine_store(h).services.directory;
}

// One of the four cohort words, byte for byte; anything else is the caller's mistake.
Cohort parse_cohort_kind(const std::string& word) {
  if (const auto cohort = records::cohort_from_word(word)) return *cohort;
  throw group_invalid("unknown cohort " +
                      base::quoted_debug(word, base::DebugEscapes::kUnicodeControls) +
                      " (expected one of: self | family | community | affiliations)");
}

// ---- argument decoders: each refusal is ValueError "{prefix}{the reader's message}" ----------

json::Value any_json(std::string_view prefix, const std::string& text) {
  // Nothing here asks for an object: any text that parses is passed on, so the shape of an
  // envelope or authorization is left to the directory operation that receives it.
  return or_invalid(prefix, [&] { return json::parse(text); });
}

// Opens an array and takes strings until it ends, keeping order and repeats: ["a","b","a"] gives
// three entries and [] gives an empty list. Neither case is refused here.
std::vector<std::string> string_list(std::string_view prefix, const std::string& text) {
  return or_invalid(prefix, [&] {
    json::Reader reader(text);
    std::vector<std::string> out;
    reader.begin_array();
    while (reader.next_element()) out.push_back(reader.read_string());
    // Runs after the loop has used up the array but still inside the lambda, so an error raised at
    // this point carries the argument's prefix too.
    reader.finish();
    return out;
  });
}

// Both quorum doors use this, and both name the argument signatures_json, hence the fixed prefix.
// One unreadable entry refuses the whole list. An empty array decodes to no signatures, and the
// count is not compared with any threshold here.
std::vector<records::ThresholdSignature> threshold_signatures(const std::string& text) {
  return or_invalid("signatures_json: ", [&] {
    json::Reader reader(text);
    std::vector<records::ThresholdSignature> out;
    reader.begin_array();
    while (reader.next_element()) out.push_back(codecs::read_threshold_signature(reader));
    reader.finish();
    return out;
  });
}

// The prefix is a parameter because the add and swap doors word their refusals differently for the
// same record.
records::RosterMember roster_member(std::string_view prefix, const std::string& text) {
  return or_invalid(prefix, [&] { return codecs::read_roster_member_text(text); });
}
records::AdmitSpec admit_spec(std::string_view prefix, const std::string& text) {
  return or_invalid(prefix, [&] { return codecs::read_admit_spec_text(text); });
}
// Revoke and swap share this fixed prefix, so the message names the argument but not the door that
// refused it.
records::RevokeSpec revoke_spec(const std::string& text) {
  return or_invalid("revoke_spec_json: ", [&] { return codecs::read_revoke_spec_text(text); });
}
// Decodes the bare record without signing it. The quorum door uses it for community and
// affiliations, while cohort_supersede_group goes through flat_signed_community under the same
// prefix text.
records::Community community_record(const std::string& text) {
  return or_invalid("supersede community JSON: ",
                    [&] { return codecs::read_community_text(text); });
}

// ---- answer writers -----------------------------------------------------------------------

template <typename Write>
std::string written(std::string_view prefix, Write&& write) {
  // A codec that throws while writing is reported the way a bad argument is, with the answer's own
  // prefix. Callers finish the directory read first and capture its result by reference, which
  // holds because the writer runs before this returns.
  return or_invalid(prefix, std::forward<Write>(write));
}

// The codec appends straight to the shared buffer, so the comma has to go in before each element
// but the first: no members give [], two give [m0,m1]. If the codec throws, the partial text is
// dropped with the local string.
std::string roster_members_text(const std::vector<records::RosterMember>& members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    codecs::write_roster_member(members[i], out);
  }
  return out + "]";
}

std::string group_refs_text(const std::vector<records::GroupRef>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ",";
    codecs::write_group_ref(groups[i], out);
  }
  return out + "]";
}

// One chain entry: the authorization and superseded_at members are left out when absent.
json::Value group_version_value(const records::GroupVersion& entry) {
  // Shared by cohort_group_history and cohort_group_at, so an entry has the same form in a list as
  // on its own. A member added here shows up in both answers.
  json::Object out;
  out.push_back("cohort", json::Value(std::string(records::cohort_word(entry.cohort))));
  out.push_back("group_key_id", json::Value(entry.group_key_id));
  // The number is handed over as decimal text, so version 7 goes in as the digit 7 with no
  // floating-point step between.
  out.push_back("version", json::Value(json::Number{std::to_string(entry.version)}));
  // The snapshot is already a JSON value, so it is nested as it stands instead of being quoted as
  // a string.
  out.push_back("snapshot", entry.snapshot);
  if (entry.authorization) out.push_back("authorization", *entry.authorization);
  if (entry.superseded_at) {
    out.push_back("superseded_at", json::Value(base::format_rfc3339(*entry.superseded_at)));
  }
  // Written for superseded entries too, as false, so a reader need not infer the current version
  // from a missing superseded_at.
  out.push_back("is_current", json::Value(entry.is_current));
  return json::Value(std::move(out));
}

}  // namespace

// ---- active rosters -------------------------------------------------------------------------

std::string active_family_members_json(engine::EngineHandle& h, const std::string& family_key_id) {
  // This door and the community one below return the cohort's own member records.
  // cohort_active_members_json gives the neutral roster form instead, so the two answers are
  // written by different codecs.
  const auto members = directory_of(h)->active_family_members(family_key_id);
  return written("active family members serialize: ",
                 [&] { return codecs::write_family_members(members); });
}

std::string active_community_members_json(engine::EngineHandle& h,
                                          const std::string& community_key_id) {
  const auto members = directory_of(h)->active_community_members(community_key_id);
  return written("active community members serialize: ",
                 [&] { return codecs::write_community_members(members); });
}

// ---- cohort reads ---------------------------------------------------------------------------

std::string cohort_active_members_json(engine::EngineHandle& h, const std::string& cohort,
                                       const std::string& group_key_id) {
  const Cohort kind = parse_cohort_kind(cohort);
  const auto members = directory_of(h)->active_members(kind, group_key_id);
  return written("cohort active_members serialize: ",
                 [&] { return roster_members_text(members); });
}

std::string cohort_active_member_keys_json(engine::EngineHandle& h, const std::string& cohort,
                                           const std::string& group_key_id) {
  // The answer holds whole key records, not roster members or bare ids. With no keys the loop is
  // skipped and the text is [].
  const Cohort kind = parse_cohort_kind(cohort);
  const auto keys = directory_of(h)->active_member_keys(kind, group_key_id);
  return written("cohort active_member_keys serialize: ", [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ",";
      codecs::write_key_record(keys[i], out);
    }
    return out + "]";
  });
}

std::optional<std::string> cohort_lookup_group_json(engine::EngineHandle& h,
                                                    const std::string& cohort,
                                                    const std::string& group_key_id) {
  const Cohort kind = parse_cohort_kind(cohort);
  // An empty lookup result becomes an empty optional, not an error. The lookup is evaluated as an
  // argument, before the writer runs, so a directory error does not pick up the serialize prefix.
  return written_or_none(directory_of(h)->lookup_group(kind, group_key_id),
                         "cohort lookup_group serialize: ", [](const records::GroupRef& group) {
                           std::string out;
                           codecs::write_group_ref(group, out);
                           return out;
                         });
}

std::string cohort_groups_of_json(engine::EngineHandle& h, const std::string& cohort,
                                  const std::string& member_key_id) {
  const Cohort kind = parse_cohort_kind(cohort);
  // The helper takes the directory by reference. The pointer behind it lasts to the end of this
  // statement, and the groups are held in a local before any text is written.
  const auto groups = federation::roster::cohort_groups_of(*directory_of(h), kind, member_key_id);
  return written("cohort groups_of serialize: ", [&] { return group_refs_text(groups); });
}

// ---- roster changes -------------------------------------------------------------------------

bool cohort_add_member(engine::EngineHandle& h, const std::string& cohort,
                       const std::string& group_key_id, const std::string& member_json,
                       const std::string& admit_spec_json) {
  const Cohort kind = parse_cohort_kind(cohort);
  // The member is decoded before the admit spec, so when both are malformed the caller sees the
  // member's message.
  const records::RosterMember member = roster_member("cohort_add_member member JSON: ", member_json);
  const records::AdmitSpec admit =
      admit_spec("cohort_add_member AdmitSpec JSON: ", admit_spec_json);
  return directory_of(h)->add_member(kind, group_key_id, member, admit);
}

bool add_community_member(engine::EngineHandle& h, const std::string& community_key_id,
                          const std::string& member_json, const std::string& admit_spec_json) {
  // This door takes no cohort word and reads the community's own member record, where
  // cohort_add_member reads the neutral one. The two also call different directory operations, so
  // a change to one does not reach the other.
  const records::CommunityMember member = or_invalid(
      "CommunityMember decode: ", [&] { return codecs::read_community_member_text(member_json); });
  const records::AdmitSpec admit = admit_spec("AdmitSpec decode: ", admit_spec_json);
  return directory_of(h)->add_community_member(community_key_id, member, admit);
}

// There is no result to inspect: a normal return means the directory accepted the call, and a
// refusal arrives as an exception. The removed key id is passed on as plain text, not as JSON.
void cohort_revoke_member(engine::EngineHandle& h, const std::string& cohort,
                          const std::string& group_key_id, const std::string& removed_key_id,
                          const std::string& revoke_spec_json) {
  const Cohort kind = parse_cohort_kind(cohort);
  const records::RevokeSpec revoke = revoke_spec(revoke_spec_json);
  directory_of(h)->revoke_member(kind, group_key_id, removed_key_id, revoke);
}

bool cohort_swap_member(engine::EngineHandle& h, const std::string& cohort,
                        const std::string& group_key_id, const std::string& out_key_id,
                        const std::string& in_member_json, const std::string& revoke_spec_json,
                        const std::string& admit_spec_json) {
  const Cohort kind = parse_cohort_kind(cohort);
  // All three JSON arguments are decoded before the swap starts. A good revoke spec with a
  // malformed admit spec is therefore refused while the outgoing member is still on the roster;
  // decoding between the two acts would lose that.
  const records::RosterMember in =
      roster_member("cohort_swap_member in_member JSON: ", in_member_json);
  const records::RevokeSpec revoke = revoke_spec(revoke_spec_json);
  const records::AdmitSpec admit = admit_spec("admit_spec_json: ", admit_spec_json);
  // Two acts, two authorizations: the removal stays when the addition is refused.
  return directory_of(h)->swap_member(kind, group_key_id, out_key_id, in, revoke, admit);
}

// ---- group versions -------------------------------------------------------------------------

std::uint32_t cohort_supersede_group(engine::EngineHandle& h, const std::string& cohort,
                                     const std::string& new_group_json,
                                     const std::optional<std::string>& authorization_json) {
  const Cohort kind = parse_cohort_kind(cohort);
  std::optional<json::Value> authorization;
  // A missing argument and an empty string both mean no authorization. The text null is not empty,
  // so it is parsed and passed on as a present JSON null.
  if (authorization_json && !authorization_json->empty()) {
    authorization = any_json("authorization_json: ", *authorization_json);
  }
  // Must stay ahead of the branches below: they single out family and treat the rest as
  // community-shaped, so self would otherwise end in supersede_affiliations. The authorization is
  // already decoded by now, so a malformed one is reported first even for self.
  if (kind == Cohort::self) {
    throw group_invalid("cohort_supersede_group: the `self` cohort is not versioned");
  }
  // Both family doors sign the version as put_family_json does: a version is checked at
  // federation tier whichever door it takes.
  if (kind == Cohort::family) {
    const records::SignedFamily family =
        flat_signed_family(h, new_group_json, "supersede family JSON: ");
    return directory_of(h)->supersede_family(family, authorization);
  }
  // The row is signed as the community door signs it: by the authority the payload names, else
  // by this node.
  const records::SignedCommunity community =
      flat_signed_community(h, new_group_json, "supersede community JSON: ");
  const auto directory = directory_of(h);
  // Self and family have left by this point, so the second arm means affiliations, which shares
  // the community record. A new cohort value would need its own branch above.
  return kind == Cohort::community ? directory->supersede_community(community, authorization)
                                   : directory->supersede_affiliations(community, authorization);
}

std::string cohort_group_history(engine::EngineHandle& h, const std::string& cohort,
                                 const std::string& group_key_id) {
  const Cohort kind = parse_cohort_kind(cohort);
  const auto chain = federation::roster::cohort_group_history(*directory_of(h), kind, group_key_id);
  return written("group_history serialize: ", [&] {
    json::Array entries;
    entries.reserve(chain.size());
    // Entries keep the order in which the chain was returned; nothing is sorted here. An empty
    // chain is written as [].
    for (const records::GroupVersion& entry : chain) entries.push_back(group_version_value(entry));
    return json::write_compact(json::Value(std::move(entries)));
  });
}

std::optional<std::string> cohort_group_at(engine::EngineHandle& h, const std::string& cohort,
                                           const std::string& group_key_id,
                                           std::uint32_t version) {
  const Cohort kind = parse_cohort_kind(cohort);
  // The version is passed on unchecked, zero included. An entry found is written exactly as it
  // would be inside the history array, and an empty result gives no text.
  return written_or_none(
      federation::roster::cohort_group_at(*directory_of(h), kind, group_key_id, version),
      "group_at serialize: ",
      [](const records::GroupVersion& entry) { return json::write_compact(group_version_value(entry)); });
}

// ---- quorum-gated membership change ---------------------------------------------------------

std::string cohort_build_membership_change_envelope(
    engine::EngineHandle& h, const std::string& cohort, const std::string& group_key_id,
    const std::string& new_member_key_ids_json, bool entrenched,
    const std::optional<std::string>& consensus_protocol) {
  const Cohort kind = parse_cohort_kind(cohort);
  const std::vector<std::string> ids =
      string_list("new_member_key_ids_json: ", new_member_key_ids_json);
  // A view into the caller's string, valid because that string outlives the directory call. Unlike
  // the authorization above, an empty string is not treated as absent: it is passed on as a
  // present, empty protocol.
  std::optional<std::string_view> protocol;
  if (consensus_protocol) protocol = *consensus_protocol;
  const json::Value envelope = directory_of(h)->build_membership_change_envelope(
      kind, group_key_id, ids, entrenched, protocol);
  // Every object of the envelope is written with its keys in ascending byte order: the text is
  // the same whatever order the value was built in.
  return written("change envelope serialize: ",
                 [&] { return json::write_compact_sorted(envelope); });
}

void cohort_verify_membership_quorum(engine::EngineHandle& h, const std::string& cohort,
                                     const std::string& group_key_id,
                                     const std::string& change_envelope_json,
                                     const std::string& signatures_json) {
  // Success is a plain return and refusal an exception. cohort_supersede_group_with_quorum does
  // not depend on an earlier call to this door, since it hands the envelope and signatures to the
  // directory itself.
  const Cohort kind = parse_cohort_kind(cohort);
  const json::Value envelope = any_json("change_envelope_json: ", change_envelope_json);
  const auto signatures = threshold_signatures(signatures_json);
  directory_of(h)->verify_membership_quorum(kind, group_key_id, envelope, signatures);
}

std::uint32_t cohort_supersede_group_with_quorum(engine::EngineHandle& h,
                                                 const std::string& cohort,
                                                 const std::string& new_group_json,
                                                 const std::string& change_envelope_json,
                                                 const std::string& signatures_json) {
  const Cohort kind = parse_cohort_kind(cohort);
  // The envelope and signatures are decoded ahead of both the self check and the new group, though
  // the group comes earlier in the parameter list. With several bad arguments, the envelope's
  // message is the one raised.
  const json::Value envelope = any_json("change_envelope_json: ", change_envelope_json);
  const auto signatures = threshold_signatures(signatures_json);
  if (kind == Cohort::self) {
    throw group_invalid("cohort_supersede_group_with_quorum: the `self` cohort is not versioned");
  }
  // One pointer serves whichever of the three branches runs. Each passes the new version, envelope
  // and signatures in a single directory call, so this door has no step of its own between
  // checking and storing.
  const auto directory = directory_of(h);
  if (kind == Cohort::family) {
    const records::SignedFamily next =
        flat_signed_family(h, new_group_json, "supersede family JSON: ");
    return directory->supersede_family_with_quorum(next, envelope, signatures);
  }
  // Only the community record is filled in; the wrapper's other members keep their
  // default-constructed values, as no signing helper runs on this branch.
  records::SignedCommunity next;
  next.community = community_record(new_group_json);
  if (kind == Cohort::community) {
    return directory->supersede_community_with_quorum(next, envelope, signatures);
  }
  // Reached for affiliations alone, because self has thrown and the other two cohorts have
  // returned.
  return directory->supersede_affiliations_with_quorum(next, envelope, signatures);
}

}  // namespace fenra::py::persist_engine
