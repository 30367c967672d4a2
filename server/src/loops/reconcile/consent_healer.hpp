#pragma once

// The consent healer: for each contact that a live consent grant addressed to this node names,
// this node's own replication grant is widened onto the nodes bound to that contact, under the
// same prefixes. Every failure is logged and contained; nothing is remembered between ticks.
// Blocks on the directory; runs on the reconcile pass's thread.

#include <functional>
#include <string>
#include <vector>

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::server::loops::reconcile {

// The three reads and writes one healing tick makes, each failing by throwing. heal_consent
// over services binds them to the directory and the consent author.
struct ConsentHealerSteps {
  // The live consent grants addressed to this node, in the order the directory gives them.
  std::function<std::vector<records::Attestation>()> live_grants;
  // The key ids of the nodes bound to a subject (a contact person).
  std::function<std::vector<std::string>(const std::string& subject)> bound_nodes;
  // Widens this node's grant to `node` so that it covers `prefixes`; a no-op where it does.
  std::function<void(const std::string& node, const std::vector<std::string>& prefixes)> cover;
};

void heal_consent(const ConsentHealerSteps& steps);
void heal_consent(const engine::EngineServices& services, const std::string& node_key_id);

}  // namespace fenra::server::loops::reconcile
