/*
 * Loads JSON vector files into values that tests can compare, and runs a check in a forked
 * process. The typed getters go through member(), so a missing key ends in one exception that
 * names it. run_in_child() carries the child's verdict back through a pipe as plain text, where an
 * empty text means a pass.
 */
#include "test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::crypto::test {

std::vector<std::uint8_t> unhex(std::string_view hex) { return base::hex_decode(hex); }

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

base::json::Value load_vectors(std::string_view name) {
  const std::string path = std::string(FENRA_TEST_DATA_DIR "/vectors/") + std::string(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

const base::json::Value& member(const base::json::Value& v, std::string_view key) {
  const base::json::Value* found = v.find(key);
  if (found == nullptr) throw std::runtime_error("vector file: missing member " + std::string(key));
  return *found;
}

const std::string& string_member(const base::json::Value& v, std::string_view key) {
  return member(v, key).as_string();
}

std::vector<std::uint8_t> bytes_member(const base::json::Value& v, std::string_view key) {
  return unhex(string_member(v, key));
}

std::int64_t integer_member(const base::json::Value& v, std::string_view key) {
  const std::string& text = member(v, key).as_number().text;
  std::int64_t out = 0;
  // from_chars stops at the first character it cannot use, so the end check matters too: "12.5"
  // yields 12 and stops at the dot, which is refused here. A value outside int64 is refused
  // through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("vector file: member " + std::string(key) + " is not an integer");
  }
  return out;
}

std::string run_in_child(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = check();
    } catch (const std::exception& e) {
      report = std::string("unexpected exception: ") + e.what();
    } catch (...) {
      report = "unexpected exception";
    }
    std::size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // skip the test framework's exit handlers in the child
  }
  ::close(fds[1]);
  // Drain the pipe before waiting: a child whose report overfills the pipe blocks in write until
  // someone reads. The loop sees end of file only because the parent has closed its own copy of
  // the write end.
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child did not exit normally (status " + std::to_string(status) + "): " + report;
  }
  return report;
}

// Returns 0 for success, so only the content of the draw is bad, not the call.
int zero_source(std::uint8_t* out, std::size_t len) {
  std::memset(out, 0, len);
  return 0;
}

int eagain_source(std::uint8_t*, std::size_t) { return EAGAIN; }

}  // namespace fenra::crypto::test
