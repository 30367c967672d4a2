#pragma once

// Actors that build and sign audit entries the way a caller of record_entry does: take the chain
// head, fill sequence number and prev_hash, compute entry_hash, sign the signing bytes.

#include <array>
#include <cstdint>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/engine/audit/audit_entry.hpp"
#include "fenra/engine/audit/audit_service.hpp"

namespace fenra::engine::audit::test {

class Actor {
 public:
  explicit Actor(std::uint8_t seed_byte) : key_(make_key(seed_byte)) {
    id_ = base::base64_encode(key_.public_key());
  }
  const std::string& id() const { return id_; }

  // Fills the hash and the signature of `entry` as its actor would.
  void seal(AuditEntry& entry) const {
    entry.actor_id = id_;
    const auto hash = compute_entry_hash(entry);
    entry.entry_hash.assign(hash.begin(), hash.end());
    const std::string message = entry_signing_bytes(entry);
    entry.signature = base::base64_encode(
        key_.sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}));
  }

  // The entry for position `head` of `tenant`, sealed.
  AuditEntry entry_at(const ChainHead& head, const std::string& tenant, int n,
                      const std::string& payload_json = "{\"n\":0}") const {
    AuditEntry entry;
    entry.entry_id = uuid_for(tenant, head.next_sequence_number, n);
    entry.sequence_number = head.next_sequence_number;
    entry.tenant_id = tenant;
    entry.action_type = "config_change";
    entry.subject_kind = "setting";
    entry.subject_id = "s-" + std::to_string(n);
    entry.payload = base::json::parse(payload_json);
    entry.prev_hash.assign(head.prev_hash.begin(), head.prev_hash.end());
    entry.recorded_at = base::Instant{1'767'000'000 + n, 250'000'000};
    seal(entry);
    return entry;
  }

  // Appends one entry at the current head of `tenant`.
  AuditEntry record_next(const AuditService& service, const std::string& tenant, int n) const {
    AuditEntry entry = entry_at(service.next_chain_position(tenant), tenant, n);
    service.record_entry(entry);
    return entry;
  }

 private:
  static crypto::Ed25519KeyPair make_key(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return crypto::ed25519_keypair_from_seed(seed);
  }
  // A hyphenated lower-case UUID that differs per tenant, position and caller number.
  static std::string uuid_for(const std::string& tenant, std::int64_t seq, int n) {
    const std::uint64_t h = std::hash<std::string>{}(tenant) ^
                            (static_cast<std::uint64_t>(seq) << 20) ^ static_cast<std::uint64_t>(n);
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(h >> 32),
                  static_cast<unsigned long long>(h & 0xffffffffffffULL));
    return text;
  }

  crypto::Ed25519KeyPair key_;
  std::string id_;
};

}  // namespace fenra::engine::audit::test
