// Making a PostgreSQL connection: the connect time-out against a server that accepts and never
// answers, the TLS settings of the connection string as libpq defines them, and the refusal of
// a NUL byte. The TLS cases run against the server scripts/with-postgres starts, which has no
// TLS.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/scoped_env.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

using std::chrono::seconds;
using test::server_url;

// A TCP listener on 127.0.0.1 that completes every handshake (the kernel does, from the
// backlog) and never reads or writes a byte: a server that accepts and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(const std::string& query) const {
    return "postgresql://fenra@127.0.0.1:" + std::to_string(port_) + "/fenra" + query;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using fenra::test_support::ScopedEnv;

std::string with_query(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// A silent server fails the connect within the time-out the string or PGCONNECT_TIMEOUT sets
// (2 s, libpq's smallest), with libpq's own text; a pool checkout that must connect fails
// within the same bound, and a request queued behind it connects under the same bound.
TEST(PgConnect, ASilentServerFailsWithinTheConnectTimeout) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::string query;
    const char* environment;  // PGCONNECT_TIMEOUT, or none
  };
  const Case cases[] = {
      {"the string's connect_timeout", "?connect_timeout=2", nullptr},
      {"the string's value over the environment's", "?connect_timeout=2", "600"},
      {"PGCONNECT_TIMEOUT when the string has none", "", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv timeout("PGCONNECT_TIMEOUT", c.environment);
    const auto start = std::chrono::steady_clock::now();
    try {
      PgConnection::connect(silent.url(c.query));
      ADD_FAILURE() << "connected to a server that never answers";
    } catch (const PgError& e) {
      EXPECT_NE(std::string(e.what()).find("timeout expired"), std::string::npos) << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, seconds(1));
    EXPECT_LT(waited, seconds(5));
  }

  // Two requests on a pool of one: the first connects and times out, then passes its slot to
  // the second, which times out in turn. Neither waits past its own connect's bound.
  ScopedEnv no_environment("PGCONNECT_TIMEOUT", nullptr);
  PgPool pool(silent.url("?connect_timeout=2"), 1);
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> requests;
  for (int i = 0; i < 2; ++i) {
    requests.emplace_back([&] {
      try {
        pool.get();
      } catch (const PgError& e) {
        if (std::string(e.what()).find("timeout expired") != std::string::npos) ++failures;
      }
    });
  }
  for (auto& request : requests) request.join();
  EXPECT_EQ(failures.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(9));
}

// With nothing set, a connection carries the documented default time-out and libpq's default
// sslmode; what the string sets is what the connection uses.
TEST(PgConnect, DefaultsApplyOnlyWhereTheStringSetsNothing) {
  REQUIRE_SERVER();
  ScopedEnv no_timeout("PGCONNECT_TIMEOUT", nullptr);
  ScopedEnv no_sslmode("PGSSLMODE", nullptr);
  struct Case {
    std::string query;
    const char* timeout;
    const char* sslmode;
  };
  const std::string kDefault = std::to_string(kDefaultConnectTimeoutSeconds);
  const Case cases[] = {
      {"", kDefault.c_str(), "prefer"},
      {"connect_timeout=3", "3", "prefer"},
      {"connect_timeout=0", "0", "prefer"},
      {"sslmode=disable", kDefault.c_str(), "disable"},
      {"sslmode=allow&connect_timeout=4", "4", "allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string url = c.query.empty() ? server_url() : with_query(server_url(), c.query);
    PgConnection connection = PgConnection::connect(url);
    EXPECT_EQ(connection.setting("connect_timeout"), c.timeout);
    EXPECT_EQ(connection.setting("sslmode"), c.sslmode);
    EXPECT_EQ(connection.exec("SELECT 1::int8").int64(0, 0), 1);
  }
}

// A string (or PGSSLMODE) that asks for TLS never connects in clear text to a server without
// it: libpq refuses with its own text. The modes that allow clear text connect.
TEST(PgConnect, TlsSettingsAreHonouredAsLibpqDefinesThem) {
  REQUIRE_SERVER();
  ScopedEnv no_sslmode("PGSSLMODE", nullptr);
  struct Case {
    std::string query;
    const char* environment;  // PGSSLMODE, or none
    bool connects;
  };
  const Case cases[] = {
      {"sslmode=require", nullptr, false},      // TLS or nothing
      {"sslmode=verify-ca", nullptr, false},    // TLS with a checked certificate
      {"sslmode=verify-full", nullptr, false},  // and a checked host name
      {"", "require", false},                   // PGSSLMODE for a string that sets none
      {"sslmode=disable", "require", true},     // the string's setting wins over the environment
      {"sslmode=prefer", nullptr, true},        // TLS when the server offers it, else clear
      {"sslmode=allow", nullptr, true},         // clear first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " / PGSSLMODE=" + (c.environment ? c.environment : "(unset)"));
    ScopedEnv sslmode("PGSSLMODE", c.environment);
    const std::string url = c.query.empty() ? server_url() : with_query(server_url(), c.query);
    if (c.connects) {
      EXPECT_TRUE(PgConnection::connect(url).ok());
      continue;
    }
    try {
      PgConnection::connect(url);
      ADD_FAILURE() << "connected without TLS";
    } catch (const PgError& e) {
      const std::string text = e.what();
      // "server does not support SSL, but SSL was required", or for the verifying modes the
      // missing root certificate, whichever libpq meets first.
      EXPECT_TRUE(text.find("SSL") != std::string::npos ||
                  text.find("root certificate") != std::string::npos)
          << text;
    }
  }
  // The pool and the backend go through the same connect.
  auto backend = PostgresBackend::open(with_query(server_url(), "sslmode=require"), 1);
  try {
    backend->client();
    ADD_FAILURE() << "the pool connected without TLS";
  } catch (const StoreError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("backend: pool get (after 4 attempts): "))
        << e.what();
    EXPECT_NE(std::string(e.what()).find("SSL"), std::string::npos) << e.what();
  }
}

// libpq reads the string up to a NUL byte, which would drop what follows (here the sslmode):
// such a string is refused with the string escaped and its password masked.
TEST(PgConnect, ANulByteIsRefusedWithTheStringEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string dsn;
    std::string text;
  };
  const Case cases[] = {
      {"postgresql://fenra:s3cret@127.0.0.1:1/fenra\0?sslmode=require"s,
       "the connection string holds a NUL byte at position 43: "
       "\"postgresql://fenra:****@127.0.0.1:1/fenra\\0?sslmode=require\""},
      {"postgres://127.0.0.1:1/fenra?password=s3cret&sslmode=require\0"s,
       "the connection string holds a NUL byte at position 60: "
       "\"postgres://127.0.0.1:1/fenra?password=****&sslmode=require\\0\""},
      {"host=127.0.0.1 password = 'a b\\'c' dbname=fenra\0 sslmode=require"s,
       "the connection string holds a NUL byte at position 47: "
       "\"host=127.0.0.1 password = **** dbname=fenra\\0 sslmode=require\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      PgConnection::connect(c.dsn);
      ADD_FAILURE() << "connected";
    } catch (const PgError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    try {
      PostgresBackend::open(c.dsn);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.what(), "backend: dsn parse: " + c.text);
    }
  }
}

}  // namespace
}  // namespace fenra::store::postgres
