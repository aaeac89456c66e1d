// SPDX-License-Identifier: MIT
/*
 * jisconv: converts ISO-2022-JP-2004 text to UTF-8, UTF-16 or UTF-32, and
 * UTF-8 or UTF-16 text to ISO-2022-JP-2004, through the conversion module for
 * that direction, streaming in fixed-size chunks like iconv(1).
 *
 * options: the command line; modules: the module for the pair; output_file:
 * where the text goes; converter: the files through the module a chunk at a
 * time; transcode: the module's output in the target form; positions: where a
 * conversion stopped and the message; stats: --stats; messages: diagnostics.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jisconv/converter.h"
#include "jisconv/file_handle.h"
#include "jisconv/messages.h"
#include "jisconv/mime.h"
#include "jisconv/modules.h"
#include "jisconv/names.h"
#include "jisconv/options.h"
#include "jisconv/output_file.h"
#include "jisconv/stats.h"
#include "jisconv/transcode.h"

#ifndef JISCONV_VERSION
#define JISCONV_VERSION "unknown"
#endif

namespace jisconv {

namespace {

constexpr int kExitConversion = 1;
constexpr int kExitUsage = 2;

Feed feed_of(const Options &o)
{
    if (o.restore_bits != 0) return Feed::Raw;
    if (decodes_to_utf16(o.module.role)) return Feed::Utf16Units;
    return decodes(o.module.role) ? Feed::Utf8 : Feed::Iso2022jp;
}

Input input_of(const Options &o)
{
    switch (o.from) {
    case Encoding::Utf8: return Input::Utf8;
    case Encoding::Utf16: return Input::Utf16;
    case Encoding::Utf16LE: return Input::Utf16LE;
    case Encoding::Utf16BE: return Input::Utf16BE;
    default: return Input::Iso2022jp;
    }
}

// iconv(1) ends with status 1 when //IGNORE dropped something; the output is
// whole all the same. True when nothing was dropped.
bool said_dropped(const icv_descriptor &cd)
{
    uint64_t illegal = cd.illegal_discarded, nonident = cd.nonident_discarded;
    if (illegal == 0 && nonident == 0) return true;
    error_msg("//IGNORE dropped " + std::to_string(illegal) + " illegal sequence" + (illegal == 1 ? "" : "s") +
              " and " + std::to_string(nonident) + " character" + (nonident == 1 ? "" : "s") +
              " without a counterpart; the rest is converted (exit status 1, as iconv gives)");
    return false;
}

int run_main(const Options &o)
{
    LoadedModule module;
    std::string load_error;
    qeb_load_status st = module.open(o.module, load_error);
    if (st != QEB_LOAD_OK) {
        error_msg(load_error);
        return st == QEB_LOAD_BAD_NAME ? kExitUsage : kExitConversion;
    }
    const qeb_module &mod = module.get();
    if (o.version) {
        std::printf("jisconv %s\nmodule: %s\nmodule interface version: %d\n", JISCONV_VERSION,
                    shown(mod.path).c_str(), static_cast<int>(mod.version));
        return 0;
    }

    install_signal_handlers();
    Destination dest;
    if (!dest.open(o.output)) return kExitConversion;
    int32_t behavior = o.behavior();
    Descriptor cd = open_descriptor(mod, behavior);
    if (!cd) {
        dest.fail();
        return kExitConversion;
    }
    Descriptor pacer(nullptr, DescriptorCloser{mod.close});
    if ((behavior & ICV_REPLACE_INVALID) && !o.encoding()) {
        pacer = open_descriptor(mod, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD | (behavior & ICV_RESTORE_MASK));
        if (!pacer) {
            dest.fail();
            return kExitConversion;
        }
    }

    Sink sink(dest.fd(), dest.name(), o.encoding() ? Target::Utf8 : o.target(), feed_of(o), o.stats);
    Converter cv(mod, std::move(cd), std::move(pacer), input_of(o), behavior, o.chunk, sink, o.widen_katakana(),
                 o.from == Encoding::Iso2022jp2004);

    int status = 0;
    uint64_t bytes_read = 0;
    std::vector<const char *> files = o.files;
    if (files.empty()) files.push_back("-");
    for (size_t i = 0; i < files.size(); i++) {
        std::string_view arg = files[i];
        bool is_stdin = arg == "-";
        std::string name = is_stdin ? "(standard input)" : shown(arg);
        if (i > 0 && !cv.reset()) {
            status = kExitConversion;
            break;
        }
        FileHandle in = is_stdin ? FileHandle(STDIN_FILENO, false) : FileHandle(::open(files[i], O_RDONLY), true);
        if (!in.valid()) {
            // As iconv(1) does: report it and go on with the other files.
            error_msg("cannot open " + name + ": " + std::strerror(errno));
            status = kExitConversion;
            continue;
        }
        Converter::Outcome outcome = cv.convert_stream(in.get(), name, bytes_read);
        if (outcome != Converter::Outcome::Done) status = kExitConversion;
        if (outcome == Converter::Outcome::Stopped) break;
    }
    if (!cv.flush()) status = kExitConversion;
    if (o.stats)
        print_stats(cv.descriptor(), {o.restore_bits != 0, sink.characters(), cv.count(), bytes_read, sink.written()});
    if (status == 0 && !dest.commit()) status = kExitConversion;
    if (status != 0) {
        dest.fail();
        return status;
    }
    return o.ignore && !said_dropped(cv.descriptor()) ? kExitConversion : status;
}

}  // namespace

}  // namespace jisconv

int main(int argc, char **argv)
{
    using namespace jisconv;
    try {
        Options o = parse_options(argc, argv);
        if (o.help) {
            print_help();
            return 0;
        }
        if (o.list) {
            print_names();
            return 0;
        }
        return o.mime ? run_mime(o) : run_main(o);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, e.message.c_str(),
                     kProgram);
        return kExitUsage;
    } catch (const std::bad_alloc &) {
        error_msg("out of memory");
        return kExitConversion;
    }
}
