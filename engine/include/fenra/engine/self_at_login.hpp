#pragma once

// The owner's login with an app and an agent, in one call: the two devices become occurrences of
// the owner (published under the owner's signature when the caller hands in the owner's signer
// and the device carries its content-KEM keys, else local rows), the owner's existing self
// content is re-granted to them, the owner–agent partnership is recorded both ways, the owner's
// delegation to the agent is recorded (signed by the owner's signer when given, by this node
// when this node is the owner, else local-only), and the devices' transport destinations are
// registered. No transaction spans the steps: what a failing call wrote stays,
// and a repeated login writes the same records again.
//
// Blocking: every step is a directory or blob-store call on the calling thread; async callers
// run it on the blocking pool. No lock is held between steps.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation {
class BlobStorage;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

struct EngineServices;

struct LoginOccurrence {
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<records::EncryptionPubkeys> encryption_pubkeys;
  // (transport kind, destination), in the order the device gave them.
  std::vector<std::pair<std::string, std::string>> transport_destinations;
  std::optional<base::Instant> valid_until;  // end of validity; none: open-ended
};

struct SelfAtLoginRequest {
  std::string identity_key_id;
  LoginOccurrence app;
  LoginOccurrence agent;
  std::string bilateral_pair_id;
  // None: act_on_behalf, message_io, network_presence, sub_delegation. An empty list is kept.
  std::optional<std::vector<std::string>> delegation_scope;
};

struct SelfAtLoginOutcome {
  std::string partnership_grant_id;
  std::string partnership_accept_id;
  std::string delegation_id;
  bool delegation_promoted = false;
  std::vector<std::string> occurrences_published;   // under the owner's signature; app, then agent
  std::vector<std::string> occurrences_local_only;  // app, then agent
  std::uint64_t self_dek_granted = 0;               // recipients that received wraps
  std::vector<std::string> self_dek_excluded;
  std::uint64_t transport_destinations_registered = 0;
};

// `grant_signer` signs the key-grant sets the re-grant emits (the engine's node identity; null:
// its composed signer). `owner_signer`, when given, holds the owner's own key: one whose derived
// key id is not `identity_key_id` fails with CustodyIsNotTheActor before anything is written.
// Throws records::FederationError; a failed re-grant is backend
// "self_at_login self-DEK cascade: {error}".
SelfAtLoginOutcome self_at_login(const EngineServices& services,
                                 const federation::BlobStorage& storage,
                                 const records::LocalSigner* grant_signer,
                                 const SelfAtLoginRequest& request,
                                 const records::LocalSigner* owner_signer = nullptr);

// The re-grant alone: the owner's existing self content to the named newcomer occurrences.
// Answers the number of recipients that received wraps and the recipients left out; `now`
// stamps what it writes. Throws federation::BlobError (or the emission's error) unchanged.
std::pair<std::uint64_t, std::vector<std::string>> self_dek_cascade(
    const EngineServices& services, const federation::BlobStorage& storage,
    const records::LocalSigner* grant_signer, const std::string& identity_key_id,
    const std::vector<std::string>& occurrence_key_ids, base::Instant now = base::Instant::now());

}  // namespace fenra::engine
