/* SPDX-License-Identifier: MIT */
/* A stand-in conversion module for the loader's refusal paths: built several
   times with FAKE_VERSION and FAKE_OMIT_* choosing what it exports. */
#include <stddef.h>
#include <stdint.h>

#ifndef FAKE_OMIT_VERSION
const int32_t _lib_version = FAKE_VERSION;
#endif

#ifndef FAKE_OMIT_OPEN_ATTR
static int32_t descriptor;

void *_icv_open_attr(int32_t flags, void *reserved)
{
    (void)reserved;
    descriptor = flags;
    return &descriptor;
}
#endif

size_t _icv_iconv(void *cd, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft)
{
    (void)cd, (void)inbuf, (void)inleft, (void)outbuf, (void)outleft;
    return 0;
}

#ifndef FAKE_OMIT_ICONVCTL
int32_t _icv_iconvctl(void *cd, int32_t request, void *arg)
{
    (void)cd, (void)request, (void)arg;
    return 0;
}
#endif

void _icv_close(void *cd)
{
    (void)cd;
}
