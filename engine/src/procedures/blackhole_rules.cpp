#include "fenra/engine/blackhole_rules.hpp"

#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/codecs/blackhole_record.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/blackhole_record.hpp"

namespace fenra::engine {

namespace {

const federation::FederationDirectory& directory_of(const EngineHandle& engine) {
  engine.ensure_usable();
  return *engine.parts().services.directory;
}

std::vector<std::uint8_t> owned(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

void blackhole_upsert(const EngineHandle& engine, std::span<const std::uint8_t> identity_hash,
                      const std::optional<base::Instant>& until,
                      std::optional<std::string_view> reason) {
  const federation::FederationDirectory& directory = directory_of(engine);
  const std::vector<std::uint8_t> hash = owned(identity_hash);
  engine.run([&] { directory.blackhole_upsert(hash, until, reason); });
}

void blackhole_remove(const EngineHandle& engine, std::span<const std::uint8_t> identity_hash) {
  const federation::FederationDirectory& directory = directory_of(engine);
  const std::vector<std::uint8_t> hash = owned(identity_hash);
  engine.run([&] { directory.blackhole_remove(hash); });
}

std::string blackhole_list_json(const EngineHandle& engine) {
  const federation::FederationDirectory& directory = directory_of(engine);
  const std::vector<records::BlackholeRecord> rules =
      engine.run([&] { return directory.blackhole_list(); });
  try {
    return codecs::write_blackhole_records(rules);
  } catch (const base::Error& error) {
    throw base::Error(std::string("blackhole_list_json encode: ") + error.what());
  }
}

void blackhole_record_hit(const EngineHandle& engine, std::span<const std::uint8_t> identity_hash) {
  const federation::FederationDirectory& directory = directory_of(engine);
  const std::vector<std::uint8_t> hash = owned(identity_hash);
  engine.run([&] { directory.blackhole_record_hit(hash); });
}

std::uint64_t blackhole_prune_expired(const EngineHandle& engine, base::Instant now) {
  const federation::FederationDirectory& directory = directory_of(engine);
  return engine.run([&] { return directory.blackhole_prune_expired(now); });
}

}  // namespace fenra::engine
