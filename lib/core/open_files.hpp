// The process's limit on open files, which bounds its sockets: client connections and the store
// clients' connections alike.
#pragma once

#include <cstddef>

namespace lib {

// Raises the soft limit to the hard one and returns the soft limit in force afterwards (the old
// one when raising is refused).
std::size_t raise_open_file_limit();

}  // namespace lib
