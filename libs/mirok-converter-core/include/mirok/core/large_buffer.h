// Storage for the big buffers a run fills over and over (parsed batches, copied ticks,
// write and read buffers): from a megabyte up it comes in huge-page blocks (platform.h),
// below that from the ordinary heap. An allocator for containers and an owning array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "mirok/core/platform.h"

namespace mirok::core {

inline constexpr std::size_t kLargeBufferMinBytes = std::size_t{1} << 20;

template <class T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() noexcept = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBufferMinBytes) return std::allocator<T>().allocate(n);
    void* p = platform::reserve_large_buffer(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBufferMinBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      platform::release_large_buffer(p, bytes);
    }
  }

  template <class U>
  friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator<U>&) noexcept {
    return true;
  }
};

// An owned array of a trivially copyable type whose elements are written before they
// are read: nothing initialises them.
template <class T>
struct LargeBufferDeleter {
  std::size_t count = 0;
  void operator()(T* p) const noexcept { LargeBufferAllocator<T>().deallocate(p, count); }
};
template <class T>
using LargeBuffer = std::unique_ptr<T[], LargeBufferDeleter<T>>;

template <class T>
LargeBuffer<T> make_large_buffer(std::size_t count) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  return LargeBuffer<T>(LargeBufferAllocator<T>().allocate(count), LargeBufferDeleter<T>{count});
}

// A container whose storage is large-buffer storage once it reaches a megabyte.
template <class T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace mirok::core
