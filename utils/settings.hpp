// The settings catalogue: every variable the service reads, each with its default, its parser
// and its meaning, in one table. Start-up reads them once into Config, which the rest of the
// service reads; the README's settings tables are printed from the same table
// (build/settings-table), and a name in ".env" that the table lacks is warned about.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/duration.hpp"
#include "lib/core/result.hpp"
#include "lib/http/trusted_proxies.hpp"
#include "lib/process/line_format.hpp"
#include "lib/trace/batch_exporter.hpp"
#include "lib/trace/key_values.hpp"
#include "lib/trace/sampler.hpp"
#include "utils/client_limit.hpp"

namespace utils {

// What the settings say. EMAIL_VERIFY_SECRET is not here: serect takes it from the process
// environment during initialisation, before ".env" is loaded.
struct Settings {
  // The defaults: every member starts empty, and then takes what its setting's reader makes of
  // the catalogue's default value, where the setting has one.
  Settings();

  bool operator==(const Settings&) const = default;

  std::string redis_uri;
  std::string api_test_port;
  std::string mongo_uri;
  bool mongo_loop_finds{};  // false: every find goes to the driver
  std::vector<std::string> cors_allowed_origins;
  std::vector<std::string> cors_allowed_headers;
  bool access_log{};
  std::string request_id_header;
  std::string redis_watched_addr;  // empty: the address REDIS_URI names
  std::string management_addr;     // empty: no management listener
  lib::Limit http_header_timeout;
  lib::Limit http_body_timeout;
  lib::Limit http_idle_timeout;
  lib::Limit http_write_timeout;
  std::optional<std::size_t> http_max_connections;  // none: as many as the descriptors allow
  std::size_t http_max_connections_per_client{};
  lib::http::TrustedProxies trusted_proxies;
  lib::Limit shutdown_timeout;
  std::optional<std::size_t> io_threads;  // none: one per usable CPU
  lib::Limit hash_queue;
  std::optional<ClientLimit> client_limit_register;
  std::optional<ClientLimit> client_limit_verify;
  unsigned client_ipv6_prefix{};
  std::int64_t passcode_max_failures{};  // 0: no budget
  std::chrono::milliseconds passcode_failure_window{};
  bool log_json{};
  lib::process::Level log_level{};
  // Tracing: on when either endpoint is set and the exporter is not "none".
  std::string otel_traces_endpoint;  // used as it is
  std::string otel_endpoint;         // "/v1/traces" appended
  bool otel_traces_exporter_none{};
  lib::trace::Protocol otel_protocol{};
  std::optional<lib::trace::Protocol> otel_traces_protocol;  // none: otel_protocol
  lib::trace::KeyValues otel_headers;
  std::chrono::milliseconds otel_timeout{};
  bool otel_gzip{};
  std::string otel_certificate;  // empty: the system's CAs
  std::string otel_service_name;
  lib::trace::KeyValues otel_resource_attributes;
  std::string otel_sampler;
  std::string otel_sampler_arg;
  std::chrono::milliseconds otel_bsp_schedule_delay{};
  std::size_t otel_bsp_max_queue_size{};
  std::size_t otel_bsp_max_export_batch_size{};
  std::chrono::milliseconds otel_bsp_export_timeout{};
};

enum class SettingKind { kRequired, kOptional };

// Reads a value that is set and not empty into the settings; the error is the cause, without
// the setting's name.
using SettingReader = lib::Status (*)(std::string_view text, Settings& into);

struct Setting {
  std::string_view name;
  SettingKind kind;
  // The default as a value, which read gives every Settings; empty when the default is the
  // member left empty. The README shows it in backticks.
  std::string_view default_value;
  // What leaving the setting unset does, where there is no default value: the README shows it
  // as the default. Empty for required settings.
  std::string_view unset_default;
  std::string_view meaning;  // the README's "Meaning" column
  SettingReader read;
};

// The README's "Default" column of an optional setting.
std::string ShownDefault(const Setting& setting);

// Every setting, the required ones first, in the README's order.
const std::vector<Setting>& SettingsCatalogue();

// The setting of that name, if the catalogue has one.
const Setting* FindSetting(std::string_view name);

// The setting whose name is closest to a name the catalogue lacks, when it is near enough to be
// a misspelling of it (at most two letters apart, or letter case alone).
std::optional<std::string_view> ClosestSetting(std::string_view name);

struct SettingsRead {
  Settings settings;
  std::vector<std::string_view> missing;  // required settings unset or empty, in table order
  std::optional<std::string> invalid;     // "NAME: cause" of the first value that is not valid
};

// Reads every setting but EMAIL_VERIFY_SECRET from the process environment, where ".env" has
// already been applied; unset and empty settings keep their defaults.
SettingsRead ReadSettings();

// The README's table of the required or of the optional settings, as Markdown.
std::string SettingsTable(SettingKind kind);

// The README's table of the options of REDIS_URI's query, as Markdown.
std::string RedisUrlOptionsTable();

// The process-wide settings: set once by start-up, before serving; only read afterwards.
extern Settings Config;

}  // namespace utils
