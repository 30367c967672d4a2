/*
 * Asks canonicals over HTTP for their key records and acceptance rows and writes what is new into
 * this node's directory. Control runs from the roster through one shared client to a fetch per
 * selected canonical, where the body is parsed completely before the first write. After that each
 * key record and row stands or falls alone: its result becomes a counter or a refusal entry in the
 * outcome, which the carry then logs. A failure for one canonical comes back as text, is logged,
 * and the loop moves on to the next.
 */
#include "loops/delivery/allegiance_carry.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "node/config_plane/config_plane.hpp"
#include "node/delivery/receipt_fetch.hpp"
#include "node/federation/allegiance_facts.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "node/trust_root/genesis_charter.hpp"

namespace fenra::server::loops::delivery {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::mesh_genesis";

using routes::federation::peers::AllegianceFacts;

// The body: one object whose one `allegiance` member holds the facts, nothing but whitespace
// after it. Throws with the reader's text.
AllegianceFacts parse_allegiance(std::string_view body) {
  json::Reader reader(body, {.check_utf8 = true});
  std::optional<AllegianceFacts> facts;
  reader.begin_object("struct AllegianceBody");
  while (const auto key = reader.next_key()) {
    // Unknown members are read past rather than refused, so an answer that carries extra fields
    // still parses.
    if (*key != "allegiance") {
      reader.skip_value();
      continue;
    }
    // A second `allegiance` is an error instead of the last one winning, so one body cannot
    // present two sets of facts.
    if (facts) throw reader.error("duplicate field `allegiance`");
    facts = routes::federation::peers::read_allegiance_facts(reader);
  }
  if (!facts) throw reader.error("missing field `allegiance`");
  reader.finish();
  return std::move(*facts);
}

// Key records go in before rows, so a row whose admission needs a key from the same answer can
// find it. Each item has its own try block: a refusal is recorded and the next item is still
// attempted, and nothing already written is rolled back.
AllegianceOutcome adopt(const federation::FederationDirectory& directory,
                        const AllegianceFacts& facts) {
  AllegianceOutcome outcome;
  // Only the head of the list is looked at. With 11 records the first 8 are handled, and the other
  // 3 appear in no counter and not among the refusals.
  const std::size_t keys = std::min(facts.key_records.size(), kAllegianceKeyRecords);
  for (std::size_t i = 0; i < keys; ++i) {
    const records::SignedKeyRecord& signed_record = facts.key_records[i];
    const std::string& key_id = signed_record.record.key_id;
    try {
      // A key id that is already held ends here: the offered record is neither verified nor
      // compared with the held one, and the held one stays as it is.
      if (directory.lookup_public_key(key_id)) {
        ++outcome.keys_already_held;
        continue;
      }
    } catch (const std::exception& e) {
      // When the lookup itself fails it is unknown whether the key is held, so the record is
      // refused rather than written. The "lookup: " prefix sets this apart from a refusal by the
      // checks or the write below.
      outcome.refused.emplace_back(key_id, std::string("lookup: ") + e.what());
      continue;
    }
    try {
      // The directory's write stores what it is given: the record's own registration proof is
      // checked first, as on every path that admits a key record, so an answer that travelled
      // over plain HTTP cannot plant a key.
      (void)records::verify_key_registration(directory, signed_record.record);
      // The two checks report differently. The verification above throws and lands in the catch
      // below, while this one returns a reason, which has to be recorded here before the write is
      // reached.
      if (auto unbound = records::check_registration_envelope_binds(signed_record.record)) {
        outcome.refused.emplace_back(key_id, *unbound);
        continue;
      }
      directory.put_public_key(signed_record);
      ++outcome.keys_registered;
    } catch (const std::exception& e) {
      // A conflict is recognised by the exception's text alone. It counts as held, not as refused,
      // because the directory keeps its own record in that case.
      if (routes::trust_root::is_conflict_refusal(e.what())) {
        ++outcome.keys_already_held;
      } else {
        outcome.refused.emplace_back(key_id, e.what());
      }
    }
  }
  const std::size_t rows = std::min(facts.rows.size(), kAllegianceRows);
  for (std::size_t i = 0; i < rows; ++i) {
    const records::SignedAttestation& row = facts.rows[i];
    try {
      // Any outcome other than Inserted counts as already held, so a repeated carry of the same
      // rows raises that counter and leaves rows_inserted at 0.
      if (directory.put_attestation(row) == records::AttestationOutcome::Inserted) {
        ++outcome.rows_inserted;
      } else {
        ++outcome.rows_already_held;
      }
    } catch (const std::exception& e) {
      if (routes::trust_root::is_conflict_refusal(e.what())) {
        ++outcome.rows_already_held;
      } else {
        outcome.refused.emplace_back(row.attestation.attestation_id, e.what());
      }
    }
  }
  return outcome;
}

// The argument is ignored and the text names only the limit: "body larger than 1048576 bytes",
// followed by the closing words.
std::string body_larger_text(std::optional<std::uint64_t>) {
  return "body larger than " + std::to_string(kAllegianceBodyLimit) +
         " bytes \u2014 not allegiance";
}

// Renders the refusals as one compact JSON array of pairs so that they fit a single log field: two
// refusals give [["k1","lookup: x"],["r7","y"]], none gives [].
std::string refused_text(const std::vector<std::pair<std::string, std::string>>& refused) {
  json::Array out;
  for (const auto& [id, reason] : refused) {
    json::Array pair;
    pair.emplace_back(id);
    pair.emplace_back(reason);
    out.emplace_back(json::Value(std::move(pair)));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

std::shared_ptr<ReceiptHttpClient> allegiance_client() {
  return ReceiptHttpClient::build(kAllegianceTimeout, {kAllegianceBodyLimit, &body_larger_text});
}

// Any number of trailing slashes is dropped before the path is added, so "base//" and "base" ask
// for the same URL. The caller tells success from failure by the alternative the variant holds; an
// outcome full of refusals is still a success.
std::variant<AllegianceOutcome, std::string> fetch_allegiance(
    const ReceiptHttpClient& client, std::string_view base_url,
    const federation::FederationDirectory& directory) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string url = std::string(base_url) + "/v1/federation/allegiance";
  auto reply = client.get(url, url, nullptr);
  // The client's failure text is passed on unchanged, whereas the two failures below put the URL
  // in front themselves.
  if (auto* failure = std::get_if<std::string>(&reply)) return std::move(*failure);
  const ReceiptHttpClient::Reply& answer = std::get<ReceiptHttpClient::Reply>(reply);
  if (answer.status < 200 || answer.status > 299) {
    return url + ": HTTP " + std::to_string(answer.status);
  }
  AllegianceFacts facts;
  try {
    facts = parse_allegiance(answer.body);
  } catch (const std::exception& e) {
    return url + ": parse: " + e.what();
  }
  return adopt(directory, facts);
}

void carry_allegiance(const AllegianceCarry& carry) {
  try {
    const auto* roster = std::get_if<CanonicalRoster>(&carry.roster);
    if (roster == nullptr || roster->canonicals.empty()) {
      // An empty roster has nobody to ask, exactly as an unreadable one.
      const std::string error = roster == nullptr ? std::get<std::string>(carry.roster)
                                                  : "the roster names no canonical read URL";
      base::log::info(kTarget, "allegiance carry: no canonical read roster \u2014 skipped",
                      {{"error", error}});
      return;
    }
    // Calling an empty std::function would throw, so an unset builder is treated like one that
    // returned null. Both end the carry with a warning before any request is made.
    const std::shared_ptr<ReceiptHttpClient> client = carry.client ? carry.client() : nullptr;
    if (!client) {
      base::log::warn(kTarget, "allegiance carry: could not build an HTTP client \u2014 skipped");
      return;
    }
    const auto& wanted = carry.canonical_key_ids;
    for (const CanonicalReadUrl& entry : roster->canonicals) {
      // The roster drives the loop and the wanted list only filters it. A wanted key id without a
      // roster entry is therefore never asked and gets no log line, and a key id listed with two
      // URLs is asked at both.
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), entry.key_id) == wanted.end())
        continue;
      auto fetched = fetch_allegiance(*client, entry.url, *carry.directory);
      if (const auto* error = std::get_if<std::string>(&fetched)) {
        base::log::warn(kTarget,
                        "allegiance carry FAILED for this canonical (non-fatal; retried on the "
                        "next prime)",
                        {{"canonical", entry.key_id}, {"url", entry.url}, {"error", *error}});
        continue;
      }
      const AllegianceOutcome& outcome = std::get<AllegianceOutcome>(fetched);
      // Only new writes count as carried. An answer whose items were all refused takes the other
      // branch, which is why both log lines include the refusals.
      if (outcome.keys_registered > 0 || outcome.rows_inserted > 0) {
        base::log::info(kTarget,
                        "allegiance carried from the canonical \u2014 its owner-binding and root "
                        "acceptance(s) are now held here; the Rooted walk can read them "
                        "(FENRAEdge#671)",
                        {{"canonical", entry.key_id},
                         {"url", entry.url},
                         {"keys_registered", outcome.keys_registered},
                         {"rows_inserted", outcome.rows_inserted},
                         {"rows_already_held", outcome.rows_already_held},
                         {"refused", refused_text(outcome.refused)}});
      } else {
        base::log::info(kTarget, "allegiance carry: nothing new from the canonical",
                        {{"canonical", entry.key_id},
                         {"url", entry.url},
                         {"rows_already_held", outcome.rows_already_held},
                         {"refused", refused_text(outcome.refused)}});
      }
    }
  } catch (const std::exception& e) {
    // The carry never fails its caller: a fault outside one canonical's fetch ends this carry.
    base::log::warn(kTarget,
                    "allegiance carry FAILED for this canonical (non-fatal; retried on the next "
                    "prime)",
                    {{"error", e.what()}});
  }
}

// The directory pointer is borrowed from the plane's services, which is enough because the carry
// finishes before this call returns. The client builder keeps its default.
void carry_allegiance(const node::config_plane::ConfigPlane& plane,
                      const std::vector<std::string>& canonical_key_ids) {
  AllegianceCarry carry;
  carry.roster = canonical_read_urls(plane, plane.services);
  carry.directory = plane.services.directory.get();
  carry.canonical_key_ids = canonical_key_ids;
  carry_allegiance(carry);
}

}  // namespace fenra::server::loops::delivery
