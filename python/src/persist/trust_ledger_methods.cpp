// The trust-grant ledger (see steward_methods.hpp). A grant, a re-grant and a revocation are each
// one entry of the tenant's audit chain, signed by the node's Ed25519 key, whose recording also
// appends the tenant's Merkle leaf with a newly signed head (while the signer holds its
// post-quantum half) and rewrites the quad's projection row. The emission below is the only
// writer of such entries here; it reads the chain position, records, then reads the head and the
// projection back, and holds nothing in between, so a concurrent emission at the same position
// is refused by the chain check.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding_errors.hpp"
#include "binding/pending_error.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/audit/audit_entry.hpp"
#include "fenra/engine/audit/tree_head_json.hpp"
#include "fenra/engine/audit/trust_grant.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/audit_store.hpp"
#include "persist/encode_failure.hpp"
#include "persist/steward_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace audit = engine::audit;

constexpr std::string_view kLogTarget = "fenra_persist::python";
constexpr const char* kNoLocalSigner =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine "
    "constructor)";

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// Maps the caller's word or throws a value error. The callers here run it before they reach the
// signer or the store, so an unknown word is refused first, whatever the engine's configuration.
store::TrustPurpose purpose_of(const std::string& word) {
  const std::optional<store::TrustPurpose> purpose = store::parse_purpose(word);
  if (!purpose) {
    throw invalid("unknown TrustPurpose (expected technical|deferral|contribution|service)");
  }
  return *purpose;
}

// Returns a reference to the engine's own pointer, not a new share of ownership, so it must not
// outlive the handle's parts. A missing signer throws, which lets callers dereference the result
// unchecked.
const std::shared_ptr<const records::LocalSigner>& signer_of(const engine::EngineHandle& h) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) throw invalid(kNoLocalSigner);
  return signer;
}

// The granter's text: the signer's Ed25519 public key in padded standard base64.
std::string granter_of(const records::LocalSigner& signer) {
  return base::base64_encode(std::span(signer.public_key()));
}

// What an emission gives back once its entry is recorded. chain_event_id is the entry's sequence
// number in the tenant's chain, grant_id is read from the projection, and the hash stays raw bytes
// until write_receipt encodes it.
struct TrustGrantReceipt {
  std::string grant_id;
  std::int64_t chain_event_id = 0;
  store::Bytes chain_event_hash;
  std::string tenant_id;
  audit::SignedTreeHead sth;
};

// Builds the JSON by hand: text goes through write_string for quoting and escaping, while integers
// are appended as they are. tree_size_at_emit repeats the size held in the head.
std::string write_receipt(const TrustGrantReceipt& receipt) {
  std::string out = "{\"grant_id\":";
  base::json::write_string(receipt.grant_id, out);
  out += ",\"chain_event_id\":" + std::to_string(receipt.chain_event_id);
  out += ",\"chain_event_hash\":";
  base::json::write_string(base::base64_encode(receipt.chain_event_hash), out);
  out += ",\"tenant_id\":";
  base::json::write_string(receipt.tenant_id, out);
  out += ",\"tree_size_at_emit\":" + std::to_string(receipt.sth.tree_size);
  out += ",\"sth\":";
  // Only a failure to write the head gets the receipt prefix; emit_and_write then raises it as an
  // environment error.
  try {
    audit::write_signed_tree_head(receipt.sth, out);
  } catch (const base::Error& error) {
    throw base::Error(std::string("TrustGrantReceipt encode: ") + error.what());
  }
  out.push_back('}');
  return out;
}

// An audit-store step of the emission: its AuditError becomes the emission's audit variant.
template <typename F>
decltype(auto) audit_step(F&& fn) {
  try {
    // The decltype(auto) result lets one wrapper serve steps that yield a value and steps that
    // yield nothing, such as recording the entry.
    return std::forward<F>(fn)();
  } catch (const store::AuditError& error) {
    // Because of this wrapping the backfill reports a store failure inside an emission as "emit:
    // ...", while a failure of its own reads, which are not wrapped, comes out as "audit: ...".
    throw FederationEmitError(error);
  }
}

// The common form of a grant, a revocation and a backfilled row; emit_grant_trust treats them
// alike, and a revocation differs only in its expiry and rationale.
struct GrantRequest {
  std::string tenant_id;
  std::string grantee_key;
  store::TrustPurpose purpose = store::TrustPurpose::Technical;
  std::string scope;
  std::optional<base::Instant> expires_at;
  std::string rationale;
};

// One trust-grant entry recorded onto the tenant's chain, and its receipt.
TrustGrantReceipt emit_grant_trust(const audit::AuditService& service, store::AuditRows& rows,
                                   const records::LocalSigner& signer, const GrantRequest& req) {
  // These checks come before the chain is read, so a refused request leaves no trace in the store.
  if (req.tenant_id.empty())
    throw FederationEmitError::invalid_argument("tenant_id must be non-empty");
  if (req.grantee_key.empty()) {
    throw FederationEmitError::invalid_argument("grantee_key must be non-empty");
  }
  if (req.scope.empty()) throw FederationEmitError::invalid_argument("scope must be non-empty");
  const std::string granter = granter_of(signer);
  // The granter text compared here is the same one the entry carries as its actor_id.
  if (req.grantee_key == granter) {
    throw FederationEmitError::invalid_argument("self-grant rejected (granter == grantee)");
  }
  const audit::ChainHead position =
      audit_step([&] { return service.next_chain_position(req.tenant_id); });

  store::AuditEntry entry;
  audit_step([&] {
    try {
      entry.payload = audit::trust_grant_payload_value(
          {req.grantee_key, req.purpose, req.scope, req.expires_at, req.rationale});
    } catch (const base::Error& error) {
      // An audit failure like the chain's own: "internal: payload serialize: <cause>".
      throw store::AuditError::internal(std::string("payload serialize: ") + error.what());
    }
  });
  // Every field except the hash and the signature is filled in before compute_entry_hash runs. A
  // field changed after that point could leave the entry at odds with its hash or signature.
  entry.entry_id = crypto::random_uuid_v4();
  entry.sequence_number = position.next_sequence_number;
  entry.tenant_id = req.tenant_id;
  entry.actor_id = granter;
  entry.action_type = "trust_granted";
  entry.subject_kind = std::string(audit::kTrustGrantSubjectKind);
  entry.subject_id = req.grantee_key;
  const base::Instant now = base::Instant::now();
  // Cuts the time to whole microseconds by integer division: 123456789 ns becomes 123456000.
  // PostgreSQL timestamps hold no finer digits, so the cut is made before hashing and signing, not
  // left to the store.
  entry.recorded_at = base::Instant{now.seconds, now.nanos / 1000 * 1000};
  entry.prev_hash.assign(position.prev_hash.begin(), position.prev_hash.end());
  audit_step([&] {
    const audit::Hash hash = audit::compute_entry_hash(entry);
    entry.entry_hash.assign(hash.begin(), hash.end());
  });
  // Taken after entry_hash is set and before signature is, so the bytes are those of the hashed
  // but still unsigned entry.
  const std::string signing_bytes = audit_step([&] { return audit::entry_signing_bytes(entry); });
  try {
    const crypto::Ed25519Signature signature = signer.sign_ed25519(std::span(
        reinterpret_cast<const std::uint8_t*>(signing_bytes.data()), signing_bytes.size()));
    entry.signature = base::base64_encode(std::span(signature));
  } catch (const base::Error& error) {
    // Signing comes before recording, so a signer that fails leaves the chain as it was.
    throw FederationEmitError::signing(error.what());
  }

  // The point of no return: nothing is written before this call, and the steps after it only read
  // back. An error from one of them therefore does not mean that the grant was not recorded, and
  // calling again appends a further entry.
  audit_step([&] { service.record_entry(entry); });

  // This is the tenant's latest head at the time of reading, so it may already cover a later leaf
  // if another emission has landed since the recording.
  const std::optional<audit::SignedTreeHead> head =
      audit_step([&] { return latest_sth(service, req.tenant_id); });
  if (!head) throw FederationEmitError::missing_tree_head(req.tenant_id);
  // The grant's id is not chosen here; it belongs to the projection row and is found by the
  // sequence number just recorded.
  const std::optional<std::string> grant_id =
      audit_step([&] { return rows.lookup_grant_id(req.tenant_id, entry.sequence_number); });
  if (!grant_id) throw FederationEmitError::missing_projection(entry.sequence_number);
  return {*grant_id, entry.sequence_number, entry.entry_hash, req.tenant_id, *head};
}

// The service and the read-back of the grant id share one rows object. The receipt is written only
// after the emission has succeeded, so a writing failure here concerns the answer and not the
// ledger.
std::string emit_and_write(const engine::EngineHandle& h, const records::LocalSigner& signer,
                           const GrantRequest& req) {
  const std::shared_ptr<store::AuditRows> rows = audit_rows_of(h);
  const auto service = audit_service_of(h, rows);
  const TrustGrantReceipt receipt = emit_grant_trust(*service, *rows, signer, req);
  try {
    return write_receipt(receipt);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment, error.what());
  }
}

// A backfill failure, logged as its own event and raised as its carried error's exception.
[[noreturn]] void raise_backfill(std::string display, PendingError exception) {
  // The log line carries the display text with its "emit: " or "audit: " prefix, while the
  // exception raised next keeps the wording of the error it was made from.
  base::log::warn(kLogTarget, "federation backfill error", {{"error", display}});
  throw exception;
}

}  // namespace

std::string grant_trust(engine::EngineHandle& h, const std::string& tenant_id,
                        const std::string& grantee_key, const std::string& purpose,
                        const std::string& scope, const std::optional<std::string>& expires_at,
                        const std::string& rationale) {
  // Arguments are judged in a fixed order: purpose, then expiry, then the presence of a signer,
  // and last the emission's own checks for empty fields and self-grants.
  GrantRequest req{tenant_id, grantee_key, purpose_of(purpose), scope, std::nullopt, rationale};
  if (expires_at) {
    try {
      req.expires_at = base::parse_rfc3339(*expires_at);
    } catch (const base::Error& error) {
      throw invalid("expires_at must be ISO-8601 (got " + *expires_at + "): " + error.what());
    }
  }
  const std::shared_ptr<const records::LocalSigner>& signer = signer_of(h);
  return emit_and_write(h, *signer, req);
}

// The entry must name the same grantee, purpose and scope as the grant it ends, and it is signed
// by this node's key as granter. No earlier grant is looked up, so an entry is emitted whether or
// not one exists.
std::string revoke_trust_grant(engine::EngineHandle& h, const std::string& tenant_id,
                               const std::string& grantee_key, const std::string& purpose,
                               const std::string& scope) {
  GrantRequest req{tenant_id, grantee_key, purpose_of(purpose), scope, std::nullopt, "revocation"};
  const std::shared_ptr<const records::LocalSigner>& signer = signer_of(h);
  // A revocation is a re-issue expiring now, at full resolution: the projection's write finds
  // the expiry not later than its own time and marks the quad revoked by the granter.
  req.expires_at = base::Instant::now();
  return emit_and_write(h, *signer, req);
}

// Issues deferral grants for the older trust rows of this node's key, one per scope. Rows and
// scopes are counted apart: a single registry row with two domains, one of them already granted,
// yields rows_scanned 1, already_present 1 and events_emitted 1.
std::string backfill_v020_trust_rows(engine::EngineHandle& h, const std::string& tenant_id) {
  const std::shared_ptr<const records::LocalSigner>& signer = signer_of(h);
  if (tenant_id.empty()) {
    raise_backfill("invalid argument: tenant_id must be non-empty",
                   {ExcClass::kValueError, "invalid argument: tenant_id must be non-empty"});
  }
  const std::string granter = granter_of(*signer);
  if (granter.empty()) {
    const std::string text = "invalid argument: signer.public_key_b64() returned empty string";
    raise_backfill(text, {ExcClass::kValueError, text});
  }
  const std::shared_ptr<store::AuditRows> rows = audit_rows_of(h);
  const auto service = audit_service_of(h, rows);
  std::uint64_t already_present = 0;
  std::uint64_t events_emitted = 0;
  std::uint64_t rows_scanned = 0;
  try {
    const std::vector<store::V020TrustRow> trust_rows = rows->read_v020_trust_rows(granter);
    rows_scanned = trust_rows.size();
    for (const store::V020TrustRow& row : trust_rows) {
      std::vector<std::string> scopes;
      // A registry row gives one scope per domain and a direct row gives the single scope "*". A
      // registry row without domains, or any other relationship, gives none and shows up only in
      // rows_scanned.
      if (row.trust_relationship == "registry" && row.trust_domains) {
        scopes = *row.trust_domains;
      } else if (row.trust_relationship == "direct") {
        scopes = {"*"};
      }
      for (const std::string& scope : scopes) {
        // Looked up afresh for each scope, so a live grant emitted earlier in this same run is
        // seen and a repeated row does not issue it twice.
        const std::vector<store::TrustGrantRow> live =
            rows->lookup_trust_grant(row.pubkey_ed25519_base64, store::TrustPurpose::Deferral,
                                     scope, false, false, base::Instant::now());
        // The lookup takes no granter, so its result can hold other nodes' grants. Only a grant by
        // this signer with exactly this scope counts as present.
        const bool present = std::any_of(live.begin(), live.end(), [&](const auto& grant) {
          return grant.granter_key == granter && grant.scope == scope;
        });
        if (present) {
          ++already_present;
          continue;
        }
        // Each emission is recorded on its own. If a later one fails, the earlier entries stay and
        // the counts are lost with the exception, but a new run passes over the grants that are
        // still live.
        emit_grant_trust(
            *service, *rows, *signer,
            {tenant_id, row.pubkey_ed25519_base64, store::TrustPurpose::Deferral, scope,
             row.expires_at, "v020-backfill: " + row.trust_type + "+" + row.trust_relationship});
        ++events_emitted;
      }
    }
  } catch (const FederationEmitError& error) {
    raise_backfill(std::string("emit: ") + error.what(), federation_emit_error_to_py(error));
  } catch (const store::AuditError& error) {
    raise_backfill(std::string("audit: ") + error.what(), audit_error_to_py(error));
  }
  return "{\"already_present\":" + std::to_string(already_present) +
         ",\"events_emitted\":" + std::to_string(events_emitted) +
         ",\"rows_scanned\":" + std::to_string(rows_scanned) + "}";
}

// The id is brought to its canonical spelling before the lookup. Text that is no UUID is a value
// error, whereas a well-formed id without a row returns None.
std::optional<std::string> get_trust_grant(engine::EngineHandle& h,
                                           const std::string& grant_id) {
  std::string id;
  try {
    id = store::canonical_uuid(grant_id);
  } catch (const base::Error& error) {
    throw invalid(std::string("grant_id must be UUID: ") + error.what());
  }
  const std::optional<store::TrustGrantRow> row = audit_rows_of(h)->get_trust_grant(id);
  if (!row) return std::nullopt;
  try {
    return audit::write_trust_grant_row(*row);
  } catch (const base::Error& error) {
    throw encode_failure("TrustGrantRow", error);
  }
}

// Returns the store's matches as of now, whoever granted them; unlike the backfill, it does not
// narrow them to this node's key. Finding nothing is not an error.
std::string lookup_trust_grant(engine::EngineHandle& h, const std::string& grantee_key,
                               const std::string& purpose, const std::string& scope) {
  const store::TrustPurpose parsed = purpose_of(purpose);
  const std::vector<store::TrustGrantRow> rows =
      audit_rows_of(h)->lookup_trust_grant(grantee_key, parsed, scope, false, false,
                                           base::Instant::now());
  try {
    return audit::write_trust_grant_rows(rows);
  } catch (const base::Error& error) {
    throw encode_failure("Vec<TrustGrantRow>", error);
  }
}

std::string list_trust_grants(engine::EngineHandle& h, const std::string& filter_json) {
  store::TrustGrantFilter filter;
  try {
    filter = audit::read_trust_grant_filter(filter_json);
  } catch (const base::json::ParseError& error) {
    throw invalid(std::string("TrustGrantFilter JSON decode: ") + error.what());
  }
  const std::shared_ptr<store::AuditRows> rows = audit_rows_of(h);
  // Built from the rows alone and without signer_of, so listing works on an engine that has no
  // local signing key.
  const std::vector<store::TrustGrantRow> grants =
      audit::AuditService(rows).list_trust_grants(filter);
  try {
    return audit::write_trust_grant_rows(grants);
  } catch (const base::Error& error) {
    throw encode_failure("Vec<TrustGrantRow>", error);
  }
}

}  // namespace fenra::py::persist_engine
