/*
 * Builds the document in a fixed order: application if a name is given, then driver, then os. The
 * system facts are gathered afresh on each call, from uname and the release file, with nothing
 * cached. A fact that can't be read shortens the os part instead of failing the call.
 */
#include "lib/mongo/client_metadata.hpp"

#include <mongoc/mongoc.h>
#include <sys/utsname.h>

#include <fstream>
#include <string>
#include <string_view>

namespace lib::mongo::detail {

namespace {

// The driver's own name in the handshake.
constexpr const char* kDriverName = "mongoc";

// The distribution's name and version from /etc/os-release, where the driver reads them too.
struct Distribution {
  std::string name;
  std::string version;
};

// Strips one matching pair of quotes, so "22.04" in quotes (7 characters) yields the 5 inside; the
// size check keeps a lone quote from counting as both ends. Backslash escapes stay as they are.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// An unopenable file ends the loop at once and leaves both fields empty; a repeated key keeps its
// last value.
Distribution distribution() {
  Distribution found;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    const std::string_view text(line);
    // Matching from the line's start keeps PRETTY_NAME= out.
    if (text.starts_with("NAME=")) found.name = unquoted(text.substr(5));
    if (text.starts_with("VERSION_ID=")) found.version = unquoted(text.substr(11));
  }
  return found;
}

void append_text(bson_t* document, const char* key, const std::string& value) {
  bson_append_utf8(document, key, -1, value.data(), static_cast<int>(value.size()));
}

}  // namespace

Document client_metadata(const char* appname) {
  Document client;
  bson_t* document = client.get();
  if (appname != nullptr) {
    // Until the matching end call, the parent must not be appended to.
    bson_t application;
    BSON_APPEND_DOCUMENT_BEGIN(document, "application", &application);
    BSON_APPEND_UTF8(&application, "name", appname);
    bson_append_document_end(document, &application);
  }
  bson_t driver;
  BSON_APPEND_DOCUMENT_BEGIN(document, "driver", &driver);
  BSON_APPEND_UTF8(&driver, "name", kDriverName);
  BSON_APPEND_UTF8(&driver, "version", mongoc_get_version());
  bson_append_document_end(document, &driver);

  utsname system{};
  const bool named = ::uname(&system) == 0;
  const Distribution distro = distribution();
  bson_t os;
  BSON_APPEND_DOCUMENT_BEGIN(document, "os", &os);
  // The type is written even when uname fails, unlike the fields below.
  append_text(&os, "type", named ? system.sysname : "unknown");
  if (!distro.name.empty()) append_text(&os, "name", distro.name);
  if (!distro.version.empty()) append_text(&os, "version", distro.version);
  if (named) append_text(&os, "architecture", system.machine);
  bson_append_document_end(document, &os);
  return client;
}

}  // namespace lib::mongo::detail
