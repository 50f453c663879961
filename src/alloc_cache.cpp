// The program's operator new and delete: small blocks that are freed stay with the freeing
// thread, one list per size, and are handed out again before the C allocator is asked. The
// tunnel allocates and frees the same few sizes for every webhook with many webhooks in
// flight at once, which the C allocator's own per-thread cache (a few blocks per size) cannot
// absorb: past it, every block takes the allocator's slow path both ways.
//
// Built into the qz executable only.

#include "alloc_cache.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#ifndef QZ_ALLOC_CACHE_OFF

namespace {

// Every block starts with a header of one granule, which keeps what follows aligned as
// operator new must, and says which size list the block returns to (0: none).
constexpr std::size_t granule = 16;
static_assert(granule >= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
constexpr std::size_t largestKept = 4096;
constexpr std::size_t sizes = largestKept / granule;
// What one thread keeps, at most: beyond it freed blocks go back to the C allocator.
constexpr std::size_t keptBytesPerSize = 256u << 10;
constexpr std::size_t keptBytesInAll = 4u << 20;

struct alignas(granule) Header {
  std::size_t units;  // block size in granules, or 0 for a block that is not kept
};
static_assert(sizeof(Header) == granule);

struct FreeBlock {
  FreeBlock* next;
};

// Zero-initialised and trivially destructible: no guard on each use, nothing run at thread
// exit (what a finished thread kept is left to the process's end).
struct Cache {
  FreeBlock* head[sizes];
  std::size_t bytes[sizes];
  std::size_t total;
};
thread_local Cache cache;

void* allocate(std::size_t n) noexcept {
  std::size_t units = n == 0 ? 1 : (n + granule - 1) / granule;
  if (units <= sizes) {
    Cache& c = cache;
    std::size_t i = units - 1;
    if (FreeBlock* b = c.head[i]) {
      c.head[i] = b->next;
      c.bytes[i] -= units * granule;
      c.total -= units * granule;
      return b;
    }
  } else if (n > std::size_t(-1) - 2 * granule) {
    return nullptr;
  } else {
    units = 0;
  }
  std::size_t body = units != 0 ? units * granule : n;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + body));
  if (h == nullptr) return nullptr;
  h->units = units;
  return h + 1;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  std::size_t units = h->units;
  if (units != 0) {
    Cache& c = cache;
    std::size_t i = units - 1, size = units * granule;
    if (c.bytes[i] + size <= keptBytesPerSize && c.total + size <= keptBytesInAll) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = c.head[i];
      c.head[i] = b;
      c.bytes[i] += size;
      c.total += size;
      return;
    }
  }
  std::free(h);
}

}  // namespace

void* operator new(std::size_t n) {
  for (;;) {
    if (void* p = allocate(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  release(p);
}

void operator delete(void* p, std::size_t) noexcept {
  release(p);
}

#endif
