// What a sanitizer build changes about the memory figures an end-to-end test
// can read off the server it started.

#ifndef STROV_TESTS_SUPPORT_SANITIZER_BUILD_H_
#define STROV_TESTS_SUPPORT_SANITIZER_BUILD_H_

namespace strov::test {

// AddressSanitizer keeps freed blocks in quarantine (up to 256 MiB), so under
// it the resident set says nothing of what the server holds; ThreadSanitizer
// shadows what is touched, and its shadow of memory freed stays resident. Its
// runtime also maps its shadow through the first mmap it finds, a preloaded
// stand-in's too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSetShowsBuffers = false;
#else
inline constexpr bool kResidentSetShowsBuffers = true;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr long kSanitizerMemoryFactor = 4;
inline constexpr bool kResidentSetDropsWhenFreed = false;
inline constexpr bool kMappingsCanBeInterposed = false;
#else
inline constexpr long kSanitizerMemoryFactor = 1;
inline constexpr bool kResidentSetDropsWhenFreed = kResidentSetShowsBuffers;
inline constexpr bool kMappingsCanBeInterposed = true;
#endif

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_SANITIZER_BUILD_H_
