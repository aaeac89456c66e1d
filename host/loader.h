// SPDX-License-Identifier: MIT
/*
 * Loads a qeb conversion module by file name and resolves its entry points.
 * Plain C interface; every failure comes back as a code and a message that
 * names the file or symbol concerned.
 */
#ifndef QEB_LOADER_H
#define QEB_LOADER_H

#include <stddef.h>
#include <stdint.h>

#include "qeb_iconv_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The only module interface version this loader speaks. */
#define QEB_LOADER_INTERFACE_VERSION 1

typedef enum qeb_load_status {
    QEB_LOAD_OK = 0,
    QEB_LOAD_BAD_NAME,    /* a bare module name contained '/' or '..', or was empty */
    QEB_LOAD_NOT_FOUND,   /* no such file */
    QEB_LOAD_DLOPEN,      /* the file exists but the dynamic loader refused it */
    QEB_LOAD_NO_SYMBOL,   /* a required symbol is missing */
    QEB_LOAD_BAD_VERSION  /* _lib_version is not QEB_LOADER_INTERFACE_VERSION */
} qeb_load_status;

typedef struct qeb_module {
    void *handle;
    int32_t version;
    void *(*open_attr)(int32_t flags, void *reserved);
    size_t (*iconv)(icv_descriptor *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                    size_t *outbytesleft);
    int32_t (*iconvctl)(icv_descriptor *cd, int32_t request, void *arg);
    void (*close)(icv_descriptor *cd);
    /* Optional: null when the module does not provide it. */
    size_t (*iconvstr)(const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                       int32_t flags);
    char path[4096];
} qeb_module;

/*
 * Opens the module at an explicit path (any path; one without '/' is taken
 * relative to the current directory, never searched for).
 * On failure returns the status, writes a one-line message into err and leaves
 * *m closed.
 */
qeb_load_status qeb_module_open_path(qeb_module *m, const char *path, char *err, size_t errlen);

/*
 * Opens the module called name inside dir (qeb_module_default_dir() when dir
 * is null; QEB_LOAD_NOT_FOUND when that is empty). The name must stay inside
 * dir: no '/', no "..".
 */
qeb_load_status qeb_module_open_name(qeb_module *m, const char *name, const char *dir, char *err,
                                     size_t errlen);

/* Checks a bare module name; 1 if acceptable. */
int qeb_module_name_ok(const char *name);

/*
 * The module directory used for bare names: the installed module directory at
 * its place relative to the running executable (symbolic links resolved), so
 * <prefix>/lib/<multiarch>/qeb-iconv for <prefix>/bin/jisconv wherever the
 * tree was installed or moved. A binary inside the build tree it was built in,
 * with no such directory beside it, gets the build's module directory instead.
 * An empty string when the executable cannot be located. Programs installed
 * elsewhere than the tree's bin directory pass the directory themselves (the
 * moduledir of pkg-config's qeb-iconv, or QEB_ICONV_MODULE_DIR in CMake).
 */
const char *qeb_module_default_dir(void);

/* The file name of the ISO-2022-JP-2004 to UTF-16 module. */
#define QEB_DEFAULT_MODULE_NAME "ISO-2022-JP-2004_TO_UTF-16.so"

void qeb_module_close(qeb_module *m);

#ifdef __cplusplus
}
#endif

#endif
