// The "client" document of a connection's first handshake, as the driver sends it: the
// application's name (the string's appname), the driver's name and version, and the operating
// system, so that the server's logs and its list of operations name the event loops'
// connections as they name the driver's.
#pragma once

#include "lib/mongo/document.hpp"

namespace lib::mongo::detail {

// `appname` is null when the string names no application.
Document client_metadata(const char* appname);

}  // namespace lib::mongo::detail
