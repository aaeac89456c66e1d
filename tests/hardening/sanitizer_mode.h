// SPDX-License-Identifier: MIT
// QEB_UNDER_SANITIZER is 1 in builds with AddressSanitizer or ThreadSanitizer,
// where the heaviest sweeps take a lighter but still fixed share of their inputs.
#ifndef QEB_SANITIZER_MODE_H
#define QEB_SANITIZER_MODE_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEB_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEB_UNDER_SANITIZER 1
#endif
#endif
#ifndef QEB_UNDER_SANITIZER
#define QEB_UNDER_SANITIZER 0
#endif

#endif
