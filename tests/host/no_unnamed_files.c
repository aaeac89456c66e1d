/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into jisconv: a file system that makes no file without a name
 * (open with O_TMPFILE fails with EOPNOTSUPP, as on such file systems), so
 * that the output goes through a temporary file named from the start.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

/* On Linux O_TMPFILE contains the O_DIRECTORY bit. With that bit masked out, a plain open of a
   directory with O_DIRECTORY is not mistaken for a request for an unnamed file. */
#define UNNAMED (O_TMPFILE & ~O_DIRECTORY)

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

/* Reads the optional mode only when the flags say the caller passed one, since va_arg on an
   argument that was never given is undefined. Otherwise 0 is passed on, and open ignores it. */
static mode_t mode_of(int flags, va_list ap)
{
    /* The || binds tighter than the ?:, so either flag alone leads to the read. */
    return (flags & O_CREAT) || (flags & UNNAMED) == UNNAMED ? (mode_t)va_arg(ap, int) : 0;
}

/* Defines a function under the C library's own name, which the dynamic linker finds first because
   this object is preloaded. The refusal comes before the lookup. Other calls go to the next
   definition in search order, found once and kept in a static; calling the name directly would
   recurse. */
#define OPEN(name)                                                   \
    int name(const char *path, int flags, ...)                       \
    {                                                                \
        va_list ap;                                                  \
        va_start(ap, flags);                                         \
        mode_t mode = mode_of(flags, ap);                            \
        va_end(ap);                                                  \
        if ((flags & UNNAMED) == UNNAMED) {                          \
            errno = EOPNOTSUPP;                                      \
            return -1;                                               \
        }                                                            \
        static open_fn next;                                         \
        if (next == NULL) next = (open_fn)dlsym(RTLD_NEXT, #name);   \
        return next(path, flags, mode);                              \
    }

/* The same wrapper with the directory descriptor in front, passed on unchanged. */
#define OPENAT(name)                                                 \
    int name(int dir, const char *path, int flags, ...)              \
    {                                                                \
        va_list ap;                                                  \
        va_start(ap, flags);                                         \
        mode_t mode = mode_of(flags, ap);                            \
        va_end(ap);                                                  \
        if ((flags & UNNAMED) == UNNAMED) {                          \
            errno = EOPNOTSUPP;                                      \
            return -1;                                               \
        }                                                            \
        static openat_fn next;                                       \
        if (next == NULL) next = (openat_fn)dlsym(RTLD_NEXT, #name); \
        return next(dir, path, flags, mode);                         \
    }

/* A program built for 64-bit file offsets may call the 64 names, so each spelling needs its own
   wrapper. */
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
