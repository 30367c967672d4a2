// The pair intents file: what it reads (both entry forms, any offset, nothing else), that an
// unreadable or missing file is no intents and is left alone, that recording is once per pair
// and contact, and that removal takes every entry of a pair and writes nothing when it has none.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "routes/chat/pair_intents.hpp"

namespace fenra::server::routes::chat {
namespace {

namespace fs = std::filesystem;

class PairIntents : public ::testing::Test {
 protected:
  PairIntents() {
    dir_ = fs::temp_directory_path() /
           ("pair-intents-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~PairIntents() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / kPairIntentsFile; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST(PairIntentsText, BothEntryFormsAnyOffsetAndNothingElse) {
  const auto parsed = parse_pair_intents(
      R"([{"asked_at":"2026-03-01T12:00:00+02:00","contact_person":"bo","pair_id":"p1","x":1},)"
      R"( ["p2","cy","2026-03-01T10:00:00.5Z"]] )");
  ASSERT_TRUE(std::holds_alternative<std::vector<PairIntent>>(parsed))
      << std::get<std::string>(parsed);
  const auto& intents = std::get<std::vector<PairIntent>>(parsed);
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].asked_at, base::parse_rfc3339("2026-03-01T10:00:00Z"));
  EXPECT_EQ(encode_pair_intents(intents),
            R"([{"pair_id":"p1","contact_person":"bo","asked_at":"2026-03-01T10:00:00Z"},)"
            R"({"pair_id":"p2","contact_person":"cy","asked_at":"2026-03-01T10:00:00.500Z"}])");
  for (const char* bad : {
           R"([{"pair_id":"p","contact_person":"c"}])",
           R"([{"pair_id":"p","pair_id":"q","contact_person":"c","asked_at":"2026-03-01T10:00:00Z"}])",
           R"([["p","c"]])",
           R"([["p","c","2026-03-01T10:00:00Z","extra"]])",
           R"([] x)",
           R"({})",
       }) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_pair_intents(bad))) << bad;
  }
}

TEST_F(PairIntents, RecordOncePerPairAndContactAndRemoveEveryEntryOfAPair) {
  EXPECT_TRUE(load_pair_intents(dir_).empty());
  const auto t0 = base::parse_rfc3339("2026-03-01T10:00:00Z");
  const auto t1 = base::parse_rfc3339("2026-03-02T10:00:00Z");
  EXPECT_FALSE(record_pair_intent(dir_, {"p1", "bo", t0}));
  EXPECT_FALSE(record_pair_intent(dir_, {"p1", "bo", t1}));  // not renewed
  EXPECT_FALSE(record_pair_intent(dir_, {"p1", "cy", t1}));
  EXPECT_FALSE(record_pair_intent(dir_, {"p2", "di", t1}));
  EXPECT_EQ(load_pair_intents(dir_),
            (std::vector<PairIntent>{{"p1", "bo", t0}, {"p1", "cy", t1}, {"p2", "di", t1}}));
  EXPECT_EQ(files(), 1u);  // the temporary files were renamed away

  // Removing an id nobody has writes nothing: the file keeps its bytes and time.
  const auto stamp = fs::last_write_time(file());
  EXPECT_FALSE(remove_pair_intent(dir_, "p9"));
  EXPECT_EQ(fs::last_write_time(file()), stamp);

  forget_pair_intent(dir_, "p1", "seated");
  EXPECT_EQ(load_pair_intents(dir_), (std::vector<PairIntent>{{"p2", "di", t1}}));
  // The last one out removes the file; a missing file is removed already.
  EXPECT_FALSE(remove_pair_intent(dir_, "p2"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(save_pair_intents(dir_, {}));
}

TEST_F(PairIntents, AnUnreadableFileIsNoIntentsAndStaysUntilTheNextRecord) {
  write("[{not json");
  EXPECT_TRUE(load_pair_intents(dir_).empty());
  EXPECT_FALSE(remove_pair_intent(dir_, "p1"));
  EXPECT_EQ(read(), "[{not json");
  write("[]");
  EXPECT_TRUE(load_pair_intents(dir_).empty());

  // A folder that cannot take the file answers the write's error, naming the file.
  const auto missing = dir_ / "absent";
  const auto error = save_pair_intents(missing, {{"p", "c", base::Instant::now()}});
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("write pair intents at " + (missing / kPairIntentsFile).string() +
                                 ": "))
      << *error;
}

}  // namespace
}  // namespace fenra::server::routes::chat
