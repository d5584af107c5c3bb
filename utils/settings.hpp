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

// What the settings say, with their defaults. EMAIL_VERIFY_SECRET is not here: serect takes it
// from the process environment during initialisation, before ".env" is loaded.
struct Settings {
  std::string redis_uri;
  std::string api_test_port;
  std::string mongo_uri;
  bool mongo_loop_finds = true;  // false: every find goes to the driver
  std::vector<std::string> cors_allowed_origins = {"https://shop.example.com",
                                                   "http://localhost:4200"};
  std::vector<std::string> cors_allowed_headers = {"X-Requested-With", "Content-Type"};
  bool access_log = false;
  std::string request_id_header;
  std::string redis_watched_addr;  // empty: the address REDIS_URI names
  std::string management_addr;     // empty: no management listener
  lib::Limit http_header_timeout = std::chrono::seconds(10);
  lib::Limit http_body_timeout = std::chrono::seconds(30);
  lib::Limit http_idle_timeout = std::chrono::seconds(120);
  lib::Limit http_write_timeout = std::chrono::seconds(30);
  std::optional<std::size_t> http_max_connections;  // none: as many as the descriptors allow
  std::size_t http_max_connections_per_client = 1024;
  lib::http::TrustedProxies trusted_proxies;
  lib::Limit shutdown_timeout = std::chrono::seconds(30);
  std::optional<std::size_t> io_threads;  // none: one per usable CPU
  lib::Limit hash_queue = std::chrono::seconds(30);
  std::optional<ClientLimit> client_limit_register;
  std::optional<ClientLimit> client_limit_verify;
  unsigned client_ipv6_prefix = 64;
  std::int64_t passcode_max_failures = 100;  // 0: no budget
  std::chrono::milliseconds passcode_failure_window = std::chrono::hours(24);
  bool log_json = false;
  lib::process::Level log_level = lib::process::Level::kDebug;
  // Tracing: on when either endpoint is set and the exporter is not "none".
  std::string otel_traces_endpoint;  // used as it is
  std::string otel_endpoint;         // "/v1/traces" appended
  bool otel_traces_exporter_none = false;
  std::optional<lib::trace::Protocol> otel_protocol;
  std::optional<lib::trace::Protocol> otel_traces_protocol;
  lib::trace::KeyValues otel_headers;
  std::chrono::milliseconds otel_timeout{10000};
  bool otel_gzip = false;
  std::string otel_certificate;  // empty: the system's CAs
  std::string otel_service_name = "account-service";
  lib::trace::KeyValues otel_resource_attributes;
  std::string otel_sampler = "parentbased_always_on";
  std::string otel_sampler_arg;
  std::chrono::milliseconds otel_bsp_schedule_delay{5000};
  std::size_t otel_bsp_max_queue_size = 2048;
  std::size_t otel_bsp_max_export_batch_size = 512;
  std::chrono::milliseconds otel_bsp_export_timeout{30000};
};

enum class SettingKind { kRequired, kOptional };

struct Setting {
  std::string_view name;
  SettingKind kind;
  std::string_view shown_default;  // the README's "Default" column; empty for required ones
  std::string_view meaning;        // the README's "Meaning" column
  // Reads a value that is set and not empty into the settings; the error is the cause, without
  // the setting's name.
  lib::Status (*read)(std::string_view text, Settings& into);
};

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

// The process-wide settings: set once by start-up, before serving; only read afterwards.
extern Settings Config;

}  // namespace utils
