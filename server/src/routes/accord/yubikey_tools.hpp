#pragma once

// The holder's YubiKey as the accord reaches it: YubiKey Manager (`ykman`) and OpenSC's
// `pkcs11-tool`, run as child processes found on the node's PATH, the place the ykcs11 PKCS#11
// module is looked for, and the attestation certificate chain of a token built up to the
// vendor's attestation root from a bundle of the vendor's intermediates. Every run blocks the
// calling thread until the child ends; nothing here holds a lock. The chain builder matches
// names only: it verifies no signature (the custody attestation's receiver judges the chain).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::server::routes::accord {

struct Child {
  bool started = false;
  std::string start_error;
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // none: ended by a signal
  std::string input_error;       // the write of the given input failed
};

// Runs `program` found on PATH, collecting both outputs. `extra_env` entries ("NAME=value") are
// added to the child's environment only, so a secret handed to a tool that reads it from there
// never shows in the process list. Standard input is closed, or carries `input` (written whole,
// then closed; meant for short texts) when one is given; a failed write of it is `input_error`.
Child run_child(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {},
                const std::optional<std::string>& input = std::nullopt);

struct ToolResult {
  bool ok = false;
  std::string output;  // standard output on success
  std::string error;   // the error text otherwise
};

// `ykman {args}`, standard input closed. Errors: "could not run `ykman` (is yubikey-manager
// installed?): {error}", "`ykman {args}` failed (exit {Some(code)|None}): {stderr}", "`ykman
// {args}` produced no output".
ToolResult run_ykman(const std::vector<std::string>& args);

// ({left}, {max}) from the first "PIN tries remaining" line of `ykman piv info`, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ykman_pin_tries();
// The same reading over a given `piv info` text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pin_tries_in(std::string_view text);

// The trimmed text after the first ':' of the first line that starts (after leading white
// space) with `prefix`, or none.
std::optional<std::string> ykman_field(std::string_view text, std::string_view prefix);

// The first existing of the two Homebrew and /usr/local module paths, else the Homebrew one.
std::string ykcs11_module_path();

// Whether `pkcs11-tool --module {module} -O` lists an Ed25519 object: true, false, or none when
// the tool cannot run or fails without output.
std::optional<bool> pkcs11_ed25519_probe();
std::optional<bool> pkcs11_ed25519_probe(const std::string& module_path);

// The first and second commonName values of a DER certificate (issuer, subject), the one value
// twice when there is one, or none.
std::optional<std::pair<std::string, std::string>> certificate_common_names(
    const std::vector<std::uint8_t>& der);

// The device certificate, then each issuer found by subject name in the intermediate bundle,
// until the vendor root is named, a name is missing or eight were appended.
std::vector<std::vector<std::uint8_t>> build_attestation_chain(
    const std::vector<std::uint8_t>& device_der);
std::vector<std::vector<std::uint8_t>> build_attestation_chain(
    const std::vector<std::uint8_t>& device_der, std::string_view intermediate_bundle_pem);

}  // namespace fenra::server::routes::accord
