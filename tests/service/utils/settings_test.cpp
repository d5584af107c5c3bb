/*
 * Tests how settings are read from environment variables and how their catalogue describes them.
 * The environment belongs to the whole process, so the fixture clears every catalogued variable
 * around each test that sets one. ReadSettings then returns the values, the names of missing
 * required settings and the first invalid value side by side, and the tests check these
 * separately. The last two tests need no environment: they look up names and render the tables
 * from the catalogue.
 */
#include "utils/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Sets the variables for one test and unsets every setting of the catalogue around it.
class SettingsTest : public ::testing::Test {
 protected:
  // Clearing before a test removes what the process inherited or an earlier test left; clearing
  // after it keeps this test's values from the next one.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    // Walks the catalogue, so a setting added there is cleared without a change here. The name is
    // copied into a string because unsetenv needs a terminated one.
    for (const utils::Setting& setting : utils::SettingsCatalogue()) {
      ::unsetenv(std::string(setting.name).c_str());
    }
  }
  // The 1 lets setenv replace a value that is already there.
  static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

TEST_F(SettingsTest, UnsetSettingsKeepTheirDefaultsAndTheRequiredOnesAreMissing) {
  // An empty variable counts as unset: API_TEST_PORT must still be reported as missing.
  Set("API_TEST_PORT", "");
  const utils::SettingsRead read = utils::ReadSettings();
  // Compared as a vector, so the order of the names is part of the expectation.
  const std::vector<std::string_view> missing = {"REDIS_URI", "API_TEST_PORT", "MONGO_URI"};
  EXPECT_EQ(read.missing, missing);
  // A missing required setting is reported in missing alone and does not make the read invalid.
  EXPECT_FALSE(read.invalid);
  EXPECT_TRUE(read.settings == utils::Settings());
}

// Every row: an optional setting shows one default, either a value or what leaving it unset
// does; a default value is one its reader takes, and setting the variable to the value the
// README shows reads the same settings as leaving it unset.
TEST_F(SettingsTest, EveryDefaultShownIsTheDefaultApplied) {
  const utils::Settings defaults;
  for (const utils::Setting& setting : utils::SettingsCatalogue()) {
    SCOPED_TRACE(setting.name);
    if (setting.kind == utils::SettingKind::kRequired) {
      EXPECT_TRUE(setting.default_value.empty());
      EXPECT_TRUE(setting.unset_default.empty());
      continue;
    }
    // Two truth values that differ: exactly one of the two texts is filled, never both and never
    // neither.
    EXPECT_NE(setting.default_value.empty(), setting.unset_default.empty());
    if (setting.default_value.empty()) continue;
    utils::Settings into;
    // The default is tried twice, first by the row's own reader into a scratch Settings, then
    // below through the environment as a user would set it.
    const lib::Status read_alone = setting.read(setting.default_value, into);
    EXPECT_TRUE(read_alone) << read_alone.error().message;
    Clear();
    Set(std::string(setting.name).c_str(), std::string(setting.default_value).c_str());
    // The required variables are unset here, so missing is not empty; the test looks at invalid
    // and settings only.
    const utils::SettingsRead read = utils::ReadSettings();
    EXPECT_FALSE(read.invalid) << *read.invalid;
    EXPECT_TRUE(read.settings == defaults);
  }
}

TEST_F(SettingsTest, EveryKindOfValueIsRead) {
  Set("REDIS_URI", "redis://127.0.0.1:6379/0");
  Set("API_TEST_PORT", "127.0.0.1:8080");
  Set("MONGO_URI", "mongodb://127.0.0.1/");
  Set("CORS_ALLOWED_HEADERS", "X-Request-Id,Content-Type");
  Set("HTTP_IDLE_TIMEOUT", "1m30s");
  // Zero does not mean the same everywhere: here it leaves the timeout without a value, while for
  // connections per client and passcode failures it is read as the number 0.
  Set("SHUTDOWN_TIMEOUT", "0");
  Set("HTTP_MAX_CONNECTIONS", "100");
  Set("HTTP_MAX_CONNECTIONS_PER_CLIENT", "0");
  // A count and a window joined by a slash: 60 requests in 5 minutes.
  Set("CLIENT_LIMIT_VERIFY", "60/5m");
  Set("CLIENT_IPV6_PREFIX", "56");
  Set("TRUSTED_PROXIES", "127.0.0.1/32");
  Set("ACCESS_LOG", "json");
  Set("PASSCODE_MAX_FAILURES", "0");
  Set("PASSCODE_FAILURE_WINDOW", "90m");
  Set("MONGO_LOOP_FINDS", "off");
  const utils::SettingsRead read = utils::ReadSettings();
  ASSERT_TRUE(read.missing.empty());
  ASSERT_FALSE(read.invalid) << *read.invalid;
  const utils::Settings& s = read.settings;
  EXPECT_EQ(s.api_test_port, "127.0.0.1:8080");
  EXPECT_EQ(s.cors_allowed_headers, (std::vector<std::string>{"X-Request-Id", "Content-Type"}));
  EXPECT_EQ(s.http_idle_timeout, 90s);
  EXPECT_FALSE(s.shutdown_timeout);
  EXPECT_EQ(s.http_max_connections, 100u);
  EXPECT_EQ(s.http_max_connections_per_client, 0u);
  ASSERT_TRUE(s.client_limit_verify);
  EXPECT_EQ(s.client_limit_verify->requests, 60);
  EXPECT_EQ(s.client_limit_verify->window, 5min);
  EXPECT_EQ(s.client_ipv6_prefix, 56u);
  EXPECT_FALSE(s.trusted_proxies.empty());
  EXPECT_TRUE(s.access_log);
  EXPECT_EQ(s.passcode_max_failures, 0);
  EXPECT_EQ(s.passcode_failure_window, 90min);
  EXPECT_FALSE(s.mongo_loop_finds);
}

TEST_F(SettingsTest, TheFirstInvalidValueIsNamedWithItsCause) {
  // Several values sit just outside what is accepted: 47 is one below the shortest prefix of 48,
  // and 500us is half of the smallest window. "JSON" and "OFF" show that letter case counts.
  const struct {
    const char* name;
    const char* value;
    std::string invalid;
  } cases[] = {
      {"HTTP_HEADER_TIMEOUT", "ten", "HTTP_HEADER_TIMEOUT: invalid duration \"ten\""},
      {"ACCT_IO_THREADS", "0", "ACCT_IO_THREADS: \"0\" is not a positive decimal integer"},
      {"HTTP_MAX_CONNECTIONS_PER_CLIENT", "-1",
       "HTTP_MAX_CONNECTIONS_PER_CLIENT: \"-1\" is not a non-negative decimal integer"},
      {"CLIENT_LIMIT_REGISTER", "10",
       "CLIENT_LIMIT_REGISTER: \"10\" is not a count of requests and a window, such as "
       "\"10/1m\""},
      {"CLIENT_IPV6_PREFIX", "47",
       "CLIENT_IPV6_PREFIX: \"47\" is not a prefix length from 48 to 128"},
      {"ACCESS_LOG", "JSON", "ACCESS_LOG: \"JSON\" is not a log format (\"json\")"},
      {"REQUEST_ID_HEADER", "X Id", "REQUEST_ID_HEADER: \"X Id\" is not a header name"},
      {"PASSCODE_MAX_FAILURES", "-1",
       "PASSCODE_MAX_FAILURES: \"-1\" is not a non-negative decimal integer"},
      {"PASSCODE_MAX_FAILURES", "1e3",
       "PASSCODE_MAX_FAILURES: \"1e3\" is not a non-negative decimal integer"},
      {"PASSCODE_FAILURE_WINDOW", "0",
       "PASSCODE_FAILURE_WINDOW: \"0\" is not a duration of at least a millisecond"},
      {"PASSCODE_FAILURE_WINDOW", "500us",
       "PASSCODE_FAILURE_WINDOW: \"500us\" is not a duration of at least a millisecond"},
      {"PASSCODE_FAILURE_WINDOW", "a day", "PASSCODE_FAILURE_WINDOW: invalid duration \"a day\""},
      {"MONGO_LOOP_FINDS", "0", "MONGO_LOOP_FINDS: \"0\" is neither \"on\" nor \"off\""},
      {"MONGO_LOOP_FINDS", "OFF", "MONGO_LOOP_FINDS: \"OFF\" is neither \"on\" nor \"off\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, "ten" from the first case would still be set in the later ones and could be
    // the value that is named.
    Clear();
    Set(c.name, c.value);
    // The required settings are missing in every case, and the invalid value must be reported all
    // the same.
    const utils::SettingsRead read = utils::ReadSettings();
    ASSERT_TRUE(read.invalid);
    EXPECT_EQ(*read.invalid, c.invalid);
  }
}

TEST(SettingsCatalogue, NamesAreFoundAndMisspellingsLeadToTheirSetting) {
  EXPECT_NE(utils::FindSetting("MANAGEMENT_ADDR"), nullptr);
  // Lookup is exact, letter case included; a name in the wrong case is left to ClosestSetting, as
  // with mongo_uri below.
  EXPECT_EQ(utils::FindSetting("management_addr"), nullptr);
  const struct {
    const char* name;
    const char* closest;  // nullptr: none near enough
  } cases[] = {
      {"MANAGEMENT_ADR", "MANAGEMENT_ADDR"},
      {"REDIS_URL", "REDIS_URI"},
      {"mongo_uri", "MONGO_URI"},
      {"API_TEST_PROT", "API_TEST_PORT"},
      {"SOMETHING_ELSE", nullptr},
      {"PATH", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A dropped letter, a wrong last letter, a different case and two swapped letters each lead to
    // the setting meant. An unrelated name such as PATH must give nothing, not the least distant
    // setting.
    const auto closest = utils::ClosestSetting(c.name);
    if (c.closest == nullptr) {
      EXPECT_FALSE(closest);
    } else {
      ASSERT_TRUE(closest);
      EXPECT_EQ(*closest, c.closest);
    }
  }
}

TEST(SettingsCatalogue, EverySettingHasOneRowInItsTable) {
  const std::string required = utils::SettingsTable(utils::SettingKind::kRequired);
  const std::string optional = utils::SettingsTable(utils::SettingKind::kOptional);
  for (const utils::Setting& setting : utils::SettingsCatalogue()) {
    SCOPED_TRACE(setting.name);
    // The backticks and the bar close the name off. Otherwise HTTP_MAX_CONNECTIONS would also be
    // found in the row of HTTP_MAX_CONNECTIONS_PER_CLIENT.
    const std::string row = "| `" + std::string(setting.name) + "` | ";
    // A row is looked for in the table of its own kind, so a setting listed under the other kind
    // fails.
    const std::string& table = setting.kind == utils::SettingKind::kRequired ? required : optional;
    EXPECT_NE(table.find(row), std::string::npos);
    EXPECT_FALSE(setting.meaning.empty());
  }
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // table begins with its header.
  EXPECT_EQ(required.rfind("| Variable | Required | Meaning |\n|---|---|---|\n", 0), 0u);
}

}  // namespace
