#pragma once

// Whether this test program was built with AddressSanitizer. Such builds run several times slower,
// so checks that depend on a time budget (and fail closed when it runs out) expect that outcome
// there too.
namespace vm::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace vm::test
