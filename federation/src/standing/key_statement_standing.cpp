/*
 * Finds the standing of a key's statement from the directory and can write the result as compact
 * JSON. resolve_key_statement_standing needs two reads in order: the key record supplies the
 * public key whose SHA-256 is the subject for the revocation lookup. The gathered data then goes
 * to fold_key_statement_standing, which touches no directory. A read that the proxy does not
 * support counts as finding nothing, while other directory errors reach the caller.
 */
#include "fenra/federation/standing/key_statement_standing.hpp"

#include <optional>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"

namespace fenra::federation::standing {

namespace {

// The match is on the token's text, so renaming the token would turn a tolerated gap into a thrown
// error.
bool proxy_lacks_the_read(const records::FederationError& error) {
  return error.kind_token() == "federation_ops_proxy_unsupported";
}

}  // namespace

KeyStatementFold fold_key_statement_standing(std::string_view key_id, std::string_view subject,
                                             const std::vector<records::Revocation>& revocations,
                                             base::Instant statement_at, base::Instant now) {
  return statement_key_standing(key_id, subject, revocations, statement_at, now);
}

KeyStatementFold resolve_key_statement_standing(const FederationDirectory& directory,
                                                std::string_view key_id, base::Instant statement_at,
                                                base::Instant now) {
  std::optional<records::KeyRecord> record;
  try {
    record = directory.lookup_public_key(key_id);
  } catch (const records::FederationError& error) {
    if (!proxy_lacks_the_read(error)) throw;
  }
  std::string subject;
  std::vector<records::Revocation> revocations;
  // Without a record the subject and the revocations stay empty, and the fold then yields standing
  // 0 with considered 0.
  if (record) {
    try {
      // The fold compares this text with revoked_key_sha256_ed25519_raw as plain strings, so both
      // must use the same hex form.
      subject = base::hex_encode(records::ed25519_pubkey_sha256(record->pubkey_ed25519_base64));
    } catch (const records::Ed25519PubkeyError& malformed) {
      // The stored row itself is bad: a backend fault, never a standing.
      // The key id quoted and escaped: it is the stored row's text, whatever it holds.
      throw records::FederationError::backend(
          "stored pubkey of " + base::json::write_compact(base::json::Value(std::string(key_id))) +
          " is malformed: " + malformed.what());
    }
    try {
      revocations = directory.revocations_for_subject(subject);
    } catch (const records::FederationError& error) {
      if (!proxy_lacks_the_read(error)) throw;
    }
  }
  return fold_key_statement_standing(key_id, subject, revocations, statement_at, now);
}

std::string key_statement_fold_json(const KeyStatementFold& fold) {
  base::json::Object out;
  out.push_back("key_id", fold.author_key_id);
  out.push_back("statement_at", base::format_rfc3339(fold.claimed_at));
  out.push_back("standing", standing_word(fold.standing));
  // covered_by is left out when empty, so a reader must take its absence to mean that no
  // revocation covers the statement.
  if (!fold.covered_by.empty()) {
    base::json::Array covered;
    for (const std::string& id : fold.covered_by) covered.emplace_back(id);
    out.push_back("covered_by", std::move(covered));
  }
  out.push_back("considered", fold.considered);
  return base::json::write_compact(base::json::Value(std::move(out)));
}

}  // namespace fenra::federation::standing
