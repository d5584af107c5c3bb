/*
 * Speaks enough of the MongoDB wire protocol to answer a driver with what a test scripts. One
 * thread accepts connections and starts another for each, which reads a message, records its
 * command, asks the script and sends the answer in the framing of the request. Without a script,
 * or when the script gives no answer, standalone_answer() replies. The threads and the test meet
 * in Shared under its mutex, and the destructor shuts the sockets down so that the threads end and
 * can be joined.
 */
#include "tests/support/scripted_mongo_server.hpp"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace test {

namespace {

constexpr std::uint32_t kOpReply = 1;
constexpr std::uint32_t kOpQuery = 2004;
constexpr std::uint32_t kOpMsg = 2013;
// A message starts with four little-endian numbers: its length, its id, the id it answers and the
// op code, at offsets 0, 4, 8 and 12.
constexpr std::size_t kHeader = 16;

// Goes from the highest byte down: DD 07 00 00 gives 0, 0, 7 and then 7 * 256 + 221 = 2013. Four
// bytes must be there.
std::uint32_t int32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

void put_int32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Repeats because recv may deliver less than asked for; false when the stream ends or fails early.
bool read_exactly(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

// The reply in the framing of the request: OP_REPLY to a legacy query, OP_MSG otherwise.
std::vector<std::uint8_t> framed(std::uint32_t op_code, std::uint32_t responds_to,
                                 const lib::mongo::Document& reply) {
  const bson_t* document = reply.get();
  std::vector<std::uint8_t> body;
  if (op_code == kOpQuery) {
    put_int32(body, 0);                             // flags
    for (int i = 0; i < 8; ++i) body.push_back(0);  // cursor id
    put_int32(body, 0);                             // starting from
    put_int32(body, 1);                             // documents returned
  } else {
    put_int32(body, 0);  // flags
    body.push_back(0);   // body section
  }
  body.insert(body.end(), bson_get_data(document), bson_get_data(document) + document->len);
  std::vector<std::uint8_t> out;
  // The length counts the header too: an empty document of 5 bytes makes an OP_MSG body of 10 and
  // a length of 26.
  put_int32(out, static_cast<std::uint32_t>(kHeader + body.size()));
  put_int32(out, 1);
  put_int32(out, responds_to);
  put_int32(out, op_code == kOpQuery ? kOpReply : kOpMsg);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The command document of a request; null when the request is neither kind.
bson_t* command_of(const std::vector<std::uint8_t>& message) {
  const std::uint32_t op_code = int32_at(message, 12);
  std::size_t offset = 0;
  if (op_code == kOpMsg) {
    offset = kHeader + 4;
    if (offset >= message.size() || message[offset] != 0) return nullptr;
    offset += 1;
  } else if (op_code == kOpQuery) {
    // The collection name runs to its zero byte, then come two numbers of four bytes: "admin.$cmd"
    // has its zero at 30 and the document at 39.
    offset = kHeader + 4;
    while (offset < message.size() && message[offset] != 0) ++offset;
    offset += 1 + 8;
  } else {
    return nullptr;
  }
  if (offset + 5 > message.size()) return nullptr;
  const std::size_t length = int32_at(message, offset);
  if (length > message.size() - offset) return nullptr;
  // Copies the bytes, so the result does not depend on message; null when the length does not fit
  // the data.
  return bson_new_from_data(message.data() + offset, length);
}

lib::mongo::Document json(const char* text) {
  bson_error_t error;
  bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text), -1, &error);
  if (parsed == nullptr) throw std::runtime_error(error.message);
  return lib::mongo::Document(parsed);
}

}  // namespace

// The mutex guards these fields once the threads run. A descriptor stays in connections until it
// is closed.
struct ScriptedMongoServer::Shared {
  mutable std::mutex mutex;
  Script script;
  std::vector<ReceivedCommand> received;
  std::set<int> connections;
  std::vector<std::thread> threads;
  bool stopping = false;
};

ScriptedMongoServer::ScriptedMongoServer(Script script) : shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("scripted mongo server: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedMongoServer::~ScriptedMongoServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (const int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  // After this join no thread is added, so the list taken below is complete.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(shared_->mutex);
    threads = std::move(shared_->threads);
  }
  // Joined without the lock, which each thread takes to sign off.
  for (std::thread& thread : threads) thread.join();
}

std::string ScriptedMongoServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void ScriptedMongoServer::set_script(Script script) {
  std::lock_guard lock(shared_->mutex);
  shared_->script = std::move(script);
}

std::vector<ReceivedCommand> ScriptedMongoServer::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

// The listener stays open, so a client can connect again at once.
void ScriptedMongoServer::drop_connections(Drop drop) {
  std::lock_guard lock(shared_->mutex);
  for (const int fd : shared_->connections) {
    if (drop == Drop::kReset) {
      // Closing with no time to linger sends a reset; the connection's thread closes it once
      // its read ends.
      const linger none{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
      ::shutdown(fd, SHUT_RD);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

// Names no replica set, so a driver takes the server for a standalone one; cursor id 0 with an
// empty batch ends a find without a getMore.
ScriptedAnswer ScriptedMongoServer::standalone_answer(const ReceivedCommand& command) {
  if (command.name == "hello" || command.name == "isMaster" || command.name == "ismaster") {
    return {.reply = json(R"({"ok": 1, "ismaster": true, "isWritablePrimary": true,
        "helloOk": true, "maxWireVersion": 17, "minWireVersion": 0,
        "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000, "logicalSessionTimeoutMinutes": 30})")};
  }
  if (command.name == "find") {
    return {.reply = json(R"({"ok": 1, "cursor": {"id": {"$numberLong": "0"},
        "ns": "db.collection", "firstBatch": []}})")};
  }
  return {.reply = json(R"({"ok": 1})")};
}

void ScriptedMongoServer::accept_loop() {
  while (true) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const std::uint64_t number = accepted_.fetch_add(1) + 1;
    std::lock_guard lock(shared_->mutex);
    // Checked under the lock that the destructor sets it under: a late connection is either in the
    // set to be shut down or turned away here.
    if (shared_->stopping) {
      ::close(fd);
      return;
    }
    shared_->connections.insert(fd);
    open_.fetch_add(1);
    shared_->threads.emplace_back([this, fd, number] {
      std::vector<std::uint8_t> message;
      while (true) {
        message.assign(kHeader, 0);
        if (!read_exactly(fd, message.data(), kHeader)) break;
        const std::uint32_t length = int32_at(message, 0);
        // A length under 16 would wrap around in the subtraction below; the upper bound is the
        // maxMessageSizeBytes that standalone_answer() announces.
        if (length < kHeader || length > 48'000'000) break;
        message.resize(length);
        if (!read_exactly(fd, message.data() + kHeader, length - kHeader)) break;
        bson_t* command = command_of(message);
        if (command == nullptr) break;
        bson_iter_t first;
        ReceivedCommand received{.connection = number,
                                 .name = bson_iter_init(&first, command) && bson_iter_next(&first)
                                             ? bson_iter_key(&first)
                                             : "",
                                 .command = lib::mongo::Document(command)};
        // Copied under the lock and called outside it, so a script may block or call received(),
        // which already shows this command.
        Script script;
        {
          std::lock_guard hold(shared_->mutex);
          script = shared_->script;
          shared_->received.push_back(received);
        }
        std::optional<ScriptedAnswer> scripted = script ? script(received) : std::nullopt;
        const ScriptedAnswer answer = scripted ? std::move(*scripted) : standalone_answer(received);
        if (answer.close) break;
        // Raw bytes go out unframed, then the connection is kept until the client closes it.
        if (!answer.raw.empty()) {
          write_all(fd, answer.raw);
          std::uint8_t ignored = 0;
          while (::recv(fd, &ignored, 1, 0) > 0) {
          }
          break;
        }
        if (!write_all(fd, framed(int32_at(message, 12), int32_at(message, 4), answer.reply))) {
          break;
        }
      }
      // Erased and closed under one lock, so drop_connections() cannot hit a number that the
      // system has given to a new socket.
      std::lock_guard hold(shared_->mutex);
      shared_->connections.erase(fd);
      ::close(fd);
      open_.fetch_sub(1);
    });
  }
}

}  // namespace test
