#include "lib/dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Keeps an unset variable (nullopt) apart from one set to an empty text, a difference that load
// depends on. The value is copied because a later setenv or unsetenv may invalidate the pointer.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (const char* name : kNames) ::unsetenv(name);
  }

  std::string Write(const std::string& text) {
    const fs::path path = dir_ / ".env";
    // Binary mode writes the bytes as given. The temporary stream is closed at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // A variable used by a test must be listed here, or its value leaks into the next test.
  static constexpr const char* kNames[] = {"DOTENV_T_ABSENT", "DOTENV_T_EMPTY", "DOTENV_T_SET",
                                           "DOTENV_T_TWICE",  "DOTENV_T_NUL",   "DOTENV_T_REF"};
  fs::path dir_;
};

TEST_F(DotenvLoad, SetsOnlyVariablesAbsentFromTheEnvironment) {
  ::setenv("DOTENV_T_EMPTY", "", 1);
  ::setenv("DOTENV_T_SET", "outer", 1);
  const std::string path = Write(
      "DOTENV_T_ABSENT=from file\n"
      "DOTENV_T_EMPTY=from file\n"
      "DOTENV_T_SET=from file\n"
      "DOTENV_T_TWICE=first\n"
      "DOTENV_T_TWICE=second\n"
      "DOTENV_T_REF=${DOTENV_T_SET}\n");
  const lib::Status loaded = lib::dotenv::load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(Env("DOTENV_T_ABSENT"), "from file");
  EXPECT_EQ(Env("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(Env("DOTENV_T_SET"), "outer");
  // The first assignment in the file does not count as already present, so the second replaces it.
  EXPECT_EQ(Env("DOTENV_T_TWICE"), "second");
  // References resolve against the file, even where the environment keeps its own value.
  EXPECT_EQ(Env("DOTENV_T_REF"), "from file");
}

TEST_F(DotenvLoad, TellsEveryAssignedNameWithItsLine) {
  ::setenv("DOTENV_T_SET", "outer", 1);
  const std::string path = Write(
      "# a comment\n"
      "\n"
      "DOTENV_T_SET=from file\n"
      "export DOTENV_T_TWICE=\"a\n"
      "b\"\n"
      "  DOTENV_T_TWICE = again # comment\n"
      "=nameless\n"
      "DOTENV_T_ABSENT: last");
  std::vector<lib::dotenv::Assigned> assigned;
  const lib::Status loaded = lib::dotenv::load(path, &assigned);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (const auto& a : assigned) seen.emplace_back(a.name, a.line);
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"DOTENV_T_SET", 3}, {"DOTENV_T_TWICE", 4}, {"DOTENV_T_TWICE", 6}, {"DOTENV_T_ABSENT", 8}};
  EXPECT_EQ(seen, expected);
}

TEST_F(DotenvLoad, ValueThatCannotBeStoredWholeIsSkipped) {
  // The s suffix keeps the NUL byte and what follows it; a plain literal would end there.
  const std::string path = Write("DOTENV_T_NUL=\"a\0b\"\nDOTENV_T_ABSENT=1\n"s);
  const lib::Status loaded = lib::dotenv::load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(Env("DOTENV_T_NUL"), std::nullopt);
  EXPECT_EQ(Env("DOTENV_T_ABSENT"), "1");
}

TEST_F(DotenvLoad, NothingIsAppliedAfterASyntaxError) {
  // The valid first line shows that nothing is set until the whole text has been parsed.
  const std::string path = Write("DOTENV_T_ABSENT=1\nnot a statement\nDOTENV_T_SET=2\n");
  const lib::Status loaded = lib::dotenv::load(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message,
            R"(line 2: unexpected character " " in variable name near "not a statement")");
  EXPECT_EQ(Env("DOTENV_T_ABSENT"), std::nullopt);
  EXPECT_EQ(Env("DOTENV_T_SET"), std::nullopt);
}

TEST_F(DotenvLoad, FileProblemsNameTheFile) {
  const std::string missing = (dir_ / "missing.env").string();
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir_.string(), "read " + dir_.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const lib::Status loaded = lib::dotenv::load(c.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.message);
  }
}

TEST_F(DotenvLoad, AMissingFileIsToldApartFromAnUnreadableOne) {
  const lib::Status missing = lib::dotenv::load((dir_ / "missing.env").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  const lib::Status directory = lib::dotenv::load(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_TRUE(directory.error().IsIOError());
}

TEST_F(DotenvLoad, EmptyFileLoads) {
  EXPECT_TRUE(lib::dotenv::load(Write("")).ok());
  EXPECT_TRUE(lib::dotenv::load(Write("# only a comment\n\n")).ok());
}

}  // namespace
