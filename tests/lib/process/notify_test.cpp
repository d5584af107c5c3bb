/*
 * Checks the messages sent to a systemd-style service manager by receiving them on a real Unix
 * datagram socket. The fixture binds the socket and publishes its path in NOTIFY_SOCKET, so it
 * must exist before a notify function is called. The remaining tests cover the variable being
 * unset and naming a socket that does not exist.
 */
#include "lib/process/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A datagram socket in a directory of its own, standing in for the service manager's, and
// named by NOTIFY_SOCKET while the test runs.
class NotifySocket {
 public:
  NotifySocket() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/notify-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/socket";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // A constructor cannot use ASSERT macros, so the result is kept for the test to check.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    // Closing a Unix socket does not remove its file, so the directory goes with everything in it.
    std::filesystem::remove_all(dir_);
  }

  bool bound() const { return bound_; }

  // The next message, or "" when none comes within a second.
  std::string receive() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) return "";
    char buffer[4096];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    // One recv takes one datagram, so the result is exactly one message, even when that has
    // several lines.
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : "";
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, EachMessageReachesTheSocketOfNotifySocket) {
  const NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ASSERT_TRUE(lib::process::notify_status("Waiting for MongoDB"));
  EXPECT_EQ(manager.receive(), "STATUS=Waiting for MongoDB");
  ASSERT_TRUE(lib::process::notify_ready("Serving"));
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Serving");
  ASSERT_TRUE(lib::process::notify_stopping("Draining"));
  EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Draining");
}

TEST(Notify, ALineFeedCannotAddAnAssignment) {
  const NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ASSERT_TRUE(lib::process::notify_status("one\nREADY=1"));
  // Assignments are separated by line feeds. The one in the text becomes a space, so READY=1 stays
  // part of the status.
  EXPECT_EQ(manager.receive(), "STATUS=one READY=1");
}

TEST(Notify, WithoutNotifySocketNothingIsSentAndNothingFails) {
  ::unsetenv("NOTIFY_SOCKET");
  // Running without a service manager is normal, so the calls report success.
  EXPECT_TRUE(lib::process::notify_ready("Serving"));
  EXPECT_TRUE(lib::process::notify_stopping("Draining"));
  EXPECT_TRUE(lib::process::notify_status("Waiting"));
}

TEST(Notify, ASocketThatIsGoneIsAFailure) {
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify-socket", 1);
  const lib::Status sent = lib::process::notify_ready("Serving");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("service manager notification: "), std::string::npos);
}

}  // namespace
