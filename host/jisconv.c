/*
 * jisconv: converts ISO-2022-JP-2004 text to UTF-8 or UTF-16 through the
 * conversion module, streaming in fixed-size chunks like iconv(1).
 *
 * Each file is read a chunk at a time into one buffer: a few bytes of history,
 * the bytes carried over from the last chunk, then the new ones. The module is
 * called on a prefix of that; what it leaves (an incomplete character, EINVAL)
 * is carried. Its UTF-16 output collects in a fixed buffer that is written out
 * after every chunk and whenever the module reports E2BIG. The module's own
 * byte-order mark is dropped from each file's output; -t UTF-16 writes one mark
 * for the whole output, -t UTF-8 transcodes the code units here.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "loader.h"

#ifndef JISCONV_VERSION
#define JISCONV_VERSION "unknown"
#endif

enum { EXIT_CONVERSION = 1, EXIT_USAGE = 2 };

#define DEFAULT_CHUNK ((size_t)64 * 1024)
#define MAX_CHUNK ((size_t)64 * 1024 * 1024)
/* The largest output of one unit is a hex notation run with its escape replay
   (well under 100 bytes); the output buffer never goes below this. */
#define MIN_OUT 256
/* One input byte gives at most one hex notation (12 bytes), counting an escape
   sequence's replay against the escape's own bytes; the mark adds 2. */
#define MAX_OUT_PER_BYTE 12
/* Bytes before a cut that must hold no ESC (hex replay) and no I/N (restoration),
   and how far back from the end of a chunk a cut may move to find such a place. */
#define CUT_WINDOW 12
#define CUT_SEARCH 4092
/* Carried bytes: a cut moved back plus the incomplete unit behind it. */
#define CARRY_MAX (CUT_SEARCH + 4)
#define PACER_OUT 4096

typedef enum { TO_UTF8, TO_UTF16, TO_UTF16LE } target_t;

static const char *program = "jisconv";

/* ---- options ---- */

typedef struct options {
    target_t target;
    int32_t illegal_bits;  /* -1 while not given */
    int32_t truncated_bits;
    int32_t nonident_bits;
    int32_t restore_bits;
    const char *output;
    size_t chunk;
    int stats;
    const char *module_name;
    const char *module_path;
    const char *module_dir;
    int help;
    int version;
} options;

static void usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    exit(EXIT_USAGE);
}

static void print_help(void)
{
    printf(
        "Usage: %s [OPTION]... [FILE]...\n"
        "Convert ISO-2022-JP-2004 text in the FILEs (standard input when there are none,\n"
        "or for '-') to UTF-8 or UTF-16 on standard output. Each file is converted as a\n"
        "stream of its own, starting in ASCII; conversion stops at the first error.\n"
        "\n"
        "Output:\n"
        "  -t, --to-code=NAME   UTF-8 (the default; no byte-order mark),\n"
        "                       UTF-16 (little-endian; one mark FF FE at the start of the\n"
        "                       output, however many files), or UTF-16LE (no mark)\n"
        "  -f, --from-code=NAME accepted for iconv compatibility; only ISO-2022-JP-2004\n"
        "  -o, --output=FILE    write to FILE instead of standard output\n"
        "\n"
        "Bad input:\n"
        "      --illegal=fail|discard|replace|hex\n"
        "                       an illegal byte sequence stops the conversion (fail, the\n"
        "                       default), is dropped (discard), becomes U+FFFD (replace)\n"
        "                       or becomes IL--XX, the hex notation of its first byte\n"
        "                       (hex); conversion then goes on after that first byte\n"
        "  -c                   same as --illegal=discard\n"
        "      --truncated=fail|replace\n"
        "                       input that ends inside a character or escape sequence is\n"
        "                       an error (fail, the default) or becomes U+FFFD (replace)\n"
        "      --nonident=replace|discard|omit|hex\n"
        "                       a character without an identical Unicode counterpart\n"
        "                       becomes U+FFFD (replace, the default), is dropped\n"
        "                       (discard or omit) or becomes NI--XX for each of its\n"
        "                       bytes (hex)\n"
        "      --restore-hex=il|ni|both\n"
        "                       turn IL--XX and/or NI--XX notation in ASCII text back\n"
        "                       into the byte it names, written raw into the output;\n"
        "                       the output is then not well-formed UTF-16, so this\n"
        "                       works only with -t UTF-16\n"
        "  How these combine: the module has one bit for \"replace\" in --illegal and\n"
        "  --truncated. --illegal=replace therefore also replaces truncated input, and\n"
        "  --truncated=replace also replaces illegal input unless --illegal=discard or\n"
        "  --illegal=hex is given; asking one of them to replace and the other to fail\n"
        "  is refused. Under --nonident=discard or omit a replaced sequence is dropped,\n"
        "  under --nonident=hex it becomes NI--XX of its last byte. Hex notation is\n"
        "  preceded by the notation of an escape sequence standing right before it.\n"
        "\n"
        "Other:\n"
        "      --stats          print to standard error the number of non-identical\n"
        "                       conversions and the bytes read and written\n"
        "      --chunk-size=N   read the input N bytes at a time (default %zu)\n"
        "      --module=NAME    load the module NAME from the module directory (default\n"
        "                       %s);\n"
        "                       NAME may not contain '/' or '..'\n"
        "      --module-dir=DIR the module directory for --module (default\n"
        "                       %s)\n"
        "      --module-path=PATH\n"
        "                       load the module file PATH, wherever it is\n"
        "  -h, --help           show this help\n"
        "  -V, --version        show the version and the module's interface version\n"
        "\n"
        "Errors name the file, the line and the byte offset (from 0) of the first byte\n"
        "of the offending sequence, and its bytes in hex. Exit status: 0 success,\n"
        "1 conversion, input/output or module error, 2 usage error.\n",
        program, DEFAULT_CHUNK, QEB_DEFAULT_MODULE_NAME, qeb_module_default_dir());
}

static int32_t pick(const char *opt, const char *value, const char *const names[],
                    const int32_t bits[], size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(value, names[i]) == 0) return bits[i];
    char choices[128] = "";
    for (size_t i = 0; i < n; i++) {
        strcat(choices, names[i]);
        if (i + 1 < n) strcat(choices, ", ");
    }
    usage_error("invalid value '%s' for --%s (choose %s)", value, opt, choices);
    return 0;
}

static target_t parse_target(const char *s)
{
    static const struct {
        const char *name;
        target_t target;
    } names[] = {{"UTF-8", TO_UTF8},   {"UTF8", TO_UTF8},        {"UTF-16", TO_UTF16},
                 {"UTF16", TO_UTF16},  {"UTF-16LE", TO_UTF16LE}, {"UTF16LE", TO_UTF16LE}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcasecmp(s, names[i].name) == 0) return names[i].target;
    usage_error("cannot convert to '%s' (choose UTF-8, UTF-16 or UTF-16LE)", s);
    return TO_UTF8;
}

static size_t parse_chunk(const char *s)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v == 0 || v > MAX_CHUNK)
        usage_error("invalid --chunk-size '%s' (a number of bytes from 1 to %zu)", s, MAX_CHUNK);
    return (size_t)v;
}

enum {
    OPT_ILLEGAL = 256,
    OPT_TRUNCATED,
    OPT_NONIDENT,
    OPT_RESTORE,
    OPT_STATS,
    OPT_CHUNK,
    OPT_MODULE,
    OPT_MODULE_PATH,
    OPT_MODULE_DIR
};

static int parse_options(int argc, char **argv, options *o)
{
    static const struct option longopts[] = {
        {"to-code", required_argument, NULL, 't'},
        {"from-code", required_argument, NULL, 'f'},
        {"output", required_argument, NULL, 'o'},
        {"illegal", required_argument, NULL, OPT_ILLEGAL},
        {"truncated", required_argument, NULL, OPT_TRUNCATED},
        {"nonident", required_argument, NULL, OPT_NONIDENT},
        {"restore-hex", required_argument, NULL, OPT_RESTORE},
        {"stats", no_argument, NULL, OPT_STATS},
        {"chunk-size", required_argument, NULL, OPT_CHUNK},
        {"module", required_argument, NULL, OPT_MODULE},
        {"module-path", required_argument, NULL, OPT_MODULE_PATH},
        {"module-dir", required_argument, NULL, OPT_MODULE_DIR},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0}};
    static const char *const illegal_names[] = {"fail", "discard", "replace", "hex"};
    static const int32_t illegal_bits[] = {0, ICV_ILLEGAL_DISCARD, ICV_REPLACE_INVALID,
                                           ICV_ILLEGAL_REPLACE_HEX};
    static const char *const truncated_names[] = {"fail", "replace"};
    static const int32_t truncated_bits[] = {0, ICV_REPLACE_INVALID};
    static const char *const nonident_names[] = {"replace", "discard", "omit", "hex"};
    static const int32_t nonident_bits[] = {0, ICV_NONIDENT_DISCARD, ICV_NONIDENT_OMIT,
                                            ICV_NONIDENT_REPLACE_HEX};
    static const char *const restore_names[] = {"il", "ni", "both"};
    static const int32_t restore_bits[] = {ICV_ILLEGAL_RESTORE_HEX, ICV_NONIDENT_RESTORE_HEX,
                                           ICV_RESTORE_MASK};

    memset(o, 0, sizeof *o);
    o->target = TO_UTF8;
    o->illegal_bits = -1;
    o->truncated_bits = -1;
    o->chunk = DEFAULT_CHUNK;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":t:f:o:chV", longopts, NULL)) != -1) {
        switch (c) {
        case 't': o->target = parse_target(optarg); break;
        case 'f':
            if (strcasecmp(optarg, "ISO-2022-JP-2004") != 0 &&
                strcasecmp(optarg, "ISO2022JP2004") != 0)
                usage_error("cannot convert from '%s' (only ISO-2022-JP-2004)", optarg);
            break;
        case 'o': o->output = optarg; break;
        case 'c': o->illegal_bits = ICV_ILLEGAL_DISCARD; break;
        case OPT_ILLEGAL: o->illegal_bits = pick("illegal", optarg, illegal_names, illegal_bits, 4); break;
        case OPT_TRUNCATED:
            o->truncated_bits = pick("truncated", optarg, truncated_names, truncated_bits, 2);
            break;
        case OPT_NONIDENT: o->nonident_bits = pick("nonident", optarg, nonident_names, nonident_bits, 4); break;
        case OPT_RESTORE: o->restore_bits = pick("restore-hex", optarg, restore_names, restore_bits, 3); break;
        case OPT_STATS: o->stats = 1; break;
        case OPT_CHUNK: o->chunk = parse_chunk(optarg); break;
        case OPT_MODULE: o->module_name = optarg; break;
        case OPT_MODULE_PATH: o->module_path = optarg; break;
        case OPT_MODULE_DIR: o->module_dir = optarg; break;
        case 'h': o->help = 1; break;
        case 'V': o->version = 1; break;
        case ':': usage_error("option '%s' needs a value", argv[optind - 1]); break;
        default:
            if (optopt != 0 && optopt < 256)
                usage_error("unknown option '-%c'", optopt);
            usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (o->help || o->version) return optind;

    if (o->illegal_bits == ICV_REPLACE_INVALID && o->truncated_bits == 0)
        usage_error("--illegal=replace also replaces truncated input; it cannot be combined "
                    "with --truncated=fail");
    if (o->truncated_bits == ICV_REPLACE_INVALID && o->illegal_bits == 0)
        usage_error("--truncated=replace also replaces illegal input unless --illegal=discard "
                    "or --illegal=hex is given; it cannot be combined with --illegal=fail");
    if (o->restore_bits != 0 && o->target != TO_UTF16)
        usage_error("--restore-hex writes raw bytes into the output, which is then not "
                    "well-formed UTF-16; it works only with -t UTF-16");
    if (o->module_name && o->module_path)
        usage_error("give either --module or --module-path, not both");
    if (o->module_dir && o->module_path)
        usage_error("--module-dir applies to --module names, not to --module-path");
    if (o->module_name && !qeb_module_name_ok(o->module_name))
        usage_error("module name '%s' may not contain '/' or '..' (use --module-path for a "
                    "module file elsewhere)",
                    o->module_name);
    return optind;
}

static int32_t behavior_word(const options *o)
{
    int32_t w = 0;
    if (o->illegal_bits > 0) w |= o->illegal_bits;
    if (o->truncated_bits > 0) w |= o->truncated_bits;
    return w | o->nonident_bits | o->restore_bits;
}

/* ---- output ---- */

typedef struct sink {
    int fd;
    const char *name;
    target_t target;
    int verbatim;         /* restoration: the module's bytes exactly, marks included */
    int host_mark_due;    /* UTF-16: one mark before the first byte of all output */
    int module_mark_left; /* bytes of this stream's module mark still to drop */
    int have_odd;
    unsigned char odd;
    uint32_t high; /* high surrogate waiting for its partner, 0 if none */
    unsigned char *u8;
    size_t u8size;
    uint64_t written;
} sink;

static void error_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

static int write_all(sink *s, const void *data, size_t len)
{
    const char *p = data;
    while (len > 0) {
        ssize_t n = write(s->fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_msg("cannot write %s: %s", s->name, strerror(errno));
            return -1;
        }
        p += n;
        len -= (size_t)n;
        s->written += (uint64_t)n;
    }
    return 0;
}

static size_t put_utf8(unsigned char *d, uint32_t cp)
{
    if (cp < 0x80) {
        d[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        d[0] = (unsigned char)(0xC0 | cp >> 6);
        d[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        d[0] = (unsigned char)(0xE0 | cp >> 12);
        d[1] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
        d[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    d[0] = (unsigned char)(0xF0 | cp >> 18);
    d[1] = (unsigned char)(0x80 | (cp >> 12 & 0x3F));
    d[2] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
    d[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

static int module_fault(const char *what)
{
    error_msg("the module produced %s (a fault in the module)", what);
    return -1;
}

/* UTF-16LE code units to UTF-8; a pair or a code unit may be split across calls. */
static int transcode_utf8(sink *s, const unsigned char *p, size_t len)
{
    size_t n = 0;
    while (len > 0) {
        unsigned lo, hi;
        if (s->have_odd) {
            lo = s->odd;
            hi = *p++;
            len--;
            s->have_odd = 0;
        } else if (len == 1) {
            s->odd = *p;
            s->have_odd = 1;
            break;
        } else {
            lo = p[0];
            hi = p[1];
            p += 2;
            len -= 2;
        }
        uint32_t u = lo | hi << 8;
        uint32_t cp;
        if (s->high != 0) {
            if (u < 0xDC00 || u > 0xDFFF) return module_fault("a high surrogate without its low surrogate");
            cp = 0x10000 + ((s->high - 0xD800) << 10) + (u - 0xDC00);
            s->high = 0;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            s->high = u;
            continue;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return module_fault("a low surrogate without its high surrogate");
        } else {
            cp = u;
        }
        n += put_utf8(s->u8 + n, cp);
        if (n + 4 > s->u8size) {
            if (write_all(s, s->u8, n) != 0) return -1;
            n = 0;
        }
    }
    return n > 0 ? write_all(s, s->u8, n) : 0;
}

static int sink_put(sink *s, const unsigned char *p, size_t len)
{
    if (s->verbatim) return write_all(s, p, len);
    while (s->module_mark_left > 0 && len > 0) {
        unsigned char expected = s->module_mark_left == 2 ? 0xFF : 0xFE;
        if (*p != expected) return module_fault("output that does not begin with the byte-order mark FF FE");
        p++;
        len--;
        s->module_mark_left--;
    }
    if (len == 0) return 0;
    switch (s->target) {
    case TO_UTF16:
        if (s->host_mark_due) {
            static const unsigned char mark[2] = {0xFF, 0xFE};
            s->host_mark_due = 0;
            if (write_all(s, mark, 2) != 0) return -1;
        }
        return write_all(s, p, len);
    case TO_UTF16LE: return write_all(s, p, len);
    case TO_UTF8: return transcode_utf8(s, p, len);
    }
    return -1;
}

/* After a stream: nothing may be left half-written; the next stream brings a new mark. */
static int sink_end_stream(sink *s)
{
    if (s->have_odd) return module_fault("an odd number of bytes");
    if (s->high != 0) return module_fault("a high surrogate at the end of a file's output");
    s->module_mark_left = s->verbatim ? 0 : 2;
    return 0;
}

/* ---- conversion ---- */

typedef struct converter {
    const qeb_module *mod;
    icv_descriptor *cd;
    /* With ICV_REPLACE_INVALID the module would replace a character cut by the end
       of a chunk; this second descriptor, which never replaces, finds where the
       complete units of a chunk end, so that the real one is only given those.
       The cut before it has no ESC in the bytes before it, so no unit that ends
       there was judged by a byte the real call will not see. */
    icv_descriptor *pacer;
    int guard_esc;
    int guard_notation;
    unsigned char *out;
    size_t outsize, outlen;
    unsigned char *scratch;
    size_t count;
    sink out_sink;
} converter;

static int flush(converter *cv)
{
    size_t n = cv->outlen;
    cv->outlen = 0;
    return sink_put(&cv->out_sink, cv->out, n);
}

/* Converts in[0,len) until it is used up or the module stops with an error other
   than E2BIG; *done is what it consumed, *err the errno it stopped with or 0. */
static int run(converter *cv, const unsigned char *in, size_t len, size_t *done, int *err)
{
    const char *ip = (const char *)in;
    size_t left = len;
    *err = 0;
    /* The replay before a hex notation does not survive an E2BIG restart (a new
       call has no history), so with hex output every call gets room for all of it. */
    if (cv->guard_esc && cv->outlen > 0 && flush(cv) != 0) return -1;
    for (;;) {
        size_t before = cv->outlen;
        char *op = (char *)cv->out + before;
        size_t room = cv->outsize - before;
        size_t r = cv->mod->iconv(cv->cd, &ip, &left, &op, &room);
        int e = errno;
        cv->outlen = (size_t)((unsigned char *)op - cv->out);
        if (r != ICV_FAILED) {
            cv->count = r;
            break;
        }
        if (e != E2BIG) {
            *err = e;
            break;
        }
        if (before == 0 && cv->outlen == 0) {
            module_fault("E2BIG with an empty output buffer");
            return -1;
        }
        if (flush(cv) != 0) return -1;
    }
    *done = (size_t)((const unsigned char *)ip - in);
    return 0;
}

/* Where the complete units of in[0,len) end, judged by the pacer descriptor. */
static int pace(converter *cv, const unsigned char *in, size_t len, size_t *end)
{
    const char *ip = (const char *)in;
    size_t left = len;
    for (;;) {
        char *op = (char *)cv->scratch;
        size_t room = PACER_OUT;
        size_t r = cv->mod->iconv(cv->pacer, &ip, &left, &op, &room);
        int e = errno;
        if (r != ICV_FAILED || e == EINVAL) break;
        if (e != E2BIG || op == (char *)cv->scratch) {
            module_fault(e == E2BIG ? "E2BIG with an empty output buffer" : "an error where none is possible");
            return -1;
        }
    }
    *end = (size_t)((const unsigned char *)ip - in);
    return 0;
}

/*
 * A chunk boundary must not change the output. The module replays an escape
 * sequence before a hex notation only within one call, and restores a notation
 * only when its six bytes lie in one call; so when those behaviours are on, the
 * call ends at a place with no ESC (or no I and N) in the bytes before it. The
 * bytes just before base[0] (hist of them) count too.
 */
static size_t choose_cut(const converter *cv, const unsigned char *base, size_t hist, size_t avail)
{
    if (!cv->guard_esc && !cv->guard_notation) return avail;
    ptrdiff_t lowest = avail > CUT_SEARCH ? (ptrdiff_t)(avail - CUT_SEARCH) : 0;
    ptrdiff_t start = -(ptrdiff_t)hist;
    ptrdiff_t stop = lowest - CUT_WINDOW > start ? lowest - CUT_WINDOW : start;
    /* Walk down from the end; the first run of CUT_WINDOW quiet bytes ends at the cut. */
    size_t run = 0;
    for (ptrdiff_t i = (ptrdiff_t)avail - 1; i >= stop; i--) {
        unsigned char b = base[i];
        int loud = (cv->guard_esc && b == 0x1B) || (cv->guard_notation && (b == 'I' || b == 'N'));
        run = loud ? 0 : run + 1;
        if (run == CUT_WINDOW) return (size_t)(i + CUT_WINDOW);
    }
    /* Fewer bytes than a window since the start of the file: nothing precedes them. */
    if (stop == start && hist < CUT_WINDOW && start + (ptrdiff_t)run >= lowest)
        return (size_t)(start + (ptrdiff_t)run);
    /* No quiet place within reach: a replay or restoration may differ at this boundary. */
    return avail;
}

static size_t count_lf(const unsigned char *p, size_t n)
{
    size_t lines = 0;
    const unsigned char *end = p + n;
    while ((p = memchr(p, '\n', (size_t)(end - p))) != NULL) {
        lines++;
        p++;
    }
    return lines;
}

static void hex_bytes(char *dst, size_t dstlen, const unsigned char *p, size_t n)
{
    size_t at = 0;
    dst[0] = '\0';
    for (size_t i = 0; i < n && at + 4 < dstlen; i++)
        at += (size_t)snprintf(dst + at, dstlen - at, i ? " %02X" : "%02X", p[i]);
}

/* The length of the illegal sequence at in[0]: the shortest prefix the module rejects
   with EILSEQ. Failed calls leave the descriptor as it was. */
static size_t illegal_length(converter *cv, const unsigned char *in, size_t avail)
{
    size_t limit = avail < 4 ? avail : 4;
    for (size_t k = 1; k <= limit; k++) {
        const char *ip = (const char *)in;
        size_t left = k;
        char *op = (char *)cv->scratch;
        size_t room = PACER_OUT;
        size_t r = cv->mod->iconv(cv->cd, &ip, &left, &op, &room);
        if (r == ICV_FAILED && errno == EILSEQ) return k;
        if (r != ICV_FAILED || errno != EINVAL) break;
    }
    return limit;
}

typedef struct input_state {
    unsigned char *buf; /* CUT_WINDOW bytes of history, then the carry and the chunk */
    size_t chunk;
} input_state;

static int convert_stream(converter *cv, input_state *is, int fd, const char *name,
                          uint64_t *bytes_read)
{
    unsigned char *base = is->buf + CUT_WINDOW;
    size_t hist = 0, carry = 0;
    uint64_t offset = 0, lines = 0; /* of base[0] in the file */
    for (;;) {
        ssize_t n;
        do n = read(fd, base + carry, is->chunk);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_msg("cannot read %s: %s", name, strerror(errno));
            return -1;
        }
        *bytes_read += (uint64_t)n;
        int eof = n == 0;
        size_t avail = carry + (size_t)n;
        size_t cut = eof ? avail : choose_cut(cv, base, hist, avail);
        if (!eof && cv->pacer != NULL && pace(cv, base, cut, &cut) != 0) return -1;

        size_t done;
        int err;
        if (run(cv, base, cut, &done, &err) != 0) return -1;
        if (err == EILSEQ || (err == EINVAL && eof) || (err != 0 && err != EINVAL)) {
            /* What converted before the error goes out first. */
            (void)flush(cv);
            char hex[64];
            uint64_t line = lines + count_lf(base, done) + 1;
            uint64_t at = offset + done;
            if (err == EILSEQ) {
                hex_bytes(hex, sizeof hex, base + done, illegal_length(cv, base + done, cut - done));
                error_msg("%s: line %" PRIu64 ", byte offset %" PRIu64 ": illegal input sequence %s",
                          name, line, at, hex);
            } else if (err == EINVAL) {
                hex_bytes(hex, sizeof hex, base + done, cut - done);
                error_msg("%s: line %" PRIu64 ", byte offset %" PRIu64
                          ": input ends inside a character or escape sequence (%s)",
                          name, line, at, hex);
            } else {
                error_msg("%s: byte offset %" PRIu64 ": conversion failed: %s", name, at, strerror(err));
            }
            return -1;
        }
        if (eof && done != avail) {
            module_fault("a successful result without using up the input");
            return -1;
        }
        if (flush(cv) != 0) return -1;
        lines += count_lf(base, done);
        offset += done;
        carry = avail - done;
        size_t keep = hist + done < CUT_WINDOW ? hist + done : CUT_WINDOW;
        memmove(is->buf + CUT_WINDOW - keep, base + done - keep, keep + carry);
        hist = keep;
        if (eof) return sink_end_stream(&cv->out_sink);
    }
}

static int reset(converter *cv)
{
    /* A module may close a shift state at reset; whatever it writes is output. */
    size_t dummy = 0;
    char *op = (char *)cv->out + cv->outlen;
    size_t room = cv->outsize - cv->outlen;
    if (cv->mod->iconv(cv->cd, NULL, &dummy, &op, &room) == ICV_FAILED) {
        error_msg("the module's reset call failed: %s", strerror(errno));
        return -1;
    }
    cv->outlen = (size_t)((unsigned char *)op - cv->out);
    if (cv->pacer != NULL) {
        char *sp = (char *)cv->scratch;
        size_t sroom = PACER_OUT;
        cv->mod->iconv(cv->pacer, NULL, &dummy, &sp, &sroom);
    }
    return 0;
}

static icv_descriptor *open_descriptor(const qeb_module *mod, int32_t behavior)
{
    void *cd = mod->open_attr(behavior, NULL);
    if (cd == ICV_FAILED_OPEN || cd == NULL) {
        error_msg("the module cannot open a conversion: %s", strerror(errno));
        return NULL;
    }
    return cd;
}

int main(int argc, char **argv)
{
    options o;
    int first_file = parse_options(argc, argv, &o);
    if (o.help) {
        print_help();
        return 0;
    }

    qeb_module mod;
    char err[4096 + 256];
    qeb_load_status st =
        o.module_path ? qeb_module_open_path(&mod, o.module_path, err, sizeof err)
                      : qeb_module_open_name(&mod, o.module_name ? o.module_name : QEB_DEFAULT_MODULE_NAME,
                                             o.module_dir, err, sizeof err);
    if (st != QEB_LOAD_OK) {
        error_msg("%s", err);
        return st == QEB_LOAD_BAD_NAME ? EXIT_USAGE : EXIT_CONVERSION;
    }
    if (o.version) {
        printf("jisconv %s\nmodule: %s\nmodule interface version: %d\n", JISCONV_VERSION, mod.path,
               (int)mod.version);
        qeb_module_close(&mod);
        return 0;
    }

    int status = 0;
    converter cv;
    memset(&cv, 0, sizeof cv);
    cv.mod = &mod;
    input_state is = {NULL, o.chunk};
    int32_t behavior = behavior_word(&o);
    /* The pacer needs the quiet cut too: an illegal escape sequence is judged by
       bytes after the one it consumes, which must not lie beyond the real call's end. */
    cv.guard_esc =
        (behavior & (ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX | ICV_REPLACE_INVALID)) != 0;
    cv.guard_notation = (behavior & ICV_RESTORE_MASK) != 0;
    cv.outsize = o.chunk > MIN_OUT ? o.chunk : MIN_OUT;
    if (cv.guard_esc) cv.outsize = (CARRY_MAX + o.chunk) * MAX_OUT_PER_BYTE + MIN_OUT;
    sink *s = &cv.out_sink;
    s->fd = STDOUT_FILENO;
    s->name = "standard output";
    s->target = o.target;
    s->verbatim = o.restore_bits != 0;
    s->host_mark_due = o.target == TO_UTF16 && !s->verbatim;
    s->module_mark_left = s->verbatim ? 0 : 2;
    s->u8size = DEFAULT_CHUNK + 8;

    is.buf = malloc(CUT_WINDOW + CARRY_MAX + o.chunk);
    cv.out = malloc(cv.outsize);
    cv.scratch = malloc(PACER_OUT);
    s->u8 = malloc(s->u8size);
    uint64_t bytes_read = 0;
    if (!is.buf || !cv.out || !cv.scratch || !s->u8) {
        error_msg("out of memory");
        status = EXIT_CONVERSION;
        goto done;
    }
    if (o.output != NULL) {
        s->fd = open(o.output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        s->name = o.output;
        if (s->fd < 0) {
            error_msg("cannot open %s: %s", o.output, strerror(errno));
            status = EXIT_CONVERSION;
            goto done;
        }
    }
    if ((cv.cd = open_descriptor(&mod, behavior)) == NULL) {
        status = EXIT_CONVERSION;
        goto done;
    }
    if ((behavior & ICV_REPLACE_INVALID) &&
        (cv.pacer = open_descriptor(&mod, ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD |
                                              (behavior & ICV_RESTORE_MASK))) == NULL) {
        status = EXIT_CONVERSION;
        goto done;
    }

    int nfiles = argc - first_file;
    for (int i = 0; i < (nfiles > 0 ? nfiles : 1); i++) {
        const char *arg = nfiles > 0 ? argv[first_file + i] : "-";
        int is_stdin = strcmp(arg, "-") == 0;
        const char *name = is_stdin ? "(standard input)" : arg;
        if (i > 0 && reset(&cv) != 0) {
            status = EXIT_CONVERSION;
            break;
        }
        int fd = is_stdin ? STDIN_FILENO : open(arg, O_RDONLY);
        if (fd < 0) {
            error_msg("cannot open %s: %s", arg, strerror(errno));
            status = EXIT_CONVERSION;
            break;
        }
        int r = convert_stream(&cv, &is, fd, name, &bytes_read);
        if (!is_stdin) close(fd);
        if (r != 0) {
            status = EXIT_CONVERSION;
            break;
        }
    }
    if (flush(&cv) != 0) status = EXIT_CONVERSION;
    if (o.stats)
        fprintf(stderr,
                "non-identical conversions: %zu\nbytes read: %" PRIu64 "\nbytes written: %" PRIu64 "\n",
                cv.count, bytes_read, s->written);
    if (o.output != NULL && s->fd >= 0 && close(s->fd) != 0) {
        error_msg("cannot write %s: %s", o.output, strerror(errno));
        status = EXIT_CONVERSION;
    }

done:
    if (cv.cd) mod.close(cv.cd);
    if (cv.pacer) mod.close(cv.pacer);
    qeb_module_close(&mod);
    free(is.buf);
    free(cv.out);
    free(cv.scratch);
    free(s->u8);
    return status;
}
