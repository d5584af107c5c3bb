// Cost of the JSON work that every request pays: binding a body, reading a passcode record and
// writing an answer string.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"

namespace {

// The adjacent raw literals join into one line of JSON with no line breaks between them.
constexpr std::string_view kRegisterBody =
    R"({"username":"customer_4711","uuid":"6f1c2a9e-3b7d-4c55-9a61-0e2f4b8d7c13",)"
    R"("email":"customer.4711@example.com","password":"S3cure!Passw0rd",)"
    R"("confirm_password":"S3cure!Passw0rd","phone_number":"+84901234567"})";

// Member names match the keys exactly and in order, so the figure covers the exact-match path and
// not case folding.
void BM_DecodeRegisterBody(benchmark::State& state) {
  constexpr std::array<std::string_view, 6> keys{
      "username", "uuid", "email", "password", "confirm_password", "phone_number"};
  for (auto _ : state) {
    // New strings in each iteration keep their allocation in the measured time, as for a request
    // that starts with an empty record.
    std::array<std::string, 6> values;
    const std::array<std::string*, 6> fields{&values[0], &values[1], &values[2],
                                             &values[3], &values[4], &values[5]};
    lib::json::decode_strings(kRegisterBody, keys, fields);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRegisterBody.size()));
}
BENCHMARK(BM_DecodeRegisterBody);

// Builds the full value tree and destroys it again in each iteration, so both are part of the
// cost.
void BM_ParsePasscodeRecord(benchmark::State& state) {
  constexpr std::string_view record =
      R"({"email":"customer.4711@example.com","user":"customer_4711",)"
      R"("created_date":1700000000,"counter":123456,"hashOTP":"9f86d081884c7d659a2feaa0c55ad015"})";
  for (auto _ : state) {
    lib::Result<lib::json::Value> value = lib::json::parse_whole(record);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParsePasscodeRecord);

// The message mixes multi-byte letters with <, >, & and a line break, so both the copying and the
// escaping branches run.
void BM_AppendMessage(benchmark::State& state) {
  const std::string message =
      "Vui lòng kiểm tra email <customer.4711@example.com> & nhập mã xác thực.\n";
  std::string out;
  for (auto _ : state) {
    // clear keeps the capacity, so after the first rounds the loop measures escaping and not
    // growth of the buffer.
    out.clear();
    lib::json::append_string(out, message);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_AppendMessage);

}  // namespace
