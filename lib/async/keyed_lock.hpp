// Serialises coroutines that work on the same key (an e-mail address, say) without holding a
// thread while they wait: at most one holder per key, others queue in arrival order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lib::async {

class KeyedLock {
  using Token = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& executor) : token(executor, 1) {}
    Token token;
    std::size_t users = 0;
  };

 public:
  // Released when destroyed; movable so that it can be returned from acquire.
  class Guard {
   public:
    Guard(KeyedLock* owner, std::string key, std::shared_ptr<Entry> entry)
        : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (entry_) owner_->release(key_, entry_);
    }

   private:
    KeyedLock* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  boost::asio::awaitable<Guard> acquire(std::string key) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto& slot = entries_[key];
      if (!slot) {
        slot = std::make_shared<Entry>(executor);
        slot->token.try_send(boost::system::error_code{});
      }
      entry = slot;
      ++entry->users;
    }
    co_await entry->token.async_receive(boost::asio::use_awaitable);
    co_return Guard(this, std::move(key), std::move(entry));
  }

 private:
  void release(const std::string& key, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    entry->token.try_send(boost::system::error_code{});
    if (--entry->users == 0) entries_.erase(key);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace lib::async
