// Each entry point copies the services' directory pointer, so the directory stays alive for the
// call even when the engine is closed meanwhile; the copy goes when the call returns or throws.

#include "fenra/engine/directory_entry_points.hpp"

#include <memory>

#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/consent/by_principals.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine {

namespace {

// Copies the pointer first and tests the copy, so the object checked is the one the caller then
// holds. A missing directory becomes a backend error instead of a null dereference in the entry
// points below.
std::shared_ptr<const federation::FederationDirectory> held(const EngineServices& services) {
  std::shared_ptr<const federation::FederationDirectory> directory = services.directory;
  if (!directory) throw records::FederationError::backend("the engine holds no federation directory");
  return directory;
}

}  // namespace

// The caller supplies the instant, so the same directory contents can be asked about different
// moments. An absent qualifier is passed on as absent, not turned into an empty string.
records::ScopedStance resolve_scoped_stance_by_principals(
    const EngineServices& services, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) {
  const auto directory = held(services);
  return federation::consent::resolve_scoped_stance_by_principals(
      *directory, target_key_id, subject_key_id, scope, qualifier, now);
}

// Takes the same inputs as the scoped-stance call above but returns a plain ConsentStance, from
// its own resolver.
records::ConsentStance resolve_scoped_consent_by_principals(
    const EngineServices& services, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now) {
  const auto directory = held(services);
  return federation::consent::resolve_scoped_consent_by_principals(
      *directory, target_key_id, subject_key_id, scope, qualifier, now);
}

// The result is a vector of owned strings, so it stays valid after the directory share taken here
// is gone.
std::vector<std::string> consent_peers_by_principals(const EngineServices& services,
                                                     std::string_view key_id) {
  const auto directory = held(services);
  return federation::audience::consent_peers_by_principals(*directory, key_id);
}

federation::genesis::GenesisPosture check_genesis_seed(const EngineServices& services) {
  const auto directory = held(services);
  // Here the instant comes from the services' clock, unlike the consent resolvers above, whose
  // callers pass it in.
  return federation::genesis::check_genesis_seed(*directory, services.clock());
}

// An engine without a directory throws from held(), so a caller can tell that case from an empty
// list.
std::vector<std::string> nodes_stewarded_by(const EngineServices& services,
                                            std::string_view steward_user_key_id) {
  const auto directory = held(services);
  return federation::admission::nodes_stewarded_by(*directory, steward_user_key_id);
}

std::vector<std::string> steward_bindings_of(const EngineServices& services,
                                             std::string_view key_id) {
  const auto directory = held(services);
  return federation::admission::steward_bindings_of(*directory, key_id);
}

// Gives only the yes or no; the variant below takes the same arguments and returns a Reachability
// instead. The depth limit goes through unchanged, with no default or cap applied here.
bool reachable_under_scope(const EngineServices& services, std::string_view issuer_key_id,
                           std::string_view target_key_id, std::string_view scope,
                           std::uint64_t max_depth) {
  const auto directory = held(services);
  return federation::admission::reachable_under_scope(*directory, issuer_key_id, target_key_id,
                                                      scope, max_depth);
}

records::Reachability reachable_under_scope_with_reasons(const EngineServices& services,
                                                         std::string_view issuer_key_id,
                                                         std::string_view target_key_id,
                                                         std::string_view scope,
                                                         std::uint64_t max_depth) {
  const auto directory = held(services);
  return federation::admission::reachable_under_scope_with_reasons(
      *directory, issuer_key_id, target_key_id, scope, max_depth);
}

// Despite its name this also stores the record, so a call that returns normally has written to the
// directory.
void verify_key_registration(const EngineServices& services,
                             const records::SignedKeyRecord& record) {
  const auto directory = held(services);
  // Must come before the write. Nothing looks at a result here, so only an exception keeps a bad
  // registration out of the directory. The check gets the inner record, while the write below gets
  // the whole signed one.
  records::verify_key_registration(*directory, record.record);
  directory->put_public_key(record);
}

// Works on the backend itself, so it needs no directory and never raises the missing-directory
// error. No share is taken either: the caller must keep the backend alive during the call.
std::vector<records::KeyRecord> list_canonical_servers(const store::Backend& backend) {
  return backend.list_canonical_servers();
}

// nullopt is the lookup's own answer; a missing directory throws instead.
std::optional<std::string> owner_of(const EngineServices& services, std::string_view key_id) {
  const auto directory = held(services);
  return federation::admission::owner_of(*directory, key_id);
}

}  // namespace fenra::engine
