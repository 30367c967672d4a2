// The first-contact gate and the introductions check: how a sender the directory does not know
// yet introduces its key (an OpaqueRequest carrying its own signed key record), and how the
// answer to one of our requests may introduce the keys of its signer and of third parties.

#include "fenra/edge/first_contact.hpp"

#include <chrono>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/records/outcome_debug.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

// Gives the word used for metrics and logs. NotGated has none, and Refused leaves the switch to
// take its word from the refusal reason.
std::optional<std::string_view> first_contact_outcome_label(FirstContactOutcome outcome) noexcept {
  switch (outcome.kind) {
    case FirstContactOutcome::Kind::NotGated:
      return std::nullopt;
    case FirstContactOutcome::Kind::KnownKey:
      return "first_contact_known_key";
    case FirstContactOutcome::Kind::Admitted:
      return "first_contact_admitted";
    case FirstContactOutcome::Kind::Refused:
      break;
  }
  return first_contact_refusal_word(outcome.refusal);
}

// Reasons arrive here partly through casts from the eight-bit code of a FirstContactAnswer, so the
// function ends in a fallback: NoDirectory and any value without a case both give the last word.
std::string_view first_contact_refusal_word(FirstContactRefusal reason) noexcept {
  switch (reason) {
    case FirstContactRefusal::RecordNamesOtherKey:
      return "first_contact_record_names_other_key";
    case FirstContactRefusal::RecordNotSelfSigned:
      return "first_contact_record_not_self_signed";
    case FirstContactRefusal::SenderBudgetSpent:
      return "first_contact_sender_budget_spent";
    case FirstContactRefusal::LinkBudgetSpent:
      return "first_contact_link_budget_spent";
    case FirstContactRefusal::NodeBudgetSpent:
      return "first_contact_node_budget_spent";
    case FirstContactRefusal::AtCapacity:
      return "first_contact_at_capacity";
    case FirstContactRefusal::ProofOfPossessionFailed:
      return "first_contact_proof_of_possession_failed";
    case FirstContactRefusal::KeyRefused:
      return "first_contact_key_refused";
    case FirstContactRefusal::DirectoryUnreadable:
      return "first_contact_directory_unreadable";
    case FirstContactRefusal::NoDirectory:
      break;
  }
  return "first_contact_no_directory";
}

namespace {

namespace log = base::log;

void log_key_refused(std::string_view key_id, std::string_view outcome) {
  log::warn(inbound::kFirstContactTarget,
            "first contact: the Key door refused a proven record (FenraEdge#683)",
            {{"key_id", key_id}, {"outcome", outcome}});
}

}  // namespace

// Wraps the record as {"record":...}, the body that first_contact_key_door hands to the bridge
// under selector 0. The attestation counterpart uses the member "attestation" and selector 1, so
// wrapper and selector have to change together.
std::string key_record_door_body(const records::KeyRecord& record) {
  std::string out = "{\"record\":";
  codecs::write_key_record(record, out);
  out += '}';
  return out;
}

std::string attestation_door_body(const records::Attestation& attestation) {
  std::string out = "{\"attestation\":";
  codecs::write_attestation(attestation, out);
  out += '}';
  return out;
}

// The answer's code has two meanings. When refused is false, 1 means the directory holds the key
// and 0 that it does not; when refused is true, the code is a FirstContactRefusal. A lookup that
// throws becomes a refusal, so an unreadable directory is not mistaken for an unknown key. The
// directory pointer is used unchecked, so callers test for a directory first.
FirstContactAnswer first_contact_lookup(const FirstContactContext& context,
                                        std::string_view key_id) {
  try {
    return {false, static_cast<std::uint8_t>(context.directory->lookup_public_key(key_id) ? 1 : 0)};
  } catch (const std::exception& e) {
    log::warn(inbound::kFirstContactTarget, "first contact: key lookup failed (FenraEdge#683)",
              {{"key_id", key_id}, {"error", e.what()}});
    return {true, static_cast<std::uint8_t>(FirstContactRefusal::DirectoryUnreadable)};
  }
}

// Proves the record first, then stores it through the bridge if there is one and otherwise
// straight into the directory. An accepted record gives code 0 when something was written and 1
// when it was already held; a refused one carries the FirstContactRefusal as its code. The context
// must have a directory even when a bridge is set, because the proof reads from it.
FirstContactAnswer first_contact_key_door(const FirstContactContext& context,
                                          const records::KeyRecord& record) {
  constexpr FirstContactAnswer kProofFailed{
      true, static_cast<std::uint8_t>(FirstContactRefusal::ProofOfPossessionFailed)};
  constexpr FirstContactAnswer kKeyRefused{
      true, static_cast<std::uint8_t>(FirstContactRefusal::KeyRefused)};
  // The proof of possession, complete before anything is written: algorithm, ids, the Ed25519
  // key, the subject binding, the content hash, then the strict hybrid check of the
  // registration by its own keys or by its registered signer's. A lookup failure of the signer
  // is carried unchanged and refuses like any other failed check.
  try {
    records::verify_key_registration(*context.directory, record);
  } catch (const std::exception& e) {
    log::warn(inbound::kFirstContactTarget,
              "first contact: proof of possession refused (FenraEdge#683)",
              {{"key_id", record.key_id}, {"error", e.what()}});
    return kProofFailed;
  }
  // With a bridge present its answer is final: a refusal there does not fall back to the direct
  // write below.
  if (context.bridge) {
    std::string body;
    try {
      body = key_record_door_body(record);
    } catch (const std::exception&) {
      return kKeyRefused;
    }
    // The 0 tells the bridge that the body is a key record; apply_introduced_attestation passes 1.
    const IntroductionBridge::Answer answer = context.bridge->apply_introduced_record(0, body);
    switch (answer.kind) {
      case IntroductionBridge::Answer::Kind::Applied:
        return {false, 0};
      case IntroductionBridge::Answer::Kind::Unchanged:
        return {false, 1};
      case IntroductionBridge::Answer::Kind::Refused:
        break;
    }
    log_key_refused(record.key_id, answer.reason);
    return kKeyRefused;
  }
  records::ReplicatedKeyOutcome outcome;
  try {
    outcome = context.directory->apply_replicated_key_record(records::SignedKeyRecord{record});
  } catch (const std::exception& e) {
    log_key_refused(record.key_id, e.what());
    return kKeyRefused;
  }
  // All three outcomes changed the directory, so they share code 0, which the gate turns into
  // Admitted.
  if (std::holds_alternative<records::Inserted>(outcome) ||
      std::holds_alternative<records::Upgraded>(outcome) ||
      std::holds_alternative<records::Rebound>(outcome)) {
    return {false, 0};
  }
  if (std::holds_alternative<records::Unchanged>(outcome)) return {false, 1};
  log_key_refused(record.key_id, records::debug_text(outcome));
  return kKeyRefused;
}

// Takes the same two routes as the key door but answers differently: true for newly applied, false
// for already held, and a string holding the reason for a refusal. Callers must therefore test
// which alternative is held; a false is still a success.
std::variant<bool, std::string> apply_introduced_attestation(
    const FirstContactContext& context, const records::SignedAttestation& attestation) {
  if (context.bridge) {
    std::string body;
    try {
      body = attestation_door_body(attestation.attestation);
    } catch (const std::exception& e) {
      return std::string("serialize: ") + e.what();
    }
    IntroductionBridge::Answer answer = context.bridge->apply_introduced_record(1, body);
    switch (answer.kind) {
      case IntroductionBridge::Answer::Kind::Applied:
        return true;
      case IntroductionBridge::Answer::Kind::Unchanged:
        return false;
      case IntroductionBridge::Answer::Kind::Refused:
        break;
    }
    return std::move(answer.reason);
  }
  records::ReplicatedAttestationOutcome outcome;
  try {
    outcome = context.directory->apply_replicated_attestation(attestation);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (std::holds_alternative<records::Inserted>(outcome)) return true;
  if (const auto* refused =
          std::get_if<records::Refused<records::AttestationApplyRefusal>>(&outcome)) {
    return records::debug_text(outcome);
  }
  return false;  // Unchanged or Deduplicated: already held
}

namespace inbound {

namespace log = base::log;

namespace {

// Both caps are compared with the position in the list, not with the number admitted. Of ten
// introduced keys, positions 0 to 7 are examined and 8 and 9 are refused as over the cap, even if
// the first eight were already known.
constexpr std::size_t kIntroducedKeyCap = 8;
constexpr std::size_t kIntroducedAttestationCap = 16;

// A plain byte search used to skip decoding for deliveries that cannot matter. A hit proves
// nothing, since the text may stand anywhere in the envelope, so both callers decode and test the
// real field afterwards.
bool contains(const std::vector<std::uint8_t>& bytes, std::string_view needle) {
  const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return haystack.find(needle) != std::string_view::npos;
}

// A function-local static, so one throttle is shared by every edge in the process and is built on
// first use.
LogThrottle& first_contact_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 16);
  return throttle;
}

}  // namespace

// Pairs the directory with the bridge that is current at the time of the call. Without a directory
// the context is empty, and the lookup and the door must not be called with it.
FirstContactContext inbound_bridge_handle(const Edge& edge) {
  EdgeShared& shared = edge.shared();
  if (!shared.directory) return {};
  return {shared.directory, shared.introduction_bridge.current()};
}

// True passes the delivery on to verification, false drops it. Deliveries that are not first
// contacts leave early and uncounted. For the rest the order is lookup, checks on the record's
// ids, budgets, then the key door, so the costly proof and the write come last. The outcome is
// counted once at the end.
bool first_contact_gate(RunContext& run) {
  const InboundDelivery& delivery = run.delivery;
  if (!contains(delivery.envelope_bytes, "\"key_record\"")) return true;
  records::EdgeEnvelope envelope;
  records::OpaqueRequestWire request;
  try {
    envelope =
        codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(delivery.envelope_bytes));
    if (envelope.message_type != records::MessageType::OpaqueRequest) return true;
    request = codecs::read_opaque_request_text(envelope.body);
  } catch (const std::exception&) {
    return true;  // not a first contact; verification judges the envelope
  }
  if (!request.key_record) return true;

  EdgeShared& shared = run.edge.shared();
  std::optional<FirstContactRefusal> refusal;
  FirstContactOutcome outcome;
  const auto& directory = shared.directory;
  if (!directory) {
    refusal = FirstContactRefusal::NoDirectory;
  } else {
    const FirstContactContext& context = run.bridge;
    // The signer id is only a claim at this stage, as the envelope has not been verified. A known
    // key skips the budgets and its attached record is ignored, so repeating an introduction costs
    // the sender nothing.
    const FirstContactAnswer known = first_contact_lookup(context, envelope.signing_key_id);
    if (known.refused) {
      refusal = FirstContactRefusal::DirectoryUnreadable;
    } else if (known.code == 1) {
      outcome.kind = FirstContactOutcome::Kind::KnownKey;
    } else if (request.key_record->record.key_id != envelope.signing_key_id) {
      // The record has to introduce the very key that signs the envelope; keys of third parties
      // come in through introductions_check instead.
      refusal = FirstContactRefusal::RecordNamesOtherKey;
    } else if (request.key_record->record.scrub_key_id != request.key_record->record.key_id) {
      // This is stricter than the key door, which also accepts a registration proven by its
      // registered signer. A sender introducing itself has to vouch with its own key.
      refusal = FirstContactRefusal::RecordNotSelfSigned;
    } else {
      {
        // The lock covers only the three budgets. Its block ends before the key door is called, so
        // signature checks and directory writes do not hold up other deliveries.
        std::lock_guard lock(shared.first_contact.mutex);
        const auto spend = [&](KeyedBudget& budget, std::string_view key,
                               FirstContactRefusal spent) -> std::optional<FirstContactRefusal> {
          switch (budget.try_consume(key, run.arrival_secs)) {
            case KeyedBudget::Answer::Admitted:
              return std::nullopt;
            // A full budget table gives the same reason whichever budget it was, while any other
            // refusal uses the reason passed in for that budget.
            case KeyedBudget::Answer::AtCapacity:
              return FirstContactRefusal::AtCapacity;
            default:
              return spent;
          }
        };
        // Budgets are charged from the narrowest to the widest and stop at the first refusal, so a
        // sender past its own limit uses up nothing of the link's or the node's share. Charges
        // already made are not returned: a request refused at the link has still spent one from
        // its sender, and a proof that fails later has spent from all three.
        refusal = spend(shared.first_contact.sender, envelope.signing_key_id,
                        FirstContactRefusal::SenderBudgetSpent);
        if (!refusal) {
          refusal = spend(shared.first_contact.link, run.peer_label,
                          FirstContactRefusal::LinkBudgetSpent);
        }
        if (!refusal) {
          // The fixed key makes this a single budget shared by all senders and links.
          refusal = spend(shared.first_contact.node, "node", FirstContactRefusal::NodeBudgetSpent);
        }
      }
      if (!refusal) {
        const FirstContactAnswer door = first_contact_key_door(context, request.key_record->record);
        if (door.refused) {
          // A refused door answer carries its reason as a number, so this cast is valid only in
          // this branch.
          refusal = static_cast<FirstContactRefusal>(door.code);
        } else {
          // Code 1 can still occur after the lookup found no key, for instance when another
          // delivery introduced the same key in between. It then counts as known, not as admitted.
          outcome.kind = door.code == 0 ? FirstContactOutcome::Kind::Admitted
                                        : FirstContactOutcome::Kind::KnownKey;
        }
      }
    }
  }
  // Each path above has set either the refusal or the outcome's kind, so after this line the label
  // is present and "-" is a mere fallback.
  if (refusal) outcome = {FirstContactOutcome::Kind::Refused, *refusal};
  const std::string_view word = first_contact_outcome_label(outcome).value_or("-");
  shared.metrics->first_contact_outcomes.add(word);
  // A missing directory is counted as a refusal but does not drop the delivery, which goes on to
  // verification like an ordinary one.
  if (!refusal || *refusal == FirstContactRefusal::NoDirectory) return true;
  // Throttling affects the log line only; the metric above has already been counted and the
  // delivery is dropped either way.
  const LogThrottle::Answer answer = first_contact_throttle().allow(word);
  if (!answer.suppress) {
    log::warn(kTarget,
              "first-contact opaque request refused before verify; dropped, no answer "
              "(FenraEdge#683, FIRST_CONTACT.md §2.2)",
              {{"event", "edge.dispatch_inbound.first_contact_refused"},
               {"transport_id", delivery.transport_id},
               {"outcome", word},
               {"suppressed_prev", answer.suppressed_prev}});
  }
  return false;
}

// Admits the keys in an answer right away but only sets its attestations aside in run, for
// admit_introduced_attestations to apply later. Every early return leaves run.introductions unset,
// which makes that later step do nothing.
void introductions_check(RunContext& run) {
  const InboundDelivery& delivery = run.delivery;
  if (!contains(delivery.envelope_bytes, "\"introductions\"")) return;
  records::EdgeEnvelope envelope;
  records::OpaqueResponseWire response;
  try {
    envelope =
        codecs::read_edge_envelope_bytes(std::span<const std::uint8_t>(delivery.envelope_bytes));
    if (envelope.message_type != records::MessageType::OpaqueResponse) return;
    response = codecs::read_opaque_response_text(envelope.body);
  } catch (const std::exception&) {
    return;
  }
  if (response.introductions.empty()) return;
  EdgeShared& shared = run.edge.shared();
  // Reply id, signer and transport must together match a pending request. The test comes before
  // any lookup or write, so an answer nobody asked for cannot add keys.
  if (!run.edge.answers_pending_request(envelope.in_reply_to, envelope.signing_key_id,
                                        delivery.transport_id)) {
    shared.metrics->first_contact_outcomes.add("first_contact_unsolicited_introductions");
    log::debug(kTarget,
               "opaque answer carries introductions but answers no request of ours to its signer "
               "on this transport; ignored (FenraEdge#683)",
               {{"signer", envelope.signing_key_id}});
    return;
  }
  IntroductionsReport report;
  const auto& keys = response.introductions.keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key_id = keys[i].record.key_id;
    // Tested inside the loop so that each key gets its own refusal entry in the report instead of
    // the report being left out.
    if (!shared.directory) {
      report.keys_refused.emplace_back(key_id, "first_contact_no_directory");
      continue;
    }
    // Comes before the lookup, so a long list costs at most eight directory reads and eight
    // proofs.
    if (i >= kIntroducedKeyCap) {
      report.keys_refused.emplace_back(key_id, "over_key_cap");
      continue;
    }
    const FirstContactContext& context = run.bridge;
    const FirstContactAnswer known = first_contact_lookup(context, key_id);
    if (known.refused) {
      report.keys_refused.emplace_back(key_id, "first_contact_directory_unreadable");
      continue;
    }
    if (known.code == 1) {
      report.keys_known.push_back(key_id);
      continue;
    }
    // An introduced third-party key proves itself by its registration.
    const FirstContactAnswer door = first_contact_key_door(context, keys[i].record);
    if (!door.refused) {
      (door.code == 0 ? report.keys_admitted : report.keys_known).push_back(key_id);
    } else {
      // One refused key does not stop the loop, and the keys after it are still judged on their
      // own.
      report.keys_refused.emplace_back(
          key_id,
          std::string(first_contact_refusal_word(static_cast<FirstContactRefusal>(door.code))));
    }
  }
  // Set even when every key was refused, because a set report is also the sign that the answer was
  // solicited.
  run.introductions = std::move(report);
  run.introduced_attestations = std::move(response.introductions.attestations);
}

// Second half of introductions_check, which must have run first on the same run. It extends the
// same report, and attestations are applied only after the keys of that answer have been handled.
void admit_introduced_attestations(RunContext& run) {
  if (!run.introductions) return;
  IntroductionsReport& report = *run.introductions;
  EdgeShared& shared = run.edge.shared();
  const auto& directory = shared.directory;
  for (std::size_t i = 0; i < run.introduced_attestations.size(); ++i) {
    const records::SignedAttestation& attestation = run.introduced_attestations[i];
    const std::string& id = attestation.attestation.attestation_id;
    std::string reason;
    if (!directory) {
      reason = "first_contact_no_directory";
    } else if (i >= kIntroducedAttestationCap) {
      reason = "over_attestation_cap";
    } else {
      auto applied = apply_introduced_attestation(run.bridge, attestation);
      // Newly applied and already held attestations both land in the admitted list; the value of
      // the bool is not looked at.
      if (std::holds_alternative<bool>(applied)) {
        report.attestations_admitted.push_back(id);
        continue;
      }
      // Only refusals by the bridge or the directory are logged. A missing directory or an
      // attestation over the cap shows up in the report alone.
      reason = std::move(std::get<std::string>(applied));
      log::warn(inbound::kFirstContactTarget,
                "first contact: an introduced attestation was refused (FenraEdge#683)",
                {{"attestation_id", id}, {"reason", reason}});
    }
    report.attestations_refused.emplace_back(id, std::move(reason));
  }
  // Emptying the list keeps a second call from applying or reporting the same attestations again.
  run.introduced_attestations.clear();
}

}  // namespace inbound
}  // namespace fenra::edge
