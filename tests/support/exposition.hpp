// Reading the Prometheus text exposition back in tests: each sample line by its series name and
// labels, exactly as written.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace test {

// "name{a=\"x\",b=\"y\"}" (or "name" alone) to the sample's value; comment lines skipped.
inline std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

}  // namespace test
