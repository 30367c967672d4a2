/*
 * Works out what one reader makes of the quarantine judgements this node holds about a subject,
 * and sets it beside what the node makes of them when it honours them all. serve_reader_fold takes
 * the node's own key as the reader, passes the admin gate and reads the subject; fold_reader
 * collects the judgements, decides on each and folds them twice; reader_fold_json renders the
 * result. A recorded decision outranks a subscription. A read that fails ends the fold with a text
 * instead of a partial result, and the route answers 503, so a failure cannot pass for an empty
 * set.
 */
#include "routes/admin/reader_fold.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;
namespace quarantine = fenra::federation::quarantine;

namespace {

constexpr std::uint64_t kWalkDepth = 5;

// The word does double duty in reader_fold_json: it is the decision reported and also the tail of
// the message id, as in admin.reader.decision.declined, so changing it changes both.
struct DecisionText {
  std::string_view word;
  std::string_view text;
};

DecisionText decision_text(ReaderDecision d) {
  switch (d) {
    case ReaderDecision::kHonouredExplicit:
      return {"honoured_explicit", "This reader adopted this judgement deliberately."};
    case ReaderDecision::kHonouredBySubscription:
      return {"honoured_by_subscription",
              "No explicit decision was recorded; this reader subscribes to the signer, so the "
              "judgement is honoured by policy."};
    case ReaderDecision::kUndecided:
      return {"undecided_unsubscribed",
              "This reader does not subscribe to the signer and has recorded no decision. The "
              "judgement is not honoured, and that is nobody's decision yet \u2014 which is a "
              "different fact from having refused it."};
    // Leaves for the return after the switch, so that every path through the function returns a
    // value.
    case ReaderDecision::kDeclined:
      break;
  }
  return {"declined",
          "This reader refused this judgement. A normal outcome: an issued judgement is advisory "
          "to each reader, and refusing one is the property the whole rung exists for."};
}

// Picks the rows for the reader's fold and also fills the `honoured` flag of the reply, so the two
// cannot disagree.
bool honoured(ReaderDecision d) {
  return d == ReaderDecision::kHonouredExplicit || d == ReaderDecision::kHonouredBySubscription;
}

// Doubles as the filter for what counts as a judgement: none for an envelope that is no object,
// for a missing or non-string dimension, and for a dimension other than withheld or released.
// reader_fold_json relies on rows that passed it.
std::optional<std::string> judgement_dimension(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const json::Value* d = row.attestation_envelope.find("dimension");
  if (d == nullptr || !d->is_string()) return std::nullopt;
  if (d->as_string() != quarantine::kWithheldDimension &&
      d->as_string() != quarantine::kReleasedDimension) {
    return std::nullopt;
  }
  return d->as_string();
}

// A word other than the two tested falls through to the unreadable text, so an unexpected standing
// is not presented as an empty or a decided one.
json::Value standing_message(std::string_view word) {
  if (word == "decided") {
    return message_object("admin.reader.standing.decided",
                          "Every judgement this node holds about that subject is listed with "
                          "what this reader does about it.");
  }
  if (word == "no_judgements_held") {
    return message_object("admin.reader.standing.none_held",
                          "This node holds no judgement about that subject. Nobody has judged it "
                          "here \u2014 which is not the same as this node being unable to say.");
  }
  return message_object(
      "admin.reader.standing.unreadable",
      "This reader could not read its own state, so it cannot say what it honours. This is NOT "
      "'no judgements' and NOT 'nothing withheld' \u2014 an unreadable policy rendered as an "
      "empty one silently drops every restriction it carried.");
}

}  // namespace

std::variant<ReaderFold, std::string> fold_reader(const fenra::federation::FederationDirectory& directory,
                                                  const std::string& reader_key_id,
                                                  const std::string& subject_key_id,
                                                  base::Instant now) {
  std::vector<records::Attestation> listed;
  try {
    listed = directory.list_attestations_for(subject_key_id);
  } catch (const std::exception& error) {
    return "list judgements: " + std::string(error.what());
  }
  std::vector<records::Attestation> judgements;
  for (records::Attestation& row : listed) {
    // The subject is compared again, so a row listed under another attested key cannot enter the
    // fold.
    if (row.attested_key_id == subject_key_id && judgement_dimension(row)) {
      judgements.push_back(std::move(row));
    }
  }
  // The directory's order is newest first; the fold keeps it.
  std::stable_sort(judgements.begin(), judgements.end(),
                   [](const auto& a, const auto& b) { return b.asserted_at < a.asserted_at; });
  // Tested before the walks below, whose number can grow with signers times roots. Exactly
  // kMaxJudgements rows still pass.
  if (judgements.size() > kMaxJudgements) {
    return "this node holds " + std::to_string(judgements.size()) +
           " judgements about that subject, above the " + std::to_string(kMaxJudgements) +
           " a single fold will read; folding a truncated set would report a release nobody "
           "signed";
  }
  // A set, so a signer of many judgements is looked up once: ten judgements by two signers need
  // two lookups.
  std::set<std::string> signers;
  for (const auto& row : judgements) signers.insert(row.attesting_key_id);

  ReaderFold fold;
  try {
    fold.roots = fenra::federation::trust_root::trusted_roots_of(directory, reader_key_id, now);
  } catch (const std::exception& error) {
    return "read subscription set: " + std::string(error.what());
  }
  std::set<std::string> covered;
  for (const std::string& signer : signers) {
    // A signer that is itself a root needs no walk. For the others one root that reaches them
    // under `slash` is enough, so the search stops at the first. A signer that no root reaches
    // stays uncovered, which makes its judgements undecided, not declined.
    if (std::find(fold.roots.begin(), fold.roots.end(), signer) != fold.roots.end()) {
      covered.insert(signer);
      continue;
    }
    for (const std::string& root : fold.roots) {
      try {
        if (fenra::federation::admission::reachable_under_scope(directory, root, signer, "slash",
                                                         kWalkDepth)) {
          covered.insert(signer);
          break;
        }
      } catch (const std::exception& error) {
        // One failed walk ends the whole fold: counting it as not reachable would present a failed
        // read as a missing subscription.
        return "subscription walk: " + std::string(error.what());
      }
    }
  }

  std::vector<records::HardCaseEvent> decisions;
  try {
    decisions = directory.list_hard_case_events("admin_action:reader_honour", std::nullopt);
    auto declines = directory.list_hard_case_events("admin_action:reader_decline", std::nullopt);
    // Joined into one list, because only the order across both kinds tells which decision on a
    // judgement came last.
    decisions.insert(decisions.end(), std::make_move_iterator(declines.begin()),
                     std::make_move_iterator(declines.end()));
  } catch (const std::exception& error) {
    return "read reader decisions: " + std::string(error.what());
  }
  // Oldest first; at one instant a decline before an honour, so the honour prevails.
  const auto is_decline = [](const records::HardCaseEvent& e) {
    return e.kind == "admin_action:reader_decline";
  };
  std::sort(decisions.begin(), decisions.end(), [&](const auto& a, const auto& b) {
    if (a.emitted_at != b.emitted_at) return a.emitted_at < b.emitted_at;
    if (is_decline(a) != is_decline(b)) return is_decline(a);
    // Breaks the remaining ties, so the order does not hang on how the directory listed the
    // events.
    return a.event_id < b.event_id;
  });
  std::map<std::string, bool> latest;  // judgement id -> honoured
  for (const records::HardCaseEvent& event : decisions) {
    // An event that names no judgement cannot be tied to a row and is passed over, which leaves
    // that judgement to the subscription.
    if (!event.detail.is_object()) continue;
    const json::Value* id = event.detail.find("judgement_id");
    if (id == nullptr || !id->is_string() || trimmed(id->as_string()).empty()) continue;
    // A later event overwrites an earlier one for the same judgement: an honour at 10:00 and a
    // decline at 10:05 leave false. The id is stored as it came, untrimmed, so it has to equal the
    // attestation id exactly to count.
    latest[id->as_string()] = !is_decline(event);
  }

  std::vector<records::Attestation> honoured_rows;
  for (records::Attestation& row : judgements) {
    // Subscription gives the starting decision and a recorded one replaces it, in both directions:
    // a covered signer's judgement can be declined, and an uncovered signer's honoured.
    ReaderDecision decision = covered.contains(row.attesting_key_id)
                                  ? ReaderDecision::kHonouredBySubscription
                                  : ReaderDecision::kUndecided;
    if (auto it = latest.find(row.attestation_id); it != latest.end()) {
      decision = it->second ? ReaderDecision::kHonouredExplicit : ReaderDecision::kDeclined;
    }
    // Copied before the next statement moves the row away; in the other order a moved-from row
    // would be folded.
    if (honoured(decision)) honoured_rows.push_back(row);
    fold.judgements.emplace_back(std::move(row), decision);
  }
  // Collected from the fold, since `judgements` holds only moved-from rows by now.
  std::vector<records::Attestation> all;
  for (const auto& [row, decision] : fold.judgements) all.push_back(row);
  // Both folds get the same subject and instant, so only the rows can make them differ. With one
  // withheld judgement from an uncovered signer and no recorded decision, the judgement is
  // undecided: honoured_rows is empty while `all` has one row.
  fold.reader_fold = quarantine::fold_quarantine(subject_key_id, honoured_rows, now);
  fold.node_fold = quarantine::fold_quarantine(subject_key_id, all, now);
  return fold;
}

json::Value reader_fold_json(const std::string& subject_key_id, const ReaderFold& fold) {
  // `decided` means that judgements are held, even if each of them is undecided. The third
  // standing, unreadable, cannot arise here, because a failed read yields no ReaderFold;
  // serve_reader_fold writes it.
  const std::string_view standing = fold.judgements.empty() ? "no_judgements_held" : "decided";
  json::Array roots;
  for (const std::string& root : fold.roots) roots.emplace_back(root);
  json::Object subscription;
  subscription.push_back("roots", json::Value(std::move(roots)));
  subscription.push_back("count", static_cast<std::uint64_t>(fold.roots.size()));
  json::Object counts;
  counts.push_back("judgements_held", static_cast<std::uint64_t>(fold.judgements.size()));
  json::Array judgements;
  for (const auto& [row, decision] : fold.judgements) {
    const DecisionText d = decision_text(decision);
    json::Object item;
    item.push_back("judgement_id", row.attestation_id);
    item.push_back("signer_key_id", row.attesting_key_id);
    // Dereferenced without a null test because fold_reader keeps only rows whose envelope has a
    // string dimension; a ReaderFold built in another way has to meet the same condition.
    item.push_back("dimension", row.attestation_envelope.find("dimension")->as_string());
    item.push_back("asserted_at", offset_rfc3339(row.asserted_at));
    item.push_back("decision", json::Value(d.word));
    item.push_back("honoured", honoured(decision));
    item.push_back("message",
                   message_object("admin.reader.decision." + std::string(d.word), d.text));
    judgements.emplace_back(std::move(item));
  }
  json::Object out;
  out.push_back("source_locale", "en");
  out.push_back("tier", "R");
  out.push_back("subject_key_id", subject_key_id);
  out.push_back("standing", json::Value(standing));
  out.push_back("message", standing_message(standing));
  out.push_back("subscription", json::Value(std::move(subscription)));
  out.push_back("counts", json::Value(std::move(counts)));
  out.push_back("judgements", json::Value(std::move(judgements)));
  out.push_back("reader_fold", quarantine::quarantine_fold_json(fold.reader_fold));
  out.push_back("node_fold", quarantine::quarantine_fold_json(fold.node_fold));
  // Compares the states alone: two folds that reach the same state from different rows do not
  // count as diverging.
  out.push_back("diverges", fold.reader_fold.state != fold.node_fold.state);
  out.push_back(
      "advisory",
      message_object(
          "admin.reader.advisory",
          "An issued judgement is advisory to each reader. `reader_fold` is what THIS reader's "
          "policy makes of what it holds; `node_fold` is what this node's serve paths do today, "
          "which is to honour every marker the substrate admitted. They can differ, and when "
          "they do the difference is the substrate gap: there is no reader-policy hook in the "
          "serve-side fold, so a decline is recorded and reported and does not yet stop this "
          "node withholding."));
  return json::Value(std::move(out));
}

http::Response serve_reader_fold(const http::Request& request, const AdminNode& node) {
  auto acting = resolve_acting_identity(node);
  if (auto* refusal = std::get_if<http::Response>(&acting)) return std::move(*refusal);
  // The reader is the node's own acting key and not the caller of the session, so the view does
  // not depend on which owner session asks.
  const std::string reader = std::get<std::string>(acting);
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  auto body = parse_admin_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
  std::string subject;
  try {
    // Goes over the raw text to find a subject_key_id given twice, which is refused so that
    // neither value has to be picked. Only top-level members count, since skip_value passes over
    // whatever is nested, and a body that is no object is left to the checks below.
    json::Reader scan(request.body);
    if (scan.peek() == json::Token::Object) {
      bool seen = false;
      scan.begin_object();
      while (const auto key = scan.next_key()) {
        if (*key == "subject_key_id") {
          if (seen) throw SelectionParseError("duplicate field `subject_key_id`");
          seen = true;
        }
        scan.skip_value();
      }
    }
    const json::Value& value = std::get<json::Value>(body);
    const json::Value* member = nullptr;
    // Two shapes are accepted, an object with the member or an array of exactly one element:
    // {"subject_key_id":"k1"} and ["k1"] both give k1, while [] and ["k1","k2"] are refused.
    if (value.is_object()) {
      member = value.find("subject_key_id");
      if (member == nullptr) throw SelectionParseError("missing field `subject_key_id`");
    } else if (value.is_array() && value.as_array().size() == 1) {
      member = &value.as_array().front();
    } else {
      throw SelectionParseError("invalid type: expected struct ReaderFoldRequest");
    }
    if (!member->is_string()) {
      throw SelectionParseError("invalid type for `subject_key_id`: expected a string");
    }
    subject = trimmed(member->as_string());
  } catch (const SelectionParseError& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
  // Tested after trimming, so a subject made of blanks is refused as well.
  if (subject.empty()) {
    return refusal_reply(400, "subject_absent", "admin.refusal.subject_absent",
                         "subject_key_id is required: a reader fold is about one subject's "
                         "judgements, and an unnamed subject is every subject.");
  }
  // One instant serves the lookup of the roots and both folds.
  auto fold = fold_reader(*node.directory, reader, subject, base::Instant::now());
  // The text says which read failed, or that too many judgements are held. The reply keeps the
  // `standing` and `message` members of a normal answer, so a client that looks only at the
  // standing still sees that nothing could be said.
  if (auto* error = std::get_if<std::string>(&fold)) {
    json::Object out;
    out.push_back("source_locale", "en");
    out.push_back("tier", "R");
    out.push_back("subject_key_id", subject);
    out.push_back("standing", "unreadable");
    out.push_back("message", standing_message("unreadable"));
    out.push_back("refusal", "reader_state_unreadable");
    out.push_back("error", *error);
    return sorted_json(503, json::Value(std::move(out)));
  }
  return sorted_json(200, reader_fold_json(subject, std::get<ReaderFold>(fold)));
}

// Opens the internal wording to other callers, so that they describe a standing just as this route
// does.
json::Value reader_standing_message(std::string_view word) { return standing_message(word); }

}  // namespace fenra::server::routes::admin
