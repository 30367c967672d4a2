/*
 * Decides whether a genesis bundle may be installed and supplies the errors, row lookups and
 * operator notices that go with it. check_genesis_charter moves from structure to signatures:
 * serve nodes must hang from a carried holder, the charter must be signed by one and grant each
 * serve node its role, and enough distinct holders must have signed the bundle's digest. The first
 * failed rule throws a GenesisBundleError and nothing is written. The lookups return pointers into
 * the caller's bundle, and the banner functions put the no-root state into the log or on stderr.
 */
#include "node/trust_root/genesis_charter.hpp"

#include <iostream>
#include <set>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::server::routes::trust_root {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::trust_root";

// A string that equals the role, or an array with a string element that does.
bool holds_role(const json::Value* value, std::string_view role) {
  // An absent member reads as lacking the role, so the result of member() can be passed in without
  // a check.
  if (value == nullptr) return false;
  if (value->is_string()) return value->as_string() == role;
  if (value->is_array()) {
    // Elements that are not strings are passed over: ["infra:attest", 7, "infra:serve"] holds
    // "infra:serve". The comparison is exact, so "infra:serve:x" does not count.
    for (const json::Value& item : value->as_array()) {
      if (item.is_string() && item.as_string() == role) return true;
    }
  }
  return false;
}

// Folds "not an object" and "no such member" into null, so callers test one thing.
const json::Value* member(const json::Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

// Strips only spaces and tabs at the ends; a line break stays and makes a role comparison fail.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The role may stand in any of three places: the envelope's "roles", the comma-separated
// identity_type, or the record's own role list. One is enough.
bool carries_serve_role(const records::KeyRecord& record) {
  if (holds_role(member(record.registration_envelope, "roles"), "infra:serve")) return true;
  std::string_view types = record.identity_type;
  while (true) {
    // For "node, infra:serve" the comma is at 4: "node" fails, five characters are dropped, and "
    // infra:serve" matches once trimmed. Without a comma, substr takes the whole rest and the loop
    // ends after that piece, before remove_prefix could use npos.
    const std::size_t comma = types.find(',');
    if (trim(types.substr(0, comma)) == "infra:serve") return true;
    if (comma == std::string_view::npos) break;
    types.remove_prefix(comma + 1);
  }
  return contains_str("infra:serve", record.roles);
}

// Uses the same type and id test as charter_in in acceptance.cpp, which later picks the root to
// accept; change both together. The first match is returned, or null.
const records::Attestation* charter_of(const std::vector<records::SignedAttestation>& rows) {
  for (const records::SignedAttestation& signed_row : rows) {
    const records::Attestation& row = signed_row.attestation;
    if (row.attestation_type == "delegates_to" && row.attestation_id == "genesis-charter") {
      return &row;
    }
  }
  return nullptr;
}

// Accepts exactly 64 hex digits of either case, with no prefix. This checks the form only, not
// what the value commits to.
bool is_hex64(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  for (char c : value->as_string()) {
    // The cast is needed because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A serve node's scrub key, the charter's signer and each authorizing holder are all resolved
// through this lookup, so a key known elsewhere but not carried in the bundle does not count.
const records::KeyRecord* holder_of(const records::GenesisBundle& bundle, std::string_view key) {
  for (const records::SignedKeyRecord& holder : bundle.holders) {
    if (holder.record.key_id == key) return &holder.record;
  }
  return nullptr;
}

}  // namespace

// Each factory pairs a Kind with its message, so a caller can tell the failures apart without
// reading the text.
GenesisBundleError GenesisBundleError::no_serve_node() {
  return {Kind::NoServeNode,
          "genesis has no infra:serve-blessed serve node \u2014 attaching it would produce a DARK "
          "mesh (nothing could receive traces). Bless a canonical with infra:serve first "
          "(FENRAPersist#480)"};
}
GenesisBundleError GenesisBundleError::serve_node_lacks_role(std::string_view key_id) {
  return {Kind::ServeNodeLacksRole,
          "serve node " + std::string(key_id) + " does not carry the infra:serve role"};
}
GenesisBundleError GenesisBundleError::serve_node_not_rooted(std::string_view key_id) {
  return {Kind::ServeNodeNotRooted,
          "serve node " + std::string(key_id) +
              " scrub does not root to any accord holder in this bundle (not self-verifying)"};
}
GenesisBundleError GenesisBundleError::no_holders() {
  return {Kind::NoHolders, "genesis carries no accord holders (no anchor)"};
}
// Wraps failures of the store and of identity lookups, so acceptance.cpp can throw a single type
// whatever the cause was.
GenesisBundleError GenesisBundleError::directory(std::string_view detail) {
  return {Kind::Directory, "directory: " + std::string(detail)};
}
GenesisBundleError GenesisBundleError::no_charter() {
  return {Kind::NoCharter,
          "genesis carries no trust-root charter: attaching it would seed keys with no authority "
          "(trust_root_valid stays false and the capability gate stays shut)"};
}
GenesisBundleError GenesisBundleError::charter_invalid(std::string_view detail) {
  return {Kind::CharterInvalid, "trust-root charter invalid: " + std::string(detail)};
}
GenesisBundleError GenesisBundleError::serve_node_not_granted(std::string_view key_id) {
  return {Kind::ServeNodeNotGranted,
          "serve node " + std::string(key_id) +
              " carries no infra:serve grant from the charter root \u2014 the capability would "
              "not root to the trust root"};
}
GenesisBundleError GenesisBundleError::quorum_not_met(std::uint64_t have, std::uint64_t need) {
  return {Kind::QuorumNotMet, "genesis authorized by " + std::to_string(have) +
                                  " holder(s), the family's entrenched quorum needs " +
                                  std::to_string(need)};
}
GenesisBundleError GenesisBundleError::holder_authorization_invalid(std::string_view detail) {
  return {Kind::HolderAuthorizationInvalid, "holder authorization invalid: " + std::string(detail)};
}

// Tells "held with other content" from a real failure by the message alone; two of the phrases are
// the usual SQLite and PostgreSQL wording for a unique key clash. install_genesis_bundle goes on
// after a match and stops otherwise, so a phrase that is too broad would hide failed writes. The
// match is case-sensitive.
bool is_conflict_refusal(std::string_view text) {
  for (std::string_view needle : {"already exists", "conflicts with existing row",
                                  "UNIQUE constraint failed", "duplicate key value"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Looks for a "scores" row about the key whose dimension is "accord:lifecycle:v1", and returns the
// first in bundle order, not the newest. Null means none, which the charter check only warns
// about.
const records::Attestation* find_accord_heartbeat(
    const std::vector<records::SignedAttestation>& attestations, std::string_view key_id) {
  for (const records::SignedAttestation& signed_row : attestations) {
    const records::Attestation& row = signed_row.attestation;
    const json::Value* dimension = member(row.attestation_envelope, "dimension");
    if (row.attestation_type == "scores" && row.attested_key_id == key_id && dimension &&
        dimension->is_string() && dimension->as_string() == "accord:lifecycle:v1") {
      return &row;
    }
  }
  return nullptr;
}

// The root is the key the charter is about; the key that signed it is one of the holders.
std::optional<std::string> charter_root_key_id(
    const std::vector<records::SignedAttestation>& attestations) {
  if (const records::Attestation* charter = charter_of(attestations))
    return charter->attested_key_id;
  return std::nullopt;
}

// Answers the first row whose dimension label is missing or wrong, or none when the labels are in
// order. Unlike check_genesis_charter it does not throw, and it looks at labels rather than at
// signatures or quorum.
std::optional<std::string> charter_gap(const records::GenesisBundle& bundle) {
  const records::Attestation* charter = charter_of(bundle.attestations);
  if (charter == nullptr) return "genesis-charter (absent)";
  const json::Value* dimension = member(charter->attestation_envelope, "dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      dimension->as_string() != "trust:charter:v1") {
    return "genesis-charter";
  }
  std::set<std::string, std::less<>> serve;
  for (const records::SignedKeyRecord& node : bundle.serve_nodes) serve.insert(node.record.key_id);
  // Without serve nodes there can be no grants to label, so a well-labelled charter is all that is
  // needed.
  if (serve.empty()) return std::nullopt;
  for (const records::SignedAttestation& signed_row : bundle.attestations) {
    const records::Attestation& row = signed_row.attestation;
    // Leaves only delegations from the charter's signer to a serve node that include infra:serve;
    // other rows need no "trust:confers:v1" label and must not be reported.
    if (row.attestation_type != "delegates_to" || !serve.contains(row.attested_key_id) ||
        row.attesting_key_id != charter->attesting_key_id ||
        !holds_role(member(row.attestation_envelope, "scope"), "infra:serve")) {
      continue;
    }
    const json::Value* d = member(row.attestation_envelope, "dimension");
    if (d == nullptr || !d->is_string() || d->as_string() != "trust:confers:v1") {
      return row.attestation_id;
    }
  }
  return std::nullopt;
}

// The prefix alone is not enough: the text must also parse. check_genesis_charter relies on this
// when it later reads the parsed value without testing it.
bool is_quorum_protocol(std::string_view text) {
  return text.size() >= 7 && text.starts_with("quorum:") &&
         fenra::federation::genesis::parse_genesis_quorum(text).has_value();
}

bool contains_str(std::string_view text, const std::vector<std::string>& list) {
  for (const std::string& item : list) {
    if (item == text) return true;
  }
  return false;
}

// Runs through the rules in order and throws at the first one broken, so the error names one
// problem even if there are more. Only the missing heartbeat is let through with a warning.
// Signature checks come last, after the cheaper structural ones.
void check_genesis_charter(const records::GenesisBundle& bundle) {
  // Holders come first because later rules resolve keys against them and the quorum is computed
  // from their number.
  if (bundle.holders.empty()) throw GenesisBundleError::no_holders();
  if (bundle.serve_nodes.empty()) throw GenesisBundleError::no_serve_node();
  for (const records::SignedKeyRecord& node : bundle.serve_nodes) {
    if (!carries_serve_role(node.record)) {
      throw GenesisBundleError::serve_node_lacks_role(node.record.key_id);
    }
    // The scrub key must be a holder in this same bundle, so the bundle can be checked without
    // asking a directory.
    if (holder_of(bundle, node.record.scrub_key_id) == nullptr) {
      throw GenesisBundleError::serve_node_not_rooted(node.record.key_id);
    }
  }
  const records::Attestation* charter = charter_of(bundle.attestations);
  if (charter == nullptr) throw GenesisBundleError::no_charter();
  if (holder_of(bundle, charter->attesting_key_id) == nullptr) {
    throw GenesisBundleError::charter_invalid("charter signer " + charter->attesting_key_id +
                                              " is not a holder carried in this bundle");
  }
  const json::Value* scope = member(charter->attestation_envelope, "scope");
  // Both scopes are required of the charter, although a serve node's own grant below needs only
  // infra:serve.
  for (std::string_view needed : {"infra:serve", "infra:attest"}) {
    if (!holds_role(scope, needed)) {
      throw GenesisBundleError::charter_invalid(
          "charter scope is missing " + std::string(needed) +
          " (the root minimum is infra:serve AND infra:attest)");
    }
  }
  if (!is_hex64(member(charter->attestation_envelope, "pre_rotation_commitment"))) {
    throw GenesisBundleError::charter_invalid(
        "charter carries no well-formed pre_rotation_commitment (64 hex)");
  }
  // Carrying the role in its key record is not enough for a serve node: the charter's signer must
  // also have delegated infra:serve to it, or the capability would not lead back to the root.
  for (const records::SignedKeyRecord& node : bundle.serve_nodes) {
    bool granted = false;
    for (const records::SignedAttestation& signed_row : bundle.attestations) {
      const records::Attestation& row = signed_row.attestation;
      if (row.attestation_type == "delegates_to" &&
          row.attesting_key_id == charter->attesting_key_id &&
          row.attested_key_id == node.record.key_id &&
          holds_role(member(row.attestation_envelope, "scope"), "infra:serve")) {
        granted = true;
        break;
      }
    }
    if (!granted) throw GenesisBundleError::serve_node_not_granted(node.record.key_id);
  }
  const std::string& root = charter->attested_key_id;
  if (find_accord_heartbeat(bundle.attestations, root) == nullptr) {
    base::log::warn(kTarget,
                    "genesis bundle carries no accord heartbeat about the trust root. NOT fatal "
                    "\u2014 v23 reports liveness as a band beside the verdict rather than gating "
                    "on it \u2014 but consumers will show this root's drill-freshness as "
                    "unknown/red until one exists.",
                    {{"trust_root", root}});
  }
  // Must stay ahead of the quorum arithmetic below, which dereferences the parse of this same
  // text.
  if (!is_quorum_protocol(bundle.consensus_protocol)) {
    throw GenesisBundleError::holder_authorization_invalid(
        "bundle carries no parseable consensus_protocol (got " + bundle.consensus_protocol +
        ") \u2014 a verifier must not guess how many holders authorized this");
  }
  // The holders sign the digest of the canonical body, as every genesis quorum check reads it.
  std::array<std::uint8_t, 32> digest{};
  // Computed once, since all authorizations cover the same digest. A body that cannot be digested
  // is reported as a charter problem, because no single holder is to blame.
  try {
    digest = fenra::federation::genesis::authorization_digest(bundle);
  } catch (const std::exception& e) {
    throw GenesisBundleError::charter_invalid(std::string("digest: ") + e.what());
  }
  std::set<std::string, std::less<>> seen;
  // Each listed authorization must hold up. One from an unknown holder, a repeated one or a bad
  // signature rejects the bundle, even if the others would reach the quorum.
  for (const records::GenesisAuthorization& auth : bundle.authorizations) {
    const records::KeyRecord* holder = holder_of(bundle, auth.holder_key_id);
    if (holder == nullptr) {
      throw GenesisBundleError::holder_authorization_invalid(
          auth.holder_key_id + " is not a holder carried in this bundle");
    }
    // insert reports false for an id already in the set, so one holder listed twice cannot count
    // as two; the set's size is then the number of distinct signers.
    if (!seen.insert(auth.holder_key_id).second) {
      throw GenesisBundleError::holder_authorization_invalid(
          "duplicate authorization from " + auth.holder_key_id +
          " \u2014 m-of-n counts DISTINCT holders");
    }
    // The post-quantum signature and key are passed together or not at all, depending on whether
    // the holder's record has an ML-DSA key. Under the strict policy the verifier decides if a
    // missing half is acceptable; its result comes back as an exception or none.
    try {
      (void)records::verify_hybrid_signature(
          digest, auth.signature_classical,
          holder->pubkey_ml_dsa_65_base64 ? std::optional<std::string_view>(auth.signature_pqc)
                                          : std::nullopt,
          holder->pubkey_ed25519_base64,
          holder->pubkey_ml_dsa_65_base64
              ? std::optional<std::string_view>(*holder->pubkey_ml_dsa_65_base64)
              : std::nullopt,
          records::HybridPolicy::strict(), std::nullopt);
    } catch (const std::exception& e) {
      throw GenesisBundleError::holder_authorization_invalid(auth.holder_key_id +
                                                             ": hybrid-verify failed: " + e.what());
    }
  }
  const auto fraction = fenra::federation::genesis::parse_genesis_quorum(bundle.consensus_protocol);
  // The quorum's first number is raised to a strict majority when it is lower. With 5 holders the
  // majority is 5 / 2 + 1 = 3, so a first number of 2 still needs 3 signatures, while 4 needs 4.
  const std::uint64_t need =
      std::max<std::uint64_t>(fraction->first, bundle.holders.size() / 2 + 1);
  // An empty authorization list ends here with 0 signers, since `need` is at least 1.
  if (seen.size() < need) throw GenesisBundleError::quorum_not_met(seen.size(), need);
}

// Builds the text without printing it, so the log and stderr show the same box.
std::string no_trust_root_banner_text(std::string_view posture) {
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "\u2550";
  std::string out = "\n";
  out += "\u2554" + rule + "\u2557\n";
  out +=
      "\u2551  NO TRUST ROOT CONFIGURED \u2014 import one, or create one.               \u2551\n";
  out += "\u2551                                                                      \u2551\n";
  out += "\u2551  This node runs and reports, but every root-requiring gate refuses   \u2551\n";
  out += "\u2551  and no trace:* row is served until it is rooted.                    \u2551\n";
  out += "\u2551                                                                      \u2551\n";
  out += "\u2551  IMPORT  a portable trust root you already hold:                     \u2551\n";
  out += "\u2551          POST /v1/trust-root/import                                  \u2551\n";
  out += "\u2551  CREATE  a new one by running the genesis ceremony:                  \u2551\n";
  out +=
      "\u2551          the Accord card \u2192 Found accord (2-of-3 holders)             \u2551\n";
  out += "\u2551  LIST    what is installed:  GET    /v1/trust-root                   \u2551\n";
  out += "\u2551  DELETE  an installed root:  DELETE /v1/trust-root/{key_id}          \u2551\n";
  out += "\u255a" + rule + "\u255d";
  // Placed below the box because its length varies and would break the frame.
  out += "\nposture: " + std::string(posture);
  return out;
}

namespace {
std::string no_trust_root_line(std::string_view posture) {
  return "[fenra-server] NO TRUST ROOT CONFIGURED \u2014 import or create one (" +
         std::string(posture) + ")\n";
}
}  // namespace

// Logs the full box but only returns the short line, ending in a newline; showing that line is
// left to the caller.
std::string no_trust_root_banner(std::string_view posture) {
  base::log::warn(kTarget, no_trust_root_banner_text(posture));
  return no_trust_root_line(posture);
}

// Writes the box and the short line straight to stderr instead of the log, and flushes so the
// notice is out even if the process ends soon after.
void no_trust_root_notice(std::string_view detail) {
  std::cerr << no_trust_root_banner_text(detail) << "\n" << no_trust_root_line(detail) << std::flush;
}

}  // namespace fenra::server::routes::trust_root
