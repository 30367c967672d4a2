#include "test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fenra::crypto::test {
namespace {

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Json document() {
    Json value = parse();
    skip_space();
    if (pos_ != text_.size()) fail("trailing data");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("vector file: " + what + " at offset " + std::to_string(pos_));
  }
  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail(std::string("expected '") + c + "'");
  }
  std::string string_body() {
    expect('"');
    const std::size_t end = text_.find('"', pos_);
    if (end == std::string::npos) fail("unterminated string");
    std::string s = text_.substr(pos_, end - pos_);
    if (s.find('\\') != std::string::npos) fail("escapes are not supported");
    pos_ = end + 1;
    return s;
  }
  Json parse() {
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end");
    Json v;
    const char c = text_[pos_];
    if (c == '{') {
      v.type = Json::Type::Object;
      ++pos_;
      if (eat('}')) return v;
      do {
        std::string key = string_body();
        expect(':');
        v.object.emplace_back(std::move(key), parse());
      } while (eat(','));
      expect('}');
    } else if (c == '[') {
      v.type = Json::Type::Array;
      ++pos_;
      if (eat(']')) return v;
      do {
        v.array.push_back(parse());
      } while (eat(','));
      expect(']');
    } else if (c == '"') {
      v.type = Json::Type::String;
      v.string = string_body();
    } else if (text_.compare(pos_, 4, "true") == 0 || text_.compare(pos_, 5, "false") == 0) {
      v.type = Json::Type::Bool;
      v.boolean = text_[pos_] == 't';
      pos_ += v.boolean ? 4 : 5;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      v.type = Json::Type::Integer;
      std::size_t used = 0;
      v.integer = std::stoll(text_.substr(pos_, 24), &used);
      pos_ += used;
    } else {
      fail("unexpected character");
    }
    return v;
  }

  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

const Json& Json::operator[](std::string_view key) const {
  for (const auto& [k, v] : object) {
    if (k == key) return v;
  }
  throw std::runtime_error("vector file: missing member " + std::string(key));
}

bool Json::has(std::string_view key) const {
  for (const auto& member : object) {
    if (member.first == key) return true;
  }
  return false;
}

Json load_vectors(std::string_view name) {
  const std::string path = std::string(FENRA_TEST_DATA_DIR "/vectors/") + std::string(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return Parser(text.str()).document();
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

}  // namespace fenra::crypto::test
