/*
 * Turns finished MongoDB and Redis operations into client trace spans and hands them to a batching
 * OTLP exporter. StartTracing resolves the endpoint from the settings, starts and installs the
 * exporter, then hooks a reporter onto each database client; from then on each operation report
 * goes through StoreSpan. With no endpoint it succeeds without hooking anything. Redis must
 * already point at a client when StartTracing runs with an endpoint set, because it is
 * dereferenced there and again for each Redis report. FlushTraces ends the tracing within a time
 * limit.
 */
#include "utils/tracing.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/hex.hpp"
#include "lib/crypto/random.hpp"
#include "lib/trace/backend.hpp"
#include "lib/trace/batch_exporter.hpp"
#include "lib/trace/span.hpp"
#include "utils/metrics.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"

namespace utils {

namespace {

constexpr std::string_view kServiceVersion = ACCT_VERSION;
constexpr std::string_view kTracesPath = "/v1/traces";

struct ServerAddress {
  std::string host;
  // None for a Unix socket, or for a "mongodb+srv:" URI whose host names no port; StoreSpan then
  // leaves out "server.port".
  std::optional<std::int64_t> port;
};

// The first host of a MongoDB connection string: the one the spans name, since the driver's
// choice among the hosts is its own.
ServerAddress MongoServer(std::string_view uri) {
  const std::string hosts = HostsOf(uri);
  // A view into hosts, which must outlive it. Without a comma find gives npos and substr takes the
  // whole list.
  std::string_view first = std::string_view(hosts).substr(0, hosts.find(','));
  ServerAddress server;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:27018" gives host "::1" and port 27018.
  if (first.starts_with('[')) {
    const std::size_t close = first.find(']');
    server.host = std::string(first.substr(1, close - 1));
    if (close != std::string_view::npos && close + 1 < first.size() && first[close + 1] == ':') {
      port = first.substr(close + 2);
    }
  } else {
    const std::size_t colon = first.find(':');
    server.host = std::string(first.substr(0, colon));
    if (colon != std::string_view::npos) port = first.substr(colon + 1);
  }
  if (!port.empty()) {
    // "db1,db2:27018" gives db1 with 27017, since only the first host's own port counts. With
    // "mongodb+srv:" the ports come from DNS, so no default is assumed.
    server.port = std::stoll(std::string(port));
  } else if (!uri.starts_with("mongodb+srv:")) {
    server.port = 27017;
  }
  return server;
}

// The server a Redis command went to: the primary followed last for a sentinel-managed set.
ServerAddress RedisServer() {
  // Asked again for each report, since a failover can change the primary; the MongoDB address is
  // worked out once, in StartTracing.
  if (const auto primary = Redis->primary_endpoint()) {
    return ServerAddress{primary->address().to_string(), primary->port()};
  }
  const lib::redis::Options& options = Redis->options();
  if (options.transport == lib::redis::Transport::kUnix)
    return ServerAddress{options.socket_path, {}};
  return ServerAddress{options.host, options.port};
}

// One CLIENT span for an operation that has just ended, under the request's span.
void StoreSpan(const lib::OperationReport& report, std::string_view system,
               const ServerAddress& server) {
  const auto ended = std::chrono::system_clock::now();
  // The report carries only a duration, so the start is counted back from now: an operation of 40
  // ms reported at 10.250 s starts at 10.210 s. This holds only if the report is handled as soon
  // as the operation ends.
  const auto started =
      ended - std::chrono::duration_cast<std::chrono::system_clock::duration>(report.elapsed);
  std::string name(report.operation);
  if (!report.collection.empty()) {
    name.push_back(' ');
    name.append(report.collection);
  }
  lib::trace::Span span = lib::trace::Span::child(name, lib::trace::SpanKind::kClient, started);
  // A span that isn't recorded needs no attributes, so the string copies below are spared.
  if (!span.recording()) return;
  span.set("db.system.name", std::string(system));
  span.set("db.operation.name", std::string(report.operation));
  if (!report.collection.empty()) span.set("db.collection.name", std::string(report.collection));
  if (!report.database.empty()) span.set("db.namespace", std::string(report.database));
  span.set("server.address", server.host);
  if (server.port) span.set("server.port", *server.port);
  if (!report.failure.empty()) {
    span.set("error.type", std::string(report.failure));
    span.set_error(report.failure);
  }
  span.end(ended);
}

// Sixteen random bytes make 32 hex digits, cut into groups of 8, 4, 4, 4 and 12. The result is
// empty when no random bytes can be had.
std::string InstanceId() {
  lib::Result<std::string> bytes = lib::crypto::random_bytes(16);
  if (!bytes) return std::string();
  const std::string hex = lib::hex_lower(*bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

lib::trace::Resource ResourceOf(const Settings& settings) {
  lib::trace::Resource resource;
  // Drops an earlier attribute of the same key before appending, so keys stay unique and the last
  // add wins. The order of the calls below is therefore the order of precedence.
  const auto add = [&resource](std::string key, std::string value) {
    std::erase_if(resource.attributes,
                  [&key](const lib::trace::Attribute& a) { return a.key == key; });
    resource.attributes.push_back(lib::trace::Attribute{std::move(key), std::move(value)});
  };
  add("service.name", "account-service");
  for (const auto& [key, value] : settings.otel_resource_attributes) add(key, value);
  add("service.name", settings.otel_service_name);
  // Added after the configured attributes, so OTEL resource attributes can't override the version,
  // the instance id or the SDK's description.
  add("service.version", std::string(kServiceVersion));
  add("service.instance.id", InstanceId());
  add("telemetry.sdk.name", "account-service");
  add("telemetry.sdk.language", "cpp");
  add("telemetry.sdk.version", std::string(kServiceVersion));
  resource.scope_name = "account-service";
  resource.scope_version = std::string(kServiceVersion);
  return resource;
}

}  // namespace

// The "none" exporter beats both endpoints, and the traces endpoint beats the general one. An
// empty result means tracing is off. Only the general endpoint gets the path, after its trailing
// slashes are dropped: "collector/otlp//" becomes "collector/otlp/v1/traces".
std::string TracesEndpoint(const Settings& settings) {
  if (settings.otel_traces_exporter_none) return std::string();
  if (!settings.otel_traces_endpoint.empty()) return settings.otel_traces_endpoint;
  if (settings.otel_endpoint.empty()) return std::string();
  std::string base = settings.otel_endpoint;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kTracesPath);
}

// Everything that can be refused is checked before install and the reporters, so an error return
// leaves both database clients without a reporter from here.
lib::Status StartTracing(const Settings& settings) {
  const std::string url = TracesEndpoint(settings);
  if (url.empty()) return {};
  lib::Result<lib::trace::Endpoint> endpoint = lib::trace::parse_endpoint(url);
  if (!endpoint) return lib::Error{"OTEL_EXPORTER_OTLP_ENDPOINT: " + endpoint.error().message};
  lib::Result<lib::trace::Sampler> sampler =
      lib::trace::Sampler::parse(settings.otel_sampler, settings.otel_sampler_arg);
  if (!sampler) return lib::Error{"OTEL_TRACES_SAMPLER_ARG: " + sampler.error().message};

  lib::trace::ExporterOptions options;
  options.sender.endpoint = std::move(*endpoint);
  options.sender.gzip = settings.otel_gzip;
  options.sender.headers = settings.otel_headers;
  options.sender.certificate_file = settings.otel_certificate;
  // The protocol set for traces alone wins over the general one.
  options.protocol = settings.otel_traces_protocol.value_or(settings.otel_protocol);
  options.request_timeout = settings.otel_timeout;
  options.batch = lib::trace::BatchOptions{
      .schedule_delay = settings.otel_bsp_schedule_delay,
      .max_queue = settings.otel_bsp_max_queue_size,
      .max_batch = settings.otel_bsp_max_export_batch_size,
      .export_timeout = settings.otel_bsp_export_timeout,
  };
  options.resource = ResourceOf(settings);
  options.counted = [](lib::trace::SpanOutcome outcome, std::size_t spans) {
    Metrics().CountTraceSpans(outcome, spans);
  };
  auto exporter = lib::trace::BatchExporter::start(std::move(options));
  if (!exporter) return lib::Error{"OTEL_EXPORTER_OTLP_CERTIFICATE: " + exporter.error().message};
  lib::trace::install(std::move(*exporter), *sampler);

  // The reporters go on after install, so that the first reported operation already finds the
  // exporter in place. The server address is captured by value because the settings need not
  // outlive this call.
  MongoDB.set_reporter(
      [server = MongoServer(settings.mongo_uri)](const lib::OperationReport& report) {
        StoreSpan(report, "mongodb", server);
      });
  Redis->set_reporter(
      [](const lib::OperationReport& report) { StoreSpan(report, "redis", RedisServer()); });
  return {};
}

// The limit becomes a deadline on the steady clock, which changes to the wall clock don't move.
void FlushTraces(std::chrono::milliseconds within) {
  lib::trace::shutdown(std::chrono::steady_clock::now() + within);
}

}  // namespace utils
