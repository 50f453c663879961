// The executable's allocation cache, linked in here as it is into qz, under the patterns that
// would break it: many sizes alive at once on both sides of the largest kept size, blocks
// freed out of order, sized and unsized, and on another thread than the one that took them.

#include "alloc_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Block {
  unsigned char* p;
  size_t n;
  unsigned char fill;
};

Block take(size_t n, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(::operator new(n));
  std::memset(p, fill, n);
  return {p, n, fill};
}

// Untouched since it was filled: no other live block shares its bytes.
bool intact(const Block& b) {
  for (size_t i = 0; i < b.n; ++i) {
    if (b.p[i] != b.fill) return false;
  }
  return true;
}

void give(const Block& b, bool sized) {
  if (sized) {
    ::operator delete(b.p, b.n);
  } else {
    ::operator delete(b.p);
  }
}

size_t pickSize(std::mt19937& rng) {
  static const size_t edges[] = {0, 1, 15, 16, 17, 4080, 4095, 4096, 4097, 70000};
  if (rng() % 4 == 0) return edges[rng() % std::size(edges)];
  return rng() % 5000;
}

// Takes and gives blocks at random, checking each block's alignment when taken and its
// contents when given back.
void churn(std::mt19937& rng, std::vector<Block>& live, int steps) {
  for (int step = 0; step < steps; ++step) {
    if (live.size() < 400 && (live.empty() || rng() % 3 != 0)) {
      Block b = take(pickSize(rng), static_cast<unsigned char>(rng()));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(b.p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << b.n;
      live.push_back(b);
      continue;
    }
    size_t i = rng() % live.size();
    ASSERT_TRUE(intact(live[i])) << live[i].n;
    give(live[i], rng() % 2 == 0);
    live[i] = live.back();
    live.pop_back();
  }
}

TEST(AllocCache, BlocksStayAlignedSeparateAndIntactThroughReuse) {
  std::mt19937 rng(7);
  std::vector<Block> live;
  churn(rng, live, 50000);
  for (const auto& b : live) {
    EXPECT_TRUE(intact(b)) << b.n;
    give(b, false);
  }
}

TEST(AllocCache, BlocksGivenBackOnAnotherThreadServeThatThread) {
  std::mt19937 rng(11);
  std::vector<Block> fromMain;
  for (int i = 0; i < 300; ++i)
    fromMain.push_back(take(pickSize(rng), static_cast<unsigned char>(i)));
  std::thread other([&] {
    std::mt19937 own(13);
    std::vector<Block> live;
    for (const auto& b : fromMain) {
      ASSERT_TRUE(intact(b));
      give(b, true);
    }
    churn(own, live, 20000);
    for (const auto& b : live) {
      EXPECT_TRUE(intact(b));
      give(b, false);
    }
  });
  other.join();
  // The main thread goes on with its own blocks after the other's have come and gone.
  std::vector<Block> live;
  churn(rng, live, 20000);
  for (const auto& b : live) give(b, true);
}

TEST(AllocCache, AFreedBatchOfOneSizeIsHandedOutAgain) {
  if (!qz::allocCacheBuilt) GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back";
  std::vector<void*> first;
  for (int i = 0; i < 200; ++i) first.push_back(::operator new(1000));
  std::set<void*> freed(first.begin(), first.end());
  for (void* p : first) ::operator delete(p);
  for (int i = 0; i < 200; ++i) {
    void* p = ::operator new(1000);
    EXPECT_EQ(freed.count(p), 1u);
    first[i] = p;
  }
  for (void* p : first) ::operator delete(p);
}

}  // namespace
