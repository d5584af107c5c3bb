// A MongoDB server of the test's own on a loopback port, for what no real server can be made to
// do: answer as a chosen member of a replica set, change its mind about being the primary, ask
// for an iteration count out of bounds, announce a reply it never sends. It speaks just enough
// of the wire protocol for the driver and for the event loops' connections (the legacy query of
// the driver's first handshake and OP_MSG), and keeps every command it received, so that a test
// reads what each connection sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/mongo/document.hpp"

namespace test {

// One command as the server received it.
struct ReceivedCommand {
  // Counts the server's connections from 1, in the order they were accepted.
  std::uint64_t connection = 0;
  std::string name;
  lib::mongo::Document command;
};

// What the server answers one command with.
struct ScriptedAnswer {
  // The reply document.
  lib::mongo::Document reply;
  // When not empty, these bytes go out in place of a reply, and the connection then answers
  // nothing more until the client closes it or the server stops.
  std::vector<std::uint8_t> raw;
  // Closes the connection instead of answering.
  bool close = false;
};

class ScriptedMongoServer {
 public:
  // Answers each command; nothing leaves it to the standard answers (standalone_answer).
  using Script = std::function<std::optional<ScriptedAnswer>(const ReceivedCommand&)>;

  explicit ScriptedMongoServer(Script script = {});
  ~ScriptedMongoServer();
  ScriptedMongoServer(const ScriptedMongoServer&) = delete;
  ScriptedMongoServer& operator=(const ScriptedMongoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string host() const;
  // Replaces the script, for the commands received from now on.
  void set_script(Script script);
  // Every command received so far, in order.
  std::vector<ReceivedCommand> received() const;
  // Connections accepted so far, and those open now.
  std::uint64_t accepted() const { return accepted_.load(); }
  std::uint64_t open() const { return open_.load(); }
  // Ends every open connection, and goes on accepting: closed in order, or reset, as a firewall
  // that forgot them answers the next packet.
  enum class Drop { kClose, kReset };
  void drop_connections(Drop drop = Drop::kClose);

  // The standard answers: a standalone server of wire version 17 for the handshakes, an empty
  // batch for a find, and "ok" for everything else.
  static ScriptedAnswer standalone_answer(const ReceivedCommand& command);

 private:
  struct Shared;
  void accept_loop();

  std::shared_ptr<Shared> shared_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> accepted_ = 0;
  std::atomic<std::uint64_t> open_ = 0;
  std::thread acceptor_;
};

}  // namespace test
