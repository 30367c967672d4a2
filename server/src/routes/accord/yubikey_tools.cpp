/*
 * Runs the YubiKey command line tools as child processes, reads facts out of their text, and
 * assembles a token's attestation certificates into a chain. run_child does the process work and
 * reports failures in the returned Child; run_ykman, ykman_pin_tries and pkcs11_ed25519_probe
 * interpret that result, each with its own idea of failure. The text readers take output already
 * collected, so they work without starting a tool. build_attestation_chain works on bytes alone,
 * linking certificates by the names certificate_common_names finds.
 */
#include "routes/accord/yubikey_tools.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <system_error>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"

extern char** environ;

namespace fenra::server::routes::accord {

namespace {

constexpr std::string_view kTarget = "fenra_server::accord_provision";
// Compared with the issuer name of the last link: a certificate naming it ends the chain, and the
// root itself is not appended.
constexpr std::string_view kVendorRoot = "Yubico Attestation Root 1";

// The vendor's published intermediates are not carried by this build (no package ships them);
// a deployment that has them passes them to build_attestation_chain.
constexpr std::string_view kIntermediateBundle = "";

}  // namespace

// Spawns the child, closes the parent's copies of the child's pipe ends, writes the input, drains
// both outputs and only then reaps the process. When started is false, start_error holds the
// reason. A nonzero exit is not an error at this level; callers judge exit_code themselves.
Child run_child(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env, const std::optional<std::string>& input) {
  Child child;
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the started program; the copies made by dup2
  // below lose the flag and so reach it as its standard streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (input && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    child.start_error = std::error_code(errno, std::generic_category()).message();
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Pointers are taken once argv_text is complete, since a later insertion could move the strings.
  // Both pointer arrays must end in null, and the strings must outlive the spawn call.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  std::vector<std::string> extra = extra_env;
  for (std::string& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input) ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (input) ::close(in_pipe[1]);
    child.start_error = std::error_code(rc, std::generic_category()).message();
    return child;
  }
  child.started = true;
  if (input) {
    // The input is short (a public key): the pipe takes it whole before the child reads. A
    // child that exits unread must not end this process: SIGPIPE is held back on this thread
    // for the write and a pending one is taken off again.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::size_t written = 0;
    while (written < input->size()) {
      const ssize_t n = ::write(in_pipe[1], input->data() + written, input->size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        child.input_error = std::error_code(errno, std::generic_category()).message();
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
    const timespec none{0, 0};
    // A pending SIGPIPE must be consumed before the old mask returns, or it would be delivered at
    // that moment. The zero timeout makes the call return at once when none is pending.
    while (::sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[4096];
  // Both streams are polled together, since a child blocked on a full error pipe would never
  // finish its output. End of file arrives only because the parent closed its own write ends
  // above.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? child.out : child.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code empty, which also compares unequal to 0, so a
  // caller testing for != 0 treats it as a failure.
  if (WIFEXITED(status)) child.exit_code = WEXITSTATUS(status);
  return child;
}

namespace {

std::string trim(std::string_view text) {
  const auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Accepts one optional leading '+' and then digits only. The range check after each digit keeps n
// at or below 4294967295, so the next multiplication cannot overflow 64 bits; "4294967296" gives
// none at its last digit.
std::optional<std::uint32_t> u32_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

bool path_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

// Success needs a started tool, exit code 0 and nonempty output, tested in that order. An exit
// code of 2 reads "exit Some(2)" and a signal reads "exit None". The joined arguments appear in
// the error text as given.
ToolResult run_ykman(const std::vector<std::string>& args) {
  ToolResult result;
  const Child child = run_child("ykman", args);
  if (!child.started) {
    result.error = "could not run `ykman` (is yubikey-manager installed?): " + child.start_error;
    return result;
  }
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (child.exit_code != 0) {
    result.error = "`ykman " + joined + "` failed (exit " +
                   (child.exit_code ? "Some(" + std::to_string(*child.exit_code) + ")" : "None") +
                   "): " + trim(child.err);
    return result;
  }
  if (child.out.empty()) {
    result.error = "`ykman " + joined + "` produced no output";
    return result;
  }
  result.ok = true;
  result.output = child.out;
  return result;
}

// The first line containing the phrase, in any letter case, decides: if its value is malformed the
// result is none and later lines are not tried. "PIN tries remaining: 2/3" gives (2, 3).
std::optional<std::pair<std::uint32_t, std::uint32_t>> pin_tries_in(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    std::string lower(line);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("pin tries remaining") != std::string::npos) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      value = value.substr(0, value.find(':'));
      const std::string trimmed = trim(value);
      const std::size_t slash = trimmed.find('/');
      if (slash == std::string::npos) return std::nullopt;
      const auto left = u32_of(trim(std::string_view(trimmed).substr(0, slash)));
      const auto max = u32_of(trim(std::string_view(trimmed).substr(slash + 1)));
      if (!left || !max) return std::nullopt;
      return std::make_pair(*left, *max);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ykman_pin_tries() {
  const Child child = run_child("ykman", {"piv", "info"});
  if (!child.started) return std::nullopt;
  return pin_tries_in(child.out);
}

// Matching is case-sensitive, unlike pin_tries_in. A matching line without a colon gives an empty
// string, while none means no line matched. The line "  PIV version: 5.4.3" with prefix "PIV
// version" gives "5.4.3".
std::optional<std::string> ykman_field(std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with(prefix)) {
      const std::size_t colon = line.find(':');
      return trim(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string ykcs11_module_path() {
  for (const char* path : {"/opt/homebrew/lib/libykcs11.dylib", "/usr/local/lib/libykcs11.dylib"}) {
    if (path_exists(path)) return path;
  }
  return "/opt/homebrew/lib/libykcs11.dylib";
}

std::optional<bool> pkcs11_ed25519_probe() { return pkcs11_ed25519_probe(ykcs11_module_path()); }

std::optional<bool> pkcs11_ed25519_probe(const std::string& module_path) {
  const Child child = run_child("pkcs11-tool", {"--module", module_path, "-O"});
  if (!child.started) return std::nullopt;
  // A nonzero exit with some output still counts as an answer, and the listing is searched as
  // usual.
  if (child.exit_code != 0 && child.out.empty()) return std::nullopt;
  return child.out.find("EC_EDWARDS") != std::string::npos ||
         child.out.find("EDWARDS") != std::string::npos;
}

// Scans the bytes for the commonName identifier 06 03 55 04 03 instead of parsing the structure,
// relying on X.509 placing the issuer before the subject. For 06 03 55 04 03 0C 02 41 42 the tag
// is 0C, the length 2 and the value "AB", and the scan moves on by 9 bytes.
std::optional<std::pair<std::string, std::string>> certificate_common_names(
    const std::vector<std::uint8_t>& der) {
  if (der.size() < 7) return std::nullopt;
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i + 7 <= der.size()) {
    if (der[i] == 0x06 && der[i + 1] == 0x03 && der[i + 2] == 0x55 && der[i + 3] == 0x04 &&
        der[i + 4] == 0x03) {
      const std::uint8_t tag = der[i + 5];
      const std::uint8_t len = der[i + 6];
      // Takes UTF8String, PrintableString and IA5String with a one-byte length. Another tag, a
      // longer length form or a value running past the end makes the scan move on by one byte.
      if ((tag == 0x0C || tag == 0x13 || tag == 0x16) && len < 128 && i + 7 + len <= der.size()) {
        const std::string value(der.begin() + static_cast<std::ptrdiff_t>(i + 7),
                                der.begin() + static_cast<std::ptrdiff_t>(i + 7 + len));
        if (base::json::is_valid_utf8(value)) {
          names.push_back(value);
          i += 7 + len;
          continue;
        }
      }
    }
    ++i;
  }
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return std::make_pair(names[0], names[0]);
  return std::make_pair(names[0], names[1]);
}

std::vector<std::vector<std::uint8_t>> build_attestation_chain(
    const std::vector<std::uint8_t>& device_der) {
  return build_attestation_chain(device_der, kIntermediateBundle);
}

// Indexes the bundle by subject name, then follows issuer names from the device certificate. If
// the device names issuer B, and B's certificate names the vendor root, the result is the device
// then B, and the log says 2 links. A broken path still returns the links found so far.
std::vector<std::vector<std::uint8_t>> build_attestation_chain(
    const std::vector<std::uint8_t>& device_der, std::string_view bundle_pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  std::size_t at = bundle_pem.find(kBegin);
  while (at != std::string_view::npos) {
    const std::size_t body = at + kBegin.size();
    const std::size_t next = bundle_pem.find(kBegin, body);
    std::string_view piece =
        bundle_pem.substr(body, next == std::string_view::npos ? next : next - body);
    piece = piece.substr(0, piece.find(kEnd));
    std::string compact;
    for (char c : piece) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
    }
    try {
      std::vector<std::uint8_t> der = base::base64_decode(compact);
      if (const auto names = certificate_common_names(der)) {
        entries.emplace_back(names->second, std::move(der));
      }
    } catch (const std::exception&) {
      // A piece that does not decode is no entry.
    }
    at = next;
  }
  std::vector<std::vector<std::uint8_t>> chain{device_der};
  const std::vector<std::uint8_t>* current = &chain.back();
  // The limit also ends a loop of certificates naming each other; with the device certificate the
  // result holds at most 9.
  for (int appended = 0; appended < 8; ++appended) {
    const auto names = certificate_common_names(*current);
    if (!names) break;
    const std::string& issuer = names->first;
    if (issuer == kVendorRoot) {
      base::log::info(kTarget,
                      "accord provision-holder: attestation chain path-built to the pinned Yubico "
                      "root",
                      {{"links", static_cast<std::uint64_t>(chain.size())}});
      break;
    }
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.first == issuer; });
    if (found == entries.end()) {
      base::log::warn(kTarget,
                      "accord provision-holder: Yubico intermediate not in the bundle \u2014 "
                      "attestation chain may not reach the pinned root (custody register may "
                      "reject)",
                      {{"missing", issuer}});
      break;
    }
    chain.push_back(found->second);
    // push_back may reallocate, so the pointer is taken afresh.
    current = &chain.back();
  }
  return chain;
}

}  // namespace fenra::server::routes::accord
