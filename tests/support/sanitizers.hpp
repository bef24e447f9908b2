#pragma once
// Whether this build runs under AddressSanitizer or ThreadSanitizer; GCC and
// clang say so differently. A sanitizer's allocator serves malloc with books
// of its own (libc's counters stay 0), keeps freed memory aside, and the
// code runs several times slower.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NWTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NWTEST_SANITIZED 1
#endif
#endif

// AddressSanitizer alone (its leak checker can be called).
#if defined(__SANITIZE_ADDRESS__)
#define NWTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NWTEST_ASAN 1
#endif
#endif

// ThreadSanitizer alone.
#if defined(__SANITIZE_THREAD__)
#define NWTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NWTEST_TSAN 1
#endif
#endif

namespace nwtest {
#ifdef NWTEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
}  // namespace nwtest
