/*
 * Answers whether a submitted invocation and its signatures reach this node's quorum. A request is
 * parsed strictly, the roster is resolved, the (kind, id) pair is entered in the shared registry
 * under its lock, and only then are the roster's keys checked for repeats and the signatures
 * counted. An unmet quorum is a normal 200 answer with `verified` false; error statuses are kept
 * for bad requests, unavailable or unusable rosters and repeated ids.
 */
#include "routes/accord/verify_route.hpp"

#include <exception>
#include <set>
#include <span>

#include "routes/accord/roster.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

struct VerifyInvocationRequest {
  Invocation invocation;
  std::vector<ThresholdSignature> signatures;
  std::string now;
};

// Never returns, and read_request relies on that: after its checks it dereferences the member
// pointers without testing them for null.
[[noreturn]] void refuse(std::string text) { throw AccordReadError(std::move(text)); }

// Accepts the body as an object with named members or as an array of exactly three elements in the
// order of `kNames`. Both forms fill the same `members` slots, so the indices used further down
// must keep to that order. The first problem found is the one reported: an object holding only
// `now` is refused for the missing `invocation`.
VerifyInvocationRequest read_request(std::string_view text) {
  const json::Value body = parse_strict(text);
  const json::Value* members[3] = {nullptr, nullptr, nullptr};
  static constexpr std::string_view kNames[3] = {"invocation", "signatures", "now"};
  if (body.is_object()) {
    for (int i = 0; i < 3; ++i) {
      members[i] = body.find(kNames[i]);
      if (members[i] == nullptr) refuse("missing field `" + std::string(kNames[i]) + "`");
    }
  } else if (body.is_array()) {
    const json::Array& items = body.as_array();
    if (items.size() != 3) {
      refuse("invalid length " + std::to_string(items.size()) +
             ", expected struct VerifyInvocationRequest with 3 elements");
    }
    for (int i = 0; i < 3; ++i) members[i] = &items[i];
  } else {
    refuse("invalid type, expected struct VerifyInvocationRequest");
  }
  VerifyInvocationRequest out;
  out.invocation = read_invocation(*members[0]);
  if (!members[1]->is_array()) refuse("invalid type for `signatures`, expected a sequence");
  for (const json::Value& item : members[1]->as_array()) {
    out.signatures.push_back(read_threshold_signature(item));
  }
  if (!members[2]->is_string()) refuse("invalid type for `now`, expected a string");
  out.now = members[2]->as_string();
  return out;
}

http::Response json_answer(int status, json::Object body) {
  return http::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

}  // namespace

// Compares the base64 texts of the keys, with a separate set for each algorithm. If the third of
// three seats repeats the first one's Ed25519 key, the third is the member named.
std::optional<std::string> check_roster_distinct_keys(const std::vector<ThresholdMember>& seats) {
  std::set<std::string, std::less<>> ed25519;
  std::set<std::string, std::less<>> mldsa65;
  for (const ThresholdMember& seat : seats) {
    if (!ed25519.insert(seat.ed25519_public_key_base64).second) {
      return "kill-switch roster has a DUPLICATE Ed25519 key (member " + seat.member_id +
             ") \u2014 one key cannot hold two seats";
    }
    // Seats without an ML-DSA-65 key are passed over, so several of them do not count as repeats
    // of each other.
    if (seat.mldsa65_public_key_base64 && !mldsa65.insert(*seat.mldsa65_public_key_base64).second) {
      return "kill-switch roster has a DUPLICATE ML-DSA-65 key (member " + seat.member_id + ")";
    }
  }
  return std::nullopt;
}

http::Response post_verify_invocation(AccordState& state, const http::Request& request) {
  VerifyInvocationRequest body;
  try {
    body = read_request(request.body);
  } catch (const std::exception& error) {
    return json_error(400, std::string("bad request: ") + error.what());
  }
  // This refusal, like the 400 above and the roster refusal below, returns before the registry is
  // touched, so the same invocation can be sent again afterwards.
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::variant<std::vector<ThresholdMember>, http::Response> resolved =
      kill_switch_roster(*state.directory);
  if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
  const std::vector<ThresholdMember>& roster = std::get<std::vector<ThresholdMember>>(resolved);

  const std::string kind(kind_word(body.invocation.invocation_kind));
  // Carries the outcome out of the locked block, so that the reply and the signature checks run
  // without holding the registry lock.
  bool duplicate = false;
  {
    // Registered before any signature is looked at: a failed verification still spends the id.
    std::lock_guard lock(state.dedup_lock);
    // Sweeps the whole registry, not just this invocation's kind. The end of validity is
    // exclusive: an entry whose valid_until equals `now` is dropped, and its id can be registered
    // again.
    for (auto it = state.dedup.begin(); it != state.dedup.end();) {
      it = it->second <= body.now ? state.dedup.erase(it) : std::next(it);
    }
    // The emplace is both test and registration. It leaves an existing entry as it is, so a repeat
    // can't extend the stored valid_until. The key is the pair, so one id under two kinds makes
    // two separate entries.
    duplicate = !state.dedup.emplace(std::pair{kind, body.invocation.invocation_id},
                                     body.invocation.valid_until)
                     .second;
  }
  if (duplicate) {
    json::Object answer;
    answer.push_back("detail", json::Value("\u00a79.2.1: duplicate invocation_id " +
                                           body.invocation.invocation_id +
                                           " within valid_until window (kind " + kind + ")"));
    answer.push_back("reason", json::Value("duplicate_invocation"));
    answer.push_back("verified", json::Value(false));
    return json_answer(409, std::move(answer));
  }
  // Runs before the count because a key sitting in two seats could otherwise stand for two holders
  // in the quorum.
  if (const std::optional<std::string> repeated = check_roster_distinct_keys(roster)) {
    return json_error(409, *repeated);
  }

  // The seat count matters only when no entrenched family supplies M: the threshold is then a
  // strict majority, so 5 seats need 3 signatures and 4 seats also need 3.
  const std::uint64_t threshold = accord_quorum_threshold(*state.directory, roster.size());
  const std::string text = invocation_canonical_bytes(body.invocation);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  json::Object answer;
  // The verification must come before the first push_back. When it throws QuorumError, `answer` is
  // still empty and the handler can fill in the other set of members without mixing the two.
  // Exceptions of other types pass through to the caller.
  try {
    const std::size_t counted =
        fenra::federation::membership::verify_quorum_signatures(bytes, roster, body.signatures, threshold);
    answer.push_back("invocation_id", json::Value(body.invocation.invocation_id));
    answer.push_back("kind", json::Value(kind));
    answer.push_back("roster_size", json::Value(static_cast<std::uint64_t>(roster.size())));
    answer.push_back("threshold", json::Value(threshold));
    answer.push_back("valid_signatures", json::Value(static_cast<std::uint64_t>(counted)));
    answer.push_back("verified", json::Value(true));
  } catch (const fenra::federation::membership::QuorumError& error) {
    answer.push_back("detail", json::Value(std::string(error.what())));
    answer.push_back("reason", json::Value("quorum_not_met"));
    answer.push_back("roster_size", json::Value(static_cast<std::uint64_t>(roster.size())));
    answer.push_back("threshold", json::Value(threshold));
    answer.push_back("verified", json::Value(false));
  }
  return json_answer(200, std::move(answer));
}

http::Router accord_verify_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  // The handler shares ownership of the state, which therefore lives as long as the route. It is
  // registered as blocking because it reads the directory and waits for the registry lock.
  router.post(
      "/v1/accord/verify-invocation",
      [state](const http::Request& request) { return post_verify_invocation(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
