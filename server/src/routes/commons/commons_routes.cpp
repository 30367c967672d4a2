/*
 * Serves the commons writes (raise an objection, cast a ballot, dismiss an objection) and hands
 * the standing read to commons_standing. A write reads its body, passes open_commons_write, builds
 * an envelope, signs it, runs a rule check over the signed row and is stored if no rule refuses.
 * Unreadable bodies and failed reads travel as thrown BodyRejected and SubstrateFailed and become
 * 4xx and 503 answers; a broken rule travels as a token and becomes a 409. The handlers share one
 * immutable CommonsNode, built with the router. sign_check_store stores objections and ballots,
 * whereas a dismissal is stored inside its own check.
 */
#include "routes/commons/routes.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "node/replies/reply.hpp"
#include "node/identity_pins.hpp"
#include "node/sign_in/store.hpp"
#include "routes/commons/commons_rows.hpp"
#include "routes/commons/commons_standing.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/crossing/attestation_hybrid.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/governance/commons_rows.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::routes::commons {

namespace json = base::json;
namespace gov = fenra::federation::governance;

namespace {

constexpr std::string_view kUnwritable = "The substrate could not be written: ";

// Used for answers about the body itself, which are plain text; refusals and verdicts go through
// other builders.
http::Response plain(int status, std::string text) {
  return http::Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Covers failed reads as well as failed writes: SubstrateFailed from a check and an exception from
// the final store both end here with the same 503 and the same prefix.
http::Response store_unwritable(std::string_view error) {
  return commons_refusal(503, "store_unavailable", "commons_surface.refusal.store_unavailable",
                         std::string(kUnwritable) + std::string(error));
}

// A body the handler never sees: its answer is the extractor's plain text, not a refusal.
struct BodyRejected {
  // The finished answer travels inside the exception. The type does not derive from
  // std::exception, so a catch of that type lets it through; the handlers catch it by non-const
  // reference in order to move the response out.
  http::Response response;
};

// The members of a body object as read: a member given twice, missing or of the wrong JSON type
// makes the body unreadable (422); members the record does not know are ignored.
class BodyFields {
 public:
  explicit BodyFields(const json::Object& object) : object_(object) {}

  // Returns null for an absent name and leaves it to the caller whether that is an error. The scan
  // runs on after a match, because a second match has to be noticed to be refused.
  const json::Value* member(std::string_view name) const {
    const json::Value* found = nullptr;
    for (const auto& m : object_.members()) {
      if (m.first != name) continue;
      if (found) throw BodyRejected{plain(422, "duplicate field `" + std::string(name) + "`")};
      found = &m.second;
    }
    return found;
  }
  std::string text(std::string_view name) const {
    const json::Value* value = member(name);
    if (!value) throw BodyRejected{plain(422, "missing field `" + std::string(name) + "`")};
    if (!value->is_string()) throw BodyRejected{wrong_type(name, "a string")};
    return std::string(value->as_string());
  }
  // Accepts a JSON boolean and nothing else: the string "true" or the number 1 is answered with
  // 422. Optional flags must be tested with member() first, since an absent one throws here.
  bool flag(std::string_view name) const {
    const json::Value* value = member(name);
    if (!value) throw BodyRejected{plain(422, "missing field `" + std::string(name) + "`")};
    if (!value->is_bool()) throw BodyRejected{wrong_type(name, "a boolean")};
    return value->as_bool();
  }

 private:
  static http::Response wrong_type(std::string_view name, std::string_view expected) {
    return plain(422,
                 "invalid type for `" + std::string(name) + "`: expected " + std::string(expected));
  }
  // Borrowed, so the parsed json::Value must outlive this object. The handlers keep that value in
  // a local of the same try block.
  const json::Object& object_;
};

// The extractor: a JSON content type (415), well-formed JSON (400), an object (422).
json::Value read_json_body(const http::Request& request) {
  // The match is on the prefix, so parameters may follow: "application/json; charset=utf-8"
  // passes. An absent header is refused like a wrong one.
  const auto type = request.header("content-type");
  if (!type || !type->starts_with("application/json")) {
    throw BodyRejected{plain(415, "Expected request with `Content-Type: application/json`")};
  }
  json::Value value;
  try {
    value = json::parse(request.body);
  } catch (const std::exception& error) {
    throw BodyRejected{
        plain(400, "Failed to parse the request body as JSON: " + std::string(error.what()))};
  }
  if (!value.is_object()) throw BodyRejected{plain(422, "the body must be a JSON object")};
  // The parsed object keeps one of two equal names; the record refuses a repeated member, so
  // the names are counted on the text itself.
  json::Reader reader(request.body);
  // This second pass looks at the outermost names only; skip_value steps over nested objects
  // without counting theirs. For {"cohort":"a","cohort":"b"} the second emplace reports that the
  // name is already in the set, and the body is refused with 422.
  reader.begin_object();
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    if (!seen.emplace(*key).second) {
      throw BodyRejected{plain(422, "duplicate field `" + std::string(*key) + "`")};
    }
    reader.skip_value();
  }
  return value;
}

// All four members are required and must be strings, but a blank one passes here. The values are
// kept as sent; the handlers trim them when they build the envelope. The first member that fails,
// in this order, is the one the 422 names.
CommonsRequest read_commons_members(const BodyFields& fields) {
  CommonsRequest request;
  request.cohort = fields.text("cohort");
  request.cohort_key_id = fields.text("cohort_key_id");
  request.action_id = fields.text("action_id");
  request.grounds = fields.text("grounds");
  return request;
}

// The pointer leads into the row's own envelope and is valid only while that row lives unchanged.
// An envelope that is not an object gives null, the same as a missing member.
const json::Value* envelope_member(const records::Attestation& row, std::string_view name) {
  if (!row.attestation_envelope.is_object()) return nullptr;
  return row.attestation_envelope.as_object().find(name);
}

// A missing member and one that is not a string give the same empty result. Comparing that result
// with a dimension constant is then simply unequal, which is how a row without a dimension ends as
// "dimension_mismatch".
std::optional<std::string> envelope_text(const records::Attestation& row, std::string_view name) {
  const json::Value* value = envelope_member(row, name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The gate before terms_of and before the unchecked reads of the cohort members in
// dismissal_check: these dereference optionals without testing them, so a check must pass this
// first.
bool reads_as_commons_record(const records::Attestation& row) {
  return gov::action_cohort(row).has_value();
}

// Turns the throwing verifier into a yes or no. Any std::exception counts as no, so a failure in
// here leads to the refusal "unverifiable_signature" and not to the 503 that checked_read brings
// about.
bool verifies(const fenra::federation::FederationDirectory& directory, const records::Attestation& row) {
  try {
    fenra::federation::crossing::verify_attestation_hybrid(
        directory, row.attesting_key_id, row.attestation_envelope, row.scrub_signature_classical,
        row.scrub_signature_pqc ? std::optional<std::string_view>(*row.scrub_signature_pqc)
                                : std::nullopt);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A failed read inside a check, or the failed write ending one; answered as an unwritable
// substrate.
struct SubstrateFailed {
  // Not derived from std::exception, so the handlers for that type do not swallow it; whoever runs
  // a check has to catch it by name.
  std::string text;
};

// Wraps a directory read inside a check, so that a store failure cannot be taken for a rule's
// refusal. Only records::FederationError is translated; other exceptions pass through unchanged.
template <typename F>
auto checked_read(F&& read) {
  try {
    return read();
  } catch (const records::FederationError& error) {
    throw SubstrateFailed{error.what()};
  }
}

// Precondition: reads_as_commons_record(row) holds, since the cohort members are dereferenced
// unchecked. An empty result means the cohort is not known, while terms without a policy mean it
// is known but not governed; the checks answer these with different tokens.
std::optional<gov::ReverseQuorumTerms> terms_of(const fenra::federation::FederationDirectory& directory,
                                                const records::Attestation& row) {
  const auto cohort = records::cohort_from_word(*envelope_text(row, "cohort"));
  return checked_read([&] {
    return gov::reverse_quorum_terms(directory, *cohort, *envelope_text(row, "cohort_key_id"));
  });
}

bool on_roster(const gov::ReverseQuorumTerms& terms, std::string_view key_id) {
  return std::find(terms.roster.begin(), terms.roster.end(), key_id) != terms.roster.end();
}

// The first failing rule's token, or none when the objection is admitted.
std::optional<std::string_view> objection_check(const fenra::federation::FederationDirectory& directory,
                                                const records::Attestation& row) {
  // The order of the rules decides which token a row with several faults receives. The shape of
  // the envelope comes first because the later steps dereference its members, and the checks on
  // the row alone or on the cohort come before the lookup of the target.
  if (envelope_text(row, "dimension") != gov::kObjectionRaised) return "dimension_mismatch";
  if (!reads_as_commons_record(row)) return "malformed_envelope";
  const auto target_id = envelope_text(row, "objects_to_attestation_id");
  if (!target_id || target_id->empty()) return "malformed_envelope";
  const auto terms = terms_of(directory, row);
  if (!terms) return "cohort_unknown";
  if (!terms->policy) return "not_governed";
  if (!on_roster(*terms, row.attesting_key_id)) return "not_a_cohort_member";
  const auto target = checked_read([&] { return directory.get_attestation(*target_id); });
  if (!target) return "target_action_unknown";
  // The row must be filed against the key that signed the disputed action. sign_check_store fills
  // that key from the looked-up action, and this compares it with the action as the directory
  // holds it now.
  if (row.attested_key_id != target->attesting_key_id) return "not_filed_against_actor";
  if (!verifies(directory, row)) return "unverifiable_signature";
  const auto held = checked_read([&] {
    return gov::list_objection_records(directory, target->attesting_key_id, target->attestation_id);
  });
  // One member may raise one objection per action. The records are those listed for the same actor
  // and action; ballots and dismissals among them are passed over by dimension. A held record with
  // this row's own id is no duplicate, so the same row does not block itself.
  for (const records::Attestation& other : held) {
    if (envelope_text(other, "dimension") == gov::kObjectionRaised &&
        other.attesting_key_id == row.attesting_key_id &&
        other.attestation_id != row.attestation_id) {
      return "duplicate_objection";
    }
  }
  return std::nullopt;
}

// Differs from objection_check in three ways: the cohort's policy must have an escalation tier,
// the actor may not vote on their own action, and the named objection must exist and concern the
// same action. There is no duplicate rule, so a member can file a further ballot.
std::optional<std::string_view> ballot_check(const fenra::federation::FederationDirectory& directory,
                                             const records::Attestation& row) {
  const auto dimension = envelope_text(row, "dimension");
  if (dimension != gov::kObjectionUpheld && dimension != gov::kObjectionOverruled) {
    return "dimension_mismatch";
  }
  if (!reads_as_commons_record(row)) return "malformed_envelope";
  const auto target_id = envelope_text(row, "objects_to_attestation_id");
  const auto objection_id = envelope_text(row, "ballot_on_objection_id");
  if (!target_id || target_id->empty() || !objection_id || objection_id->empty()) {
    return "malformed_envelope";
  }
  const auto terms = terms_of(directory, row);
  if (!terms) return "cohort_unknown";
  if (!terms->policy) return "not_governed";
  if (!terms->policy->escalation) return "steward_tier_not_adopted";
  if (!on_roster(*terms, row.attesting_key_id)) return "not_a_cohort_member";
  const auto target = checked_read([&] { return directory.get_attestation(*target_id); });
  if (!target) return "target_action_unknown";
  if (row.attested_key_id != target->attesting_key_id) return "not_filed_against_actor";
  if (row.attesting_key_id == target->attesting_key_id) return "actor_recused";
  // Strictly earlier is refused; a ballot with the same instant as the action is accepted.
  if (row.asserted_at < target->asserted_at) return "ballot_predates_action";
  if (!verifies(directory, row)) return "unverifiable_signature";
  const auto objection = checked_read([&] { return directory.get_attestation(*objection_id); });
  // The id must lead to a raised objection against this very action. A ballot on action A that
  // names an objection to action B is answered "objection_unknown", just like an id that leads
  // nowhere.
  if (!objection || envelope_text(*objection, "dimension") != gov::kObjectionRaised ||
      envelope_text(*objection, "objects_to_attestation_id") != *target_id) {
    return "objection_unknown";
  }
  return std::nullopt;
}

json::Value text_object(std::string_view id, std::string_view text) {
  return routes::admin::message_object(id, text);
}

// The token becomes the last part of the message id: "not_governed" gives
// "commons_surface.refusal.not_governed". Renaming a token in a check therefore changes the
// message id clients see too.
json::Value refusal_message(std::string_view token) {
  const std::string word(token);
  return text_object("commons_surface.refusal." + word,
                     "The substrate refused this row at the " + word +
                         " gate. The refusal token names which rule; the substrate owns that "
                         "vocabulary.");
}

// The verdict: the route's members, then the outcome (200 admitted, 409 refused).
http::Response verdict_answer(json::Object members, std::optional<std::string_view> refusal,
                              json::Value admitted_message) {
  // On refusal the admitted message is dropped. The route's own members stay in front in both
  // outcomes, so a 409 still tells which row was judged.
  if (refusal) {
    members.push_back("refused", json::Value(true));
    members.push_back("refusal", json::Value(std::string(*refusal)));
    members.push_back("message", refusal_message(*refusal));
    return http::Response::json(409, json::write_compact(json::Value(std::move(members))));
  }
  members.push_back("admitted", json::Value(true));
  members.push_back("message", std::move(admitted_message));
  return http::Response::json(200, json::write_compact(json::Value(std::move(members))));
}

using RowCheck = std::optional<std::string_view> (*)(const fenra::federation::FederationDirectory&,
                                                     const records::Attestation&);

// Sign, check, store: the shared tail of the objection and ballot routes. `members` gets the
// route's members once the row exists.
template <typename Members>
http::Response sign_check_store(const CommonsNode& node, const CommonsTarget& target,
                                json::Value envelope, RowCheck check, Members&& members,
                                json::Value admitted_message) {
  // Signing comes before the check because the check verifies the signatures on the finished row.
  // The attested key is the actor of the disputed action, not the member who files. A signing
  // failure ends here, with nothing checked or stored.
  auto signed_row = sign_commons_row(
      *node.services,
      CommonsRowInput{
          std::move(envelope), target.action.attesting_key_id, base::Instant::now(), {}});
  if (auto* failure = std::get_if<std::string>(&signed_row)) return sign_failed_refusal(*failure);
  const auto& row = std::get<records::Attestation>(signed_row);
  std::optional<std::string_view> refusal;
  try {
    refusal = check(*node.directory, row);
  } catch (const SubstrateFailed& failed) {
    return store_unwritable(failed.text);
  }
  // Only a row without a refusal is written. After a refusal the row is discarded, though its id
  // still appears in the 409 through members(row).
  if (!refusal) {
    try {
      gov::put_gated_attestation(*node.directory, row);
    } catch (const std::exception& error) {
      return store_unwritable(error.what());
    }
  }
  return verdict_answer(members(row), refusal, std::move(admitted_message));
}

// Where a row answers one objection: the id as the body gave it, and the refusal when it is blank.
struct NamedObjection {
  // A reference to the caller's string: the trimming in open_commons_write is what the caller
  // later puts in its envelope and its answer. A body with " x1 " is thus recorded as "x1".
  std::string& id;  // trimmed in place
  std::string_view absent_reason_id;
  std::string_view absent_text;
};

// The opening of every commons write: the owner gate of the writes' verb, the members' checks and
// the action lookup, then the objection the row answers, when it answers one.
std::variant<http::Response, CommonsTarget> open_commons_write(
    const CommonsNode& node, const http::Request& request, const CommonsRequest& body,
    std::optional<NamedObjection> objection = std::nullopt) {
  // The gate runs before validate_commons_request, so a refused caller gets the gate's answer
  // whatever the members say. The objection id is looked at last: a request with both a bad action
  // and a blank objection id is answered for the action.
  auto gate = commons_owner_gate(request, node, "wipe");
  if (auto* refused = std::get_if<http::Response>(&gate)) return std::move(*refused);
  auto checked = validate_commons_request(node, body);
  if (std::holds_alternative<http::Response>(checked) || !objection) return checked;
  objection->id = routes::admin::trimmed(objection->id);
  if (objection->id.empty()) {
    return commons_refusal(400, "objection_absent", objection->absent_reason_id,
                           objection->absent_text);
  }
  return checked;
}

http::Response commons_objection(const CommonsNode& node, const http::Request& request) {
  CommonsRequest body;
  try {
    const json::Value value = read_json_body(request);
    body = read_commons_members(BodyFields(value.as_object()));
  } catch (BodyRejected& rejected) {
    return std::move(rejected.response);
  }
  auto opened = open_commons_write(node, request, body);
  if (auto* refused = std::get_if<http::Response>(&opened)) return std::move(*refused);
  const auto& target = std::get<CommonsTarget>(opened);
  // Held in a local because the envelope and the answer must show the same trimmed id. The lambda
  // below captures it by reference, which holds since sign_check_store calls the lambda before it
  // returns.
  const std::string action_id = routes::admin::trimmed(body.action_id);
  json::Value envelope = gov::objection_envelope(target.cohort, routes::admin::trimmed(body.cohort_key_id),
                                                 action_id, routes::admin::trimmed(body.grounds));
  return sign_check_store(
      node, target, std::move(envelope), objection_check,
      [&](const records::Attestation& row) {
        json::Object members;
        members.push_back("source_locale", json::Value("en"));
        members.push_back("objection_id", json::Value(row.attestation_id));
        members.push_back("action_id", json::Value(action_id));
        members.push_back("objector", json::Value(row.attesting_key_id));
        // A fixed figure, not read from the policy: one member suffices to raise an objection.
        members.push_back("threshold", json::Value(json::Number("1")));
        return members;
      },
      text_object("commons_surface.objection.admitted",
                  "The objection is on the record. It is a MARKER, not a command: nothing was "
                  "changed by its arrival, and it replicates on the ordinary attestation plane so "
                  "a peer that was partitioned during the window still counts it when it "
                  "arrives. One member is enough to raise it; lifting it costs the cohort's own "
                  "threshold."));
}

http::Response commons_ballot(const CommonsNode& node, const http::Request& request) {
  CommonsRequest body;
  std::string objection_id;
  bool upholds = false;
  try {
    const json::Value value = read_json_body(request);
    const BodyFields fields(value.as_object());
    body = read_commons_members(fields);
    objection_id = fields.text("objection_id");
    upholds = fields.flag("upholds");
  } catch (BodyRejected& rejected) {
    return std::move(rejected.response);
  }
  // Must run before the envelope is built, since it trims objection_id in place and refuses a
  // blank one.
  auto opened = open_commons_write(
      node, request, body,
      NamedObjection{objection_id, "commons_surface.refusal.objection_absent",
                     "objection_id is required: a ballot answers a question about ONE "
                     "objection."});
  if (auto* refused = std::get_if<http::Response>(&opened)) return std::move(*refused);
  const auto& target = std::get<CommonsTarget>(opened);
  json::Value envelope = gov::ballot_envelope(target.cohort, routes::admin::trimmed(body.cohort_key_id),
                                              routes::admin::trimmed(body.action_id), objection_id, upholds,
                                              routes::admin::trimmed(body.grounds));
  return sign_check_store(
      node, target, std::move(envelope), ballot_check,
      [&](const records::Attestation& row) {
        json::Object members;
        members.push_back("source_locale", json::Value("en"));
        members.push_back("ballot_id", json::Value(row.attestation_id));
        members.push_back("objection_id", json::Value(objection_id));
        members.push_back("upholds", json::Value(upholds));
        members.push_back("voter", json::Value(row.attesting_key_id));
        return members;
      },
      text_object("commons_surface.ballot.admitted",
                  "The ballot is on the record. It has NO force on its own: its price is paid at "
                  "read time against a denominator that does not exist yet when it is cast \u2014 "
                  "whether the pool ever reaches the escalated threshold depends on who else "
                  "answers. A member may change their mind; the latest ballot governs."));
}

// --- dismissals -------------------------------------------------------------------------------

// The members of an envelope that name the dismissal itself: the stamp's own members (`row`,
// the instants, and the widening members when it is widened) are left out.
json::Value envelope_identity_view(const json::Value& envelope) {
  // Used on both sides of the comparison in dismiss_objection, so that a stamped envelope and a
  // freshly built one for the same request come out equal. A value that is not an object is
  // returned as it is and can then only equal an identical value.
  if (!envelope.is_object()) return envelope;
  json::Object view = envelope.as_object();
  // Read before the loop, which erases this very member; asked afterwards, it would be false every
  // time and the two widening members would stay in the view.
  const bool widened = view.contains("widened_at");
  for (std::string_view name : {"row", "asserted_at", "expires_at", "widened_at"}) view.erase(name);
  if (widened) {
    view.erase("references_attestation_id");
    view.erase("differs_in");
  }
  return json::Value(std::move(view));
}

// Lower-case hex SHA-256 of the RFC 8785 bytes. Throws json::JcsError.
std::string commons_payload_sha256(const json::Value& envelope) {
  const std::string bytes = json::jcs_canonicalize(envelope);
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return base::hex_encode(digest);
}

// An absent list gives no scrubs, but an explicit null is not an array and is refused with 422.
// One bad entry rejects the whole body, so no submission goes on with part of its co-signatures.
std::vector<records::ScrubSig> read_scrubs(const BodyFields& fields) {
  const json::Value* list = fields.member("additional_scrubs");
  std::vector<records::ScrubSig> scrubs;
  if (!list) return scrubs;
  if (!list->is_array()) {
    throw BodyRejected{plain(422, "invalid type for `additional_scrubs`: expected a sequence")};
  }
  for (const json::Value& entry : list->as_array()) {
    if (!entry.is_object()) {
      throw BodyRejected{plain(422, "invalid type for `additional_scrubs` entry: expected a map")};
    }
    const BodyFields scrub(entry.as_object());
    records::ScrubSig sig;
    sig.scrub_key_id = scrub.text("scrub_key_id");
    sig.scrub_signature_classical = scrub.text("scrub_signature_classical");
    // Absent and null both mean the signature was not given. Any other value goes through text(),
    // so a number here is a 422 and is not silently skipped.
    if (const json::Value* pqc = scrub.member("scrub_signature_pqc"); pqc && !pqc->is_null()) {
      sig.scrub_signature_pqc = scrub.text("scrub_signature_pqc");
    }
    if (const json::Value* at = scrub.member("cosigned_at"); at && !at->is_null()) {
      sig.cosigned_at = scrub.text("cosigned_at");
    }
    scrubs.push_back(std::move(sig));
  }
  return scrubs;
}

// The count as reported to the caller, for refusals too. All zeros stands for a check that stopped
// before the cohort's roster was looked up.
struct Quorum {
  std::uint64_t counted = 0;
  std::uint64_t required = 0;
  std::uint64_t roster_size = 0;
};

struct DismissalOutcome {
  // A view of a string literal in dismissal_check, so it stays valid after the check returns. A
  // token built at run time would dangle here.
  std::optional<std::string_view> refusal;  // none: admitted
  Quorum quorum;
};

// The declared m can raise the bar above a simple majority but never lower it. With m = 2 and a
// roster of 5 it gives max(2, 5/2 + 1) = 3; with m = 4 and the same roster, 4. A roster of 4 also
// needs 3, since half is not a majority.
std::uint64_t majority_floor(std::uint32_t m, std::uint64_t roster_size) {
  return std::max<std::uint64_t>(m, roster_size / 2 + 1);
}

// Unlike the other two checks this one also stores the row when the quorum is met, so its caller
// must not store it again. Each result from the quorum's computation onwards carries it, which
// lets a refused caller see how many signatures are still lacking.
DismissalOutcome dismissal_check(const fenra::federation::FederationDirectory& directory,
                                 const records::Attestation& row) {
  if (envelope_text(row, "dimension") != gov::kObjectionDismissed) {
    return {"dimension_mismatch", {}};
  }
  if (!reads_as_commons_record(row)) return {"malformed_envelope", {}};
  const auto dismissed = envelope_text(row, "dismisses_objection_id");
  if (!dismissed) return {"malformed_envelope", {}};
  const auto cohort = records::cohort_from_word(*envelope_text(row, "cohort"));
  const auto declared = checked_read([&] {
    return gov::cohort_reverse_quorum_policy(directory, *cohort,
                                             *envelope_text(row, "cohort_key_id"));
  });
  if (!declared) {
    // The roster's size is still reported when the group resolves without a declaration.
    const auto terms = terms_of(directory, row);
    return {"not_governed", {0, 0, terms ? terms->roster.size() : 0}};
  }
  // The bar is taken from the roster as it is at this moment, not from anything the request
  // carries.
  Quorum quorum{0, majority_floor(declared->policy.m, declared->roster.size()),
                declared->roster.size()};
  const auto objection = checked_read([&] { return directory.get_attestation(*dismissed); });
  if (!objection || envelope_text(*objection, "dimension") != gov::kObjectionRaised) {
    return {"objection_unknown", quorum};
  }
  const json::Value* a = envelope_member(*objection, "objects_to_attestation_id");
  const json::Value* b = envelope_member(row, "objects_to_attestation_id");
  // Both rows must name the same action. If only one names it, or the two differ, the objection
  // counts as unknown; if neither has the member, the comparison passes.
  if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) return {"objection_unknown", quorum};
  if (objection->attested_key_id != row.attested_key_id) {
    return {"not_filed_against_actor", quorum};
  }
  // Whoever raised the objection can lift it alone, whatever the roster's size. Anyone else needs
  // the majority floor.
  if (row.attesting_key_id == objection->attesting_key_id) quorum.required = 1;
  quorum.counted = gov::count_member_signatures(directory, row, declared->roster);
  // With m = 2, a roster of 5 and two counted signatures, the answer is "dismissal_quorum_short"
  // with counted 2, required 3 and roster_size 5. Reaching the figure exactly is enough.
  if (quorum.counted < quorum.required) return {"dismissal_quorum_short", quorum};
  try {
    gov::put_gated_attestation(directory, row);
  } catch (const std::exception& error) {
    throw SubstrateFailed{error.what()};
  }
  return {std::nullopt, quorum};
}

// Works in two rounds when co-signers are needed. The dry run stamps an envelope and returns it
// with its digest; the submission brings that envelope back with the scrubs made over it. A
// dismissal without co-signatures can be submitted directly.
http::Response dismiss_objection(const CommonsNode& node, const http::Request& request) {
  CommonsRequest body;
  std::string objection_id;
  std::optional<json::Value> stamped;
  std::vector<records::ScrubSig> scrubs;
  bool dry_run = false;
  try {
    const json::Value value = read_json_body(request);
    const BodyFields fields(value.as_object());
    body = read_commons_members(fields);
    objection_id = fields.text("objection_id");
    // Null is treated like an absent member here and for dry_run, so a client may send every
    // member with nulls in the unused ones.
    if (const json::Value* echoed = fields.member("stamped_envelope"); echoed && !echoed->is_null())
      stamped = *echoed;
    scrubs = read_scrubs(fields);
    if (const json::Value* flag = fields.member("dry_run"); flag && !flag->is_null())
      dry_run = fields.flag("dry_run");
  } catch (BodyRejected& rejected) {
    return std::move(rejected.response);
  }
  auto opened = open_commons_write(
      node, request, body,
      NamedObjection{objection_id, "commons_surface.refusal.objection_absent_dismissal",
                     "objection_id is required: a dismissal lifts ONE named objection."});
  if (auto* refused = std::get_if<http::Response>(&opened)) return std::move(*refused);
  const auto& target = std::get<CommonsTarget>(opened);
  json::Value envelope = gov::dismissal_envelope(target.cohort, routes::admin::trimmed(body.cohort_key_id),
                                                 routes::admin::trimmed(body.action_id), objection_id,
                                                 routes::admin::trimmed(body.grounds));
  // Refers into opened, which must stay alive and unmoved until the row is signed.
  const std::string& actor = target.action.attesting_key_id;

  // Leaves before anything is signed or stored. Co-signatures and an echoed envelope in the same
  // body are still read for their form but have no further effect.
  if (dry_run) {
    auto prepared = stamp_commons_row(*node.services, envelope, actor, base::Instant::now());
    if (auto* failure = std::get_if<std::string>(&prepared)) return sign_failed_refusal(*failure);
    json::Value stamped_value = codecs::envelope_core_value(
        std::get<routes::self::identity::PreparedAttestationRow>(prepared).input.attestation_envelope);
    std::string digest;
    try {
      digest = commons_payload_sha256(stamped_value);
    } catch (const std::exception& error) {
      return commons_refusal(
          500, "canonicalize_failed", "commons_surface.refusal.canonicalize_failed",
          "canonicalize commons row: jcs (rfc 8785): " + std::string(error.what()));
    }
    json::Object answer;
    answer.push_back("source_locale", json::Value("en"));
    answer.push_back("dry_run", json::Value(true));
    answer.push_back("envelope", std::move(stamped_value));
    answer.push_back("payload_sha256", json::Value(std::move(digest)));
    answer.push_back(
        "message",
        text_object("commons_surface.dry_run",
                    "Nothing was signed and nothing was submitted. These are the exact canonical "
                    "bytes each co-signer must sign for their scrub to count on the real "
                    "submission \u2014 the m-of-n is over these bytes and no others. Send this "
                    "`envelope` back verbatim as `stamped_envelope` with the submission: a second "
                    "stamp would mint a different row id and instant, and every co-signature "
                    "would then verify against nothing."));
    return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
  }

  // Without co-signatures the envelope built from this request is the one used, even if a stamped
  // one was echoed. With them, the echoed envelope is required and must describe this request.
  if (!scrubs.empty()) {
    if (!stamped) {
      return commons_refusal(
          400, "stamped_envelope_required", "commons_surface.refusal.stamped_envelope_required",
          "co-signatures were supplied without the `stamped_envelope` they were made over. Run "
          "the dry run, have the co-signers sign the `envelope` it returns, and send that "
          "envelope back with their scrubs \u2014 otherwise their signatures cover bytes this "
          "submission does not carry and the quorum silently counts one.");
    }
    if (!(envelope_identity_view(*stamped) == envelope_identity_view(envelope))) {
      return commons_refusal(
          409, "stamped_envelope_mismatch", "commons_surface.refusal.stamped_envelope_mismatch",
          "the echoed `stamped_envelope` does not describe the dismissal in this request. Re-run "
          "the dry run for THESE fields and have the co-signers sign what it returns.");
    }
    // The echo replaces the fresh envelope after the comparison, because the co-signatures cover
    // the echoed bytes, including the stamp's members that the comparison leaves out.
    envelope = *stamped;
  }
  auto signed_row = sign_commons_row(
      *node.services, CommonsRowInput{std::move(envelope), actor, base::Instant::now(), scrubs});
  if (auto* failure = std::get_if<std::string>(&signed_row)) return sign_failed_refusal(*failure);
  const auto& row = std::get<records::Attestation>(signed_row);
  DismissalOutcome outcome;
  try {
    // The verdict and the storing both happen in this call. SubstrateFailed covers a failed write
    // as well as a failed read, so either is answered with 503.
    outcome = dismissal_check(*node.directory, row);
  } catch (const SubstrateFailed& failed) {
    return store_unwritable(failed.text);
  }
  // By now the row has been judged and, if admitted, stored. A canonicalization error therefore
  // does not alter the verdict; payload_sha256 is then an empty string.
  std::string digest;
  try {
    digest = commons_payload_sha256(row.attestation_envelope);
  } catch (const std::exception&) {
  }
  json::Object members;
  members.push_back("source_locale", json::Value("en"));
  members.push_back("dismissal_id", json::Value(row.attestation_id));
  members.push_back("objection_id", json::Value(objection_id));
  members.push_back("payload_sha256", json::Value(std::move(digest)));
  json::Object quorum;
  quorum.push_back("counted", json::Value(json::Number(std::to_string(outcome.quorum.counted))));
  quorum.push_back("required", json::Value(json::Number(std::to_string(outcome.quorum.required))));
  quorum.push_back("roster_size",
                   json::Value(json::Number(std::to_string(outcome.quorum.roster_size))));
  members.push_back("quorum", json::Value(std::move(quorum)));
  return verdict_answer(
      std::move(members), outcome.refusal,
      text_object("commons_surface.dismissal.admitted",
                  "The objection is lifted for the count. The threshold is re-derived from this "
                  "node's own roster on every later read, so a dismissal that stops clearing a "
                  "grown roster stops suppressing \u2014 and the protection it removed comes "
                  "back."));
}

// Gathers what the handlers need from the router's parts. An engine supplies the directory and the
// services; the node's own signer, when complete, replaces the signing keys in a private copy of
// those services.
CommonsNode commons_node_of(const node::NodeRouterParts& parts) {
  CommonsNode node;
  node.certs = parts.cert_store;
  if (parts.node.engine != nullptr) {
    const engine::EngineParts& engine = parts.node.engine->parts();
    node.directory = engine.services.directory;
    // The engine outlives the router: the services are borrowed, not owned.
    node.services =
        std::shared_ptr<const engine::EngineServices>(std::shared_ptr<void>{}, &engine.services);
    // The rows speak for the node: where this process holds the node's own hybrid key, that key
    // signs them, not whatever classical key the engine was opened with.
    const node::FederationSigner* signer = parts.node.signer;
    // Both halves of the hybrid key are needed; with one missing, the engine's own signers stay in
    // use. The services are copied before the signers are swapped, so the engine itself is not
    // changed. A key id "k1" gives the post-quantum half the id "k1-pqc".
    if (signer != nullptr && signer->ed25519 && signer->ml_dsa_65) {
      auto services = std::make_shared<engine::EngineServices>(engine.services);
      services->classical_signer = signer->ed25519;
      services->local_signer = records::LocalSigner::from_hardware(
          std::string(signer->ed25519->key_id()), std::string(signer->ed25519->key_id()) + "-pqc",
          signer->ed25519, signer->ml_dsa_65);
      node.services = std::move(services);
    }
  }
  // The engine's directory has precedence; the certificate store's is the fallback when the engine
  // supplied none.
  if (!node.directory && parts.cert_store) node.directory = parts.cert_store->directory();
  // The first source that has an id wins: the pinned wire identity, then a signer with a non-empty
  // key id, then the id derived from the engine's services.
  if (auto pinned = node::pinned_wire_identity()) {
    node.node_key_id = *pinned;
  } else if (parts.node.signer != nullptr && !parts.node.signer->key_id.empty()) {
    node.node_key_id = parts.node.signer->key_id;
  } else if (parts.node.engine != nullptr) {
    node.node_key_id = engine::federation_key_id_of(parts.node.engine->parts().services);
  }
  return node;
}

}  // namespace

http::Router commons_router(const node::NodeRouterParts& parts) {
  // Without an engine there are no routes at all. The write handlers dereference node.services
  // unchecked and depend on this guard.
  if (!parts.node.engine) return {};
  // Each handler captures this pointer by value, so the node lives as long as a route needs it.
  // The engine's services may only be borrowed through it, so the engine still has to outlive the
  // router.
  auto node = std::make_shared<const CommonsNode>(commons_node_of(parts));
  http::Router router;
  router.route(
      "/v1/commons/standing", "GET",
      [node](const http::Request& request) { return commons_standing(*node, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/commons/objections",
      [node](const http::Request& request) { return commons_objection(*node, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/commons/ballots",
      [node](const http::Request& request) { return commons_ballot(*node, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/commons/dismissals",
      [node](const http::Request& request) { return dismiss_objection(*node, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::commons
