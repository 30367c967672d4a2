#pragma once

// Whether this node still has a live trust root for one user key and one root key, and when that
// root was last drilled. A computed answer of the trust-root walk, neither signed nor stored.
//
// `valid` and `drill_freshness` are independent: a root is valid until revoked, halted or
// un-trusted, whatever its drill; the freshness is shown to people and gates nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/verdicts.hpp"

namespace fenra::records {

// The quorum by which the root's charter was made.
struct CharterQuorum {
  std::uint64_t distinct_holders = 0;  // distinct holders whose signatures count
  std::uint64_t required = 0;
  std::uint64_t roster_size = 0;

  bool operator==(const CharterQuorum&) const = default;
};

enum class HardwareClass : std::uint8_t {
  AndroidKeystore,
  AndroidStrongbox,
  IosSecureEnclave,
  MacOsSecureEnclave,
  TpmDiscrete,
  TpmFirmware,
  IntelSgx,
  SoftwareOnly,
  AwsCloudHsm,
  AzureHsm,
  GcpCloudHsm,
  YubiHsm,
  ExternalSecureElement,
};

// The hardware findings for one accord holder of the root.
struct HolderHardware {
  std::string key_id;
  std::optional<HardwareClass> class_;  // wire name `class`; none: the key earns no class
  bool layer_a = false;
  std::optional<bool> layer_b;
  std::optional<std::string> refusal;  // why the holder's hardware claim was refused

  bool operator==(const HolderHardware&) const = default;
};

struct TrustRootVerdict {
  bool edge_exists = false;           // this node's own trust edge to the root
  bool root_self_declares = false;    // the root's charter exists
  bool charter_has_recovery = false;  // the charter provides for recovery
  // RFC 3339 UTC text, carried as given; none: never drilled.
  std::optional<std::string> last_drill_at;
  DrillFreshness drill_freshness = DrillFreshness::Red;
  std::optional<bool> halt_latched;  // the producer may leave it unknown
  bool valid = false;
  RootKind root_kind = RootKind::Key;
  std::optional<CharterQuorum> charter_quorum;
  std::vector<HolderHardware> holders_hardware;
  bool holders_hardware_attested = false;
  std::optional<std::string> bounded_until;  // RFC 3339 UTC text; none: no bound

  bool operator==(const TrustRootVerdict&) const = default;
};

}  // namespace fenra::records
