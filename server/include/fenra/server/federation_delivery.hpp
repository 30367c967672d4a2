#pragma once

// Federation delivery as an embedding host calls it: the host registers the edge it built over
// the process's engine, then starts (or re-primes) delivery, authors consent toward a peer and
// reads the consent stance and disclosure. Every call blocks its host thread until done; call it
// with the interpreter lock released. Failures are NodeError (their chain is the host's text).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenra::server {

std::uint64_t start_federation_delivery(std::optional<std::uint64_t> cadence_seconds,
                                        bool announce_logger,
                                        std::optional<std::uint64_t> worker_threads);
std::uint64_t reprime_federation_delivery(std::optional<std::uint64_t> cadence_seconds,
                                          bool announce_logger);
// At the host's exit, while its engine and edge are still alive: stops the edge's mesh transport
// (waits on paths and links end at once), then stops and joins every thread the start left
// running. Idempotent; never throws.
void stop_federation_delivery() noexcept;

// None: the default prefix set.
std::string author_federation_consent(const std::string& peer_key_id,
                                      const std::optional<std::vector<std::string>>& prefixes,
                                      bool analyze);

std::string analyze_consent_stance(const std::string& attester_key_id,
                                   const std::optional<std::string>& subject_key_id);
std::string consent_disclosure();
std::vector<std::string> default_attestation_prefixes();

}  // namespace fenra::server
