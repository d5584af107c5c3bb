// Prints the README's table of operator lines from the catalogue of lines. scripts/test format
// compares it with the README's.
#include <cstdio>
#include <string>

#include "utils/operator_lines.hpp"

int main() {
  const std::string text = utils::OperatorLinesTable();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
