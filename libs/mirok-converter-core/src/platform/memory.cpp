#include <sys/mman.h>

#include <cstdint>

#include "mirok/core/platform.h"

namespace mirok::core::platform {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) noexcept {
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

}  // namespace

void* reserve_large_buffer(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePageBytes) return nullptr;
  const std::size_t size = whole_huge_pages(bytes);
  // One huge page more than needed, so that the block can start on a huge-page
  // boundary; the ends outside it go back at once.
  const std::size_t mapped = size + kHugePageBytes;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = start + mapped - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  // A hint: where the kernel has no huge pages to give the block is ordinary memory.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release_large_buffer(void* buffer, std::size_t bytes) noexcept {
  if (buffer != nullptr) ::munmap(buffer, whole_huge_pages(bytes));
}

}  // namespace mirok::core::platform
