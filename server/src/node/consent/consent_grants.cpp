/*
 * Builds, stores and looks up the consent rows written toward a peer. A call resolves its author,
 * looks in the directory for a consent that already stands, and writes only when that does not
 * suffice; rows go through store_as_author, which picks the signing path.
 * ensure_replication_consent accepts a live grant as it is, while ensure_consent_coverage also
 * compares prefixes and, when some are missing, writes a wider grant followed by a supersedes row.
 * ensure_analyze_consent writes a different kind of row and then checks that it resolves to
 * Granted. New grants also wake replication, so the order is store first, signal after.
 */
#include "node/consent/consent_grants.hpp"

#include <algorithm>

#include "node/replies/reply.hpp"
#include "node/replication/replication_kick.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/consent_sweep.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "node/reconcile_nudge.hpp"

namespace fenra::server::node::consent {

namespace json = base::json;

namespace {

constexpr std::string_view kReplicationDimension = "consent:replication:v1";

[[noreturn]] void fail(std::string text) { throw NodeError(std::move(text)); }

// Copies the text into a byte vector because that is what the hash call is given here.
std::string sha256_hex(std::string_view bytes) {
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  return base::hex_encode(crypto::sha256(data));
}

json::Value texts(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

bool is_cohort_scope_word(std::string_view word) {
  const auto words = records::consent_audience_words();
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Handles exactly two kinds of restriction. A further alternative in RestrictionOp would reach the
// else branch, where std::get throws, so it needs its own branch here.
json::Value restriction_json(const records::RestrictionOp& op) {
  json::Object out;
  if (const auto* cap = std::get_if<records::RecipientCapability>(&op)) {
    out.push_back("op", "recipient_capability");
    out.push_back("capability", cap->capability);
  } else {
    out.push_back("op", "strip_field");
    out.push_back("path", std::get<records::StripField>(op).path);
  }
  return json::Value(std::move(out));
}

// Stores `input` as the author: signed with the author's signer when it carries one (the owner
// path), else by the node itself. `what` names the record in the failure texts.
std::string store_as_author(const engine::EngineServices& services, const ConsentAuthor& author,
                            records::EmitAttestationInput input, std::string_view self_failure,
                            std::string_view what) {
  // No signer means the node writes the row under its own identity. The caller supplies the whole
  // failure prefix, because this path names the emitting step and not the author.
  if (!author.signer) {
    try {
      return engine::emit_attestation_as_node(services, std::move(input),
                                              engine::emission_consent_sweep(services));
    } catch (const std::exception& error) {
      fail(std::string(self_failure) + error.what());
    }
  }
  const std::string w(what);
  // The stamp and the signature happen inside the signed emission; a refusal of the directory
  // is the put's failure.
  try {
    // The handlers are tried in order, so the FederationError one has to stay first: it reports a
    // refused store, while the general one reports everything else as a signing failure.
    return engine::emit_attestation(services, *author.signer, std::move(input),
                                    engine::emission_consent_sweep(services));
  } catch (const records::FederationError& error) {
    fail("put " + w + " authored by " + author.key_id + ": " + error.what());
  } catch (const std::exception& error) {
    fail("sign " + w + " as " + author.key_id + ": " + error.what());
  }
}

}  // namespace

// Trimming comes before the blank test so that an entry of spaces is dropped too. For example {"
// b", "a", "b ", ""} becomes {"a", "b"}.
std::vector<std::string> normalize_string_set(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string entry = routes::admin::trimmed(item);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Writes a new grant without looking for a standing one; the ensure procedures do that lookup
// first. All checks on prefixes, audience and policy run before anything is stored, so a failure
// in them leaves the directory unchanged.
GrantOutcome emit_grant_row(const engine::EngineServices& services, const ConsentAuthor& author,
                            const std::string& peer, const std::vector<std::string>& prefixes,
                            const ReplicationGrantOptions& options) {
  const std::vector<std::string> normalized = normalize_string_set(prefixes);
  if (normalized.empty()) {
    fail(
        "refusing to author a consent:replication grant with an empty (vacuous) "
        "attestation-prefix set \u2014 persist admits an empty array but the grant would cover "
        "nothing (FenraServer#327 \u00a72 non-vacuous-prefix guard)");
  }
  // This audience goes into the payload only; the cohort_scope of the envelope and the scope of
  // the emission are "federation" whatever is chosen here.
  const std::string audience = options.audience.value_or("federation");
  if (!is_cohort_scope_word(audience)) {
    fail("consent audience " + audience +
         " is not one of the closed cohort_scope values "
         "(self/family/community/affiliations/species/biosphere/federation)");
  }
  // Unset options take these defaults: egress direction, the single kind "Attestation", the
  // principle "share" and no restrictions. Purpose, for_key_id and valid_until are left out
  // altogether when there is no value for them.
  json::Object payload;
  payload.push_back("grants", "replication");
  payload.push_back("direction", options.direction.value_or("egress"));
  payload.push_back("kinds",
                    texts(options.kinds.value_or(std::vector<std::string>{"Attestation"})));
  payload.push_back("attestation_prefixes", texts(normalized));
  payload.push_back("principle", options.principle.value_or("share"));
  payload.push_back("audience", audience);
  json::Array restrictions;
  for (const records::RestrictionOp& op : options.restrictions) {
    restrictions.push_back(restriction_json(op));
  }
  payload.push_back("restrictions", json::Value(std::move(restrictions)));
  if (options.purpose) payload.push_back("purpose", *options.purpose);
  // An explicit for_key_id in the options wins over the one the author carries.
  // ensure_replication_consent builds its search filter with the same precedence, so a repeated
  // call looks for the key that was written here; change both together.
  if (const auto for_key = options.for_key_id ? options.for_key_id : author.for_key_id) {
    payload.push_back("for_key_id", *for_key);
  }
  if (options.valid_until) {
    payload.push_back("valid_until", base::format_rfc3339(*options.valid_until));
  }
  const json::Value payload_value(std::move(payload));
  {
    // The parser takes a whole envelope and looks for the policy under "payload", so the payload
    // is wrapped in a small object. It is the same parser that later reads standing grants, so a
    // payload it refuses is stopped before it is stored.
    json::Object probe;
    probe.push_back("payload", payload_value);
    const auto parsed = records::parse_consent_transfer_policy(json::Value(std::move(probe)));
    if (const auto* refusal = std::get_if<records::ConsentPolicyRefusal>(&parsed)) {
      fail("refusing to author a consent grant persist would reject: " + refusal->reason +
           ". Payload: " + json::write_compact(payload_value));
    }
  }
  json::Object envelope;
  envelope.push_back("dimension", std::string(kReplicationDimension));
  // The author signs and the peer is the only subject. find_live_replication_grant matches on
  // these two facts, the author through the directory query and the peer through subject_key_ids.
  envelope.push_back("attesting_key_id", author.key_id);
  envelope.push_back("subject_key_ids", texts({peer}));
  envelope.push_back("score", json::Value(1.0));
  envelope.push_back("cohort_scope", "federation");
  envelope.push_back("witness_relation", "self");
  envelope.push_back("topical_relation", "bilateral_pair");
  envelope.push_back("subject_kind", "consent_replication");
  envelope.push_back("payload", payload_value);
  const json::Value envelope_value(std::move(envelope));
  // Canonical JSON gives the same bytes for the same content regardless of member order, so the
  // hash depends on the content alone.
  std::string canonical;
  try {
    canonical = json::jcs_canonicalize(envelope_value);
  } catch (const std::exception& error) {
    fail("mrg_produce_canonicalize replication-consent envelope: " + std::string(error.what()));
  }
  const std::string content_hash = sha256_hex(canonical);
  records::EnvelopeCore core;
  try {
    core = engine::parse_envelope_core(envelope_value);
  } catch (const std::exception& error) {
    fail(error.what());
  }
  records::EmitAttestationInput input = engine::emit_input("scores", std::move(core), "federation");
  // The peer is named as the attested key and as the subject, matching the subject_key_ids in the
  // envelope above.
  input.attested_key_id = peer;
  input.subject_key_ids = {peer};
  // The weight is set only when the node writes the row itself; with a signer the input keeps what
  // emit_input gave it.
  if (!author.signer) input.weight = 1.0;
  const std::string id =
      store_as_author(services, author, std::move(input),
                      "emit_attestation_self(consent:replication:v1): ", "consent grant");
  base::log::info(
      kPeerTarget,
      "emitted directed replication-consent grant (this node consents to replicate "
      "to peer)",
      {{"peer_key_id", peer}, {"dimension", kReplicationDimension}, {"attestation_id", id}});
  // Both signals come after the store, so the work they trigger can find the new grant in the
  // directory.
  node::nudge_replication_reconcile("consent grant emitted");
  node::replication::kick_replication("consent grant emitted");
  // The hash reported is the one the stored row carries (its signed, stamped bytes), so a later
  // call that finds this grant standing reports the same hash; the unstamped envelope's hash
  // stands in only when the row cannot be read back.
  std::string stored_hash = content_hash;
  // The grant is already stored at this point, so a failed read must not turn the call into a
  // failure; stored_hash then keeps the envelope's hash.
  try {
    if (const auto row = services.directory->get_attestation(id)) {
      stored_hash = row->original_content_hash;
    }
  } catch (const std::exception&) {
  }
  return GrantOutcome{id, stored_hash, true};
}

// Returns the first live grant of the author, in directory order, that lists the peer among its
// subjects. Without a filter the grant may speak for any key; with one, its for-key has to be
// equal to the filter.
std::optional<records::Attestation> find_live_replication_grant(
    const engine::EngineServices& services, const std::string& author_key_id,
    const std::string& peer, const std::optional<std::string>& for_key_filter) {
  std::vector<records::Attestation> rows;
  try {
    rows = services.directory->list_live_consent_grants_by(author_key_id);
  } catch (const std::exception& error) {
    fail("list_live_consent_grants_by(" + author_key_id + "): " + error.what());
  }
  for (records::Attestation& row : rows) {
    if (std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(), peer) ==
        row.subject_key_ids.end()) {
      continue;
    }
    if (for_key_filter &&
        federation::audience::grant_for_key_id(row.attestation_envelope) != *for_key_filter) {
      continue;
    }
    // row is a reference into the local vector, so without the explicit move the whole attestation
    // would be copied.
    return std::move(row);
  }
  return std::nullopt;
}

// Makes sure some live grant from the author toward the peer exists. Neither the prefixes nor the
// other options are compared with the standing grant; they are used only when a new one is
// written. The last field of the outcome tells the two cases apart.
GrantOutcome ensure_replication_consent(const engine::EngineServices& services,
                                        const std::string& consenting_key_id,
                                        const std::string& peer,
                                        const std::vector<std::string>& prefixes,
                                        const ReplicationGrantOptions& options) {
  const ConsentAuthor author = resolve_consent_author(services, consenting_key_id, options.signer);
  const auto filter = options.for_key_id ? options.for_key_id : author.for_key_id;
  if (auto row = find_live_replication_grant(services, author.key_id, peer, filter)) {
    base::log::debug(kPeerTarget,
                     "live replication-consent grant already present \u2014 skipping re-emit "
                     "(idempotent)",
                     {{"peer_key_id", peer}, {"attestation_id", row->attestation_id}});
    return GrantOutcome{row->attestation_id, row->original_content_hash, false};
  }
  return emit_grant_row(services, author, peer, prefixes, options);
}

// Ends in one of three ways: no standing grant, so one is written; a standing grant that lists
// every required prefix, so its id is returned and nothing is written; or a grant that falls
// short, so a wider one is written and the old one superseded.
CoverageOutcome ensure_consent_coverage(const engine::EngineServices& services,
                                        const std::string& consenting_key_id,
                                        const std::string& peer,
                                        const std::vector<std::string>& required_prefixes) {
  // Normalized up front because the comparison below is by exact text; a stray space would make a
  // prefix look missing and cause a needless new grant.
  const std::vector<std::string> required = normalize_string_set(required_prefixes);
  if (required.empty()) {
    fail(
        "refusing to ensure coverage for an empty (vacuous) attestation-prefix set \u2014 see "
        "the non-vacuous-prefix guard on emit_grant_row");
  }
  const ConsentAuthor author = resolve_consent_author(services, consenting_key_id, nullptr);
  const auto standing =
      find_live_replication_grant(services, author.key_id, peer, author.for_key_id);
  if (!standing) {
    // ensure_replication_consent looks for a grant once more before it writes, so freshly_created
    // is passed on from its answer and not assumed to be true.
    const GrantOutcome made =
        ensure_replication_consent(services, consenting_key_id, peer, required, {});
    return CoverageOutcome{
        made.attestation_id, made.content_hash, false, made.freshly_created, {}, {}};
  }
  // Both stay empty when the standing payload is refused, so the replacement then carries default
  // terms and only the required prefixes.
  ReplicationGrantOptions options;
  std::vector<std::string> standing_prefixes;
  const auto parsed = records::parse_consent_transfer_policy(standing->attestation_envelope);
  if (const auto* refusal = std::get_if<records::ConsentPolicyRefusal>(&parsed)) {
    base::log::warn(kPeerTarget,
                    "the standing consent grant's payload does not parse, so it covers nothing "
                    "(promote_consented_backlog skips it) \u2014 superseding it with a "
                    "well-formed grant under DEFAULT policy",
                    {{"peer_key_id", peer},
                     {"attestation_id", standing->attestation_id},
                     {"error", refusal->reason}});
  } else {
    const auto& policy = std::get<records::ConsentTransferPolicy>(parsed);
    // The replacement keeps these terms of the standing grant, so that asking for another prefix
    // does not reset a chosen direction, principle, kinds or restrictions to the defaults.
    options.direction = std::string(records::consent_direction_word(policy.direction));
    options.principle = std::string(records::consent_principle_word(policy.principle));
    options.kinds = policy.kinds;
    options.restrictions = policy.restrictions;
    standing_prefixes = policy.attestation_prefixes;
    // A prefix counts as covered only if the grant lists the very same text. A standing "a:" does
    // not cover a required "a:b", although it is the shorter prefix of the two.
    const bool covered = std::all_of(required.begin(), required.end(), [&](const std::string& p) {
      return std::find(standing_prefixes.begin(), standing_prefixes.end(), p) !=
             standing_prefixes.end();
    });
    if (covered) {
      base::log::debug(kPeerTarget,
                       "standing consent grant already covers every required prefix \u2014 no-op",
                       {{"peer_key_id", peer}, {"attestation_id", standing->attestation_id}});
      return CoverageOutcome{
          standing->attestation_id, standing->original_content_hash, false, false, {}, {}};
    }
  }
  // The new grant carries the union, so no prefix granted earlier is lost: standing {"a", "b"}
  // with required {"b", "c"} gives {"a", "b", "c"}.
  std::vector<std::string> widened = standing_prefixes;
  widened.insert(widened.end(), required.begin(), required.end());
  widened = normalize_string_set(widened);
  // The wider grant is written before the old one is superseded. If this step throws, the standing
  // grant has not been touched and the peer keeps what it had.
  const GrantOutcome made = emit_grant_row(services, author, peer, widened, options);
  // The last field, the id of the supersedes row, stays empty until that row is stored, so a
  // caller can tell from it whether the step below succeeded.
  CoverageOutcome outcome{
      made.attestation_id, made.content_hash, true, true, standing->attestation_id, {}};
  // A failure here is logged and absorbed, since the wider grant is already stored and the call
  // has achieved its purpose.
  try {
    json::Object envelope;
    // The supersedes row points at the old grant by id and is signed by the same author as both
    // grants.
    envelope.push_back("references_attestation_id", standing->attestation_id);
    envelope.push_back("attesting_key_id", author.key_id);
    envelope.push_back("cohort_scope", "federation");
    records::EmitAttestationInput input = engine::emit_input(
        "supersedes", engine::parse_envelope_core(json::Value(std::move(envelope))), "federation");
    outcome.supersedes_attestation_id =
        store_as_author(services, author, std::move(input),
                        "emit_attestation_self(supersedes consent grant): ", "consent supersedes");
  } catch (const std::exception& error) {
    base::log::error(kPeerTarget,
                     "consent widening COMMITTED but the supersedes composer failed \u2014 the "
                     "corpus lacks the audit row explaining why the narrower grant stopped "
                     "standing; the live projection is already correct",
                     {{"peer_key_id", peer},
                      {"committed_grant", made.attestation_id},
                      {"unretired_grant", standing->attestation_id},
                      {"error", error.what()}});
  }
  base::log::info(kPeerTarget,
                  "widened this node's replication-consent grant (superseded the narrower "
                  "standing grant)",
                  {{"peer_key_id", peer},
                   {"superseded", standing->attestation_id},
                   {"attestation_id", made.attestation_id},
                   {"prefixes", json::write_compact(texts(widened))}});
  return outcome;
}

// Reads the present stance, writes a row if one is needed, then resolves again to confirm it. An
// error from the first resolve reaches the caller unchanged, before anything is written.
std::optional<std::string> ensure_analyze_consent(const engine::EngineServices& services,
                                                  const std::string& consenting_key_id,
                                                  const std::string& attester) {
  const ConsentAuthor author = resolve_consent_author(services, consenting_key_id, nullptr);
  // A steward writes on behalf of another key, so the stance asked about is that key's; an author
  // with no for_key_id is its own subject.
  const std::string subject = author.for_key_id.value_or(author.key_id);
  const auto& directory = *services.directory;
  const records::ConsentStance before = directory.resolve_scoped_consent(
      attester, subject, "analyze", std::nullopt, base::Instant::now());
  if (before == records::ConsentStance::Granted) {
    // Granted already: write only when every standing row is of the older "consent" type.
    bool consent_typed = false;
    bool scores_typed = false;
    try {
      for (const records::Attestation& row : directory.list_attestations_by(author.key_id)) {
        // Only rows about this attester with the granted dimension are of interest; the envelope
        // is tested for being an object before its members are looked up.
        if (row.attested_key_id != attester || !row.attestation_envelope.is_object()) continue;
        const json::Value* dimension = row.attestation_envelope.find("dimension");
        if (dimension == nullptr || !dimension->is_string() ||
            dimension->as_string() != "consent:state:granted:v1") {
          continue;
        }
        consent_typed = consent_typed || row.attestation_type == "consent";
        scores_typed = scores_typed || row.attestation_type == "scores";
      }
    } catch (const std::exception&) {
      // The stance is already Granted, so when the rows cannot be listed the call reports that
      // nothing was written instead of failing.
      return std::nullopt;
    }
    // Goes on to write only when a "consent" row was seen and no "scores" row. One "consent" row
    // alone leads to a new row; a "consent" and a "scores" row together, or neither, end the call
    // here.
    if (!consent_typed || scores_typed) return std::nullopt;
  }
  json::Object envelope;
  envelope.push_back("dimension", "consent:state:granted:v1");
  envelope.push_back("scope", "analyze");
  if (author.for_key_id) envelope.push_back("for_key_id", *author.for_key_id);
  records::EnvelopeCore core;
  try {
    core = engine::parse_envelope_core(json::Value(std::move(envelope)));
  } catch (const std::exception& error) {
    fail("analyze-consent envelope: " + std::string(error.what()));
  }
  records::EmitAttestationInput input = engine::emit_input("scores", std::move(core), "federation");
  input.attested_key_id = attester;
  const std::string id =
      store_as_author(services, author, std::move(input),
                      "emit_attestation_self(analyze consent): ", "analyze consent");
  records::ConsentStance after;
  try {
    after = directory.resolve_scoped_consent(attester, author.key_id, "analyze", std::nullopt,
                                             base::Instant::now());
  } catch (const std::exception& error) {
    fail("analyze consent row " + id +
         " authored but resolve_scoped_consent failed: " + error.what());
  }
  // A stored row is not enough; the resolved stance has to be Granted. The failure is raised after
  // the store, so the row stays in the directory and its id is put in the message.
  if (after != records::ConsentStance::Granted) {
    // Indexed by the numeric value of the stance, so the names have to follow the order of the
    // enumerators in ConsentStance, with no value beyond the fourth.
    static constexpr const char* kNames[] = {"Granted", "Revoked", "Expired", "Unspecified"};
    fail("VR#46 `analyze` consent row " + id + " authored by " + author.key_id + " for " +
         attester + " but the scoped fold resolves to " + kNames[static_cast<int>(after)] +
         ", not Granted \u2014 capacity:* will still be refused. Check the envelope scope shape "
         "and the row's tier/cohort_scope");
  }
  base::log::info(kPeerTarget,
                  "VR#46 `analyze` consent authored and RESOLVED \u2014 the attester may now "
                  "author capacity:* about this node",
                  {{"subject", author.key_id},
                   {"attester", attester},
                   {"scope", "analyze"},
                   {"attestation_id", id}});
  // Reached only once the stance has resolved to Granted; a row that fails the check above does
  // not start replication.
  node::replication::kick_replication("analyze consent grant emitted");
  return id;
}

}  // namespace fenra::server::node::consent
