/*
 * Turns accord requests into signed invocation objects, runs them through process_accord_object
 * and holds those on which the core has not yet acted until more holders concur. Plain openings,
 * drills and halts meet in open_invocation, which signs, processes and then stores. A concurrence
 * copies the held object, adds a signature, processes the result and merges the signature back.
 * Announcements take the same path through signing and processing but are not held. The pending
 * map is shared between requests, keyed by kind word and id; its lock covers the map work, not the
 * signing or processing.
 */
#include "routes/accord/invocation_routes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <vector>

#include "routes/accord/roster.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/uuid.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kNotOpened =
    "invocation carries no valid registered-holder signature \u2014 not opened";
constexpr std::string_view kPendingFull = "too many pending invocations \u2014 retry later";

json::Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.push_back(json::Value(item));
  return json::Value(std::move(out));
}

std::string_view type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "boolean";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "sequence";
    case json::Type::Object: return "map";
  }
  // Reached only by a value outside the enumerators; without it control could run off the end of
  // the function.
  return "value";
}

[[noreturn]] void mistyped(const json::Value& value, std::string_view expected) {
  throw AccordReadError("invalid type: " + std::string(type_name(value)) + ", expected " +
                        std::string(expected));
}

// The request's members by name, from the object form or (where `array_names` allows) the
// positional array form; absent members are null pointers. `required` members must be present
// (in an array, the first `required` positions).
std::vector<const json::Value*> request_members(const json::Value& value,
                                                std::span<const std::string_view> names,
                                                std::size_t required, bool array_form,
                                                std::string_view what) {
  // The pointers lead into `value`, so the parsed body must outlive this vector; the handlers keep
  // both in one scope. A member that is present but null has a non-null pointer, which leaves it
  // to each reader whether null means absent.
  std::vector<const json::Value*> out(names.size(), nullptr);
  if (value.is_object()) {
    // Only the listed names are looked up, so an extra member does not fail the request.
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = value.find(names[i]);
    for (std::size_t i = 0; i < required; ++i) {
      if (out[i] == nullptr) throw AccordReadError("missing field `" + std::string(names[i]) + "`");
    }
    return out;
  }
  if (array_form && value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() < required || items.size() > names.size()) {
      throw AccordReadError("invalid length " + std::to_string(items.size()) + ", expected " +
                            std::string(what) + " with at least " + std::to_string(required) +
                            " and at most " + std::to_string(names.size()) + " elements");
    }
    // Positions past the end of the array stay null pointers. With five names and one required, an
    // array of three fills the first three and leaves the last two absent, while none or six
    // elements are refused above.
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = &items[i];
    return out;
  }
  mistyped(value, what);
}

// Absent and null give the same result; a value of another type throws AccordReadError, which the
// handlers answer with 400.
std::optional<std::string> nullable_string(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) mistyped(*value, "a string");
  return value->as_string();
}

std::optional<ThresholdSignature> nullable_signature(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return read_threshold_signature(*value);
}

// `pkcs11` is an object when given; null is a fault, not an absence.
std::optional<HsmHolderRef> read_holder_ref(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) mistyped(*value, "struct HsmHolderRef");
  HsmHolderRef ref;
  ref.user_pin = nullable_string(value->find("user_pin"));
  ref.module_path = nullable_string(value->find("module_path"));
  ref.piv_slot = nullable_string(value->find("piv_slot"));
  return ref;
}

// The signing members at positions [first, first + 4): signature, key_id, mldsa_usb_path,
// pkcs11.
InvocationSigning read_signing(const std::vector<const json::Value*>& members, std::size_t first) {
  // Each caller's name list must keep these four together and in this order from `first` on: 1 for
  // a plain invocation, 2 for drill, halt and concur, 3 for an announcement. A name inserted
  // before them shifts that number. local_caller and authorization are left for the handler to
  // fill in.
  InvocationSigning signing;
  signing.signature = nullable_signature(members[first]);
  signing.key_id = nullable_string(members[first + 1]);
  signing.mldsa_usb_path = nullable_string(members[first + 2]);
  signing.pkcs11 = read_holder_ref(members[first + 3]);
  return signing;
}

// The header comes as a view; the copy lets the signing data own its text.
std::optional<std::string> header_text(const http::Request& request, std::string_view name) {
  const std::optional<std::string_view> value = request.header(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

http::Response bad_request(const std::exception& error) {
  return json_error(400, std::string("bad request: ") + error.what());
}

// Writes exactly three fraction digits. Formatting with zero nanoseconds gives whole seconds,
// whose closing Z is cut off and put back after the fraction. Adding 1000 keeps the leading zeros:
// 7 ms becomes 1007 and then "007", so 12:00:05Z turns into 12:00:05.007Z.
std::string millis_text(base::Instant instant) {
  const std::string whole = base::format_rfc3339(base::Instant{instant.seconds, 0});
  const unsigned millis = instant.nanos / 1'000'000;
  std::string fraction = std::to_string(1000 + millis).substr(1);
  return whole.substr(0, whole.size() - 1) + "." + fraction + "Z";
}

// None covers both an object that does not read and a time that does not parse;
// prune_pending_invocations drops the entry in either case.
std::optional<base::Instant> valid_until_of(const SignedMrgObject& object) {
  try {
    return base::parse_rfc3339(parse_accord_invocation_object(object).invocation.valid_until);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Instant instant_of(std::chrono::system_clock::time_point now) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return base::Instant::from_unix_nanos(nanos);
}

// The tally of the object's signatures, or none when it does not read or tally.
std::optional<AccordInvocationStatus> tally(const SignedMrgObject& object) {
  try {
    return accord_invocation_status(parse_accord_invocation_object(object));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `json::Object` keeps insertion order: the halt record is shown with its members sorted.
json::Value sorted_object(const json::Value& value) {
  // The sorting follows objects nested in objects. An array is returned as it is, so objects
  // inside it keep their own order.
  if (!value.is_object()) return value;
  std::vector<json::Object::Member> members = value.as_object().members();
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [key, member] : members) out.push_back(key, sorted_object(member));
  return json::Value(std::move(out));
}

}  // namespace

// Builds an unsigned invocation that is valid for one hour. The hash is taken from `payload`, so a
// caller that wants a text bound to the invocation must pass that same text here.
Invocation mint_invocation(InvocationKind kind, std::string invocation_id,
                           std::string_view payload) {
  std::array<std::uint8_t, 32> nonce{};
  // A failure of the random source throws, so no invocation goes out with the nonce still zeroed.
  try {
    crypto::fill_random(nonce);
  } catch (const std::exception& error) {
    throw base::Error("CSPRNG for constitutional-halt/invocation nonce: " +
                      std::string(error.what()));
  }
  const base::Instant now = base::Instant::now();
  // Integer division cuts the time to whole milliseconds: 123'456'789 ns becomes 123'000'000. Both
  // times are written from this one value, so they lie exactly 3600 seconds apart.
  const base::Instant millis{now.seconds, now.nanos / 1'000'000 * 1'000'000};
  Invocation out;
  out.invocation_kind = kind;
  out.invocation_id = std::move(invocation_id);
  out.nonce = base::base64_encode(nonce, base::Base64Alphabet::kUrlSafe,
                                  base::Base64Padding::kUnpadded);
  out.asserted_at = millis_text(millis);
  out.valid_until = millis_text(base::Instant{millis.seconds + 3600, millis.nanos});
  out.payload_sha256 = sha256_hex(payload);
  return out;
}

// Takes no lock itself: the caller must hold state.pending_lock, as both callers here do. An entry
// goes as soon as the time reaches its valid_until. One whose time cannot be read goes too, since
// it would otherwise keep its place with no end.
void prune_pending_invocations(AccordState& state, std::chrono::system_clock::time_point now) {
  const base::Instant at = instant_of(now);
  for (auto it = state.pending.begin(); it != state.pending.end();) {
    const std::optional<base::Instant> until = valid_until_of(it->second);
    if (until && at < *until) {
      ++it;
    } else {
      // erase returns the next iterator, so only the other branch advances by itself.
      it = state.pending.erase(it);
    }
  }
}

// The answer keeps its shape when the tally fails: the object is still returned with status 200,
// beside quorum_met false, threshold 0 and no signers.
http::Response invocation_status_response(const SignedMrgObject& object) {
  const std::optional<AccordInvocationStatus> status = tally(object);
  json::Object body;
  body.push_back("invocation", signed_object_value(object));
  body.push_back("quorum_met", json::Value(status && status->quorum_met));
  body.push_back("quorum_threshold", json::Value(status ? status->quorum_threshold : 0));
  body.push_back("valid_signers",
                 string_array(status ? status->valid_signers : std::vector<std::string>{}));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

http::Response open_invocation(AccordState& state, const Invocation& invocation,
                               const InvocationSigning& signing) {
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::variant<std::vector<ThresholdMember>, http::Response> resolved =
      kill_switch_roster(*state.directory);
  if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
  // A reference into `resolved`, which therefore has to stay alive until the object is built.
  const std::vector<ThresholdMember>& roster = std::get<std::vector<ThresholdMember>>(resolved);

  // Signing happens before the lock is taken, since a holder's token may wait for a touch and
  // other requests need the pending map meanwhile.
  std::variant<ThresholdSignature, http::Response> signed_by =
      sign_invocation(signing, invocation, roster, state.token);
  if (auto* refusal = std::get_if<http::Response>(&signed_by)) return std::move(*refusal);

  const SignedMrgObject object = rebind_accord_invocation_object(
      std::string(kAccordFamilyKeyId), roster, invocation,
      {std::get<ThresholdSignature>(signed_by)}, accord_now_text());
  std::variant<AccordOutcome, http::Response> result = process_accord_object(state, object);
  if (auto* refusal = std::get_if<http::Response>(&result)) return std::move(*refusal);
  const AccordOutcome& outcome = std::get<AccordOutcome>(result);
  // Once the core has acted there is nothing left to gather, so its outcome is the answer and the
  // invocation is not stored.
  if (core_acted(outcome)) return accord_outcome_response(outcome);
  // Only an object with a valid holder signature gets past this point, so other requests use up
  // none of the map's places.
  if (!outcome.has_valid_signer) return json_error(401, kNotOpened);

  {
    std::lock_guard lock(state.pending_lock);
    // Expired entries go first, so that they do not count against the capacity tested below.
    prune_pending_invocations(state, std::chrono::system_clock::now());
    std::pair key{std::string(kind_word(invocation.invocation_kind)), invocation.invocation_id};
    const auto held = state.pending.find(key);
    // The capacity limits new keys only: a repeated kind and id replaces the held object even when
    // the map is full.
    if (held != state.pending.end()) {
      held->second = object;
    } else if (state.pending.size() < kPendingCapacity) {
      state.pending.emplace(std::move(key), object);
    } else {
      return json_error(503, kPendingFull);
    }
  }
  // Answered after the lock is released, because the tally verifies signatures and needs only the
  // local object.
  return invocation_status_response(object);
}

http::Response post_accord_invocation(AccordState& state, const http::Request& request) {
  static constexpr std::array<std::string_view, 5> kNames = {"invocation", "signature", "key_id",
                                                             "mldsa_usb_path", "pkcs11"};
  Invocation invocation;
  InvocationSigning signing;
  try {
    const json::Value body = parse_strict(request.body);
    const auto members = request_members(body, kNames, 1, true, "struct CreateInvocationRequest");
    // One required member means that members[0] is not a null pointer here, though it may still
    // point to a JSON null, which is left to read_invocation.
    invocation = read_invocation(*members[0]);
    signing = read_signing(members, 1);
    // These two are taken from the connection and the headers, so no member of the body can set
    // them.
    signing.local_caller = http::is_loopback(request.peer_address);
    signing.authorization = header_text(request, "authorization");
  } catch (const std::exception& error) {
    return bad_request(error);
  }
  return open_invocation(state, invocation, signing);
}

namespace {

struct FixedKindRequest {
  std::optional<Invocation> invocation;
  std::optional<std::string> invocation_id;
  InvocationSigning signing;
};

// DrillRequest and HaltRequest: six optional members, `invocation` null counting as absent.
FixedKindRequest read_fixed_kind_request(std::string_view text, std::string_view what) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "invocation", "invocation_id", "signature", "key_id", "mldsa_usb_path", "pkcs11"};
  const json::Value body = parse_strict(text);
  const auto members = request_members(body, kNames, 0, true, what);
  // No member is required, so {} and [] both pass this reader; post_fixed_kind then decides
  // whether an id can be made up.
  FixedKindRequest out;
  if (members[0] != nullptr && !members[0]->is_null()) out.invocation = read_invocation(*members[0]);
  out.invocation_id = nullable_string(members[1]);
  out.signing = read_signing(members, 2);
  return out;
}

// An absent id and one made only of blanks both come out empty, so the callers need a single test.
std::string trimmed(const std::optional<std::string>& text) {
  return std::string(routes::auth::text::trim(text.value_or("")));
}

// What sets the drill and halt endpoints apart.
struct FixedKind {
  std::string_view what;  // the request's name in a parse error
  InvocationKind kind;
  std::string_view wrong_kind;  // the refusal of a full invocation of another kind
  // The id minted when the body names none; null: such a body is refused with `no_id`.
  std::string (*fallback_id)();
  std::string_view no_id;
};

// The body's own invocation when it is of the endpoint's kind, else one minted from its id.
http::Response post_fixed_kind(AccordState& state, const http::Request& request,
                               const FixedKind& fixed) {
  FixedKindRequest body;
  try {
    body = read_fixed_kind_request(request.body, fixed.what);
  } catch (const std::exception& error) {
    return bad_request(error);
  }
  body.signing.local_caller = http::is_loopback(request.peer_address);
  body.signing.authorization = header_text(request, "authorization");
  Invocation invocation;
  // A full invocation is used unchanged and outranks `invocation_id`, which is then not looked at.
  // Its kind must match, or the endpoint would open something other than what its path names.
  if (body.invocation) {
    if (body.invocation->invocation_kind != fixed.kind) return json_error(400, fixed.wrong_kind);
    invocation = *body.invocation;
  } else {
    std::string id = trimmed(body.invocation_id);
    // Given a blank id, the halt endpoint goes on with "halt-" and a fresh UUID, while the drill
    // endpoint, whose fallback_id is null, answers 400 with `no_id`.
    if (id.empty()) {
      if (fixed.fallback_id == nullptr) return json_error(400, fixed.no_id);
      id = fixed.fallback_id();
    }
    invocation = mint_invocation(fixed.kind, std::move(id), "");
  }
  return open_invocation(state, invocation, body.signing);
}

}  // namespace

http::Response post_accord_drill(AccordState& state, const http::Request& request) {
  return post_fixed_kind(
      state, request,
      FixedKind{"struct DrillRequest", InvocationKind::drill,
                "the drill endpoint requires invocation_kind \"drill\"", nullptr,
                "provide a full drill `invocation`, or an `invocation_id` to synthesize one"});
}

http::Response post_accord_halt(AccordState& state, const http::Request& request) {
  // The lambda captures nothing, so it converts to the plain function pointer that FixedKind
  // holds. `no_id` can stay empty because it is read only when there is no fallback.
  return post_fixed_kind(state, request,
                         FixedKind{"struct HaltRequest",
                                   InvocationKind::constitutional,
                                   "the halt endpoint requires invocation_kind \"constitutional\"",
                                   [] { return "halt-" + crypto::random_uuid_v4(); },
                                   {}});
}

http::Response post_accord_concur(AccordState& state, const http::Request& request) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "invocation_kind", "invocation_id", "signature", "key_id", "mldsa_usb_path", "pkcs11"};
  std::pair<std::string, std::string> key;
  InvocationSigning signing;
  try {
    const json::Value body = parse_strict(request.body);
    // The array form is refused here, so the members must be named. The kind is kept as text and
    // not checked against the known kinds: a word that names none of them matches no entry and
    // ends in the 404 below.
    const auto members = request_members(body, kNames, 2, false, "struct ConcurRequest");
    // Presence is already settled, but a JSON null still counts as present, so it has to be
    // refused here before as_string is called.
    for (std::size_t i = 0; i < 2; ++i) {
      if (!members[i]->is_string()) mistyped(*members[i], "a string");
    }
    key = {members[0]->as_string(), members[1]->as_string()};
    signing = read_signing(members, 2);
    signing.local_caller = http::is_loopback(request.peer_address);
    signing.authorization = header_text(request, "authorization");
  } catch (const std::exception& error) {
    return bad_request(error);
  }

  // The rest works on a copy, so that the lock is free while the holder signs and the signatures
  // are processed.
  std::optional<SignedMrgObject> copy;
  {
    std::lock_guard lock(state.pending_lock);
    if (const auto held = state.pending.find(key); held != state.pending.end()) {
      copy = held->second;
    }
  }
  if (!copy) return json_error(404, "unknown pending invocation");
  AccordInvocationBody parsed;
  try {
    parsed = parse_accord_invocation_object(*copy);
  } catch (const std::exception& error) {
    return json_error(500, std::string("parse: ") + error.what());
  }

  // The signature is made over the held invocation and against the roster held with it. The roster
  // is not resolved again, so a change of seats since the opening does not alter this object.
  std::variant<ThresholdSignature, http::Response> signed_by =
      sign_invocation(signing, parsed.invocation, parsed.roster, state.token);
  if (auto* refusal = std::get_if<http::Response>(&signed_by)) return std::move(*refusal);
  const ThresholdSignature added = std::get<ThresholdSignature>(std::move(signed_by));
  std::vector<ThresholdSignature> signatures = parsed.signatures;
  signatures.push_back(added);
  const std::string now = accord_now_text();
  const SignedMrgObject rebuilt = rebind_accord_invocation_object(
      parsed.family_key_id, parsed.roster, parsed.invocation, signatures, now);

  std::variant<AccordOutcome, http::Response> result = process_accord_object(state, rebuilt);
  if (auto* refusal = std::get_if<http::Response>(&result)) return std::move(*refusal);
  const AccordOutcome& outcome = std::get<AccordOutcome>(result);
  // An acted outcome is answered before the merge below, so this signature is then not written
  // back to the held entry here.
  if (core_acted(outcome)) return accord_outcome_response(outcome);
  // Without a valid signer nothing is merged, and the held entry stays as it was.
  if (outcome.has_valid_signer) {
    std::lock_guard lock(state.pending_lock);
    prune_pending_invocations(state, std::chrono::system_clock::now());
    // A concurrence that overlapped this one may have stored meanwhile: the signature is added
    // to the entry as it stands now, so that neither holder's signature is lost.
    const auto held = state.pending.find(key);
    // Stays empty when the entry was pruned, is gone or does not read; the object built from the
    // earlier copy is then stored in its place.
    std::optional<AccordInvocationBody> current;
    if (held != state.pending.end()) {
      try {
        current = parse_accord_invocation_object(held->second);
      } catch (const std::exception&) {
      }
    }
    if (current) {
      // Say the entry holds A's signature and both B and C copied it. B stores A and B; C then
      // finds those two and appends its own, which gives A, B and C. Storing `rebuilt` instead
      // would leave A and C.
      current->signatures.push_back(added);
      held->second = rebind_accord_invocation_object(current->family_key_id, current->roster,
                                                     current->invocation, current->signatures,
                                                     now);
    } else {
      state.pending.insert_or_assign(key, rebuilt);
    }
  }
  return invocation_status_response(rebuilt);
}

http::Response post_accord_announce(AccordState& state, const http::Request& request) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "message", "invocation", "invocation_id", "signature", "key_id", "mldsa_usb_path", "pkcs11"};
  std::optional<std::string> message;
  std::optional<Invocation> given;
  std::optional<std::string> invocation_id;
  InvocationSigning signing;
  try {
    const json::Value body = parse_strict(request.body);
    const auto members = request_members(body, kNames, 0, false, "struct AnnounceRequest");
    message = nullable_string(members[0]);
    if (members[1] != nullptr && !members[1]->is_null()) given = read_invocation(*members[1]);
    invocation_id = nullable_string(members[2]);
    signing = read_signing(members, 3);
    signing.local_caller = http::is_loopback(request.peer_address);
    signing.authorization = header_text(request, "authorization");
  } catch (const std::exception& error) {
    return bad_request(error);
  }
  Invocation invocation;
  if (given) {
    if (given->invocation_kind != InvocationKind::notify) {
      return json_error(400, "the announce endpoint requires invocation_kind \"notify\"");
    }
    invocation = *given;
  } else {
    std::string id = trimmed(invocation_id);
    if (id.empty()) id = "notify-" + crypto::random_uuid_v4();
    // The hash comes from the message itself, so a minted invocation passes the check below. A
    // given one passes only if its payload_sha256 was made from the same text.
    invocation = mint_invocation(InvocationKind::notify, std::move(id), message.value_or(""));
  }
  // Tested before signing, so no token work is spent on a text that the invocation does not cover.
  // Without a message there is nothing to compare and the check is skipped.
  if (message && sha256_hex(*message) != invocation.payload_sha256) {
    return json_error(400,
                      "message does not match invocation.payload_sha256 (unbound announcement text)");
  }
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::variant<std::vector<ThresholdMember>, http::Response> resolved =
      kill_switch_roster(*state.directory);
  if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
  const std::vector<ThresholdMember>& roster = std::get<std::vector<ThresholdMember>>(resolved);
  std::variant<ThresholdSignature, http::Response> signed_by =
      sign_invocation(signing, invocation, roster, state.token);
  if (auto* refusal = std::get_if<http::Response>(&signed_by)) return std::move(*refusal);

  SignedMrgObject object = rebind_accord_invocation_object(
      std::string(kAccordFamilyKeyId), roster, invocation,
      {std::get<ThresholdSignature>(signed_by)}, accord_now_text());
  // The text travels in the body beside the invocation, and the check above has tied it to
  // payload_sha256. It has to be set after the rebuild, because rebind_accord_invocation_object is
  // not given the message.
  if (message && object.body.is_object()) {
    object.body.as_object().set("message", json::Value(*message));
  }
  std::variant<AccordOutcome, http::Response> result = process_accord_object(state, object);
  if (auto* refusal = std::get_if<http::Response>(&result)) return std::move(*refusal);
  const AccordOutcome& outcome = std::get<AccordOutcome>(result);
  // One valid signer is enough to post, so there is no quorum to wait for and nothing goes into
  // the pending map.
  if (!outcome.has_valid_signer) {
    return json_error(401,
                      "announcement carries no valid registered-holder signature \u2014 not posted");
  }
  json::Object answer;
  answer.push_back("posted", json::Value(true));
  answer.push_back("invocation_id", json::Value(invocation.invocation_id));
  answer.push_back("from", string_array(outcome.valid_signers));
  answer.push_back("message", message ? json::Value(*message) : json::Value());
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

http::Response get_accord_invocations(AccordState& state) {
  // The entries are copied under the lock and tallied after it is released, so that signature
  // checks do not hold up openings and concurrences.
  std::vector<SignedMrgObject> copies;
  {
    std::lock_guard lock(state.pending_lock);
    copies.reserve(state.pending.size());
    for (const auto& [key, object] : state.pending) copies.push_back(object);
  }
  json::Array listed;
  for (const SignedMrgObject& object : copies) {
    const std::optional<AccordInvocationStatus> status = tally(object);
    // An entry that does not tally is left out instead of failing the whole list. Nothing is
    // pruned here, so an expired entry can still be listed until an opening or a concurrence
    // prunes the map.
    if (!status) continue;
    json::Object summary;
    summary.push_back("invocation_kind",
                      json::Value(std::string(kind_word(status->invocation_kind))));
    summary.push_back("invocation_id", json::Value(status->invocation_id));
    summary.push_back("quorum_met", json::Value(status->quorum_met));
    summary.push_back("quorum_threshold", json::Value(status->quorum_threshold));
    summary.push_back("valid_signers", string_array(status->valid_signers));
    summary.push_back("roster_member_ids", string_array(status->roster_member_ids));
    listed.push_back(json::Value(std::move(summary)));
  }
  json::Object body;
  body.push_back("invocations", json::Value(std::move(listed)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

http::Response get_accord_halt_status(const AccordState& state) {
  json::Object body;
  // Without a latch directory there are no paths and no journal to show, so this answer has only
  // these two members.
  if (!state.halt.latch_dir) {
    body.push_back("halted", json::Value(false));
    body.push_back("record", json::Value(nullptr));
    return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
  }
  const fs::path& home = *state.halt.latch_dir;
  const fs::path latch = home / kHaltLatchName;
  std::error_code error;
  const fs::file_status latch_status = fs::status(latch, error);
  // `halted` follows from the latch being there, not from what it holds: a latch that cannot be
  // opened or parsed gives true with a null record.
  const bool halted = !error && fs::exists(latch_status);
  json::Value record(nullptr);
  if (halted) {
    std::ifstream in(latch, std::ios::binary);
    std::ostringstream text;
    // Streaming an empty buffer sets the failbit on `text`, so an empty latch skips the parse and
    // keeps the null record.
    if (in && (text << in.rdbuf())) {
      try {
        record = sorted_object(halt_record_value(read_halt_record(text.str())));
      } catch (const std::exception&) {
        record = json::Value(nullptr);
      }
    }
  }
  json::Array releases;
  for (json::Value& line : read_release_journal(home)) releases.push_back(std::move(line));
  body.push_back("halted", json::Value(halted));
  body.push_back("latch_path", json::Value(latch.string()));
  body.push_back("record", std::move(record));
  body.push_back("release_token_path", json::Value((home / kReleaseTokenName).string()));
  body.push_back("releases", json::Value(std::move(releases)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

http::Router accord_invocation_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  // `router` is captured by reference because this helper runs only inside this function. The
  // inner lambda outlives it, so that one holds its own copies of the state pointer and the
  // handler.
  const auto post = [&](std::string_view path,
                        http::Response (*handler)(AccordState&, const http::Request&)) {
    router.post(
        path, [state, handler](const http::Request& request) { return handler(*state, request); },
        http::Run::kBlocking);
  };
  post("/v1/accord/drill", post_accord_drill);
  post("/v1/accord/announce", post_accord_announce);
  post("/v1/accord/halt", post_accord_halt);
  router.route(
      "/v1/accord/halt-status", "GET",
      [state](const http::Request&) { return get_accord_halt_status(*state); },
      http::Run::kBlocking);
  post("/v1/accord/invocation", post_accord_invocation);
  post("/v1/accord/invocation/concur", post_accord_concur);
  // Tallying verifies hybrid signatures: off the event loop.
  router.route(
      "/v1/accord/invocations", "GET",
      [state](const http::Request&) { return get_accord_invocations(*state); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
