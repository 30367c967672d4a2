/*
 * Turns a founding request into the signed genesis object, or into the text of the first rule it
 * breaks. The reader parses the body strictly and throws on a bad shape; the assembler then
 * compares the envelope's members with the supplied founders, checks the declared quorum, and
 * verifies the signatures over the envelope's canonical bytes. Later checks lean on earlier ones,
 * so their order matters for correctness as well as for which refusal the caller sees.
 */
#include "routes/accord/genesis_assembly.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "routes/accord/roster.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;
using fenra::federation::membership::AccordGenesisError;
using fenra::federation::membership::QuorumError;

std::string debug_quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Two ids a and b come out as ["a", "b"], and an empty list as [].
std::string quoted_list(std::vector<std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// Nothing is skipped: an element the item reader throws on ends the whole read, so the result has
// one entry for each element received.
std::vector<ThresholdSignature> read_signatures(const json::Value& value) {
  if (!value.is_array())
    throw AccordReadError("invalid type for `signatures`, expected a sequence");
  std::vector<ThresholdSignature> out;
  for (const json::Value& item : value.as_array()) out.push_back(read_threshold_signature(item));
  return out;
}

std::vector<ThresholdMember> read_founders(const json::Value& value) {
  if (!value.is_array()) throw AccordReadError("invalid type for `founders`, expected a sequence");
  std::vector<ThresholdMember> out;
  for (const json::Value& item : value.as_array()) out.push_back(read_threshold_member(item));
  return out;
}

}  // namespace

// Finds the three parts first, by name or by position, and converts them only once all are known
// to be present. The pointers refer into `body`, which therefore has to outlive them.
GenesisAssembleRequest read_genesis_assemble_request(std::string_view text) {
  const json::Value body = parse_strict(text);
  const json::Value* envelope = nullptr;
  const json::Value* founders = nullptr;
  const json::Value* signatures = nullptr;
  if (body.is_object()) {
    envelope = body.find("envelope");
    founders = body.find("founders");
    signatures = body.find("signatures");
  } else if (body.is_array()) {
    const json::Array& items = body.as_array();
    if (items.size() != 3) {
      throw AccordReadError("invalid length " + std::to_string(items.size()) +
                            ", expected struct GenesisAssembleRequest with 3 elements");
    }
    envelope = &items[0];
    founders = &items[1];
    signatures = &items[2];
  } else {
    throw AccordReadError("invalid type, expected struct GenesisAssembleRequest");
  }
  // Only the object form can leave a pointer null. With several fields absent, the first in this
  // order is the one reported.
  if (envelope == nullptr) throw AccordReadError("missing field `envelope`");
  if (founders == nullptr) throw AccordReadError("missing field `founders`");
  if (signatures == nullptr) throw AccordReadError("missing field `signatures`");
  GenesisAssembleRequest out;
  out.envelope = *envelope;
  out.founders = read_founders(*founders);
  out.signatures = read_signatures(*signatures);
  // Kept beside the parsed list because the genesis body carries the signatures exactly as they
  // arrived, while the parsed form serves verification.
  out.signatures_value = *signatures;
  return out;
}

// Returns a string for a refusal and the object on success. The accord error types are built here
// just for their wording and are not thrown.
std::variant<SignedMrgObject, std::string> assemble_accord_family_genesis(
    const GenesisAssembleRequest& request, const std::string& created_at) {
  const json::Value& envelope = request.envelope;
  const std::string malformed = "malformed accord family envelope: ";
  const json::Value* members = envelope.is_object() ? envelope.find("members") : nullptr;
  if (members == nullptr || !members->is_array()) {
    return malformed + "missing or non-array `members`";
  }
  std::vector<std::string> member_ids;
  for (const json::Value& member : members->as_array()) {
    const json::Value* key_id = member.is_object() ? member.find("key_id") : nullptr;
    if (key_id == nullptr || !key_id->is_string())
      return malformed + "a member has no string `key_id`";
    member_ids.push_back(key_id->as_string());
  }
  {
    // Has to run before the comparison with the founders: members [a, a] would otherwise match
    // founders [a, a] and count one holder twice.
    std::set<std::string> seen;
    for (const std::string& id : member_ids) {
      if (!seen.insert(id).second) return AccordGenesisError::duplicate_roster_key(id).what();
    }
  }
  // Sorting copies makes the comparison ignore order but still count repeats. Members [b, a] match
  // founders [a, b] but not [a, a], so equality also proves that the founder ids are distinct.
  std::vector<std::string> sorted_members = member_ids;
  std::vector<std::string> sorted_founders;
  for (const ThresholdMember& founder : request.founders)
    sorted_founders.push_back(founder.member_id);
  std::sort(sorted_members.begin(), sorted_members.end());
  std::sort(sorted_founders.begin(), sorted_founders.end());
  if (sorted_members != sorted_founders) {
    return "envelope members " + quoted_list(sorted_members) + " do not match supplied founders " +
           quoted_list(sorted_founders);
  }
  {
    // Distinct ids could still share a key, letting one key holder sign for two seats. Each key
    // type has its own set, and a founder without an ML-DSA key is passed over there, so two
    // absent keys are not taken for a repeat.
    std::set<std::string> ed, pq;
    for (const ThresholdMember& founder : request.founders) {
      const bool ed_repeated = !ed.insert(founder.ed25519_public_key_base64).second;
      const bool pq_repeated = founder.mldsa65_public_key_base64 &&
                               !pq.insert(*founder.mldsa65_public_key_base64).second;
      if (ed_repeated || pq_repeated) {
        return AccordGenesisError::founder_key_reuse(founder.member_id).what();
      }
    }
  }
  for (const ThresholdMember& founder : request.founders) {
    if (founder.role != records::ThresholdRole::founder) {
      return "member " + debug_quoted(founder.member_id) + " is not role:founder";
    }
  }
  const json::Value* protocol = envelope.find("consensus_protocol");
  if (protocol == nullptr || !protocol->is_string())
    return malformed + "missing `consensus_protocol`";
  const auto fraction = quorum_fraction(protocol->as_string());
  if (!fraction) {
    return malformed + "consensus_protocol " + protocol->as_string() + " is not quorum:M/N";
  }
  const auto [m, n] = *fraction;
  // N must be the real roster size: "quorum:2/3" over four members is refused here, before the
  // majority test relies on n.
  if (n != member_ids.size()) {
    return malformed + "consensus_protocol N=" + std::to_string(n) + " != member count " +
           std::to_string(member_ids.size());
  }
  // The majority is strict, so any two quorums share a member. With n = 3, m = 2 passes since 4 >
  // 3; with n = 4, m = 2 is refused since 4 <= 4, and m = 3 passes.
  if (m < 1 || 2 * m <= n) return AccordGenesisError::not_strict_majority(m, n).what();
  // Canonical bytes do not depend on the whitespace or field order of the request, so a founder's
  // signature still verifies after the envelope has been reformatted in transit.
  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(envelope);
  } catch (const std::exception& error) {
    return "canonicalize: " + std::string(error.what());
  }
  // Returning without a throw means that the quorum was met. A shortfall is reported with the
  // number of valid signatures found; the other quorum errors pass on their own text.
  try {
    fenra::federation::membership::verify_quorum_signatures(
        {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()},
        request.founders, request.signatures, static_cast<std::size_t>(m));
  } catch (const QuorumError& error) {
    if (error.kind() == QuorumError::Kind::Insufficient) {
      return "founder quorum not met: " + std::to_string(error.first()) +
             " valid distinct signatures, need " + std::to_string(m);
    }
    return "founder quorum rejected: " + std::string(error.what());
  }

  SignedMrgObject genesis;
  genesis.kind = "accord_family_genesis";
  const json::Value* family_key_id = envelope.find("family_key_id");
  genesis.key_id = family_key_id != nullptr && family_key_id->is_string()
                       ? family_key_id->as_string()
                       : std::string(kAccordFamilyKeyId);
  genesis.created_at = created_at;
  json::Object body;
  // The whole envelope is stored, not just the checked fields, so the signed content can be
  // canonicalized again later.
  body.push_back("family", envelope);
  body.push_back("founder_signatures", request.signatures_value);
  genesis.body = json::Value(std::move(body));
  return genesis;
}

}  // namespace fenra::server::routes::accord
