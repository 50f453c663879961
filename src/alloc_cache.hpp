#pragma once
// Whether this build carries the executable's allocation cache: the sanitizer builds keep the
// C allocator, whose checks a cache would hide.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZ_ALLOC_CACHE_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_ALLOC_CACHE_OFF 1
#endif

namespace qz {
#ifdef QZ_ALLOC_CACHE_OFF
inline constexpr bool allocCacheBuilt = false;
#else
inline constexpr bool allocCacheBuilt = true;
#endif
}  // namespace qz
