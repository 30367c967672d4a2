// The first-contact gate and the introductions check: how a sender the directory does not know
// yet introduces its key (an OpaqueRequest carrying its own signed key record), and how the
// answer to one of our requests may introduce the keys of its signer and of third parties.

#include <chrono>

#include "edge_shared.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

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

namespace inbound {

namespace log = base::log;

namespace {

constexpr std::size_t kIntroducedKeyCap = 8;
constexpr std::size_t kIntroducedAttestationCap = 16;

bool contains(const std::vector<std::uint8_t>& bytes, std::string_view needle) {
  const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return haystack.find(needle) != std::string_view::npos;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class KeyKnown { Known, Unknown, Failed };

KeyKnown first_contact_key_known(const federation::FederationDirectory& directory,
                                 std::string_view key_id) {
  try {
    return directory.lookup_public_key(key_id) ? KeyKnown::Known : KeyKnown::Unknown;
  } catch (const std::exception& e) {
    log::warn(kFirstContactTarget, "first contact: key lookup failed (FenraEdge#683)",
              {{"key_id", key_id}, {"error", e.what()}});
    return KeyKnown::Failed;
  }
}

struct DoorAnswer {
  enum class Kind { Admitted, Known, Refused } kind = Kind::Refused;
  FirstContactRefusal reason = FirstContactRefusal::KeyRefused;
};

DoorAnswer refuse_proof(std::string_view key_id, std::string_view why) {
  log::warn(kFirstContactTarget, "first contact: proof of possession refused (FenraEdge#683)",
            {{"key_id", key_id}, {"reason", why}});
  return {DoorAnswer::Kind::Refused, FirstContactRefusal::ProofOfPossessionFailed};
}

// The registration door for a key record met at first contact. The record must be a hybrid,
// self-signed registration that names its subject and proves itself; when the envelope that
// carried it is given, its signature must verify with the record's own keys (the sender holds
// them). Only then is it offered to the directory, whose own admission may still refuse it.
DoorAnswer first_contact_key_door(const federation::FederationDirectory& directory,
                                  const records::SignedKeyRecord& signed_record,
                                  const records::EdgeEnvelope* carrier) {
  const records::KeyRecord& record = signed_record.record;
  if (record.algorithm != "hybrid") {
    return refuse_proof(record.key_id, "algorithm must be 'hybrid' for registration (got '" +
                                           record.algorithm + "')");
  }
  if (record.key_id.empty() || record.scrub_key_id.empty()) {
    return refuse_proof(record.key_id, "key_id and scrub_key_id must not be empty");
  }
  if (const auto unbound = records::check_registration_envelope_binds(record)) {
    return refuse_proof(record.key_id, *unbound);
  }
  try {
    records::verify_key_registration(directory, record);
  } catch (const records::FederationError& e) {
    if (e.kind() == records::FederationError::Kind::Backend) {
      log::warn(kFirstContactTarget, "first contact: key lookup failed (FenraEdge#683)",
                {{"key_id", record.key_id}, {"error", e.what()}});
      return {DoorAnswer::Kind::Refused, FirstContactRefusal::DirectoryUnreadable};
    }
    return refuse_proof(record.key_id, e.what());
  }
  if (carrier) {
    try {
      const std::string preimage = envelope_signing_preimage(*carrier);
      std::optional<std::string_view> pqc_sig;
      if (carrier->signature_pqc) pqc_sig = *carrier->signature_pqc;
      std::optional<std::string_view> pqc_key;
      if (record.pubkey_ml_dsa_65_base64) pqc_key = *record.pubkey_ml_dsa_65_base64;
      records::verify_hybrid_signature(bytes_of(preimage), carrier->signature, pqc_sig,
                                       record.pubkey_ed25519_base64, pqc_key,
                                       records::HybridPolicy::strict(), std::nullopt);
    } catch (const std::exception& e) {
      return refuse_proof(record.key_id, e.what());
    }
  }
  try {
    if (directory.lookup_public_key(record.key_id)) return {DoorAnswer::Kind::Known, {}};
    directory.put_public_key(signed_record);
    return {DoorAnswer::Kind::Admitted, {}};
  } catch (const records::FederationError& e) {
    if (e.kind() == records::FederationError::Kind::Backend) {
      log::warn(kFirstContactTarget, "first contact: key lookup failed (FenraEdge#683)",
                {{"key_id", record.key_id}, {"error", e.what()}});
      return {DoorAnswer::Kind::Refused, FirstContactRefusal::DirectoryUnreadable};
    }
    log::warn(kFirstContactTarget,
              "first contact: the Key door refused a proven record (FenraEdge#683)",
              {{"key_id", record.key_id}, {"error", e.what()}});
    return {DoorAnswer::Kind::Refused, FirstContactRefusal::KeyRefused};
  }
}

LogThrottle& first_contact_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 16);
  return throttle;
}

}  // namespace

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
  std::string_view word;
  const auto& directory = shared.directory;
  if (!directory) {
    refusal = FirstContactRefusal::NoDirectory;
  } else {
    const KeyKnown known = first_contact_key_known(*directory, envelope.signing_key_id);
    if (known == KeyKnown::Failed) {
      refusal = FirstContactRefusal::DirectoryUnreadable;
    } else if (known == KeyKnown::Known) {
      word = "first_contact_known_key";
    } else if (request.key_record->record.key_id != envelope.signing_key_id) {
      refusal = FirstContactRefusal::RecordNamesOtherKey;
    } else if (request.key_record->record.scrub_key_id != request.key_record->record.key_id) {
      refusal = FirstContactRefusal::RecordNotSelfSigned;
    } else {
      {
        std::lock_guard lock(shared.first_contact.mutex);
        const auto spend = [&](KeyedBudget& budget, std::string_view key,
                               FirstContactRefusal spent) -> std::optional<FirstContactRefusal> {
          switch (budget.try_consume(key, run.arrival_secs)) {
            case KeyedBudget::Answer::Admitted:
              return std::nullopt;
            case KeyedBudget::Answer::AtCapacity:
              return FirstContactRefusal::AtCapacity;
            default:
              return spent;
          }
        };
        refusal = spend(shared.first_contact.sender, envelope.signing_key_id,
                        FirstContactRefusal::SenderBudgetSpent);
        if (!refusal) {
          refusal = spend(shared.first_contact.link, run.peer_label,
                          FirstContactRefusal::LinkBudgetSpent);
        }
        if (!refusal) {
          refusal = spend(shared.first_contact.node, "node", FirstContactRefusal::NodeBudgetSpent);
        }
      }
      if (!refusal) {
        const DoorAnswer door = first_contact_key_door(*directory, *request.key_record, &envelope);
        if (door.kind == DoorAnswer::Kind::Refused) {
          refusal = door.reason;
        } else {
          word = door.kind == DoorAnswer::Kind::Admitted ? "first_contact_admitted"
                                                         : "first_contact_known_key";
        }
      }
    }
  }
  if (refusal) word = first_contact_refusal_word(*refusal);
  shared.metrics->first_contact_outcomes.add(word);
  if (!refusal || *refusal == FirstContactRefusal::NoDirectory) return true;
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
    if (!shared.directory) {
      report.keys_refused.emplace_back(key_id, "first_contact_no_directory");
      continue;
    }
    if (i >= kIntroducedKeyCap) {
      report.keys_refused.emplace_back(key_id, "over_key_cap");
      continue;
    }
    switch (first_contact_key_known(*shared.directory, key_id)) {
      case KeyKnown::Failed:
        report.keys_refused.emplace_back(key_id, "first_contact_directory_unreadable");
        break;
      case KeyKnown::Known:
        report.keys_known.push_back(key_id);
        break;
      case KeyKnown::Unknown: {
        // An introduced third-party key proves itself by its registration; no envelope of its
        // own is at hand.
        const DoorAnswer door = first_contact_key_door(*shared.directory, keys[i], nullptr);
        if (door.kind == DoorAnswer::Kind::Admitted) {
          report.keys_admitted.push_back(key_id);
        } else if (door.kind == DoorAnswer::Kind::Known) {
          report.keys_known.push_back(key_id);
        } else {
          report.keys_refused.emplace_back(key_id,
                                           std::string(first_contact_refusal_word(door.reason)));
        }
        break;
      }
    }
  }
  run.introductions = std::move(report);
  run.introduced_attestations = std::move(response.introductions.attestations);
}

void admit_introduced_attestations(RunContext& run) {
  if (!run.introductions) return;
  IntroductionsReport& report = *run.introductions;
  const auto& directory = run.edge.shared().directory;
  for (std::size_t i = 0; i < run.introduced_attestations.size(); ++i) {
    const records::SignedAttestation& attestation = run.introduced_attestations[i];
    const std::string& id = attestation.attestation.attestation_id;
    std::string reason;
    if (!directory) {
      reason = "first_contact_no_directory";
    } else if (i >= kIntroducedAttestationCap) {
      reason = "over_attestation_cap";
    } else {
      try {
        directory->put_attestation(attestation);
        report.attestations_admitted.push_back(id);
        continue;
      } catch (const std::exception& e) {
        reason = e.what();
      }
      log::warn(kFirstContactTarget,
                "first contact: an introduced attestation was refused (FenraEdge#683)",
                {{"attestation_id", id}, {"reason", reason}});
    }
    report.attestations_refused.emplace_back(id, std::move(reason));
  }
  run.introduced_attestations.clear();
}

}  // namespace inbound
}  // namespace fenra::edge
