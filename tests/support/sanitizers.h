// Whether this test program is built under a sanitizer, for the few tests
// whose measure a sanitizer changes (resident memory, threads of libraries
// built without it). GCC names the sanitizers with macros of its own, clang
// through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VARNEL_UNDER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VARNEL_UNDER_ASAN)
#define VARNEL_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VARNEL_UNDER_TSAN)
#define VARNEL_UNDER_TSAN 1
#endif
#endif
