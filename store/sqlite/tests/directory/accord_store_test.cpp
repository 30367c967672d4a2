// The accord's live quorum on SQLite: issued nonces, proposals, participations, decisions and
// active halts. Each write is shown once (an identical re-write is a no-op, a different one is
// refused with its text and leaves the first), reads give back exactly what was written, a
// refusal writes nothing, arrival stamps never go backwards, and concurrent writers of one key on
// a file store (writer plus readers) leave exactly one row.

#include "fenra/records/accord_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/accord_store.hpp"

namespace fenra::store::sqlite {
namespace {

namespace json = base::json;
using records::AccordAction;
using records::AccordDecision;
using records::AccordParticipation;
using records::AccordProposal;
using records::AccordVote;
using records::FederationError;
using records::ThresholdMember;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The one family that proposals and votes belong to by default; tests that need a stranger use
// "fam-other".
constexpr std::string_view kFamily = "fam-accord";

// Returns a view without copying, so the text has to outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// These words go into the signed text and are also what the vote column holds, so changing one
// breaks signatures and the stored form alike. The final return is reached only by a value outside
// the enum.
std::string vote_word(AccordVote vote) {
  switch (vote) {
    case AccordVote::yes:
      return "yes";
    case AccordVote::no:
      return "no";
    case AccordVote::abstain:
      return "abstain";
  }
  return "";
}

// A holder of an accord seat with real hybrid keys, voting as a holder's client does: Ed25519
// over the signing text, ML-DSA-65 over the text followed by the Ed25519 signature.
struct Holder {
  std::string member_id;
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair ml;

  // The roster entry pins both public keys. A vote is checked against these keys, so a test can
  // alter a seat to make an honest signature fail.
  ThresholdMember seat() const {
    return {member_id, records::ThresholdRole::founder, base::base64_encode(ed.public_key()),
            base::base64_encode(ml.verifying_key())};
  }

  // The text is built from the participation's own fields, with both timestamps exactly as the
  // caller wrote them. Line order and separators are part of what is signed, and any field changed
  // after this call makes the signature invalid.
  records::ThresholdSignature sign(const AccordParticipation& p) const {
    const std::string text = "fenra.accord_participation.v1\nfamily_key_id=" + p.family_key_id +
                             "\nproposal_digest=" + p.proposal_digest +
                             "\nmember_id=" + p.member_id +
                             "\nproof_of_life=true\nvote=" + vote_word(p.vote) +
                             "\nwindow_until=" + p.window_until + "\nsigned_at=" + p.signed_at;
    const crypto::Ed25519Signature classical = ed.sign(bytes_of(text));
    std::vector<std::uint8_t> bound(text.begin(), text.end());
    // The classical signature is appended before the second one is made, which ties the two halves
    // together: neither can be swapped for another without breaking the ML-DSA-65 check.
    bound.insert(bound.end(), classical.begin(), classical.end());
    return {p.member_id, base::base64_encode(classical),
            base::base64_encode(crypto::mldsa65_sign_deterministic(ml.signing_key(), bound))};
  }

  // This holder's vote on `proposal`, signed as it stands.
  AccordParticipation vote(const AccordProposal& proposal, AccordVote vote,
                           std::string signed_at = "2026-03-01T09:00:00.123456789Z") const {
    AccordParticipation p;
    p.family_key_id = proposal.family_key_id;
    p.proposal_digest = federation::accord::compute_proposal_digest(proposal);
    p.member_id = member_id;
    p.vote = vote;
    p.window_until = "2026-03-01T12:00:00+02:00";
    p.signed_at = std::move(signed_at);
    // Signing comes last because it covers the fields set above. The default signed_at carries
    // nine fractional digits, so a loss of precision in the store would be noticed.
    p.signature = sign(p);
    return p;
  }
};

// The keys depend only on the seed byte. Two holders made with the same byte and different names
// therefore share their keys, which the one-vote test uses for its alias.
Holder make_holder(std::string member_id, std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed);
  // Gives the second key pair a seed of its own. For seed byte 1 the first byte changes from 0x01
  // to 0x5b.
  seed[0] ^= 0x5a;
  crypto::MlDsa65KeyPair ml = crypto::mldsa65_keypair_from_seed(seed);
  return {std::move(member_id), std::move(ed), std::move(ml)};
}

// Builds a proposal in memory only. The window has a +02:00 offset and half a second, so the
// normalised column form differs visibly from the caller's text. Changing the nonce or the payload
// gives a proposal with another digest.
AccordProposal proposal(std::string nonce = "nonce-1", std::string payload = "pay-1") {
  AccordProposal p;
  p.family_key_id = std::string(kFamily);
  p.action = AccordAction::fire;
  p.nonce = std::move(nonce);
  p.window_until = "2026-03-01T12:00:00.5+02:00";
  p.prior_family_digest = "prior-1";
  p.payload_sha256 = std::move(payload);
  return p;
}

// The digest is the key under which a proposal, its votes and its decision are found, so it has to
// be taken from the proposal exactly as it was stored.
std::string digest_of(const AccordProposal& p) {
  return federation::accord::compute_proposal_digest(p);
}

// The tally is written by hand and agrees with itself: two live holders, two yes votes. The
// decision tests store no participations, and the store accepts the decision all the same.
AccordDecision decision_on(const AccordProposal& p) {
  AccordDecision d;
  d.proposal = p;
  d.live_set = {"holder-a", "holder-b"};
  d.yes = 2;
  d.no = 0;
  d.abstain = 0;
  d.authorized = true;
  return d;
}

std::shared_ptr<SqliteBackend> memory_store() {
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return open("sqlite::memory:", true);
}

// A migrated file store with readers, removed at the end.
class FileStore {
 public:
  // The process id keeps parallel test processes apart and the name keeps tests within one process
  // apart. Files left over under the same name are deleted first, so that the store starts empty
  // and runs its migrations.
  explicit FileStore(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("fenra-accord-" + name + "-" + std::to_string(::getpid()) + ".db")) {
    remove();
    base::log::Capture quiet;
    backend_ = open("sqlite:///" + path_.string(), false);
  }
  // The backend is released before its files are deleted. A directory also holds the backend, so
  // it must be declared after the FileStore and thus be destroyed before it.
  ~FileStore() {
    backend_.reset();
    remove();
  }
  const std::shared_ptr<SqliteBackend>& backend() const { return backend_; }

 private:
  void remove() {
    // SQLite's write-ahead mode keeps two companion files next to the database. A name that does
    // not exist is no error for the remove call.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix);
    }
  }
  std::filesystem::path path_;
  std::shared_ptr<SqliteBackend> backend_;
};

// One text column of every row of `sql` as SQLite holds it.
std::vector<std::string> disk_texts(SqliteBackend& backend, const std::string& sql) {
  // Runs on the writer connection and so sees the latest written state. The text read refuses
  // other column types, which is why callers join integers into a string or cast them. NULL comes
  // back as the word "NULL".
  return backend.run_writer_task([&](Connection& db) {
    Statement statement = db.prepare_uncached(sql);
    std::vector<std::string> texts;
    while (statement.step()) {
      texts.push_back(statement.column_is_null(0) ? "NULL" : statement.column_text(0));
    }
    return texts;
  });
}

void disk_execute(SqliteBackend& backend, const std::string& sql) {
  // Goes straight to the tables, past the checks of the directory. Tests use it to plant rows that
  // the interface itself would not write, such as unreadable stamps or undecodable JSON.
  backend.run_writer_task([&](Connection& db) { db.execute_batch(sql); });
}

// A call that unexpectedly succeeds returns "(no error)" and so fails the text comparison.
// Exceptions of any other type pass through and fail the test directly.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error.what();
  }
  return "(no error)";
}

class AccordStoreTest : public ::testing::Test {
 protected:
  // The members are initialised in declaration order, so backend_ has to stay above directory_,
  // which is built from it.
  AccordStoreTest() : backend_(memory_store()), directory_(SqliteDirectory::create(backend_)) {}

  // Issues the proposal's nonce and stores it.
  AccordProposal stored_proposal(AccordProposal p = proposal(),
                                 std::optional<json::Value> signature = std::nullopt) {
    // The nonce has to come first, because a proposal whose nonce was not issued is refused.
    // Issuing it again does nothing, so this helper can be called repeatedly with the same nonce.
    directory_->issue_accord_nonce(p.family_key_id, p.nonce);
    directory_->put_accord_proposal(p, signature);
    return p;
  }

  std::vector<std::string> column(const std::string& sql) { return disk_texts(*backend_, sql); }

  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<SqliteDirectory> directory_;
};

// ---- Issued nonces ----

TEST_F(AccordStoreTest, NonceIssuedOnceForItsFamilyOnly) {
  EXPECT_FALSE(directory_->accord_nonce_issued(kFamily, "nonce-1"));
  directory_->issue_accord_nonce(kFamily, "nonce-1");
  const std::vector<std::string> first = column("SELECT issued_at FROM accord_issued_nonce");
  ASSERT_EQ(first.size(), 1u);
  directory_->issue_accord_nonce(kFamily, "nonce-1");
  // The stamp is compared as text, so even a rewrite of the row with a fresh time would be caught.
  EXPECT_EQ(column("SELECT issued_at FROM accord_issued_nonce"), first);
  EXPECT_THAT(first[0], testing::EndsWith("+00:00"));

  struct Case {
    std::string family, nonce;
    bool issued;
  };
  // Issuance is looked up by the pair of family and nonce; matching only one of the two does not
  // count.
  for (const Case& c : std::vector<Case>{{std::string(kFamily), "nonce-1", true},
                                         {"fam-other", "nonce-1", false},
                                         {std::string(kFamily), "nonce-2", false}}) {
    EXPECT_EQ(directory_->accord_nonce_issued(c.family, c.nonce), c.issued)
        << c.family << " " << c.nonce;
  }
}

TEST(SqliteAccordConcurrency, ConcurrentIssuersOfOneNonceLeaveOneRow) {
  FileStore store("nonces");
  // Makes sure that the store really has reader connections, without which the threads would not
  // exercise a writer and readers side by side.
  ASSERT_GT(store.backend()->readers()->total(), 0u);
  const auto directory = SqliteDirectory::create(store.backend());
  constexpr int kThreads = 8;
  // The latch lets all eight threads go at the same moment, which makes their writes overlap as
  // far as possible.
  std::latch start(kThreads);
  std::atomic<int> seen_issued{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      directory->issue_accord_nonce(kFamily, "shared-nonce");
      // Each thread asks right after its own call returns. All eight must see the nonce, whether
      // their own insert or another thread's created the row.
      if (directory->accord_nonce_issued(kFamily, "shared-nonce")) ++seen_issued;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen_issued.load(), kThreads);
  EXPECT_THAT(disk_texts(*store.backend(), "SELECT nonce FROM accord_issued_nonce"),
              ElementsAre("shared-nonce"));
}

// ---- Proposals ----

TEST_F(AccordStoreTest, ProposalWithoutAnIssuedNonceIsRefusedAndNothingStored) {
  directory_->issue_accord_nonce("fam-other", "nonce-1");  // issued, but for another family
  // This proposal has two faults, and the expected text shows which of them is reported.
  AccordProposal bad_window = proposal();
  bad_window.window_until = "tomorrow";
  for (const AccordProposal& p : {proposal(), bad_window}) {
    // The nonce check comes before the window check.
    EXPECT_EQ(error_text([&] { directory_->put_accord_proposal(p, std::nullopt); }),
              "invalid argument: accord proposal nonce nonce-1 not issued for family fam-accord "
              "(M4 fail-closed)");
  }
  EXPECT_THAT(column("SELECT proposal_digest FROM accord_proposal"), IsEmpty());
}

TEST_F(AccordStoreTest, ProposalWithAWindowThatIsNotRfc3339IsRefused) {
  struct Case {
    std::string window_until, text;
  };
  // The parser's own reason is passed on. The 8 and 16 character texts end too early, while the 22
  // character text is long enough and fails on its characters.
  for (const Case& c :
       std::vector<Case>{{"tomorrow", R"("tomorrow"): premature end of input)"},
                         {"the day after tomorrow",
                          R"("the day after tomorrow"): input contains invalid characters)"},
                         {"2026-03-01T12:00", R"("2026-03-01T12:00"): premature end of input)"}}) {
    AccordProposal p = proposal();
    p.window_until = c.window_until;
    // Without an issued nonce the put would stop at the nonce check and never look at the window.
    directory_->issue_accord_nonce(p.family_key_id, p.nonce);
    EXPECT_EQ(error_text([&] { directory_->put_accord_proposal(p, std::nullopt); }),
              "invalid argument: accord proposal.window_until not RFC-3339 (" + c.text);
  }
  EXPECT_THAT(column("SELECT proposal_digest FROM accord_proposal"), IsEmpty());
}

TEST_F(AccordStoreTest, ProposalReadsBackExactlyAndIsStoredInItsColumnForms) {
  // The string "2.50" has to stay a string with its trailing zero, next to a real number in the
  // same array.
  const json::Value signature = json::parse(R"({"key_id":"auth-1","sig":[1,"2.50"]})");
  // The two clock readings bracket the write, so the creation stamp can be checked without knowing
  // its exact value.
  const base::Instant before = base::Instant::now();
  const AccordProposal p = stored_proposal(proposal(), signature);
  const base::Instant after = base::Instant::now();

  const std::optional<records::StoredAccordProposal> stored =
      directory_->get_accord_proposal(digest_of(p));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->proposal, p);
  EXPECT_EQ(stored->authority_signature, signature);
  // The row hash is taken over the proposal alone, so the authority signature stored beside it
  // does not affect it.
  EXPECT_EQ(stored->persist_row_hash,
            records::compute_persist_row_hash(codecs::accord_proposal_value(p)));
  // The first proposal into an empty table is stamped with the current instant.
  EXPECT_GE(stored->created_at, before);
  EXPECT_LE(stored->created_at, after);

  // The window column is normalised to UTC: 12:00:00.5 at +02:00 becomes 10:00:00.500+00:00. Since
  // NULL would swallow the joined string, a match also shows that every listed column is filled.
  EXPECT_THAT(
      column("SELECT proposal_digest || '|' || family_key_id || '|' || action || '|' || nonce || "
             "'|' || window_until || '|' || prior_family_digest || '|' || payload_sha256 || '|' "
             "|| authority_signature || '|' || created_at FROM accord_proposal"),
      ElementsAre(digest_of(p) +
                  "|fam-accord|fire|nonce-1|2026-03-01T10:00:00.500+00:00|prior-1|"
                  "pay-1|{\"key_id\":\"auth-1\",\"sig\":[1,\"2.50\"]}|" +
                  stored_instant_text(stored->created_at)));
  // The JSON keeps the caller's own window text.
  EXPECT_THAT(column("SELECT proposal_json FROM accord_proposal"),
              ElementsAre(codecs::write_accord_proposal(p)));
  EXPECT_THAT(column("SELECT proposal_json FROM accord_proposal")[0],
              HasSubstr("\"2026-03-01T12:00:00.5+02:00\""));

  // The digest has the right length but belongs to no row, and the lookup answers with an empty
  // optional instead of an error.
  EXPECT_EQ(directory_->get_accord_proposal(std::string(64, '0')), std::nullopt);
}

TEST_F(AccordStoreTest, ProposalPutAgainKeepsItsFirstSignatureAndCreatedAt) {
  const AccordProposal p = stored_proposal(proposal(), json::parse(R"({"first":true})"));
  const std::vector<std::string> first = column("SELECT created_at FROM accord_proposal");
  // The signature is not part of the digest, so this put hits the existing row. It is accepted
  // without an error, yet neither the new signature nor the missing one in the next call replaces
  // the first.
  directory_->put_accord_proposal(p, json::parse(R"({"second":true})"));
  directory_->put_accord_proposal(p, std::nullopt);
  EXPECT_EQ(column("SELECT created_at FROM accord_proposal"), first);
  EXPECT_THAT(column("SELECT authority_signature FROM accord_proposal"),
              ElementsAre(R"({"first":true})"));

  // Another proposal citing the same nonce is its own row: the nonce is not consumed.
  AccordProposal retry = p;
  // A changed payload changes the digest and therefore makes a separate row under the same nonce.
  retry.payload_sha256 = "pay-2";
  directory_->put_accord_proposal(retry, std::nullopt);
  const std::optional<records::StoredAccordProposal> stored =
      directory_->get_accord_proposal(digest_of(retry));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->authority_signature, std::nullopt);
  // A missing signature is stored as SQL NULL and not as the JSON text "null"; typeof tells the
  // two apart.
  EXPECT_THAT(column("SELECT typeof(authority_signature) FROM accord_proposal WHERE "
                     "payload_sha256 = 'pay-2'"),
              ElementsAre("null"));
}

// The newest stored stamp lies ahead of the clock (as after the clock stepped back): the next
// arrival is that stamp plus one microsecond, in both tables.
TEST_F(AccordStoreTest, ArrivalStampsNeverGoBackwards) {
  const Holder a = make_holder("holder-a", 1);
  const Holder b = make_holder("holder-b", 2);
  const AccordProposal p = stored_proposal();
  const std::vector<ThresholdMember> roster = {a.seat(), b.seat()};
  directory_->put_accord_participation(a.vote(p, AccordVote::yes), roster);
  // Both tables get a stamp far ahead of the clock, so the next write cannot simply use the
  // current time.
  disk_execute(*backend_,
               "UPDATE accord_proposal SET created_at = '2999-01-01T00:00:00.999999+00:00';"
               "UPDATE accord_participation SET server_arrival_at = "
               "'2999-01-01T00:00:00+00:00';");

  const AccordProposal later = stored_proposal(proposal("nonce-2"));
  // Adding one microsecond to .999999 carries over into the next full second, so the result is
  // 00:00:01 exactly.
  EXPECT_EQ(directory_->get_accord_proposal(digest_of(later))->created_at,
            base::parse_rfc3339("2999-01-01T00:00:01Z"));
  directory_->put_accord_participation(b.vote(p, AccordVote::no), roster);
  // Holder-a keeps the planted stamp and holder-b gets the same one plus a microsecond. The
  // fraction appears in the text only when it is not zero.
  EXPECT_THAT(column("SELECT server_arrival_at FROM accord_participation ORDER BY member_id"),
              ElementsAre("2999-01-01T00:00:00+00:00", "2999-01-01T00:00:00.000001+00:00"));
}

TEST_F(AccordStoreTest, ProposalListingsOrderByArrivalThenDigest) {
  // Three proposals of one anchor, two of them on one payload.
  const AccordProposal first = stored_proposal(proposal("n-1", "pay-x"));
  const AccordProposal second = stored_proposal(proposal("n-2", "pay-y"));
  const AccordProposal third = stored_proposal(proposal("n-3", "pay-x"));
  // It shares the payload and the prior digest with the others but has a different action. So it
  // belongs in the payload listing and must stay out of the "fire" anchor listing.
  AccordProposal other_anchor = proposal("n-4", "pay-x");
  other_anchor.action = AccordAction::resume;
  stored_proposal(other_anchor);

  const auto proposals_of = [](const std::vector<records::StoredAccordProposal>& rows) {
    std::vector<AccordProposal> out;
    for (const auto& row : rows) out.push_back(row.proposal);
    return out;
  };
  // The order of writing is reliable here even when the puts fall into one clock tick, since each
  // arrival is stamped later than the newest stored one.
  EXPECT_THAT(proposals_of(directory_->list_accord_proposals_by_anchor("fire", "prior-1")),
              ElementsAre(first, second, third));
  EXPECT_THAT(proposals_of(directory_->list_accord_proposals_by_payload("pay-x")),
              ElementsAre(first, third, other_anchor));

  // Equal arrival stamps list in ascending digest.
  disk_execute(*backend_, "UPDATE accord_proposal SET created_at = '2026-01-01T00:00:00+00:00'");
  // Which proposal has the smallest digest follows from the hash, so the expected order is
  // computed and not written down.
  std::vector<AccordProposal> by_digest = {first, second, third};
  std::sort(
      by_digest.begin(), by_digest.end(),
      [](const AccordProposal& x, const AccordProposal& y) { return digest_of(x) < digest_of(y); });
  EXPECT_EQ(proposals_of(directory_->list_accord_proposals_by_anchor("fire", "prior-1")),
            by_digest);

  struct NoMatch {
    std::string action, prior;
  };
  // Both parts of the anchor must match exactly, including upper and lower case. An action without
  // rows gives an empty list and not an error.
  for (const NoMatch& c : std::vector<NoMatch>{{"fire", "prior-2"},
                                               {"roster_change", "prior-1"},
                                               {"FIRE", "prior-1"},
                                               {"halt", "prior-1"}}) {
    EXPECT_THAT(directory_->list_accord_proposals_by_anchor(c.action, c.prior), IsEmpty())
        << c.action;
  }
  EXPECT_THAT(directory_->list_accord_proposals_by_payload("pay-none"), IsEmpty());
}

TEST_F(AccordStoreTest, StoredProposalThatNoLongerDecodesFailsItsReadsWithTheirNames) {
  const AccordProposal p = stored_proposal();
  // Only the stamp is damaged at first. That must not cost the reader the proposal, whose content
  // is still intact.
  disk_execute(*backend_, "UPDATE accord_proposal SET created_at = 'not a time'");
  const base::Instant before = base::Instant::now();
  const std::optional<records::StoredAccordProposal> stored =
      directory_->get_accord_proposal(digest_of(p));
  ASSERT_TRUE(stored.has_value());
  EXPECT_GE(stored->created_at, before);  // an unreadable stamp reads as the current instant

  // Valid JSON (the table's check holds) that is no proposal.
  disk_execute(*backend_, R"(UPDATE accord_proposal SET proposal_json = '{"nonce":"n"}')");
  // Each reading method puts its own name in front of this shared text, so a failure can be traced
  // to the call. The decoder's detail after it is left open by matching only the start.
  const std::string conversion = "Conversion error from type Text at index: 0, ";
  EXPECT_THAT(error_text([&] { directory_->get_accord_proposal(digest_of(p)); }),
              StartsWith("backend: get_accord_proposal: " + conversion));
  EXPECT_THAT(error_text([&] { directory_->list_accord_proposals_by_anchor("fire", "prior-1"); }),
              StartsWith("backend: list_accord_proposals_by_anchor: " + conversion));
  EXPECT_THAT(error_text([&] { directory_->list_accord_proposals_by_payload("pay-1"); }),
              StartsWith("backend: list_accord_proposals_by_payload: " + conversion));

  disk_execute(*backend_,
               "UPDATE accord_proposal SET proposal_json = '[]', "
               "authority_signature = NULL");
  // A participation against it fails on the lookup, with the lookup's own text.
  const Holder a = make_holder("holder-a", 1);
  // The vote's digest is computed from the proposal in memory, so the damaged row is still found
  // by its key and then fails to decode. The vote itself is never checked.
  EXPECT_THAT(error_text([&] {
                directory_->put_accord_participation(a.vote(p, AccordVote::yes), {a.seat()});
              }),
              StartsWith("backend: get_accord_proposal: "));
}

// ---- Participations ----

class AccordParticipationTest : public AccordStoreTest {
 protected:
  // The base class is constructed first, so the directory already exists when p_ is stored through
  // it.
  AccordParticipationTest()
      : a_(make_holder("holder-a", 1)), b_(make_holder("holder-b", 2)), p_(stored_proposal()) {}

  // Holder-a is at index 0, which the case of a seat without its second key relies on.
  std::vector<ThresholdMember> roster() const { return {a_.seat(), b_.seat()}; }
  std::vector<std::string> rows() {
    return column("SELECT member_id || '|' || vote FROM accord_participation ORDER BY member_id");
  }

  Holder a_, b_;
  AccordProposal p_;
};

TEST_F(AccordParticipationTest, ParticipationReadsBackAndIsStoredInItsColumnForms) {
  const AccordParticipation vote = a_.vote(p_, AccordVote::abstain);
  directory_->put_accord_participation(vote, roster());
  // Equality covers the signature and the caller's timestamp texts too, so nothing of the vote was
  // rewritten on the way through the store.
  EXPECT_THAT(federation::accord::signed_participations_of(*directory_, digest_of(p_)),
              ElementsAre(vote));
  // The pinned key column takes its value from the holder's seat in the roster. The window 12:00
  // at +02:00 becomes 10:00 UTC, and signed_at keeps all nine digits while its Z turns into
  // +00:00.
  EXPECT_THAT(
      column("SELECT proposal_digest || '|' || member_id || '|' || pinned_pubkey || '|' || vote "
             "|| '|' || window_until || '|' || signed_at || '|' || persist_row_hash || '|' || "
             "participation_json FROM accord_participation"),
      ElementsAre(digest_of(p_) + "|holder-a|" + a_.seat().ed25519_public_key_base64 +
                  "|abstain|2026-03-01T10:00:00+00:00|2026-03-01T09:00:00.123456789+00:00|" +
                  records::compute_persist_row_hash(codecs::accord_participation_value(vote)) +
                  "|" + codecs::write_accord_participation(vote)));
  EXPECT_THAT(federation::accord::signed_participations_of(*directory_, std::string(64, 'f')),
              IsEmpty());
}

TEST_F(AccordParticipationTest, OneVotePerHolderKeyedByThePinnedKey) {
  const AccordParticipation yes = a_.vote(p_, AccordVote::yes);
  directory_->put_accord_participation(yes, roster());
  // The arrival stamp is remembered to show that neither the repeat nor the refusals below touch
  // the stored row.
  const std::vector<std::string> arrival =
      column("SELECT server_arrival_at FROM accord_participation");
  directory_->put_accord_participation(yes, roster());  // the same again: a quiet no-op
  EXPECT_EQ(column("SELECT server_arrival_at FROM accord_participation"), arrival);

  // The same holder's key under a second seat name counts as the same holder.
  Holder alias = make_holder("holder-a-alias", 1);
  // The alias gets a seat of its own, so its vote passes the roster check and is refused because
  // of its key and not its name.
  std::vector<ThresholdMember> aliased = roster();
  aliased.push_back(alias.seat());
  const std::string m6 =
      "conflicts with existing row: accord participation: holder (pinned pubkey) already voted "
      "differently on proposal " +
      digest_of(p_) + " (M6 — one vote per holder)";
  // Only an identical vote counts as a repeat. The second entry is again a yes, but with another
  // signed_at, and is refused like a changed vote. A client that retries must therefore send the
  // same signed object and not sign anew.
  for (const AccordParticipation& other :
       {a_.vote(p_, AccordVote::no), a_.vote(p_, AccordVote::yes, "2026-03-01T09:00:01Z"),
        alias.vote(p_, AccordVote::no)}) {
    EXPECT_EQ(error_text([&] { directory_->put_accord_participation(other, aliased); }), m6);
  }
  EXPECT_THAT(rows(), ElementsAre("holder-a|yes"));
  EXPECT_EQ(column("SELECT server_arrival_at FROM accord_participation"), arrival);
}

TEST_F(AccordParticipationTest, ParticipationsListInArrivalOrderThenByPinnedKey) {
  // The votes are made and stored with holder-b first, so a listing sorted by name or key cannot
  // pass for arrival order by accident.
  const AccordParticipation from_b = b_.vote(p_, AccordVote::no);
  const AccordParticipation from_a = a_.vote(p_, AccordVote::yes);
  directory_->put_accord_participation(from_b, roster());
  directory_->put_accord_participation(from_a, roster());
  EXPECT_THAT(federation::accord::signed_participations_of(*directory_, digest_of(p_)),
              ElementsAre(from_b, from_a));

  disk_execute(*backend_,
               "UPDATE accord_participation SET server_arrival_at = '2026-01-01T00:00:00+00:00'");
  // The tie is broken by the base64 text of the key, whose order can differ from that of the raw
  // bytes. The keys come from seeds, so the test compares them to learn which order to expect.
  const bool a_first = a_.seat().ed25519_public_key_base64 < b_.seat().ed25519_public_key_base64;
  EXPECT_THAT(federation::accord::signed_participations_of(*directory_, digest_of(p_)),
              a_first ? ElementsAre(from_a, from_b) : ElementsAre(from_b, from_a));
}

TEST_F(AccordParticipationTest, RefusedParticipationsWriteNothing) {
  // One valid vote is the base for every case. Each case changes a copy in a single respect, so
  // the expected text belongs to that one fault.
  const AccordParticipation good = a_.vote(p_, AccordVote::yes);
  const std::string verify = "invalid argument: accord participation verify failed (fail-closed): ";
  // Every cryptographic failure ends in this same text: no valid signature where one is needed. It
  // does not say which of the two halves failed.
  const std::string bad_signature = verify +
                                    "participation signature invalid: Insufficient { "
                                    "valid: 0, threshold: 1 }";
  struct Case {
    std::string name;
    AccordParticipation participation;
    std::vector<ThresholdMember> roster;
    std::string text;
  };
  std::vector<Case> cases;
  {
    AccordParticipation unknown = good;
    unknown.proposal_digest = std::string(64, 'e');
    // Refused before any verification: the roster is empty here.
    cases.push_back({"unknown proposal",
                     unknown,
                     {},
                     "invalid argument: accord participation references unknown proposal " +
                         unknown.proposal_digest});
  }
  // The vote is genuine, but the roster passed in lacks its holder. Membership is judged by the
  // roster given with the call.
  cases.push_back({"not in roster",
                   good,
                   {b_.seat()},
                   "invalid argument: accord participation: member \"holder-a\" is not in the "
                   "standing roster (C3)"});
  {
    AccordParticipation other_family = good;
    other_family.family_key_id = "fam-other";
    // The altered copy is signed again, so its signature is sound and only the family differs from
    // the proposal's.
    other_family.signature = a_.sign(other_family);
    cases.push_back({"family", other_family, roster(),
                     verify + "family mismatch: proposal fam-accord vs participation fam-other "
                              "(M5)"});
  }
  {
    AccordParticipation other_signer = good;
    // Only the name inside the signature changes, while the object and the seat still say
    // holder-a. All three must agree.
    other_signer.signature.member_id = "holder-b";
    cases.push_back({"signature member", other_signer, roster(),
                     verify + "member_id mismatch: object holder-a / sig holder-b / pinned "
                              "holder-a (M3)"});
  }
  {
    AccordParticipation tampered = good;
    tampered.vote = AccordVote::no;  // signed as yes
    cases.push_back({"tampered vote", tampered, roster(), bad_signature});
  }
  {
    AccordParticipation forged = good;
    // The signature is valid under holder-b's keys, but it is checked against the keys pinned for
    // holder-a.
    forged.signature = b_.sign(good);  // another holder's keys
    forged.signature.member_id = "holder-a";
    cases.push_back({"other keys", forged, roster(), bad_signature});
  }
  {
    AccordParticipation classical_only = good;
    // The Ed25519 half is still correct, yet it counts as no valid signature at all without its
    // partner.
    classical_only.signature.mldsa65_signature_base64.reset();
    cases.push_back({"no ML-DSA-65 half", classical_only, roster(), bad_signature});
  }
  {
    std::vector<ThresholdMember> seat_without_pqc = roster();
    // The vote carries both halves here, but the seat has no key to check the second one against,
    // so the vote is refused and not accepted on the first half.
    seat_without_pqc[0].mldsa65_public_key_base64.reset();
    cases.push_back({"seat without ML-DSA-65 key", good, seat_without_pqc, bad_signature});
    // Classical alone on both sides is no hybrid signature either.
    AccordParticipation classical_only = good;
    classical_only.signature.mldsa65_signature_base64.reset();
    cases.push_back({"classical only", classical_only, seat_without_pqc, bad_signature});
  }
  {
    AccordParticipation bad_window = good;
    bad_window.window_until = "soon";
    // Signing again after the change gets the vote through verification, so the window parser is
    // what refuses it.
    bad_window.signature = a_.sign(bad_window);
    cases.push_back({"window", bad_window, roster(),
                     "invalid argument: accord participation.window_until not RFC-3339 "
                     "(\"soon\"): premature end of input"});
  }
  {
    AccordParticipation bad_signed_at = good;
    // A bare date lacks the time and the offset that RFC 3339 requires. As with the window, the
    // copy is signed again to get that far.
    bad_signed_at.signed_at = "2026-03-01";
    bad_signed_at.signature = a_.sign(bad_signed_at);
    cases.push_back({"signed_at", bad_signed_at, roster(),
                     "invalid argument: accord participation.signed_at not RFC-3339 "
                     "(\"2026-03-01\"): premature end of input"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { directory_->put_accord_participation(c.participation, c.roster); }),
              c.text)
        << c.name;
  }
  // Checked once after all cases, so a row written by any of them would show here.
  EXPECT_THAT(rows(), IsEmpty());
  directory_->put_accord_participation(good, roster());  // the untouched vote still verifies
  EXPECT_THAT(rows(), ElementsAre("holder-a|yes"));
}

TEST_F(AccordParticipationTest, StoredParticipationThatNoLongerDecodesFailsTheListing) {
  directory_->put_accord_participation(a_.vote(p_, AccordVote::yes), roster());
  // An empty object is valid JSON but no participation. The listing fails as a whole and does not
  // leave the row out, so a caller cannot mistake a short list for the full set of votes.
  disk_execute(*backend_, "UPDATE accord_participation SET participation_json = '{}'");
  EXPECT_THAT(error_text([&] { directory_->list_accord_participations(digest_of(p_)); }),
              StartsWith("backend: list_accord_participations: Conversion error from type Text"));
}

// Concurrent votes of one holder on a file store: the hash check and the insert share one hold
// of the writer, so exactly one vote is accepted and every other is refused or a no-op.
TEST(SqliteAccordConcurrency, ConcurrentVotesOfOneHolderLeaveOneVote) {
  FileStore store("votes");
  ASSERT_GT(store.backend()->readers()->total(), 0u);
  const auto directory = SqliteDirectory::create(store.backend());
  const Holder a = make_holder("holder-a", 1);
  const AccordProposal p = proposal();
  directory->issue_accord_nonce(p.family_key_id, p.nonce);
  directory->put_accord_proposal(p, std::nullopt);

  constexpr int kThreads = 8;
  std::vector<AccordParticipation> votes;
  // Every vote has its own signed_at, from second 0 to second 7, and the choice alternates between
  // yes and no. No two are identical, so none can pass as a quiet repeat, and exactly seven
  // refusals are expected.
  for (int i = 0; i < kThreads; ++i) {
    votes.push_back(a.vote(p, i % 2 == 0 ? AccordVote::yes : AccordVote::no,
                           "2026-03-01T09:00:0" + std::to_string(i) + "Z"));
  }
  std::latch start(kThreads);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        directory->put_accord_participation(votes[i], {a.seat()});
        ++accepted;
      } catch (const FederationError& error) {
        // Only the one-vote refusal is counted. A different error, such as a busy database, would
        // leave the two totals short and fail the test.
        if (std::string(error.what()).find("(M6 — one vote per holder)") != std::string::npos) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  const std::vector<AccordParticipation> listed =
      federation::accord::signed_participations_of(*directory, digest_of(p));
  ASSERT_EQ(listed.size(), 1u);
  // Which thread wins depends on scheduling, so the test only asks that the stored vote is one of
  // the eight, whole and unmixed.
  EXPECT_NE(std::find(votes.begin(), votes.end(), listed[0]), votes.end());
}

// ---- Decisions ----

TEST_F(AccordStoreTest, DecisionIsWrittenOnceAndReadsBackExactly) {
  const AccordProposal p = stored_proposal();
  const AccordDecision decision = decision_on(p);
  directory_->put_accord_decision(decision);
  const std::vector<std::string> first = column("SELECT decided_at FROM accord_decision");
  // The repeat must leave decided_at alone as well, which the text comparison after it shows.
  directory_->put_accord_decision(decision);  // the same again: a quiet no-op
  EXPECT_EQ(column("SELECT decided_at FROM accord_decision"), first);
  EXPECT_EQ(directory_->get_accord_decision(digest_of(p))->decision, decision);
  // The live set is stored as JSON text in its given order and the flag as 1. Joining with text
  // turns the integer columns into strings that the reading helper accepts.
  EXPECT_THAT(column("SELECT family_key_id || '|' || authorized || '|' || yes || '|' || no || "
                     "'|' || abstain || '|' || live_set || '|' || window_until FROM "
                     "accord_decision"),
              ElementsAre("fam-accord|1|2|0|0|[\"holder-a\",\"holder-b\"]|"
                          "2026-03-01T10:00:00.500+00:00"));

  const std::string m2 = "conflicts with existing row: accord decision for proposal " +
                         digest_of(p) +
                         "; already recorded with different content (M2 — immutable)";
  // Each variant differs from the stored decision in one field: a count, the live set or the
  // verdict. A single difference is enough for refusal.
  AccordDecision more_yes = decision;
  more_yes.yes = 3;
  AccordDecision other_live_set = decision;
  other_live_set.live_set = {"holder-a"};
  AccordDecision refused = decision;
  refused.authorized = false;
  for (const AccordDecision& other : {more_yes, other_live_set, refused}) {
    EXPECT_EQ(error_text([&] { directory_->put_accord_decision(other); }), m2);
  }
  EXPECT_EQ(directory_->get_accord_decision(digest_of(p))->decision, decision);
  EXPECT_EQ(column("SELECT decided_at FROM accord_decision"), first);

  // decided_at is this node's clock as read, not forced past the stored ones.
  const AccordProposal q = stored_proposal(proposal("nonce-2"));
  // The first decision is moved far into the future. If new stamps were pushed past the newest
  // one, as they are for proposals and votes, the rejected decision would sort last; it sorts
  // first, giving "0" before "1".
  disk_execute(*backend_, "UPDATE accord_decision SET decided_at = '2999-01-01T00:00:00+00:00'");
  AccordDecision rejected = decision_on(q);
  rejected.authorized = false;
  directory_->put_accord_decision(rejected);
  EXPECT_THAT(column("SELECT CAST(authorized AS TEXT) FROM accord_decision ORDER BY decided_at"),
              ElementsAre("0", "1"));
}

TEST_F(AccordStoreTest, RefusedDecisionsWriteNothing) {
  // The foreign key in the table does the refusing here, so the text carries SQLite's own message
  // behind the name of the failed step.
  const AccordDecision unstored = decision_on(proposal());  // its proposal was never stored
  EXPECT_EQ(error_text([&] { directory_->put_accord_decision(unstored); }),
            "backend: insert accord_decision: FOREIGN KEY constraint failed");

  AccordProposal bad_window = stored_proposal();
  // The window is spoiled only in memory, after the store. That also changes the digest, so the
  // foreign key would fail too; the expected text shows that the window is checked first.
  bad_window.window_until = "never";
  EXPECT_EQ(error_text([&] { directory_->put_accord_decision(decision_on(bad_window)); }),
            "invalid argument: accord decision.proposal.window_until not RFC-3339 (\"never\"): "
            "premature end of input");

  // A count SQLite cannot hold as the number it is would be stored wrapped: refused instead.
  AccordDecision huge = decision_on(proposal());
  // The largest unsigned value, 2^64 - 1, would turn into -1 in SQLite's signed 64-bit integer.
  // Its proposal was stored above under the same default values, so the count is the only fault.
  huge.abstain = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(error_text([&] { directory_->put_accord_decision(huge); }),
            "invalid argument: accord decision.abstain out of the store's integer range "
            "(18446744073709551615)");

  EXPECT_THAT(column("SELECT proposal_digest FROM accord_decision"), IsEmpty());
  // The proposal itself exists by now, so the empty result means that no decision was recorded for
  // it.
  EXPECT_EQ(directory_->get_accord_decision(digest_of(proposal())), std::nullopt);
}

TEST_F(AccordStoreTest, StoredDecisionThatNoLongerDecodesFailsItsRead) {
  const AccordProposal p = stored_proposal();
  directory_->put_accord_decision(decision_on(p));
  // The text stays valid JSON but lacks most of a decision. The read reports an error and not an
  // empty result, which would look as if nothing had been decided.
  disk_execute(*backend_, R"(UPDATE accord_decision SET decision_json = '{"yes":1}')");
  EXPECT_THAT(error_text([&] { directory_->get_accord_decision(digest_of(p)); }),
              StartsWith("backend: get_accord_decision: Conversion error from type Text"));
}

// ---- Active halts ----

TEST_F(AccordStoreTest, HaltIsReplacedBySetAndClearedOnlyByItsId) {
  EXPECT_EQ(directory_->get_active_halt(kFamily), std::nullopt);
  directory_->clear_active_halt(kFamily, "halt-1");  // nothing to clear: no error

  // Taken before the first set, it gives a lower bound for the stored stamp.
  const base::Instant before = base::Instant::now();
  directory_->set_active_halt(kFamily, "halt-1");
  directory_->set_active_halt("fam-other", "halt-9");
  const std::optional<records::ActiveHalt> first = directory_->get_active_halt(kFamily);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->family_key_id, kFamily);
  EXPECT_EQ(first->active_halt_id, "halt-1");
  EXPECT_GE(first->set_at, before);

  // A family has at most one active halt. Setting a second one overwrites the id and the stamp,
  // and the first is gone without having been cleared.
  directory_->set_active_halt(kFamily, "halt-2");
  const std::optional<records::ActiveHalt> second = directory_->get_active_halt(kFamily);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->active_halt_id, "halt-2");
  // Equal stamps are allowed, since both calls may fall into the same clock tick.
  EXPECT_GE(second->set_at, first->set_at);

  // A replayed resume naming the halt no longer active changes nothing.
  directory_->clear_active_halt(kFamily, "halt-1");
  // Comparing the whole record shows that the mismatched clear touched neither the id nor the
  // stamp.
  EXPECT_EQ(directory_->get_active_halt(kFamily), second);
  directory_->clear_active_halt(kFamily, "halt-2");
  EXPECT_EQ(directory_->get_active_halt(kFamily), std::nullopt);
  // Another family's halt is its own.
  EXPECT_EQ(directory_->get_active_halt("fam-other")->active_halt_id, "halt-9");
  // The cleared halt's row is deleted and not just marked, so only the other family's row is left.
  EXPECT_THAT(column("SELECT family_key_id FROM accord_active_halt"), ElementsAre("fam-other"));
}

TEST_F(AccordStoreTest, HaltStampThatDoesNotReadIsTheCurrentInstant) {
  directory_->set_active_halt(kFamily, "halt-1");
  EXPECT_THAT(column("SELECT set_at FROM accord_active_halt"),
              ElementsAre(testing::EndsWith("+00:00")));
  // An unreadable stamp must not hide the halt: the record is still returned, with the time of
  // reading in place of the lost one. So set_at can differ from one read to the next for such a
  // row.
  disk_execute(*backend_, "UPDATE accord_active_halt SET set_at = 'garbage'");
  const base::Instant before = base::Instant::now();
  EXPECT_GE(directory_->get_active_halt(kFamily)->set_at, before);
}

}  // namespace
}  // namespace fenra::store::sqlite
