// Text for the cells of the Markdown tables that the README's generated tables are made of.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// The text with each "|", which would end the cell, escaped as "\|".
std::string markdown_cell(std::string_view text);

}  // namespace lib
