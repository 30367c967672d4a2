#pragma once

// The halt latch and its release. A quorum-complete constitutional invocation writes the latch
// HUMANITY_ACCORD_HALT into the latch directory (the node home) and ends the process; every
// later start refuses until a release token bound to exactly that latch, signed by a quorum of
// the accord seats compiled into the program, lies beside it (HUMANITY_ACCORD_RELEASE.json).
// Every verified, refused or half-finished release is appended to HUMANITY_ACCORD_RELEASES.jsonl.
//
// The release is verified offline: the latch, the token, the built-in genesis and holder seed
// and the clock, nothing else. Threads: latch_halt may run from several request threads (the
// file writes are serialised); the boot gate runs once, before the node serves.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::server::routes::accord {

inline constexpr std::string_view kHaltLatchName = "HUMANITY_ACCORD_HALT";
inline constexpr std::string_view kReleaseTokenName = "HUMANITY_ACCORD_RELEASE.json";
inline constexpr std::string_view kReleaseJournalName = "HUMANITY_ACCORD_RELEASES.jsonl";
inline constexpr std::string_view kReleasePurpose = "fenra.accord.halt_release.v1";
inline constexpr int kHaltExitStatus = 42;

struct HaltRecord {
  std::string invocation_kind;
  std::string invocation_id;
  std::vector<std::string> valid_signers;
  std::uint64_t quorum_threshold = 0;
  std::string latched_at;
  std::optional<std::string> node_id;
  std::optional<std::string> halt_payload_sha256;
  std::optional<std::string> latch_id;
  std::optional<std::string> release_payload_sha256;
  std::optional<base::json::Value> release_binding;
};

// The standard debug text, fields in declaration order; the binding in the JSON value's debug form.
std::string debug_text(const HaltRecord& record, bool alternate = false);
// The file form: members in declaration order, absent ones left out, two-space indentation.
std::string halt_record_file_text(const HaltRecord& record);
// Members in declaration order, absent ones left out.
base::json::Value halt_record_value(const HaltRecord& record);
// Throws AccordReadError (missing or repeated member, a mistyped one).
HaltRecord read_halt_record(std::string_view text);

struct ReleaseBinding {
  std::string node_id;
  std::string halt_invocation_id;
  std::string halt_payload_sha256;
  std::string latch_id;
};
// Throws AccordReadError naming the first absent of node_id, halt_payload_sha256, latch_id.
ReleaseBinding release_binding_of_latch(const HaltRecord& record);
// {"halt_invocation_id", "halt_payload_sha256", "latch_id", "node_id", "purpose"}.
base::json::Value release_binding_value(const ReleaseBinding& binding);
// Lower-case hex SHA-256 of the value's RFC 8785 bytes.
std::string release_binding_digest(const ReleaseBinding& binding);

// Where and how a node latches: the composition sets the home as the directory and exits.
struct HaltSettings {
  std::optional<std::filesystem::path> latch_dir;
  std::optional<std::string> node_id;
  bool exit_on_halt = true;
  // Test seams: the wait between attempts and the process end (the defaults sleep, _exit(42)
  // and abort()).
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(int)> exit_process;
  std::function<void()> abort_process;
};

// Writes the latch (eight attempts, backing off 100 ms to 2 s), logs the outcome and, with
// exit_on_halt, ends the process 250 ms later with status 42 (or aborts when no attempt
// succeeded). Returns when the process goes on.
void latch_halt(const HaltSettings& settings, InvocationKind kind, const std::string& invocation_id,
                const std::vector<std::string>& valid_signers, std::uint64_t quorum_threshold,
                const std::string& processing_time, const std::string& payload_sha256);

struct ReleaseToken {
  Invocation invocation;
  std::vector<ThresholdSignature> signatures;
  std::optional<base::json::Value> binding;
};
// Object or two/three-element array form; throws AccordReadError.
ReleaseToken read_release_token(std::string_view text);

struct BakedAccordRoster {
  std::vector<ThresholdMember> members;
  std::string authority_source = "baked-duduzavo-dizivo-genesis";
  std::uint64_t quorum_m = 0;
};

struct ReleaseVerdict {
  std::string release_invocation_id;
  std::uint64_t valid_signers = 0;
  std::uint64_t threshold = 0;
  std::uint64_t roster_size = 0;
  std::string authority_source;
  std::string bound_payload_sha256;
  std::string latch_id;
  std::string node_id;
};

// Verifies, journals and, on success, removes the latch and the token. Throws NodeError whose
// message is the refusal's own text and whose causes follow it.
ReleaseVerdict verify_release_token(const std::filesystem::path& home, const HaltRecord& latch,
                                    const ReleaseToken& token, const BakedAccordRoster& roster,
                                    const std::string& now);

// The newest 256 journal lines that read as JSON, oldest first.
std::vector<base::json::Value> read_release_journal(const std::filesystem::path& home);
// Throws NodeError on an open or write failure.
void append_release_journal(const std::filesystem::path& home, const base::json::Value& line);

// Start-up gate: returns when the home holds no latch or a presented token releases it; throws
// NodeError with the operator's refusal text otherwise.
void check_halt_latch_at_boot(const std::filesystem::path& home);

}  // namespace fenra::server::routes::accord
