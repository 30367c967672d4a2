/*
 * Walks from a key to the key that signed its record, and onwards, until a self-signed record ends
 * the chain or a refusal stops it. Each step reads one record from the directory and copies it
 * into a link, and the last link's identity type decides whether the chain ends at a steward. The
 * walk compares key ids and checks no signatures, so a returned chain is material for
 * verification, not its outcome. Refusals come back as RootingRejection values, labelled from one
 * table.
 */
#include "fenra/federation/rooting/provenance_chain.hpp"

#include <array>
#include <unordered_set>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/provenance_verify.hpp"

namespace fenra::federation::rooting {

namespace {

// The table takes its length from the variant, so surplus rows do not compile. A missing row,
// however, leaves empty names, and a changed order mislabels refusals, so the table and the
// variant must be changed together.
struct Names {
  std::string_view name, reason, kind;
};

// Indexed by the variant's position, which is the declared order.
constexpr std::array<Names, std::variant_size_v<RootingRejection::Variant>> kNames{{
    {"UnknownKeyId", "unknown_key_id", "rooting_unknown_key_id"},
    {"PubkeyMismatch", "pubkey_mismatch", "rooting_pubkey_mismatch"},
    {"BrokenProvenanceLink", "broken_provenance_link", "rooting_broken_provenance_link"},
    {"UnsignedProvenanceLink", "unsigned_provenance_link", "rooting_unsigned_provenance_link"},
    {"NotRootedAtSteward", "not_rooted_at_steward", "rooting_not_rooted_at_steward"},
    {"TerminusNotInAnchor", "terminus_not_in_anchor", "rooting_terminus_not_in_anchor"},
    {"CycleDetected", "cycle_detected", "rooting_cycle_detected"},
    {"OverDepth", "over_depth", "rooting_over_depth"},
    {"DirectoryError", "directory_error", "rooting_directory_error"},
}};

}  // namespace

std::string_view RootingRejection::kind() const noexcept { return kNames[v_.index()].kind; }
std::string_view RootingRejection::name() const noexcept { return kNames[v_.index()].name; }
std::string_view RootingRejection::reason() const noexcept { return kNames[v_.index()].reason; }

std::string RootingRejection::render() const {
  std::string out(name());
  out += " { ";
  bool first = true;
  // Gives the form "Name { field: value, field: value }". Strings are quoted and escaped, which
  // keeps a key id with odd characters readable; any other field type goes through std::to_string
  // and so has to be numeric.
  std::visit(
      [&](const auto& refusal) {
        refusal.each([&](std::string_view field, const auto& value) {
          if (!first) out += ", ";
          first = false;
          out += field;
          out += ": ";
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            base::append_quoted_debug(out, value, base::DebugEscapes::kUnicodeControls);
          } else {
            out += std::to_string(value);
          }
        });
      },
      v_);
  out += " }";
  return out;
}

bool is_steward_bootstrap(std::string_view identity_type) {
  static const std::string kRoles[] = {"steward", "accord_holder"};
  return records::identity_type_claims_any(identity_type, kRoles);
}

records::ProvenanceLink provenance_link(const records::KeyRecord& record) {
  // The codec's form ends in "Z"; a chain writes the UTC offset out.
  std::string signed_at = base::format_rfc3339(record.scrub_timestamp);
  if (!signed_at.empty() && signed_at.back() == 'Z')
    signed_at.replace(signed_at.size() - 1, 1, "+00:00");
  // A record counts as self-signed when its scrub key id equals its own key id. This is a
  // comparison of ids alone, and it is what ends the walk.
  return records::ProvenanceLink{
      .key_id = record.key_id,
      .pubkey_ed25519_base64 = record.pubkey_ed25519_base64,
      .pubkey_ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64,
      .identity_type = record.identity_type,
      .identity_ref = record.identity_ref,
      .registration_envelope = record.registration_envelope,
      .original_content_hash = record.original_content_hash,
      .scrub_signature_classical = record.scrub_signature_classical,
      .scrub_signature_pqc = record.scrub_signature_pqc,
      .scrub_key_id = record.scrub_key_id,
      .scrub_timestamp = std::move(signed_at),
      .is_self_signed = record.scrub_key_id == record.key_id,
  };
}

// Links are stored from the requested key towards the terminus. A base::Error from the lookup
// becomes a DirectoryError refusal; exceptions of other types pass through to the caller.
ChainOutcome provenance_chain(const FederationDirectory& directory, std::string_view key_id) {
  std::string current(key_id);
  std::unordered_set<std::string> visited;
  std::vector<records::ProvenanceLink> links;
  while (true) {
    // Depth before cycle before lookup: at most kMaxProvenanceDepth reads.
    if (links.size() == records::kMaxProvenanceDepth) {
      // A chain of exactly the maximum length is still accepted if its last link is self-signed,
      // because the walk returns before coming back to this test.
      return RootingRejection(OverDepth{records::kMaxProvenanceDepth});
    }
    // insert reports false for an id already seen. If A is signed by B and B by A, the third round
    // meets A again and names it in the refusal, provided the depth limit has not been reached
    // first.
    if (!visited.insert(current).second) return RootingRejection(CycleDetected{current});
    std::optional<records::KeyRecord> record;
    try {
      record = directory.lookup_public_key(current);
    } catch (const base::Error& e) {
      return RootingRejection(DirectoryError{e.what()});
    }
    if (!record) {
      // The first lookup failing means that the requested key itself is unknown. Later, it means
      // that the last good link names a signer the directory does not hold, so both ids are
      // reported.
      if (links.empty()) return RootingRejection(UnknownKeyId{current});
      return RootingRejection(BrokenProvenanceLink{links.back().key_id, current});
    }
    links.push_back(provenance_link(*record));
    const records::ProvenanceLink& link = links.back();
    if (link.is_self_signed) {
      // Worked out before the return because `link` refers into `links`, which is moved away
      // there. A terminus that is no steward still yields a chain, with the flag false, and
      // judging it is left to the caller.
      const bool steward = is_steward_bootstrap(link.identity_type);
      return records::ProvenanceChain{std::string(key_id), std::move(links), steward};
    }
    // Copies the signer's id, so `current` stays valid when the next push_back reallocates
    // `links`.
    current = link.scrub_key_id;
  }
}

}  // namespace fenra::federation::rooting
