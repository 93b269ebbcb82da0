// A bounded multi-producer multi-consumer channel with timed send and receive. The
// channel closes for receivers when its last sender is gone and for senders when its
// last receiver is gone; messages still queued then are dropped at once.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirok::core {

enum class ChannelStatus : std::uint8_t {
  Ok,            // sent or received
  Timeout,       // the wait ended with nothing done
  Disconnected,  // the other side is gone (and, for a receive, nothing is queued)
};

namespace detail {

template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

  // Moves `value` into the queue on success; leaves it with the caller otherwise.
  template <class Rep, class Period>
  ChannelStatus send(T& value, std::optional<std::chrono::duration<Rep, Period>> timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return receivers_ == 0 || queue_.size() < capacity_; };
    if (!ready()) {
      if (!timeout) return ChannelStatus::Timeout;
      if (!not_full_.wait_for(lock, *timeout, ready)) return ChannelStatus::Timeout;
    }
    if (receivers_ == 0) return ChannelStatus::Disconnected;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return ChannelStatus::Ok;
  }

  template <class Rep, class Period>
  ChannelStatus receive(std::optional<T>& out,
                        std::optional<std::chrono::duration<Rep, Period>> timeout) {
    out.reset();  // never destroy a message while the lock is held
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !queue_.empty() || senders_ == 0; };
    if (!ready()) {
      if (!timeout) return ChannelStatus::Timeout;
      if (!not_empty_.wait_for(lock, *timeout, ready)) return ChannelStatus::Timeout;
    }
    if (queue_.empty()) return ChannelStatus::Disconnected;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return ChannelStatus::Ok;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void remove_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) {
      lock.unlock();
      not_empty_.notify_all();
    }
  }
  void remove_receiver() {
    std::deque<T> orphans;
    {
      std::lock_guard lock(mutex_);
      if (--receivers_ != 0) return;
      // Nobody can take these any more. They are destroyed outside the lock because
      // their destructors may use other channels.
      orphans.swap(queue_);
    }
    not_full_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  bool has_receivers() const {
    std::lock_guard lock(mutex_);
    return receivers_ > 0;
  }
  bool has_senders() const {
    std::lock_guard lock(mutex_);
    return senders_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  const std::size_t capacity_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.core_) {}
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Releases this end; the last sender gone closes the channel for its receivers.
  void reset() {
    if (core_) std::exchange(core_, nullptr)->remove_sender();
  }
  bool valid() const noexcept { return core_ != nullptr; }

  // Waits up to `timeout` for room. `value` is moved from only when Ok is answered.
  template <class Rep, class Period>
  ChannelStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return ChannelStatus::Disconnected;
    return core_->send(value, std::optional(timeout));
  }
  ChannelStatus try_send(T& value) {
    if (!core_) return ChannelStatus::Disconnected;
    return core_->send(value, std::optional<std::chrono::milliseconds>());
  }
  bool has_receivers() const { return core_ && core_->has_receivers(); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_receiver();
  }
  ChannelReceiver(const ChannelReceiver& other) : ChannelReceiver(other.core_) {}
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelReceiver() { reset(); }

  // Releases this end; the last receiver gone closes the channel for its senders and
  // drops what is still queued.
  void reset() {
    if (core_) std::exchange(core_, nullptr)->remove_receiver();
  }
  bool valid() const noexcept { return core_ != nullptr; }

  // Waits up to `timeout` for a message; Disconnected once the channel is empty and has
  // no sender left.
  template <class Rep, class Period>
  ChannelStatus receive_for(std::optional<T>& out, std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return ChannelStatus::Disconnected;
    return core_->receive(out, std::optional(timeout));
  }
  ChannelStatus try_receive(std::optional<T>& out) {
    if (!core_) return ChannelStatus::Disconnected;
    return core_->receive(out, std::optional<std::chrono::milliseconds>());
  }
  std::size_t queued() const { return core_ ? core_->size() : 0; }
  bool has_senders() const { return core_ && core_->has_senders(); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct BoundedChannel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

// A channel that holds at most `capacity` (> 0) messages.
template <class T>
BoundedChannel<T> make_bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return BoundedChannel<T>{ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace mirok::core
