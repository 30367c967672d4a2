/*
 * Builds a throwaway node and fills it with the rows that decide who may receive or open a
 * community key. A test normally calls community() first, which seeds the key rows and the roster,
 * then shapes the audience with device(), revoke_device() and removal(). Results are read through
 * directory() and blobs(), or straight from the tables with text() and count(). The directory, the
 * blob storage and the SQL helpers share one backend, so a row written through one is seen by the
 * others. blob_refusal() turns an expected exception into a value that a test can compare.
 */
#pragma once

// One SQLite node for the community-key procedures: its directory and its blob storage over
// the same fresh in-memory store. Communities, key rows, membership removals and key rows of
// other areas are written with SQL; devices through the directory's local occurrence write.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite::community_dek_test {

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Moves the whole seconds and keeps the fraction of the current time. Tests use an hour ahead so
// that a row is still pending when it is read.
inline base::Instant seconds_from_now(std::int64_t seconds) {
  base::Instant instant = base::Instant::now();
  instant.seconds += seconds;
  return instant;
}

// Published content keys of a device that is not this node.
inline records::EncryptionPubkeys fresh_pubkeys() {
  // The private halves are dropped when this function returns, so a wrap addressed to these keys
  // cannot be opened by the test's node. Each call makes new pairs.
  const crypto::X25519KeyPair x25519 = crypto::x25519_generate();
  const crypto::MlKem768KeyPair ml_kem = crypto::mlkem768_generate();
  return records::EncryptionPubkeys{base::base64_encode(x25519.public_key),
                                    base::base64_encode(ml_kem.encapsulation_key)};
}

// Holds the store and remembers which key rows it has seeded. That memory covers key() alone: a
// key row inserted through exec() is unknown to it.
class Node {
 public:
  Node() {
    // Lives until the constructor ends, so a capture that a test opens later does not see the
    // migration messages.
    base::log::Capture quiet;  // the migration runner logs every script
    backend_ = open("sqlite::memory:", true);
    directory_ = SqliteDirectory::create(backend_);
    blobs_ = std::make_unique<SqliteBlobStorage>(backend_);
  }

  const federation::FederationDirectory& directory() const { return *directory_; }
  const SqliteBlobStorage& blobs() const { return *blobs_; }
  SqliteBackend& backend() { return *backend_; }

  // This node's own content keys, as a device of a member would publish them.
  records::EncryptionPubkeys own_pubkeys() const {
    // Later calls must return the same identity as the first: tests publish these keys for a
    // device and ask for them again when wrapping a grant that this node has to open.
    const federation::ContentKemPublicKeys keys = blobs_->load_or_init_content_kem_identity();
    return records::EncryptionPubkeys{keys.content_x25519_pubkey_b64,
                                      keys.content_ml_kem_768_pubkey_b64};
  }

  void key(const std::string& key_id, const std::string& identity_type = "user") {
    // An id is seeded once and the type of its first call stays. For device("amy", "amy", ...) the
    // member call seeds amy as a user, and the agent call for the same id then does nothing.
    if (known_keys_.insert(key_id).second) {
      key_test::seed(*backend_, key_test::key_record(key_id, identity_type));
    }
  }

  // A community whose members joined at 2026-01-01, founded by the first.
  void community(const std::string& community_key_id, const std::vector<std::string>& members,
                 std::optional<std::string> policy_blob = std::nullopt) {
    key(community_key_id, "community");
    records::Community c;
    c.community_key_id = community_key_id;
    c.community_name = community_key_id;
    c.consensus_protocol = "founder_only";
    c.founded_at = at("2026-01-01T00:00:00Z");
    // The first member gets the founder role and the rest get none. An empty list gives a
    // community with an empty roster.
    for (std::size_t i = 0; i < members.size(); ++i) {
      key(members[i]);
      c.members.push_back(
          records::CommunityMember{members[i], at("2026-01-01T00:00:00Z"),
                                   i == 0 ? std::optional<std::string>("founder") : std::nullopt});
    }
    // The roster is encoded by the real codec so that the directory can parse the stored column.
    // Just the members field is taken from it. The other columns are set in the SQL below and have
    // to be kept in step with the record above by hand.
    const base::json::Value value = codecs::community_value(c);
    const std::string members_json = base::json::write_compact(*value.as_object().find("members"));
    backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_communities (community_key_id, community_name, members, "
          "founded_at, consensus_protocol, policy_blob, persist_row_hash, admitted_at) VALUES "
          "(?1, ?1, ?2, '2026-01-01T00:00:00+00:00', 'founder_only', ?3, 'h', "
          "'2026-01-01T00:00:00+00:00')");
      s.bind(1, community_key_id).bind(2, members_json).bind(3, policy_blob);
      s.run();
    });
  }

  // Passing no keys still writes the device, as one that has published none. The member need not
  // be on a roster, since both key rows are seeded here when absent.
  void device(const std::string& member, const std::string& occurrence_key_id,
              std::optional<records::EncryptionPubkeys> keys,
              const std::string& device_class = "phone",
              base::Instant asserted_at = at("2026-01-01T00:00:00Z")) {
    key(member);
    key(occurrence_key_id, "agent");
    records::IdentityOccurrence o;
    o.identity_key_id = member;
    o.occurrence_key_id = occurrence_key_id;
    o.device_class = device_class;
    o.asserted_at = asserted_at;
    o.encryption_pubkeys = std::move(keys);
    directory_->put_identity_occurrence_local(o);
  }

  void revoke_device(const std::string& member, const std::string& occurrence_key_id,
                     base::Instant effective_at) {
    records::IdentityOccurrenceRevocation r;
    r.identity_key_id = member;
    r.occurrence_key_id = occurrence_key_id;
    // Both instants are the same, so a revocation with a future effect also carries a future
    // revoked_at.
    r.revoked_at = effective_at;
    r.effective_at = effective_at;
    directory_->put_identity_occurrence_revocation_local(r);
  }

  // A membership removal as the directory stores it (not folded through any authority here).
  void removal(const std::string& community_key_id, const std::string& member,
               base::Instant effective_at) {
    // Seeding the key lets a test remove someone who was never on the roster. The roster column
    // itself is left as it was.
    key(member);
    backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_membership_revocations (community_key_id, "
          "removed_identity_key_id, removed_at, effective_at, persist_row_hash, admitted_at) "
          "VALUES (?1, ?2, ?3, ?3, 'h', ?3)");
      // Parameter 3 fills removed_at, effective_at and admitted_at alike, so this helper cannot
      // make a removal that was admitted at one time and takes effect at another.
      s.bind(1, community_key_id).bind(2, member).bind(3, base::format_rfc3339(effective_at));
      s.run();
    });
  }

  // Takes a batch, so one string may hold several statements separated by semicolons. Values have
  // to be written into the text, as nothing is bound.
  void exec(const std::string& sql) {
    backend_->run_writer_task([&](Connection& db) { db.execute_batch(sql); });
  }
  // Gives the first column of the first row. An empty result means either that no row matched or
  // that the column is NULL.
  std::optional<std::string> text(const std::string& sql) {
    return backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      if (!s.step()) return std::optional<std::string>();
      return s.column_optional_text(0);
    });
  }
  // Needs a query that yields a row, as COUNT(*) does even on an empty table.
  std::int64_t count(const std::string& sql) {
    return backend_->run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  }

 private:
  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<const SqliteDirectory> directory_;
  std::unique_ptr<SqliteBlobStorage> blobs_;
  std::set<std::string> known_keys_;
};

// The refusal a call throws, for matching its kind and text.
template <typename F>
federation::BlobError blob_refusal(F&& fn) {
  // Other exception types pass through and fail the test by themselves. If nothing is thrown, the
  // failure is recorded and a placeholder error is returned, so the caller's comparisons still
  // run.
  try {
    fn();
  } catch (const federation::BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no BlobError thrown";
  return federation::BlobError::backend("no error");
}

}  // namespace fenra::store::sqlite::community_dek_test
