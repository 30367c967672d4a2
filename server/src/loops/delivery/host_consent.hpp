#pragma once

// Consent authored from an embedding host: the replication grant toward one peer (the peer may
// hold this node's rows) and, when asked, the analyze consent (the peer may score them). The
// call is authorised by the node being claimed (an active root certificate), not by a session;
// an unclaimed node is refused unless FENRA_TESTING_MODE is exactly "true". Blocking; called from
// a host thread with the interpreter lock released.

#include <optional>
#include <string>
#include <vector>

namespace fenra::server::loops::delivery {

// The attestation id of the replication grant in force toward the peer (newly written or
// standing). Throws NodeError with the refusal or the failing step's text.
std::string author_federation_consent(const std::string& peer_key_id,
                                      const std::optional<std::vector<std::string>>& prefixes,
                                      bool analyze);

// The testing-mode switch: the environment variable holds exactly "true".
bool testing_mode();

}  // namespace fenra::server::loops::delivery
