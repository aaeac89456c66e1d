// SPDX-License-Identifier: MIT
/*
 * The descriptor frame: allocation, release and the control requests.
 */
#include "family/qeb_iconv_common.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "family/family_internal.h"

namespace {

#if defined(__SSE2__)
template <size_t... i>
inline void zero_lines(unsigned char *p, std::index_sequence<i...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i), _mm_setzero_si128()), ...);
}
#endif

// Every byte zero, as a new descriptor starts. Compilers make a memset of this
// size a string instruction, which takes longer to start than the stores take.
inline void zero_descriptor(icv_descriptor *cd) {
    unsigned char *const p = reinterpret_cast<unsigned char *>(cd);
#if defined(__SSE2__)
    constexpr size_t lines = sizeof(icv_descriptor) / 16;
    zero_lines(p, std::make_index_sequence<lines>{});
    memset(p + 16 * lines, 0, sizeof(icv_descriptor) - 16 * lines);
#else
    memset(p, 0, sizeof(icv_descriptor));
#endif
}

}  // namespace

extern "C" {

void *_icv_open(void) { return _icv_open_attr(0, nullptr); }

// Nothing is kept from a close for the next open: a caller that closed a
// descriptor twice would be handed memory the allocator gives out again. Freed
// at once, a second close or a use after close is the C library's and the
// sanitizers' to catch.
void _icv_close(icv_descriptor *cd) {
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    free(cd);
}

icv_descriptor *__icv_open_attr(int32_t flags) {
    icv_descriptor *const cd = static_cast<icv_descriptor *>(malloc(sizeof(icv_descriptor)));
    if (cd == nullptr) {
        errno = ENOMEM;
        return static_cast<icv_descriptor *>(ICV_FAILED_OPEN);
    }
    zero_descriptor(cd);
    cd->esc_history = nullptr;
    cd->behavior = flags;
    return cd;
}

int32_t _icv_iconvctl(icv_descriptor *cd, int32_t request, void *arg) {
    int32_t *value = static_cast<int32_t *>(arg);
    switch (static_cast<uint32_t>(request)) {
    case ICVCTL_GET_BEHAVIOR:
        *value = cd->behavior;
        return cd->behavior;
    case ICVCTL_GET_DISCARD:
        *value = (cd->behavior & ICV_DISCARD_MASK) != 0;
        return 0;
    case ICVCTL_GET_OMIT:
        *value = (cd->behavior & ICV_NONIDENT_OMIT) != 0;
        return 0;
    case ICVCTL_SET_BEHAVIOR:
        cd->behavior = *value;
        return 0;
    case ICVCTL_SET_DISCARD:
        if (*value != 0)
            cd->behavior = ICV_DISCARD_MASK;
        else
            cd->behavior &= ~ICV_DISCARD_MASK;
        return 0;
    case ICVCTL_SET_OMIT:
        errno = ENOTSUP;
        return -1;
    case ICVCTL_GET_QUERY_FLAG:
        *value = cd->query_flag;
        return 0;
    default:
        // Success here would tell a caller that a request it relies on took effect.
        errno = ENOTSUP;
        return -1;
    }
}

}  // extern "C"
