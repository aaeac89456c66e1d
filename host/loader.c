#define _GNU_SOURCE
#include "loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QEB_BUILD_TREE
#error "QEB_BUILD_TREE must name the build directory"
#endif
#ifndef QEB_BUILD_MODULE_DIR
#error "QEB_BUILD_MODULE_DIR must name the build tree's module directory"
#endif
#ifndef QEB_INSTALL_MODULE_DIR
#error "QEB_INSTALL_MODULE_DIR must name the installed module directory"
#endif

int qeb_module_name_ok(const char *name)
{
    return name != NULL && name[0] != '\0' && strchr(name, '/') == NULL &&
           strstr(name, "..") == NULL;
}

const char *qeb_module_default_dir(void)
{
    /* Computed once: the answer cannot change while the process runs. */
    static int decided;
    static const char *dir;
    if (decided) return dir;
    decided = 1;
    dir = QEB_INSTALL_MODULE_DIR;

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return dir;
    exe[n] = '\0';
    char tree[PATH_MAX];
    if (realpath(QEB_BUILD_TREE, tree) == NULL) return dir;
    size_t len = strlen(tree);
    if (strncmp(exe, tree, len) == 0 && exe[len] == '/') dir = QEB_BUILD_MODULE_DIR;
    return dir;
}

static void clear(qeb_module *m)
{
    memset(m, 0, sizeof *m);
}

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
    m->handle = dlopen(m->path, RTLD_NOW | RTLD_LOCAL);
    if (m->handle == NULL) {
        const char *why = dlerror();
        snprintf(err, errlen, "cannot load module %s: %s", m->path, why ? why : "unknown error");
        clear(m);
        return QEB_LOAD_DLOPEN;
    }

    const int32_t *version = NULL;
    if (resolve(m, "_lib_version", &version, sizeof version, 1, err, errlen) != 0) {
        qeb_module_close(m);
        return QEB_LOAD_NO_SYMBOL;
    }
    m->version = *version;
    if (m->version != QEB_LOADER_INTERFACE_VERSION) {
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
    if (m->handle != NULL) dlclose(m->handle);
    clear(m);
}
