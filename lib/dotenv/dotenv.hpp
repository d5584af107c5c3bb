// Loads an environment file into the process environment without overriding what the
// environment already holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::dotenv {

// Reads the file whole, parses it and sets every assigned variable that is not present in the
// process environment (present with an empty value counts as present). A name assigned more than
// once gets its last value. A missing or unreadable file fails with the system's description
// ("open .env: no such file or directory"), a syntax error with the parser's text; after a
// failure nothing is set. Variables the system refuses to set are skipped. Changes the process
// environment, so it belongs to start-up, before any other thread reads the environment.
// When assigned is given, it receives every name the file assigns with the line that assigns
// it, in file order, whether or not the environment held it already.
struct Assigned {
  std::string name;
  std::size_t line = 0;
};
Status load(const std::string& path, std::vector<Assigned>* assigned = nullptr);

}  // namespace lib::dotenv
