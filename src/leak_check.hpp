// The leak check of a sanitizer build at the client's end.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUENMAR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENMAR_LEAK_CHECK 1
#endif
#endif

#ifdef QUENMAR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace quenmar {

// The client ends with _exit, which skips LeakSanitizer's check at exit, so
// a build with AddressSanitizer runs that check here; a leak ends the
// process with the sanitizer's error status. Other builds do nothing.
inline void check_leaks_before_exit() {
#ifdef QUENMAR_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}

}  // namespace quenmar
