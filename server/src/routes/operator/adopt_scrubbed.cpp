// POST /v1/federation/adopt-scrubbed: the owner hands the node the record an accord holder
// scrubbed (countersigned) for it, and the node adopts it over its self-signed key row. Every
// check of the record and the row is the directory's one guarded adoption, which leaves the row
// as it was on any refusal; the route adds the owner guard, the request form and the reply.

#include <optional>
#include <string>

#include "routes/admin/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/operator/federation_admin.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;

constexpr std::string_view kTarget = "fenra_server::federation_admin";
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 adopt-scrubbed refused. Claim "
    "ownership first via POST /v1/setup/root.";

// {"record": <SignedKeyRecord>} (other members skipped, a repeat refused) or [<SignedKeyRecord>].
// Throws base::Error with the reader's text.
records::SignedKeyRecord read_adopt_request(std::string_view body) {
  json::Reader reader(body, json::ReaderOptions{true});
  std::optional<records::SignedKeyRecord> record;
  const json::Token token = reader.peek_value();
  if (token == json::Token::Object) {
    reader.begin_object();
    while (const auto key = reader.next_key()) {
      if (*key != "record") {
        reader.skip_value();
        continue;
      }
      if (record) throw reader.error("duplicate field `record`");
      record = codecs::read_signed_key_record(reader);
    }
    if (!record) throw reader.error("missing field `record`");
  } else if (token == json::Token::Array) {
    reader.begin_array();
    if (!reader.next_element()) {
      throw reader.error("invalid length 0, expected struct AdoptScrubbedRequest with 1 element");
    }
    record = codecs::read_signed_key_record(reader);
    reader.end_array();
  } else {
    throw reader.invalid_type("struct AdoptScrubbedRequest");
  }
  reader.finish();
  return std::move(*record);
}

}  // namespace

http::Response adopt_scrubbed(const http::Request& request, const routes::admin::AdminNode& node) {
  // The adoption is the owner's, under no delegation verb.
  auto guard =
      routes::admin::owner_guard(request, node, routes::admin::OwnerGate::kFederation, kUnowned, std::nullopt);
  if (auto* refusal = std::get_if<http::Response>(&guard)) return std::move(*refusal);
  records::SignedKeyRecord signed_record;
  try {
    signed_record = read_adopt_request(request.body);
  } catch (const base::Error& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  const std::string& key_id = signed_record.record.key_id;
  records::AdoptScrubOutcome outcome;
  try {
    outcome = node.directory->adopt_scrub_upgrade(signed_record.record);
  } catch (const std::exception& error) {
    return node::sign_in::json_error(400, "adopt-scrubbed rejected for " + key_id + ": " + error.what());
  }
  const std::string_view word = records::word(outcome);
  base::log::info(kTarget, "adopt-scrubbed: adopted the accord-scrubbed record onto the local row",
                  {{"key_id", key_id}, {"outcome", word}});
  json::Object reply;
  reply.push_back("key_id", key_id);
  reply.push_back("outcome", json::Value(word));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

}  // namespace fenra::server::routes::operator_acts
