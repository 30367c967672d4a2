#pragma once

// The SQLite statements of the accord's live quorum: proposals, the holders' participations, the
// one decision per proposal, the active halt of a family and the nonces this node issued.
//
// Proposals, participations and decisions are written once and never changed: the stored JSON
// text is what every later reader parses, so a tally reads back exactly what was admitted. Every
// instant this store writes is in the stored instant form (UTC, "+00:00", 0/3/6/9 fractional
// digits), so text order of a column is time order; the JSON texts keep the signer's own texts.
//
// Every function takes the connection it runs on and binds every value; none keeps it. Failures
// are thrown as the SQLite layer's errors (SqliteError, RowError); the directory operation
// prefixes them with its name. The participation's and the decision's check-then-insert must run
// on the writer under its mutex, so that no other write of this process comes between the two.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The column values of one accord_proposal row, in column order, instants already in the stored
// instant form. authority_signature is the signature's JSON text, none for NULL.
struct AccordProposalRow {
  std::string proposal_digest;
  std::string family_key_id;
  std::string action;
  std::string nonce;
  std::string window_until;
  std::string prior_family_digest;
  std::string payload_sha256;
  std::string proposal_json;
  std::optional<std::string> authority_signature;
  std::string persist_row_hash;
  std::string created_at;
};

// The column values of one accord_participation row, in column order.
struct AccordParticipationRow {
  std::string proposal_digest;
  std::string member_id;
  std::string pinned_pubkey;  // the roster seat's Ed25519 key: the holder's identity here
  std::string vote;
  std::string window_until;
  std::string signed_at;
  std::string server_arrival_at;
  std::string participation_json;
  std::string persist_row_hash;
};

// The column values of one accord_decision row, in column order.
struct AccordDecisionRow {
  std::string proposal_digest;
  std::string family_key_id;
  bool authorized = false;
  std::int64_t yes = 0;
  std::int64_t no = 0;
  std::int64_t abstain = 0;
  std::string live_set;  // JSON array text of member ids
  std::string window_until;
  std::string decision_json;
  std::string persist_row_hash;
  std::string decided_at;
};

// A decision as stored: the decision, its row hash and when it was first recorded.
struct StoredAccordDecisionRow {
  records::AccordDecision decision;
  std::string persist_row_hash;
  base::Instant decided_at;

  bool operator==(const StoredAccordDecisionRow&) const = default;
};

// What a keyed write of an immutable row did: stored the row, met the identical row (same
// persist_row_hash) already stored, or met a different one under the same key and wrote nothing.
enum class ImmutableWrite { kInserted, kNoop, kConflict };

// ---- Arrival stamps ----

// The next arrival stamp of the proposal table ("SELECT MAX(created_at) FROM accord_proposal")
// or of the participation table ("SELECT MAX(server_arrival_at) FROM accord_participation"):
// now, or the newest stored stamp plus one microsecond when that is not before now. A stored
// stamp that does not read as RFC 3339 counts as a fresh reading of now. May run on a reader:
// two writers can then receive the same stamp, which every listing breaks by a second key.
base::Instant next_accord_created_at(Connection& connection);
base::Instant next_accord_server_arrival_at(Connection& connection);

// ---- Proposals ----

// Inserts the row unless a proposal with its digest is stored; a stored proposal keeps its
// first authority signature and created_at. One statement.
void insert_accord_proposal(Connection& writer, const AccordProposalRow& row);

// A row with the columns proposal_json, authority_signature, persist_row_hash, created_at (read
// by name): the proposal parsed strictly from its JSON text (only white space after it), the
// authority signature parsed when not NULL, created_at read as RFC 3339 or, when it does not
// read, as the current instant. A JSON text that does not decode is a conversion failure of its
// column (RowError).
records::StoredAccordProposal decode_accord_proposal_row(const Statement& row);

// The proposal stored under `proposal_digest`, or none.
std::optional<records::StoredAccordProposal> select_accord_proposal(
    Connection& connection, std::string_view proposal_digest);

// The proposals of one (action, prior_family_digest) anchor, or of one payload digest, oldest
// arrival first (created_at, then proposal_digest). The action is compared as text. The first
// row that does not decode fails the listing; nothing partial is returned.
std::vector<records::StoredAccordProposal> select_accord_proposals_by_anchor(
    Connection& connection, std::string_view action, std::string_view prior_family_digest);
std::vector<records::StoredAccordProposal> select_accord_proposals_by_payload(
    Connection& connection, std::string_view payload_sha256);

// ---- Participations ----

// One vote per holder and proposal, keyed by (proposal_digest, pinned_pubkey): reads the stored
// row's persist_row_hash and inserts only when there is none. Run on the writer under its mutex.
ImmutableWrite insert_accord_participation(Connection& writer, const AccordParticipationRow& row);

// ---- Decisions ----

// One decision per proposal, keyed by proposal_digest, as insert_accord_participation. A
// decision whose proposal is not stored fails the insert (foreign key) with SqliteError.
ImmutableWrite insert_accord_decision(Connection& writer, const AccordDecisionRow& row);

// The decision stored for `proposal_digest`, or none: decision_json parsed strictly,
// decided_at read leniently as created_at above.
std::optional<StoredAccordDecisionRow> select_accord_decision(Connection& connection,
                                                              std::string_view proposal_digest);

// ---- Active halts ----

// Makes `active_halt_id` the family's active halt, replacing any other, stamped `set_at`.
void upsert_active_halt(Connection& writer, std::string_view family_key_id,
                        std::string_view active_halt_id, std::string_view set_at);
// The family's active halt, or none; set_at read leniently.
std::optional<records::ActiveHalt> select_active_halt(Connection& connection,
                                                      std::string_view family_key_id);
// Removes the family's active halt only when its id is `active_halt_id`; a halt with another
// id stays. Nothing happens when the family has none.
void delete_active_halt(Connection& writer, std::string_view family_key_id,
                        std::string_view active_halt_id);

// ---- Issued nonces ----

// Records `nonce` as issued for the family at `issued_at`; a nonce issued again keeps its
// first issued_at. Nothing ever removes an issued nonce.
void insert_issued_accord_nonce(Connection& writer, std::string_view family_key_id,
                                std::string_view nonce, std::string_view issued_at);
// Whether `nonce` was issued for this family (a nonce of another family does not count).
bool select_accord_nonce_issued(Connection& connection, std::string_view family_key_id,
                                std::string_view nonce);

}  // namespace fenra::store::sqlite
