/*
 * Reads a dismissal request whose action members lie flat beside the request's own. One pass over
 * the object fills the four known members and sets every other aside; once the closing brace is
 * reached, those are read as the action through kActionRef.
 */
#include "fenra/codecs/dismissal_request.hpp"

#include <optional>
#include <string>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/scrub_sig.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::DismissalActionRef;
using records::DismissalRequest;

namespace {

constexpr auto kActionRef = table<DismissalActionRef>(
    "DismissalActionRef", required("cohort", &DismissalActionRef::cohort),
    required("cohort_key_id", &DismissalActionRef::cohort_key_id),
    required("action_id", &DismissalActionRef::action_id),
    required("grounds", &DismissalActionRef::grounds));

}  // namespace

DismissalRequest read_dismissal_request_text(std::string_view text) {
  json::Reader reader(text, json::ReaderOptions{.check_utf8 = true});
  // Checked first so that an array or a number is reported as a wrong type for the struct.
  if (reader.peek_value() != json::Token::Object) {
    throw reader.invalid_type(detail::struct_expected("DismissalRequest"));
  }
  DismissalRequest request;
  // The optional doubles as the seen flag, so an empty string still counts as present.
  std::optional<std::string> objection_id;
  bool dry_run_seen = false;
  bool stamped_seen = false;
  bool scrubs_seen = false;
  json::Object set_aside;  // every other member, repeats kept, in order of appearance
  // Runs before the value is read, so a repeat fails at its key instead of overwriting the first
  // value.
  auto once = [&reader](bool& seen, std::string_view key) {
    if (seen) throw reader.error("duplicate field `" + std::string(key) + "`");
    seen = true;
  };
  reader.begin_object();
  while (auto key = reader.next_key()) {
    if (*key == "objection_id") {
      if (objection_id) throw reader.error("duplicate field `objection_id`");
      objection_id = reader.read_string();
    } else if (*key == "dry_run") {
      once(dry_run_seen, *key);
      request.dry_run = reader.read_bool();
    } else if (*key == "stamped_envelope") {
      once(stamped_seen, *key);
      // A null leaves the field as constructed but has already counted as seen, so a second
      // stamped_envelope is still a duplicate.
      if (!reader.take_null()) request.stamped_envelope = reader.read_value();
    } else if (*key == "additional_scrubs") {
      once(scrubs_seen, *key);
      request.additional_scrubs = read_additional_scrubs(reader);
    } else {
      std::string name(*key);  // the view dies with the next read
      set_aside.push_back(std::move(name), reader.read_value());
    }
  }
  // Checked before the action is read, so when both are incomplete this error is the one raised.
  if (!objection_id) throw reader.error("missing field `objection_id`");
  request.objection_id = std::move(*objection_id);
  try {
    request.action = detail::read_tree(json::Value(std::move(set_aside)), kActionRef);
  } catch (const ValueReadError& e) {
    // Reported where the reader stands: just after the closing brace.
    throw json::ParseError(e.kind(), e.message(), reader.line(), reader.column());
  }
  reader.finish();
  return request;
}

}  // namespace fenra::codecs
