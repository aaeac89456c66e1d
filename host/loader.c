/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QEB_BUILD_TREE
#error "QEB_BUILD_TREE must name the build directory"
#endif
#ifndef QEB_BUILD_MODULE_DIR
#error "QEB_BUILD_MODULE_DIR must name the build tree's module directory"
#endif
#ifndef QEB_MODULE_DIR_FROM_BIN
#error "QEB_MODULE_DIR_FROM_BIN must give the installed module directory relative to the installed executable's"
#endif

/* Finds, opens and checks conversion modules, filling a qeb_module with their entry points.
   qeb_module_open_name accepts a bare file name (no slash, no ".." anywhere in it), joins it to a
   directory and hands the result to qeb_module_open_path, which does the loading. Without a given
   directory it uses the one worked out from the running executable, found once per process and
   kept in default_dir. The functions of a qeb_module may be called after QEB_LOAD_OK and until
   qeb_module_close, which unloads the library and zeroes the struct. */
int qeb_module_name_ok(const char *name)
{
    return name != NULL && name[0] != '\0' && strchr(name, '/') == NULL &&
           strstr(name, "..") == NULL;
}

/* The running executable's real path (symbolic links resolved); 0 on success. */
static int executable_path(char *out, size_t size)
{
    /* readlink adds no terminator and cuts a long target without saying so. A result that fills
       the whole space offered may therefore be incomplete and is not used. */
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n > 0 && (size_t)n < size - 1) {
        out[n] = '\0';
        return 0;
    }
    /* Without /proc: the name the process was started by, resolved while the
       working directory is still the one it was started in (first call). */
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    char resolved[PATH_MAX];
    if (execfn == NULL || realpath(execfn, resolved) == NULL) return -1;
    if (strlen(resolved) >= size) return -1;
    strcpy(out, resolved);
    return 0;
}

/*
 * dir's parent for each leading "../" of rel, then the rest of rel: the lexical
 * join is exact because dir has no symbolic links left in it.
 */
static int join_relative(char *out, size_t size, const char *dir, const char *rel)
{
    char base[PATH_MAX];
    if (strlen(dir) >= sizeof base) return -1;
    strcpy(base, dir);
    /* With dir "/usr/bin" and rel "../lib/m", one step cuts base to "/usr" and leaves "lib/m",
       giving "/usr/lib/m". */
    while (strncmp(rel, "../", 3) == 0 || strcmp(rel, "..") == 0) {
        char *slash = strrchr(base, '/');
        if (slash == NULL) return -1;
        /* The root's parent is the root. */
        slash[slash == base ? 1 : 0] = '\0';
        rel += rel[2] == '/' ? 3 : 2;
    }
    const char *sep = base[strlen(base) - 1] == '/' || rel[0] == '\0' ? "" : "/";
    int n = snprintf(out, size, "%s%s%s", base, sep, rel);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

static int is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Stays empty when the executable's path cannot be found or joined, which qeb_module_open_name
   reports as QEB_LOAD_NOT_FOUND. */
static char default_dir[PATH_MAX];

static void find_default_dir(void)
{
    char exe[PATH_MAX];
    if (executable_path(exe, sizeof exe) != 0) return;
    char *slash = strrchr(exe, '/');
    if (slash == NULL) return;
    *slash = '\0';
    char installed[PATH_MAX];
    if (join_relative(installed, sizeof installed, exe[0] ? exe : "/", QEB_MODULE_DIR_FROM_BIN) != 0)
        return;

    /* Set before the check, so that if neither directory applies the later error message still
       names the installed place where the module was looked for. */
    strcpy(default_dir, installed);
    if (is_directory(installed)) return;

    /* A binary of this build tree, where nothing is installed beside it, uses
       the modules this build made. */
    char tree[PATH_MAX];
    if (realpath(QEB_BUILD_TREE, tree) == NULL) return;
    size_t len = strlen(tree);
    /* The character after the prefix must end a path component; otherwise an executable in
       /src/build2 would count as inside /src/build. */
    int inside = strncmp(exe, tree, len) == 0 && (exe[len] == '/' || exe[len] == '\0');
    if (inside && strlen(QEB_BUILD_MODULE_DIR) < sizeof default_dir)
        strcpy(default_dir, QEB_BUILD_MODULE_DIR);
}

const char *qeb_module_default_dir(void)
{
    /* Decided once per process, and safely when several threads ask first at
       the same time. */
    static atomic_int state; /* 0 undecided, 1 deciding, 2 decided */
    int expected = 0;
    if (atomic_load_explicit(&state, memory_order_acquire) != 2) {
        /* The one thread that moves state from 0 to 1 does the search, and the others yield until
           it is 2. The release store paired with the acquire loads makes the finished text of
           default_dir visible to them. */
        if (atomic_compare_exchange_strong(&state, &expected, 1)) {
            find_default_dir();
            atomic_store_explicit(&state, 2, memory_order_release);
        } else {
            while (atomic_load_explicit(&state, memory_order_acquire) != 2) sched_yield();
        }
    }
    return default_dir;
}

static void clear(qeb_module *m)
{
    memset(m, 0, sizeof *m);
}

/* target is the address of a pointer variable and size that variable's size. A missing optional
   symbol leaves target as it was, which is null after clear. */
static int resolve(qeb_module *m, const char *symbol, void *target, size_t size, int required,
                   char *err, size_t errlen)
{
    dlerror();
    void *p = dlsym(m->handle, symbol);
    if (p == NULL) {
        if (required) snprintf(err, errlen, "module %s lacks the symbol %s", m->path, symbol);
        return required ? -1 : 0;
    }
    /* dlsym hands out object pointers; POSIX guarantees the function-pointer round trip. */
    memcpy(target, &p, size);
    return 0;
}

qeb_load_status qeb_module_open_path(qeb_module *m, const char *path, char *err, size_t errlen)
{
    clear(m);
    if (path == NULL || path[0] == '\0') {
        snprintf(err, errlen, "empty module path");
        return QEB_LOAD_BAD_NAME;
    }
    /* dlopen searches the library path for a name without '/'; a path must not be searched. */
    int n = snprintf(m->path, sizeof m->path, "%s%s", strchr(path, '/') ? "" : "./", path);
    if (n < 0 || (size_t)n >= sizeof m->path) {
        snprintf(err, errlen, "module path too long: %.200s...", path);
        clear(m);
        return QEB_LOAD_NOT_FOUND;
    }
    struct stat st;
    if (stat(m->path, &st) != 0) {
        snprintf(err, errlen, "module file %s: %s", m->path, strerror(errno));
        clear(m);
        return QEB_LOAD_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(err, errlen, "module file %s is not a regular file", m->path);
        clear(m);
        return QEB_LOAD_NOT_FOUND;
    }
    /* RTLD_NOW makes unresolved references fail here rather than at a first call in
       mid-conversion. RTLD_LOCAL keeps the modules apart, since each exports the same symbol
       names. */
    m->handle = dlopen(m->path, RTLD_NOW | RTLD_LOCAL);
    if (m->handle == NULL) {
        const char *why = dlerror();
        snprintf(err, errlen, "cannot load module %s: %s", m->path, why ? why : "unknown error");
        clear(m);
        return QEB_LOAD_DLOPEN;
    }

    /* The symbol is a variable, not a function, so the version can be read and compared before any
       of the module's code is called through the struct. */
    const int32_t *version = NULL;
    if (resolve(m, "_lib_version", &version, sizeof version, 1, err, errlen) != 0) {
        qeb_module_close(m);
        return QEB_LOAD_NO_SYMBOL;
    }
    m->version = *version;
    if (m->version != QEB_LOADER_INTERFACE_VERSION) {
        /* The message is written before the close because qeb_module_close also wipes m->path. */
        snprintf(err, errlen,
                 "module %s has interface version %d; only version %d is supported", m->path,
                 (int)m->version, QEB_LOADER_INTERFACE_VERSION);
        qeb_module_close(m);
        return QEB_LOAD_BAD_VERSION;
    }
    if (resolve(m, "_icv_open_attr", &m->open_attr, sizeof m->open_attr, 1, err, errlen) != 0 ||
        resolve(m, "_icv_iconv", &m->iconv, sizeof m->iconv, 1, err, errlen) != 0 ||
        resolve(m, "_icv_iconvctl", &m->iconvctl, sizeof m->iconvctl, 1, err, errlen) != 0 ||
        resolve(m, "_icv_close", &m->close, sizeof m->close, 1, err, errlen) != 0) {
        qeb_module_close(m);
        return QEB_LOAD_NO_SYMBOL;
    }
    /* The result is ignored: iconvstr stays null when the module has no such function, and the
       open still succeeds. */
    resolve(m, "_icv_iconvstr", &m->iconvstr, sizeof m->iconvstr, 0, err, errlen);
    return QEB_LOAD_OK;
}

qeb_load_status qeb_module_open_name(qeb_module *m, const char *name, const char *dir, char *err,
                                     size_t errlen)
{
    clear(m);
    if (!qeb_module_name_ok(name)) {
        snprintf(err, errlen,
                 "module name '%s' must be a plain file name (no '/', no '..'); "
                 "give a path to load a module from elsewhere",
                 name ? name : "");
        return QEB_LOAD_BAD_NAME;
    }
    if (dir == NULL) dir = qeb_module_default_dir();
    if (dir[0] == '\0') {
        snprintf(err, errlen,
                 "cannot locate the running executable, so not the module directory beside it "
                 "either; give the module's directory or path");
        return QEB_LOAD_NOT_FOUND;
    }
    char path[sizeof m->path];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path) {
        snprintf(err, errlen, "module path too long in directory %.200s", dir);
        return QEB_LOAD_NOT_FOUND;
    }
    return qeb_module_open_path(m, path, err, errlen);
}

void qeb_module_close(qeb_module *m)
{
    /* A struct that is already closed or zeroed has a null handle, so closing it again does
       nothing more than clear it. */
    if (m->handle != NULL) dlclose(m->handle);
    clear(m);
}
