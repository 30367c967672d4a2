/*
 * Turns what the directory holds about one peer key into a JSON verdict that an operator can read.
 * The key record is looked up first, and without one there is nothing more to test. With a record,
 * the provenance chain is walked and summarised link by link, then the root binding is tested
 * against the public key in that record. A confirmed and a rejected verdict both carry the chain,
 * so the two can be compared link by link.
 */
#include "loops/delivery/rooting_verdict.hpp"

#include <algorithm>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rooting/provenance_chain.hpp"
#include "fenra/federation/rooting/root_binding.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::server::loops::delivery {

namespace json = base::json;

namespace {

constexpr std::string_view kNoRecordHint =
    "the directory holds no key record for this peer \u2014 nothing to root; the Key plane has "
    "not delivered it yet";
// One text goes out with each rejection, whatever its kind, so a kind that is renamed or added
// needs its entry here.
constexpr std::string_view kRejectedHint =
    "kind names the gate: unknown_key_id = the Key plane has not delivered the record; "
    "not_rooted_at_steward = the chain's terminus is not a steward/accord_holder; "
    "terminus_not_in_anchor = the terminus pubkey is not in FENRA_TEST_TRUST_ROOT (six-var block "
    "incomplete or stale); unsigned_provenance_link = a link's hybrid scrub does not verify "
    "against its scrubber's pubkey \u2014 compare that link's envelope_keys and scrub_key_id "
    "with the copy on the node that produced it";

// An object whose members are written in byte order of their names.
json::Value sorted_object(std::vector<std::pair<std::string, json::Value>> members) {
  // Sorting here lets callers list members in reading order: `verdict` then `hint` is written as
  // `hint` then `verdict`.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [name, value] : members) out.push_back(name, std::move(value));
  return json::Value(std::move(out));
}

// The first 12 bytes, or "" when fewer exist or byte 12 continues a UTF-8 character.
std::string hash_prefix(const std::string& hash) {
  // A value of exactly 12 bytes comes back whole. With 13 or more, byte 12 is tested: 0x80 to 0xBF
  // marks a continuation byte, so cutting there would split a character and leave invalid UTF-8 in
  // the JSON.
  if (hash.size() < 12) return {};
  if (hash.size() > 12 && (static_cast<unsigned char>(hash[12]) & 0xC0) == 0x80) return {};
  return hash.substr(0, 12);
}

json::Value link_summary(const records::ProvenanceLink& link) {
  std::vector<std::string> keys;
  // An envelope that is not an object gives an empty `envelope_keys` array instead of failing the
  // summary.
  if (link.registration_envelope.is_object()) {
    for (const auto& [name, value] : link.registration_envelope.as_object()) keys.push_back(name);
    std::sort(keys.begin(), keys.end());
  }
  json::Array envelope_keys;
  for (const std::string& k : keys) envelope_keys.emplace_back(k);
  return sorted_object({
      {"key_id", json::Value(link.key_id)},
      {"identity_type", json::Value(link.identity_type)},
      {"scrub_key_id", json::Value(link.scrub_key_id)},
      {"is_self_signed", json::Value(link.is_self_signed)},
      {"scrub_sig_classical_len",
       json::Value(static_cast<std::int64_t>(link.scrub_signature_classical.size()))},
      {"scrub_sig_pqc_len", json::Value(static_cast<std::int64_t>(
                                link.scrub_signature_pqc ? link.scrub_signature_pqc->size() : 0))},
      {"envelope_keys", json::Value(std::move(envelope_keys))},
      {"original_content_hash", json::Value(hash_prefix(link.original_content_hash))},
  });
}

// A walk that is rejected still yields an array, holding one object with `chain_error` and
// `detail`, so readers of `chain` find the same outer shape either way.
json::Value chain_of(const federation::FederationDirectory& directory, std::string_view key_id) {
  json::Array chain;
  const auto outcome = federation::rooting::provenance_chain(directory, key_id);
  if (const auto* walked = std::get_if<records::ProvenanceChain>(&outcome)) {
    for (const records::ProvenanceLink& link : walked->chain) chain.push_back(link_summary(link));
  } else {
    const auto& rejection = std::get<federation::rooting::RootingRejection>(outcome);
    chain.push_back(sorted_object({{"chain_error", json::Value(std::string(rejection.kind()))},
                                   {"detail", json::Value(rejection.render())}}));
  }
  return json::Value(std::move(chain));
}

}  // namespace

json::Value peer_rooting_verdict(const federation::FederationDirectory& directory,
                                 std::string_view key_id) {
  std::optional<records::KeyRecord> record;
  try {
    // A lookup that throws becomes `directory_error`, kept apart from `no_record`, where the
    // directory did answer and holds nothing.
    record = directory.lookup_public_key(key_id);
  } catch (const std::exception& error) {
    return sorted_object({{"verdict", json::Value("directory_error")},
                          {"error", json::Value(std::string(error.what()))}});
  }
  if (!record) {
    return sorted_object(
        {{"verdict", json::Value("no_record")}, {"hint", json::Value(std::string(kNoRecordHint))}});
  }
  json::Value chain = chain_of(directory, key_id);
  // A starting value only: the assignment or the handler below replaces it.
  federation::rooting::RootingVerdict verdict =
      federation::rooting::Rejected{federation::rooting::DirectoryError{"root_binding failed"}};
  try {
    verdict = federation::rooting::root_binding(directory, key_id, record->pubkey_ed25519_base64);
  } catch (const std::exception& error) {
    // A throw is reported as a rejection carrying the exception's text, so it takes the same path
    // as a refused binding and keeps the chain.
    verdict = federation::rooting::Rejected{federation::rooting::DirectoryError{error.what()}};
  }
  if (std::holds_alternative<federation::rooting::Confirmed>(verdict)) {
    return sorted_object({{"verdict", json::Value("confirmed")}, {"chain", std::move(chain)}});
  }
  // `std::get` throws on any other alternative, so a new verdict type would need its own branch
  // before this line.
  const auto& rejection = std::get<federation::rooting::Rejected>(verdict).rejection;
  return sorted_object({{"verdict", json::Value("rejected")},
                        {"kind", json::Value(std::string(rejection.kind()))},
                        {"detail", json::Value(rejection.render())},
                        {"chain", std::move(chain)},
                        {"hint", json::Value(std::string(kRejectedHint))}});
}

}  // namespace fenra::server::loops::delivery
