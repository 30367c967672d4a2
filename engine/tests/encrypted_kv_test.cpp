/*
 * Exercises a key-value store that keeps encrypted records in an SQLite file. The first open binds
 * the file to its secret through a verifier row, later opens check that row, and each record is
 * sealed with its own nonces, key and value apart. The file fixture reopens the store at will and
 * looks past it with plain SQLite connections and raw file bytes, which is how the tests show that
 * a refused call wrote nothing. Further tests cover where the secret comes from: a software
 * master, a hardware seed, and the opener that chooses between them by the row's key kind.
 */
#include "fenra/engine/kv/encrypted_kv.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/named_key.hpp"
#include "kv/content_master_root.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::engine::kv {
namespace {

namespace fs = std::filesystem;
namespace sql = store::sqlite;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string s(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class EncryptedKvFile : public ::testing::Test {
 protected:
  // Process id and test name keep concurrent runs apart. The directory is cleared first, since a
  // run that died before TearDown may have left a store behind that is already bound to a secret.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("encrypted_kv_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "state.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the file anew on each call, verifier check included. A result that is not kept is
  // dropped at the end of the statement, so a bare call is a complete bind or check.
  std::shared_ptr<EncryptedKv> open(std::string_view secret) {
    return EncryptedKv::open(open_kv_file(path_), bytes_of(secret));
  }
  // The database file with its write-ahead log, if one is left.
  std::string file_bytes() const {
    // Both files are read because a committed write may still sit in the log while the main file
    // is unchanged. A missing log adds nothing: the stream fails to open and yields no characters.
    std::string out;
    for (const std::string& p : {path_, path_ + "-wal"}) {
      std::ifstream in(p, std::ios::binary);
      out.append(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  std::int64_t count_rows() const {
    sql::Connection c = sql::Connection::open(path_, kFlags);
    auto st = c.prepare("SELECT count(*) FROM encrypted_kv");
    st.step();
    return st.column_int64(0);
  }
  void sql_exec(const std::string& statement) const {
    sql::Connection c = sql::Connection::open(path_, kFlags);
    c.execute_batch(statement);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(EncryptedKvFile, FreshStoreBindsToItsSecretAndRefusesAnotherWithoutWriting) {
  open("secret-one");
  EXPECT_EQ(count_rows(), 1);  // the verifier
  const std::string before = file_bytes();
  open("secret-one");
  EXPECT_EQ(file_bytes(), before);
  try {
    open("secret-two");
    FAIL() << "another secret opened the store";
  } catch (const EncryptedKvError& e) {
    EXPECT_EQ(e.kind(), EncryptedKvError::Kind::kWrongPassphrase);
    EXPECT_STREQ(e.what(),
                 "encrypted-kv: wrong passphrase (verifier AEAD open failed) \u2014 refusing to operate");
  }
  EXPECT_EQ(file_bytes(), before);

  // A verifier whose nonce is not 24 bytes long.
  sql_exec("UPDATE encrypted_kv SET nonce = substr(nonce, 1, 23)");
  // The secret is right, so this is not reported as a wrong passphrase: a nonce of the wrong
  // length is an authentication failure with its own text.
  try {
    open("secret-one");
    FAIL();
  } catch (const EncryptedKvError& e) {
    EXPECT_EQ(e.kind(), EncryptedKvError::Kind::kAuthFailure);
    EXPECT_STREQ(e.what(), "encrypted-kv: AEAD open failed: nonce length 23 != 24");
  }
}

TEST_F(EncryptedKvFile, TheFileHoldsNoNamespaceKeyOrValue) {
  {
    // The store is closed at the end of the block, so the file is searched in the state a finished
    // store leaves behind. One record is removed before that, and its traces are searched for as
    // well.
    auto kv = open("the-store-secret");
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      kv->put(b("mls/room-Quintessence/epoch"), b("key-Marmalade-" + n), b("value-Tangerine-" + n));
    }
    kv->put(b("mls/__rooms__/index"), b("room-Quintessence"), b("1"));
    kv->remove(b("mls/room-Quintessence/epoch"), b("key-Marmalade-0"));
  }
  const std::string file = file_bytes();
  // Quintessence stands both in a namespace and in a record key, mls/ and __rooms__ in namespaces.
  // Marmalade is in keys, Tangerine in values, and the last needle is the secret itself.
  for (const char* needle : {"Quintessence", "Marmalade", "Tangerine", "mls/", "__rooms__",
                             "the-store-secret"}) {
    EXPECT_EQ(file.find(needle), std::string::npos) << needle;
  }
}

TEST_F(EncryptedKvFile, RecordsRoundTripUnderTheirOwnNamespace) {
  auto kv = open("s");
  EXPECT_FALSE(kv->get(b("ns"), b("missing")));
  kv->remove(b("ns"), b("missing"));

  kv->put(b("ns"), b("k"), b("first"));
  sql::Connection c = sql::Connection::open(path_, kFlags);
  auto nonces = [&] {
    std::set<Bytes> out;
    auto st = c.prepare("SELECT nonce, key_nonce FROM encrypted_kv");
    while (st.step()) out.insert(st.column_blob(0)), out.insert(st.column_blob(1));
    return out;
  };
  const std::set<Bytes> first = nonces();
  kv->put(b("ns"), b("k"), b("second"));
  EXPECT_EQ(s(*kv->get(b("ns"), b("k"))), "second");
  EXPECT_EQ(count_rows(), 2);
  std::set<Bytes> overlap;
  // The first put leaves four nonces: two of the verifier and two of the record. Overwriting must
  // draw two new ones, so the sets share 2; reuse of either would give 3 or 4. Repeating a nonce
  // under the same key would break the cipher's secrecy.
  const std::set<Bytes> second = nonces();
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                        std::inserter(overlap, overlap.begin()));
  EXPECT_EQ(overlap.size(), 2u);  // only the verifier's two nonces stay

  // One key under two namespaces, and two pairs that concatenate alike.
  kv->put(b("other"), b("k"), b("elsewhere"));
  // Both pairs join to abc, so a store that identified records by plain concatenation would let
  // the second overwrite the first.
  kv->put(b("ab"), b("c"), b("ab+c"));
  kv->put(b("a"), b("bc"), b("a+bc"));
  EXPECT_EQ(s(*kv->get(b("ns"), b("k"))), "second");
  EXPECT_EQ(s(*kv->get(b("other"), b("k"))), "elsewhere");
  EXPECT_EQ(s(*kv->get(b("ab"), b("c"))), "ab+c");
  EXPECT_EQ(s(*kv->get(b("a"), b("bc"))), "a+bc");

  // Empty values and keys are records too.
  kv->put(b("ns"), b(""), b(""));
  // get has to return a present but empty value here, which differs from the empty optional of a
  // missing record.
  ASSERT_TRUE(kv->get(b("ns"), b("")));
  EXPECT_TRUE(kv->get(b("ns"), b(""))->empty());

  kv->remove(b("ns"), b("k"));
  EXPECT_FALSE(kv->get(b("ns"), b("k")));
  EXPECT_EQ(s(*kv->get(b("other"), b("k"))), "elsewhere");
}

TEST_F(EncryptedKvFile, ListSelectsByPrefixWithinOneNamespace) {
  auto kv = open("s");
  // ba contains a but begins with b, and abd matches the prefix ab in the other namespace; neither
  // may turn up under ab in N.
  for (const char* key : {"a", "ba", "ab", "abc"}) kv->put(b("N"), b(key), b(std::string("v-") + key));
  kv->put(b("M"), b("abd"), b("not N"));
  auto keys_of = [&](std::string_view prefix) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : kv->list(b("N"), bytes_of(prefix))) out.emplace(s(k), s(v));
    return out;
  };
  EXPECT_EQ(keys_of("ab"), (std::map<std::string, std::string>{{"ab", "v-ab"}, {"abc", "v-abc"}}));
  EXPECT_EQ(keys_of("").size(), 4u);
  EXPECT_TRUE(keys_of("abcd").empty());
  EXPECT_TRUE(kv->list(b("empty"), {}).empty());
}

TEST_F(EncryptedKvFile, BadNamespacesAreRefusedByEveryOperationBeforeAnyStatement) {
  auto kv = open("s");
  const std::string before = file_bytes();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "encrypted-kv: invalid argument: namespace must be non-empty"},
      {"__verifier__", "encrypted-kv: invalid argument: namespace \"__verifier__\" is reserved"},
  };
  for (const auto& [ns, text] : cases) {
    const std::vector<std::pair<std::string, std::function<void()>>> ops = {
        {"get", [&] { kv->get(b(ns), b("k")); }},
        {"put", [&] { kv->put(b(ns), b("k"), b("v")); }},
        {"remove", [&] { kv->remove(b(ns), b("k")); }},
        {"list", [&] { kv->list(b(ns), {}); }},
    };
    for (const auto& [name, op] : ops) {
      try {
        op();
        ADD_FAILURE() << name << " accepted namespace '" << ns << "'";
      } catch (const EncryptedKvError& e) {
        EXPECT_EQ(e.kind(), EncryptedKvError::Kind::kInvalidArgument) << name;
        EXPECT_EQ(e.what(), text) << name;
      }
    }
  }
  EXPECT_EQ(file_bytes(), before);
  // The reservation covers the exact name only; a longer name that starts with it is an ordinary
  // namespace.
  kv->put(b("__verifier__x"), b("k"), b("v"));
  EXPECT_EQ(s(*kv->get(b("__verifier__x"), b("k"))), "v");
}

TEST_F(EncryptedKvFile, AnAlteredRowFailsWithTheCiphersOneMessageAndStays) {
  auto kv = open("s");
  // One text for every alteration: the caller learns that opening failed and not which part was
  // changed.
  const std::string refusal =
      "encrypted-kv: AEAD open failed: XChaCha20-Poly1305 open failed: XChaCha20-Poly1305 open "
      "failed (tag mismatch or malformed ciphertext)";
  // Rewrites one column of the record's row (not the verifier's: its key is "k", so key_ct is
  // 17 bytes long).
  auto alter = [&](const char* column, const std::function<void(Bytes&)>& change) {
    sql::Connection c = sql::Connection::open(path_, kFlags);
    auto st = c.prepare(std::string("SELECT ") + column + " FROM encrypted_kv WHERE length(key_ct) = 17");
    ASSERT_TRUE(st.step());
    Bytes value = st.column_blob(0);
    change(value);
    c.prepare(std::string("UPDATE encrypted_kv SET ") + column + " = ?1 WHERE length(key_ct) = 17")
        .bind_blob(1, value)
        .run();
  };
  // The value is 10 bytes long, so value_ct is 26: byte 2 lies in the ciphertext and the last byte
  // in the tag. Byte 20 lies inside the 24-byte nonce. 15 bytes are fewer than the 16-byte tag
  // alone, and the text must still be the same.
  const std::vector<std::tuple<std::string, const char*, std::function<void(Bytes&)>>> alterations = {
      {"ciphertext bit", "value_ct", [](Bytes& v) { v[2] ^= 0x01; }},
      {"tag bit", "value_ct", [](Bytes& v) { v.back() ^= 0x80; }},
      {"nonce bit", "nonce", [](Bytes& v) { v[20] ^= 0x04; }},
      {"15 bytes", "value_ct", [](Bytes& v) { v.resize(15); }},
      {"key ciphertext bit", "key_ct", [](Bytes& v) { v[0] ^= 0x10; }},
  };
  for (const auto& [name, column, change] : alterations) {
    // Writes the record afresh, so each pass alters an intact row and the changes do not add up.
    kv->put(b("ns"), b("k"), b("some value"));
    alter(column, change);
    if (std::string_view(column) != "key_ct") {  // get reads the value alone
      try {
        kv->get(b("ns"), b("k"));
        ADD_FAILURE() << name << " opened";
      } catch (const EncryptedKvError& e) {
        EXPECT_EQ(e.kind(), EncryptedKvError::Kind::kAuthFailure) << name;
        EXPECT_EQ(e.what(), refusal) << name;
      }
    }
    // list opens the key as well as the value, so it fails for all five alterations, key_ct
    // included. One bad row fails the whole call instead of being left out.
    try {
      kv->list(b("ns"), {});
      ADD_FAILURE() << name << " listed";
    } catch (const EncryptedKvError& e) {
      EXPECT_EQ(e.what(), refusal) << name;
    }
    EXPECT_EQ(count_rows(), 2) << name;
  }
}

TEST_F(EncryptedKvFile, EmptyPlaintextIsTheTagAlone) {
  auto kv = open("s");
  kv->put(b("ns"), b("k"), b(""));
  sql::Connection c = sql::Connection::open(path_, kFlags);
  auto st = c.prepare("SELECT length(value_ct) FROM encrypted_kv WHERE length(key_ct) = 17");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 16);
  EXPECT_TRUE(kv->get(b("ns"), b("k"))->empty());
}

TEST_F(EncryptedKvFile, AnIndependentCipherReadsAndWritesTheSameRecords) {
  const std::string secret = "oracle-secret";
  const std::string secret_hex = base::hex_encode(bytes_of(secret));
  {
    auto kv = open(secret);
    kv->put(b("mls/r/state"), b("epoch-7"), b("state bytes of epoch 7"));
  }
  const std::string script = std::string(FENRA_TEST_DATA_DIR) + "/encrypted_kv_oracle.py";
  const std::string out = (dir_ / "oracle.out").string();
  const std::string read_cmd = "/usr/bin/python3 " + script + " " + path_ + " " + secret_hex +
                               " read mls/r/state epoch-7 > " + out;
  ASSERT_EQ(std::system(read_cmd.c_str()), 0);
  std::ifstream in(out);
  std::string printed;
  in >> printed;
  EXPECT_EQ(printed, base::hex_encode(bytes_of("state bytes of epoch 7")));

  const std::string write_cmd = "/usr/bin/python3 " + script + " " + path_ + " " + secret_hex +
                                " write mls/r/state epoch-8 written-by-the-oracle";
  ASSERT_EQ(std::system(write_cmd.c_str()), 0);
  // Opening checks the verifier again, then reads a record that this code did not write. The list
  // call has to open that record's key too, and finds epoch-7 and epoch-8.
  auto kv = open(secret);
  EXPECT_EQ(s(*kv->get(b("mls/r/state"), b("epoch-8"))), "written-by-the-oracle");
  EXPECT_EQ(kv->list(b("mls/r/state"), b("epoch-")).size(), 2u);
}

TEST_F(EncryptedKvFile, ThreadsAndTwoProcessesWritingOneFileLoseNothing) {
  // Binds the file to its secret before the writers start, so they all find the verifier in place.
  // The store is dropped again before the first fork: an SQLite connection must not be carried
  // into a child process.
  open("s");
  constexpr int kPerWriter = 100;
  auto write_all = [&](const std::string& who) {
    auto kv = open("s");
    for (int i = 0; i < kPerWriter; ++i) {
      kv->put(b("ns"), b(who + "-" + std::to_string(i)), b(std::to_string(i)));
    }
  };
  std::vector<pid_t> children;
  // The children are forked before the threads start, because a child receives only the thread
  // that called fork, and a lock held by another thread would stay locked in it.
  for (const char* who : {"proc-a", "proc-b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must not return into the test framework, whose TearDown would delete the
      // directory the others are still using. Exceptions are therefore caught here and reported on
      // stderr and in the exit code, and the child leaves through _exit, which runs no destructors
      // or exit handlers.
      int code = 0;
      try {
        write_all(who);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %s: %s\n", who, e.what());
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  {
    auto shared = open("s");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerWriter; ++i) {
          shared->put(b("ns"), b("thread" + std::to_string(t) + "-" + std::to_string(i)),
                      b(std::to_string(i)));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto kv = open("s");
  // Two processes and eight threads make 10 writers of 100 records each, all under distinct keys,
  // so 1000 records; fewer would mean a lost write.
  EXPECT_EQ(kv->list(b("ns"), {}).size(), static_cast<std::size_t>(10 * kPerWriter));
  EXPECT_EQ(s(*kv->get(b("ns"), b("proc-b-99"))), "99");
  EXPECT_EQ(s(*kv->get(b("ns"), b("thread7-42"))), "42");
}

TEST(EncryptedKvMemory, InMemoryStoresAreIndependent) {
  auto one = EncryptedKv::open(open_kv_memory(), bytes_of("a"));
  auto two = EncryptedKv::open(open_kv_memory(), bytes_of("a"));
  one->put(b("ns"), b("k"), b("v"));
  EXPECT_EQ(s(*one->get(b("ns"), b("k"))), "v");
  // The secrets are equal, so the miss shows separate databases and not a failed decryption.
  EXPECT_FALSE(two->get(b("ns"), b("k")));
}

TEST(SoftwareRootKey, RefusesRowsWithoutAUsableMaster) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "encrypted-kv: invalid argument: content master row says software but carries no key bytes"},
      {std::string(base::base64_encode(Bytes(31, 7))),
       "encrypted-kv: invalid argument: content master is 31 bytes, expected 32"},
  };
  for (const auto& [b64, text] : cases) {
    try {
      derive_software_root_key(b64);
      ADD_FAILURE() << text;
    } catch (const EncryptedKvError& e) {
      EXPECT_EQ(e.kind(), EncryptedKvError::Kind::kInvalidArgument);
      EXPECT_EQ(e.what(), text);
    }
  }
  try {
    derive_software_root_key(std::string("not base64!"));
    ADD_FAILURE();
  } catch (const EncryptedKvError& e) {
    EXPECT_EQ(e.kind(), EncryptedKvError::Kind::kInvalidArgument);
    EXPECT_EQ(std::string(e.what()).rfind("encrypted-kv: invalid argument: content-master b64: ", 0), 0u)
        << e.what();
  }
  const std::string master = base::base64_encode(Bytes(32, 9));
  EXPECT_EQ(derive_software_root_key(master), derive_software_root_key(master));
  EXPECT_NE(derive_software_root_key(master), derive_software_root_key(base::base64_encode(Bytes(32, 8))));
}

TEST(SoftwareRootKey, IsTheNamedKeyDerivationOfTheMasterUnderTheMlsStateContext) {
  // RFC 5869 HKDF-SHA256, computed apart from this code base: IKM 32 bytes of 0x09, salt
  // "DIDAZ-brisk-tome-plyx-r7z", info "mls-state-at-rest-v1".
  const std::array<std::uint8_t, 32> key =
      derive_software_root_key(base::base64_encode(Bytes(32, 9)));
  // Stores with a software root are opened with this key. A change to the hash, salt or context
  // would alter it, and existing stores would then be refused as with a wrong passphrase.
  EXPECT_EQ(base::hex_encode(key),
            "4232703342c87912e6ccf060c647c6bb3d2a110826c34185bad41e99ac568b60");
}

TEST(ContentMasterRoot, HoldsOneKeyUnderItsNameAndRefusesEveryChange) {
  const Bytes master(32, 5);
  ContentMasterRoot root(master);
  const std::string name(ContentMasterRoot::kName);
  ASSERT_EQ(name, "spquxwgxtu-emlloum-fxxeww-tthgajsc");

  Bytes first = root.load_blob(name);
  const Bytes second = root.load_blob(name);
  EXPECT_EQ(first, master);
  EXPECT_EQ(second, master);
  first[0] ^= 0xff;  // the copies are the caller's
  EXPECT_EQ(root.load_blob(name), master);

  const auto refusal = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const keyring::KeyringError& e) {
      return e.what();
    }
    return "accepted";
  };
  // One character less here and one more further down: the name must match in full, not by prefix.
  const std::string shorter = name.substr(0, name.size() - 1);
  EXPECT_EQ(refusal([&] { (void)root.load_blob(shorter); }), "Key not found: " + shorter);
  for (const std::string& key_id : {name, std::string("other")}) {
    EXPECT_EQ(refusal([&] { root.store_blob(key_id, master); }),
              "Storage failed: read-only software root: refusing to store " + key_id);
    EXPECT_EQ(refusal([&] { root.delete_blob(key_id); }),
              "Storage failed: read-only software root: refusing to delete " + key_id);
  }
  EXPECT_EQ(root.load_blob(name), master);
  EXPECT_TRUE(root.blob_exists(name));
  EXPECT_FALSE(root.blob_exists(shorter));
  EXPECT_FALSE(root.blob_exists(name + "x"));
  EXPECT_EQ(root.list_blobs(), std::vector<std::string>{name});
  EXPECT_FALSE(root.is_hardware_backed());
  EXPECT_EQ(root.describe(), "persisted software content master (in-process, read-only)");

  // The named-key derivation reads the root by name; any other name is the root's refusal.
  const Bytes context = {'c', 't', 'x'};
  EXPECT_EQ(keyring::derive_symmetric_key(root, name, context),
            keyring::derive_symmetric_key(ContentMasterRoot(master), name, context));
  EXPECT_EQ(keyring::derive_symmetric_key(root, name, context).size(), 32u);
  EXPECT_THROW(keyring::derive_symmetric_key(root, shorter, context), keyring::KeyringError);
}

class MlsStateOpener : public EncryptedKvFile {
 protected:
  // Every request carries the software master, even for the kind hardware, so the kind and the key
  // source decide the outcome.
  MlsStateKvRequest request(std::string kind) {
    MlsStateKvRequest r;
    r.path = path_;
    r.key_kind = std::move(kind);
    r.content_master_row = "row-1";
    r.master_key_b64 = base::base64_encode(Bytes(32, 5));
    return r;
  }
  // A key source that succeeds: the key is one byte repeated, so seed(1) and seed(2) are different
  // keys. It also checks that the opener asks for this one context.
  static HardwareKeySource seed(std::uint8_t fill) {
    return [fill](std::string_view context) {
      EXPECT_EQ(context, "mls-state-at-rest-v1");
      HardwareRootedKey k;
      k.key.fill(fill);
      k.description = "test seed";
      return k;
    };
  }
  // A key source that throws. The flag tells a host without secure storage from one whose seed
  // cannot be used, and the opener treats the two differently.
  static HardwareKeySource unreachable(bool no_storage) {
    return [no_storage](std::string_view) -> HardwareRootedKey {
      throw HardwareKeyUnreachable{no_storage, "sealed by another host"};
    };
  }
};

TEST_F(MlsStateOpener, OpensByTheRowsCustodyAndRetriesALegacyHardwareStoreOnce) {
  // The software store opens although the hardware source would throw, so that source's failure
  // does not matter when the software key fits.
  MlsStateKvOpened sw = open_mls_state_kv(request("software"), unreachable(true));
  EXPECT_TRUE(sw.software_rooted);
  EXPECT_EQ(sw.custody,
            "software root: the persisted software content master, HKDF context=mls-state-at-rest-v1; "
            "content master row: row-1");
  sw.kv->put(b("ns"), b("k"), b("v"));
  sw.kv.reset();
  EXPECT_EQ(s(*open_mls_state_kv(request("software"), unreachable(true)).kv->get(b("ns"), b("k"))), "v");

  // Without the old file the next open creates a new store, bound this time to the key of seed(1).
  fs::remove(path_);
  MlsStateKvOpened hw = open_mls_state_kv(request("hardware"), seed(1));
  EXPECT_FALSE(hw.software_rooted);
  EXPECT_EQ(hw.custody, "hardware root (test seed); content master row: row-1");
  hw.kv.reset();
  // The row says software but the file is bound to seed(1). The software key is refused, then the
  // source's key is tried and fits. The result is marked as legacy, software_rooted is false and
  // the file keeps its key.
  MlsStateKvOpened legacy = open_mls_state_kv(request("software"), seed(1));
  EXPECT_FALSE(legacy.software_rooted);
  EXPECT_EQ(legacy.custody,
            "legacy-v49-hardware-keyed-under-software-row: hardware root (test seed), not re-keyed; "
            "content master row: row-1");
  legacy.kv.reset();

  const std::string before = file_bytes();
  // The file is still bound to seed(1). For a software row, a host without storage rules the
  // hardware key out, so the answer is a wrong passphrase; an unreachable seed may be the right
  // key, so custody is reported instead. seed(2) is reachable but does not fit. A hardware row
  // does not fall back to the software master, and an unknown kind is refused even though seed(1)
  // would fit.
  const std::vector<std::tuple<std::string, HardwareKeySource, EncryptedKvError::Kind, std::string>> refused = {
      {"software", unreachable(true), EncryptedKvError::Kind::kWrongPassphrase,
       "encrypted-kv: wrong passphrase (verifier AEAD open failed) \u2014 refusing to operate"},
      {"software", unreachable(false), EncryptedKvError::Kind::kHardwareCustodyUnavailable,
       "the store refuses the software-root key, and the only other key it may hold (v49's, from "
       "the hardware-sealed seed) is unreachable: sealed by another host"},
      {"software", seed(2), EncryptedKvError::Kind::kWrongPassphrase, ""},
      {"hardware", unreachable(false), EncryptedKvError::Kind::kHardwareCustodyUnavailable,
       "the content master row says hardware; the hardware-sealed seed cannot be used: sealed by "
       "another host; none is minted in its place (context=mls-state-at-rest-v1)"},
      {"hardware", unreachable(true), EncryptedKvError::Kind::kHardwareCustodyUnavailable,
       "the content master row says hardware; no hardware-backed secure storage on this host: "
       "sealed by another host; none is minted in its place (context=mls-state-at-rest-v1)"},
      {"cloud", seed(1), EncryptedKvError::Kind::kInvalidArgument,
       "content master row has unknown key_kind cloud"},
  };
  for (const auto& [kind, source, expected, text] : refused) {
    try {
      open_mls_state_kv(request(kind), source);
      ADD_FAILURE() << kind << " " << text;
    } catch (const EncryptedKvError& e) {
      EXPECT_EQ(e.kind(), expected) << kind << " " << text;
      // A wrong passphrase is compared by its whole text, the other kinds by their detail alone.
      // An empty text means that the kind is enough, as in the seed(2) case.
      if (!text.empty() && expected != EncryptedKvError::Kind::kWrongPassphrase) {
        EXPECT_EQ(e.detail(), text);
      } else if (!text.empty()) {
        EXPECT_EQ(e.what(), text);
      }
    }
    EXPECT_EQ(file_bytes(), before) << kind << " " << text;
  }
  EXPECT_STREQ(EncryptedKvError::hardware_custody_unavailable("d").what(),
               "encrypted-kv: the hardware-sealed seed this store is keyed from is unreachable \u2014 "
               "not opened, nothing minted (BLOB_ENCRYPTION_AT_REST.md \u00a711.7): d");
}

// Every variant in declaration order, with its display and debug forms: WrongPassphrase is its
// name alone, the others carry their detail quoted and escaped in parentheses.
TEST(EncryptedKvErrorForms, EveryVariantInOrder) {
  using K = EncryptedKvError::Kind;
  struct Case {
    EncryptedKvError error;
    K kind;
    std::string display;
    std::string debug;
  };
  // Display shows the detail as it is and debug escapes it: the newline in the second case becomes
  // a backslash and an n, and the single backslash in the last case is doubled. An empty detail
  // still leaves the trailing space in display and a pair of quotes in debug.
  const std::vector<Case> cases = {
      {EncryptedKvError::wrong_passphrase(), K::kWrongPassphrase,
       "encrypted-kv: wrong passphrase (verifier AEAD open failed) \u2014 refusing to operate",
       "WrongPassphrase"},
      {EncryptedKvError::auth_failure("tag \"x\"\n"), K::kAuthFailure,
       "encrypted-kv: AEAD open failed: tag \"x\"\n", R"(AuthFailure("tag \"x\"\n"))"},
      {EncryptedKvError::crypto("hkdf root: e"), K::kCrypto,
       "encrypted-kv: crypto fault: hkdf root: e", R"(Crypto("hkdf root: e"))"},
      {EncryptedKvError::backend("disk I/O error"), K::kBackend,
       "encrypted-kv: backend error: disk I/O error", R"(Backend("disk I/O error"))"},
      {EncryptedKvError::invalid_argument(""), K::kInvalidArgument,
       "encrypted-kv: invalid argument: ", R"(InvalidArgument(""))"},
      {EncryptedKvError::hardware_custody_unavailable("d\\e"), K::kHardwareCustodyUnavailable,
       "encrypted-kv: the hardware-sealed seed this store is keyed from is unreachable \u2014 "
       "not opened, nothing minted (BLOB_ENCRYPTION_AT_REST.md \u00a711.7): d\\e",
       R"(HardwareCustodyUnavailable("d\\e"))"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    // The position in the table is the expected enumerator value, so reordering the kinds fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace fenra::engine::kv
