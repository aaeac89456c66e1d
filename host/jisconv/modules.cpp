// SPDX-License-Identifier: MIT
#include "jisconv/modules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "jisconv/messages.h"

namespace jisconv {

namespace {

// Settles which conversion module serves a pair of encodings, loads it and opens descriptors from
// it. Control starts in role_for, which looks the pair up in kPairs and lets a family file name
// from kModuleFiles override the role found there. That role travels in a ModuleRequest to
// LoadedModule::open, which uses it to pick a file only when the request gives neither a path nor
// a name. open_descriptor then works through the loaded module's function pointers, and a
// Descriptor keeps the module's close, so descriptors have to go before the LoadedModule they came
// from.
struct Pair {
    Encoding from, to;
    Role role;  // the module jisconv picks for it
};

// Each pair stands here once. UTF-32 appears only as a target, so a request to read it ends in
// role_for's usage error. The Iso2022jp rows mirror the Iso2022jp2004 rows, and pairs_that_work
// relies on that: it lists one set and names both encodings for it.
constexpr Pair kPairs[] = {
    {Encoding::Iso2022jp2004, Encoding::Utf8, Role::DecodeToUtf8},
    {Encoding::Iso2022jp2004, Encoding::Utf16, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf16LE, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf16BE, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf32, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf32LE, Role::DecodeToUtf16},
    {Encoding::Iso2022jp2004, Encoding::Utf32BE, Role::DecodeToUtf16},
    {Encoding::Utf8, Encoding::Iso2022jp2004, Role::EncodeFromUtf8},
    {Encoding::Utf16, Encoding::Iso2022jp2004, Role::EncodeFromUtf16},
    {Encoding::Utf16LE, Encoding::Iso2022jp2004, Role::EncodeFromUtf16},
    {Encoding::Utf16BE, Encoding::Iso2022jp2004, Role::EncodeFromUtf16},
    {Encoding::Iso2022jp, Encoding::Utf8, Role::MailToUtf8},
    {Encoding::Iso2022jp, Encoding::Utf16, Role::MailToUtf16},
    {Encoding::Iso2022jp, Encoding::Utf16LE, Role::MailToUtf16},
    {Encoding::Iso2022jp, Encoding::Utf16BE, Role::MailToUtf16},
    {Encoding::Iso2022jp, Encoding::Utf32, Role::MailToUtf16},
    {Encoding::Iso2022jp, Encoding::Utf32LE, Role::MailToUtf16},
    {Encoding::Iso2022jp, Encoding::Utf32BE, Role::MailToUtf16},
    {Encoding::Utf8, Encoding::Iso2022jp, Role::Rfc1468FromUtf8},
    {Encoding::Utf16, Encoding::Iso2022jp, Role::Rfc1468FromUtf16},
    {Encoding::Utf16LE, Encoding::Iso2022jp, Role::Rfc1468FromUtf16},
    {Encoding::Utf16BE, Encoding::Iso2022jp, Role::Rfc1468FromUtf16},
};

struct ModuleFile {
    // Views a literal, so the characters end in a NUL; LoadedModule::open hands data() to the
    // loader as a C string.
    std::string_view file;
    Role role;
    std::string_view converts;
};

// The family's module files; a file of another name is taken to be the module of the pair asked for.
constexpr ModuleFile kModuleFiles[] = {
    {"ISO-2022-JP-2004_TO_UTF-16.so", Role::DecodeToUtf16, "ISO-2022-JP-2004 to UTF-16"},
    {"ISO-2022-JP-2004_TO_UTF-8.so", Role::DecodeToUtf8, "ISO-2022-JP-2004 to UTF-8"},
    {"UTF-16_TO_ISO-2022-JP-2004.so", Role::EncodeFromUtf16, "UTF-16 to ISO-2022-JP-2004"},
    {"UTF-8_TO_ISO-2022-JP-2004.so", Role::EncodeFromUtf8, "UTF-8 to ISO-2022-JP-2004"},
    {"ISO-2022-JP_TO_UTF-16.so", Role::MailToUtf16, "ISO-2022-JP to UTF-16"},
    {"ISO-2022-JP_TO_UTF-8.so", Role::MailToUtf8, "ISO-2022-JP to UTF-8"},
    {"UTF-16_TO_ISO-2022-JP.so", Role::Rfc1468FromUtf16, "UTF-16 to ISO-2022-JP"},
    {"UTF-8_TO_ISO-2022-JP.so", Role::Rfc1468FromUtf8, "UTF-8 to ISO-2022-JP"},
};

const ModuleFile &module_file(Role role)
{
    for (const ModuleFile &m : kModuleFiles)
        if (m.role == role) return m;
    // Every role in kPairs has its row above, so a role that came from role_for does not get this
    // far.
    return kModuleFiles[0];
}

bool utf16_source(Encoding e) { return e == Encoding::Utf16 || e == Encoding::Utf16LE || e == Encoding::Utf16BE; }

// Whether a module of role r can carry out the pair from -> to.
bool serves(Role r, Encoding from, Encoding to)
{
    switch (r) {
    // The target may be UTF-8 too, which is wider than kPairs: ISO-2022-JP-2004_TO_UTF-16.so can
    // be named for a conversion to UTF-8.
    case Role::DecodeToUtf16: return from == Encoding::Iso2022jp2004 && !is_jis(to);
    case Role::DecodeToUtf8: return from == Encoding::Iso2022jp2004 && to == Encoding::Utf8;
    // Encoding has no such latitude: a module that reads UTF-16 is refused for UTF-8 input.
    case Role::EncodeFromUtf16: return to == Encoding::Iso2022jp2004 && utf16_source(from);
    case Role::EncodeFromUtf8: return to == Encoding::Iso2022jp2004 && from == Encoding::Utf8;
    case Role::MailToUtf16: return from == Encoding::Iso2022jp && !is_jis(to);
    case Role::MailToUtf8: return from == Encoding::Iso2022jp && to == Encoding::Utf8;
    case Role::Rfc1468FromUtf16: return to == Encoding::Iso2022jp && utf16_source(from);
    case Role::Rfc1468FromUtf8: return to == Encoding::Iso2022jp && from == Encoding::Utf8;
    }
    return false;
}

std::string_view base_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string pairs_that_work()
{
    std::string decode, encode;
    for (const Pair &p : kPairs) {
        if (p.from == Encoding::Iso2022jp || p.to == Encoding::Iso2022jp) continue;  // the same forms
        // With the Iso2022jp rows skipped, Iso2022jp2004 stands on exactly one side of each row,
        // and that side tells whether the other encoding is a target or a source.
        std::string &list = p.from == Encoding::Iso2022jp2004 ? decode : encode;
        if (!list.empty()) list += ", ";
        list += canonical_name(p.from == Encoding::Iso2022jp2004 ? p.to : p.from);
    }
    return "ISO-2022-JP-2004 or ISO-2022-JP to " + decode + "; " + encode + " to ISO-2022-JP-2004 or ISO-2022-JP";
}

Role role_for(Encoding from, Encoding to, const char *named)
{
    const Pair *pair = nullptr;
    for (const Pair &p : kPairs)
        if (p.from == from && p.to == to) pair = &p;
    if (pair == nullptr)
        usage_error("cannot convert from " + std::string(canonical_name(from)) + " to " +
                    std::string(canonical_name(to)) + " (the pairs that work: " + pairs_that_work() + ")");
    Role role = pair->role;
    if (named == nullptr) return role;
    for (const ModuleFile &m : kModuleFiles) {
        if (base_name(named) != m.file) continue;
        if (!serves(m.role, from, to))
            usage_error("the module " + quoted(named) + " converts " + std::string(m.converts) + ", not " +
                        std::string(canonical_name(from)) + " to " + std::string(canonical_name(to)));
        // The file's role replaces the pair's: ISO-2022-JP-2004_TO_UTF-16.so named for target
        // UTF-8 turns DecodeToUtf8 into DecodeToUtf16. A file outside the family matches no row
        // and keeps the pair's role.
        role = m.role;
    }
    return role;
}

LoadedModule::~LoadedModule()
{
    // After a failed open, or none, m_ holds no module to close.
    if (open_) qeb_module_close(&m_);
}

qeb_load_status LoadedModule::open(const ModuleRequest &request, std::string &err)
{
    const char *name = request.name ? request.name : module_file(request.role).file.data();
    std::vector<char> buf(4096 + 256);
    qeb_load_status st = request.path ? qeb_module_open_path(&m_, request.path, buf.data(), buf.size())
                                      : qeb_module_open_name(&m_, name, request.dir, buf.data(), buf.size());
    open_ = st == QEB_LOAD_OK;
    if (open_) return st;
    // The loader names the file as it is; here it is written as every name is.
    err = buf.data();
    std::string path;
    if (request.path) {
        path = std::strchr(request.path, '/') ? request.path : std::string("./") + request.path;
    } else {
        const char *dir = request.dir ? request.dir : qeb_module_default_dir();
        path = std::string(dir) + "/" + name;
    }
    std::string safe = shown(path);
    // The search resumes behind the inserted text, because safe could itself contain path and
    // would then be replaced again without end.
    if (safe != path)
        for (size_t at = err.find(path); at != std::string::npos; at = err.find(path, at + safe.size()))
            err.replace(at, path.size(), safe);
    return st;
}

Descriptor open_descriptor(const qeb_module &mod, int32_t behavior)
{
    void *cd = mod.open_attr(behavior, nullptr);
    // ICV_FAILED_OPEN needs its own test beside null: a unique_ptr takes any non-null value for a
    // live descriptor and would pass it to close.
    if (cd == ICV_FAILED_OPEN || cd == nullptr) {
        error_msg(std::string("the module cannot open a conversion: ") + std::strerror(errno));
        return Descriptor(nullptr, DescriptorCloser{mod.close});
    }
    return Descriptor(static_cast<icv_descriptor *>(cd), DescriptorCloser{mod.close});
}

}  // namespace jisconv
