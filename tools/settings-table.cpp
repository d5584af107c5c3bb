// Prints the README's settings tables from the settings catalogue: the required settings, a
// blank line, the optional ones, a blank line, the options of the Redis URL. scripts/test format
// compares them with the README's.
#include <cstdio>
#include <string>

#include "utils/settings.hpp"

int main() {
  const std::string text = utils::SettingsTable(utils::SettingKind::kRequired) + "\n" +
                           utils::SettingsTable(utils::SettingKind::kOptional) + "\n" +
                           utils::RedisUrlOptionsTable();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
