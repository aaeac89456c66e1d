// SPDX-License-Identifier: MIT
/*
 * The next step's function pointer.
 *
 * glibc keeps the function of a step that it loaded from a shared object
 * mangled with the process's pointer guard (built-in steps hold plain
 * pointers), and it has no public way to unmangle one: calling the stored
 * value crashes. The guard is not ours to read, but our own step holds our own
 * gconv mangled the same way, and we know that function's plain address; so
 * the guard can be worked out under each scheme glibc has used on this
 * architecture, and applied to the next step's pointer. A candidate is
 * believed only when the dynamic linker names it as some module's exported
 * gconv, so a scheme we do not know yields no pointer rather than a wrong one.
 * With a text configuration the next step also names its file, and the loader
 * can give its gconv directly.
 */
#include "next_step.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

extern "C" int gconv(struct __gconv_step *, struct __gconv_step_data *, const unsigned char **,
                     const unsigned char *, unsigned char **, size_t *, int, int);

namespace qeb_gconv {

namespace {

bool names_gconv(uintptr_t candidate) {
    Dl_info info;
    if (candidate == 0 || dladdr(reinterpret_cast<void *>(candidate), &info) == 0) return false;
    return info.dli_sname != nullptr && strcmp(info.dli_sname, "gconv") == 0 &&
           reinterpret_cast<uintptr_t>(info.dli_saddr) == candidate;
}

inline uintptr_t rotr(uintptr_t v, unsigned n) { return (v >> n) | (v << (sizeof v * 8 - n)); }

}  // namespace

__gconv_fct next_function(const struct __gconv_step *step) {
    const struct __gconv_step *next = step + 1;
    if (next->__shlib_handle == nullptr) return next->__fct;  // built into the C library
    const uintptr_t own_plain = reinterpret_cast<uintptr_t>(&gconv);
    const uintptr_t own = reinterpret_cast<uintptr_t>(step->__fct);
    const uintptr_t theirs = reinterpret_cast<uintptr_t>(next->__fct);
    uintptr_t candidates[3];
    size_t n = 0;
#if defined(__x86_64__)
    candidates[n++] = rotr(theirs, 17) ^ (rotr(own, 17) ^ own_plain);
#elif defined(__i386__)
    candidates[n++] = rotr(theirs, 9) ^ (rotr(own, 9) ^ own_plain);
#endif
    candidates[n++] = theirs ^ (own ^ own_plain);
    candidates[n++] = theirs;
    for (size_t i = 0; i < n; ++i)
        if (names_gconv(candidates[i])) return reinterpret_cast<__gconv_fct>(candidates[i]);
    // Text configuration names the next module's file: ask the loader for its gconv.
    if (next->__modname != nullptr) {
        void *h = dlopen(next->__modname, RTLD_LAZY | RTLD_NOLOAD);
        if (h != nullptr) {
            void *f = dlsym(h, "gconv");
            dlclose(h);  // still loaded by glibc; this only drops our reference
            if (f != nullptr) return reinterpret_cast<__gconv_fct>(f);
        }
    }
    return nullptr;
}

}  // namespace qeb_gconv
