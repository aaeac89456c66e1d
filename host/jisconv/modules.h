// SPDX-License-Identifier: MIT
/*
 * Which conversion module serves a pair of encodings, and opening it: the
 * module file and the descriptors jisconv converts with.
 */
#ifndef JISCONV_MODULES_H
#define JISCONV_MODULES_H

#include <cstdint>
#include <memory>
#include <string>

#include "jisconv/encodings.h"
#include "loader.h"

namespace jisconv {

// "ISO-2022-JP-2004 or ISO-2022-JP to UTF-8, UTF-16, ...; UTF-8, ... to ISO-2022-JP-2004 or ISO-2022-JP"
std::string pairs_that_work();

// The role of the module for from -> to; named is the file --module or
// --module-path gives, or null. A usage error when no module serves the pair
// or the named family module converts something else.
Role role_for(Encoding from, Encoding to, const char *named);

// The module the command line asks for: a file anywhere (path), a name in the
// module directory (name, dir), or the family's module for the role.
struct ModuleRequest {
    Role role = Role::DecodeToUtf8;
    const char *name = nullptr;
    const char *path = nullptr;
    const char *dir = nullptr;
};

class LoadedModule {
public:
    LoadedModule() = default;
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    ~LoadedModule();

    // On failure the message is in err.
    qeb_load_status open(const ModuleRequest &request, std::string &err);
    const qeb_module &get() const { return m_; }

private:
    qeb_module m_{};
    bool open_ = false;
};

struct DescriptorCloser {
    void (*close)(icv_descriptor *);
    void operator()(icv_descriptor *cd) const { close(cd); }
};
using Descriptor = std::unique_ptr<icv_descriptor, DescriptorCloser>;

// Empty after a reported failure.
Descriptor open_descriptor(const qeb_module &mod, int32_t behavior);

}  // namespace jisconv

#endif
