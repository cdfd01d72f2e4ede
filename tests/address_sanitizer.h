#pragma once

// Whether this build runs under AddressSanitizer: GCC says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VIRELUCE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIRELUCE_ADDRESS_SANITIZER 1
#endif
#endif

// And under ThreadSanitizer: __SANITIZE_THREAD__ for GCC.
#if defined(__SANITIZE_THREAD__)
#define VIRELUCE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VIRELUCE_THREAD_SANITIZER 1
#endif
#endif
