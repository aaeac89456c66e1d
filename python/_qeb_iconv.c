/* SPDX-License-Identifier: MIT */
/*
 * The C half of the qeb_iconv package: codecs over the family's modules,
 * opened with dlopen by name from the module directory beside the installed
 * package (or the build tree's, for an extension built there).
 *
 * Decoding goes to UTF-8 (the decoder's UTF-8 module) and the str is made by
 * CPython's UTF-8 reader; encoding hands the UTF-8 module the str's own bytes
 * when it is ASCII, or UTF-8 made here. Python's error names map to behaviour
 * words; any other handler runs on the strict word and is called at each
 * failure.
 */
#define PY_SSIZE_T_CLEAN
#define _GNU_SOURCE
#include <Python.h>

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "loader.h"

#ifndef QEB_PY_MODULE_DIR_FROM_PACKAGE
#error "QEB_PY_MODULE_DIR_FROM_PACKAGE must give the module directory relative to the installed package"
#endif
#ifndef QEB_PY_BUILD_TREE
#error "QEB_PY_BUILD_TREE must name the build directory"
#endif
#ifndef QEB_PY_BUILD_MODULE_DIR
#error "QEB_PY_BUILD_MODULE_DIR must name the build tree's module directory"
#endif

/* Gives Python a Codec for whole strings and Decoder and Encoder objects for streams. An errors
   name becomes a mode, which indexes the word tables and the descriptor caches; range tests on it
   also decide whether a whole string may take the UTF-16 path, so the order of the constants
   matters. That path goes first where it applies and leaves what it cannot finish to the UTF-8
   path, where run_decode and encode_range handle failures. Streams own one descriptor each and
   carry unfinished input between calls. */
enum mode { MODE_STRICT, MODE_IGNORE, MODE_REPLACE, MODE_HEX, MODE_RESTORE, MODE_HANDLER, MODE_COUNT };

/* Behaviour words, for the last call of a conversion and for the calls before
 * it: ICV_REPLACE_INVALID replaces what a call's input ends inside of, so only
 * the last call may carry it; before that, 'replace' writes U+FFFD for an
 * illegal byte itself, as the module would. */
static const int32_t decode_word_final[MODE_COUNT] = {
    ICV_NONIDENT_FAIL,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    ICV_REPLACE_INVALID,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX | ICV_REPLACE_INVALID,
    ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX | ICV_NONIDENT_FAIL,
    ICV_NONIDENT_FAIL,
};
/* Rows follow enum mode. Two differ from the final table: 'replace' is 0 and hex lacks
   ICV_REPLACE_INVALID, so that a sequence cut by the end of a call is reported and kept for the
   next call instead of being replaced. */
static const int32_t decode_word_partial[MODE_COUNT] = {
    ICV_NONIDENT_FAIL,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    0,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX | ICV_NONIDENT_FAIL,
    ICV_NONIDENT_FAIL,
};
/* The encoder only ever sees whole UTF-8 characters from here, so no call
 * ends inside one and one word serves every call. */
static const int32_t encode_word[MODE_COUNT] = {
    ICV_NONIDENT_FAIL,
    ICV_ILLEGAL_DISCARD | ICV_NONIDENT_DISCARD,
    ICV_REPLACE_INVALID,
    ICV_ILLEGAL_REPLACE_HEX | ICV_NONIDENT_REPLACE_HEX,
    ICV_ILLEGAL_RESTORE_HEX | ICV_NONIDENT_RESTORE_HEX | ICV_NONIDENT_FAIL,
    ICV_NONIDENT_FAIL,
};

/* The name an errors argument gives (NULL for none or None); -1 with an
 * exception when it is no str. */
static int errors_name(PyObject *errors, const char **name)
{
    *name = NULL;
    if (errors == NULL || errors == Py_None) return 0;
    if (!PyUnicode_Check(errors)) {
        PyErr_SetString(PyExc_TypeError, "errors must be a str");
        return -1;
    }
    *name = PyUnicode_AsUTF8(errors);
    /* The pointer is the str's own cached UTF-8 and lives as long as that str, so whoever stores
       the name has to keep the object too. */
    return *name == NULL ? -1 : 0;
}

static enum mode mode_of(const char *errors)
{
    if (errors == NULL || strcmp(errors, "strict") == 0) return MODE_STRICT;
    if (strcmp(errors, "ignore") == 0) return MODE_IGNORE;
    if (strcmp(errors, "replace") == 0) return MODE_REPLACE;
    if (strcmp(errors, "qeb-hex") == 0) return MODE_HEX;
    if (strcmp(errors, "qeb-hex-restore") == 0) return MODE_RESTORE;
    /* Any other name is accepted unseen. It is looked up when a character fails, so an
       unregistered handler goes unnoticed as long as the text converts without trouble. */
    return MODE_HANDLER;
}

/* ------------------------------------------------------------------------ */
/* Module directory and loading                                             */

static char module_dir[PATH_MAX];
/* Set at the start of the search, so a search that finds nothing is not repeated; module_dir then
   stays empty and open_module raises ImportError. */
static int module_dir_found;

static int is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The installed layout relative to this file's folder (symbolic links
 * resolved); an extension inside the build tree it was built in, with no
 * such folder, takes the build's module directory. */
static void find_module_dir(void)
{
    Dl_info info;
    char self[PATH_MAX];
    module_dir_found = 1;
    module_dir[0] = '\0';
    /* dladdr on a function of this extension gives the file the extension was loaded from, which
       is the fixed point the relative path starts at. */
    if (dladdr((void *)&find_module_dir, &info) == 0 || info.dli_fname == NULL ||
        realpath(info.dli_fname, self) == NULL)
        return;
    char *slash = strrchr(self, '/');
    if (slash == NULL) return;
    *slash = '\0';
    char candidate[PATH_MAX];
    const char *rel = QEB_PY_MODULE_DIR_FROM_PACKAGE;
    char base[PATH_MAX];
    strcpy(base, self);
    /* Each leading "../" removes one component. From /p/qeb_iconv and "../x/mods" the loop leaves
       /p and "x/mods", so the candidate is /p/x/mods. */
    while (strncmp(rel, "../", 3) == 0) {
        char *s = strrchr(base, '/');
        if (s == NULL) return;
        *s = '\0';
        rel += 3;
    }
    /* snprintf returns the length it wanted to write, so a path that did not fit is recognised and
       passed over rather than used in its cut form. */
    if ((size_t)snprintf(candidate, sizeof candidate, "%s/%s", base, rel) < sizeof candidate &&
        is_dir(candidate)) {
        strcpy(module_dir, candidate);
        return;
    }
    const size_t tree_len = strlen(QEB_PY_BUILD_TREE);
    /* The slash after the prefix is required so that a sibling such as /src/build2 is not taken
       for a place inside /src/build. */
    if (strncmp(self, QEB_PY_BUILD_TREE, tree_len) == 0 && self[tree_len] == '/' &&
        is_dir(QEB_PY_BUILD_MODULE_DIR))
        snprintf(module_dir, sizeof module_dir, "%s", QEB_PY_BUILD_MODULE_DIR);
}

static int open_module(qeb_module *m, const char *name)
{
    /* The directory is passed on explicitly, so the loader does not look beside the running
       executable, which here would be the Python interpreter or whatever embeds it. */
    if (!module_dir_found) find_module_dir();
    if (module_dir[0] == '\0') {
        PyErr_Format(PyExc_ImportError,
                     "qeb_iconv: no module directory (expected %s beside the package)",
                     QEB_PY_MODULE_DIR_FROM_PACKAGE);
        return -1;
    }
    char err[1024];
    if (qeb_module_open_name(m, name, module_dir, err, sizeof err) != QEB_LOAD_OK) {
        PyErr_Format(PyExc_LookupError, "qeb_iconv: %s", err);
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Output buffers                                                           */

typedef struct outbuf {
    /* Points at local until the contents outgrow it, and at heap memory after that. As data may
       point into the struct itself, an outbuf must not be copied or moved once initialised. */
    char *data;
    size_t len, cap;
    int heap;
    char local[2048];
} outbuf;

static void outbuf_init(outbuf *b, size_t want)
{
    b->len = 0;
    b->heap = 0;
    b->data = b->local;
    b->cap = sizeof b->local;
    if (want > b->cap) {
        /* Failure here raises nothing: the buffer starts with its local space, and outbuf_grow
           reports the shortage if more is really needed. */
        char *p = PyMem_Malloc(want);
        if (p != NULL) {
            b->data = p;
            b->cap = want;
            b->heap = 1;
        }
    }
}
static int outbuf_grow(outbuf *b, size_t need)
{
    if (b->cap - b->len >= need) return 0;
    /* Room is at least doubled to keep the number of copies low. With cap 2048 and len 2000, a
       need of 100 gives 4096, while a need of 5000 gives 7000. */
    size_t cap = b->cap * 2;
    if (cap < b->len + need) cap = b->len + need;
    char *p = b->heap ? PyMem_Realloc(b->data, cap) : PyMem_Malloc(cap);
    /* The old block is untouched when either allocation fails, so the caller can still release it
       with outbuf_free. */
    if (p == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    /* Realloc has already moved the contents of a heap block; the bytes in local have to be copied
       by hand. */
    if (!b->heap) memcpy(p, b->data, b->len);
    b->data = p;
    b->cap = cap;
    b->heap = 1;
    return 0;
}
static void outbuf_free(outbuf *b)
{
    if (b->heap) PyMem_Free(b->data);
}
static int outbuf_put(outbuf *b, const char *p, size_t n)
{
    if (outbuf_grow(b, n) < 0) return -1;
    memcpy(b->data + b->len, p, n);
    b->len += n;
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Codec                                                                    */

typedef struct codec_object {
    /* tp_new hands out zeroed memory, so null handles mean modules not opened, and null cache
       entries mean descriptors not yet made. */
    PyObject_HEAD
    PyObject *name;
    /* The UTF-8 pair serves every call; the UTF-16 pair, where there is one,
     * whole strings that need no restoration or handler. */
    qeb_module dec, enc, dec16, enc16;
    /* One descriptor per mode for whole-string calls, reset before each;
     * taken while in use, so a handler that reenters gets one of its own. */
    icv_descriptor *dec_cd[MODE_COUNT], *enc_cd[MODE_COUNT];
    icv_descriptor *dec16_cd[MODE_COUNT], *enc16_cd[MODE_COUNT];
    char dec_busy[MODE_COUNT], enc_busy[MODE_COUNT], dec16_busy[MODE_COUNT], enc16_busy[MODE_COUNT];
} codec_object;

static PyTypeObject codec_type;

/* Lends a descriptor for one whole-string call; give_cd must take it back with the same cache slot
   and flag. An idle cached one is reused, the first one opened fills the slot, and one opened
   while the slot is in use belongs to that call alone. */
static icv_descriptor *take_cd(qeb_module *m, icv_descriptor **cache, char *busy, int32_t word)
{
    if (!*busy && *cache != NULL) {
        *busy = 1;
        /* An earlier call may have stopped on an error in the middle of a text, so the descriptor
           is returned to its initial state before it serves another string. */
        m->iconv(*cache, NULL, NULL, NULL, NULL);
        (*cache)->behavior = word;
        return *cache;
    }
    void *h = m->open_attr(word, NULL);
    /* Failure to open is signalled by ICV_FAILED_OPEN, not by a null pointer, so the result is
       compared with that value. */
    if (h == ICV_FAILED_OPEN) {
        PyErr_NoMemory();
        return NULL;
    }
    if (!*busy && *cache == NULL) {
        *cache = h;
        *busy = 1;
    }
    return h;
}
static void give_cd(qeb_module *m, icv_descriptor **cache, char *busy, icv_descriptor *cd)
{
    /* The cached descriptor is kept for the next call with its designation and counters as they
       stand. An extra one, made for a reentrant call, is closed here because nothing else refers
       to it. */
    if (cd == *cache)
        *busy = 0;
    else
        m->close(cd);
}

/* ------------------------------------------------------------------------ */
/* Decoding                                                                 */

/* One decoding pass over in[0..n): appends UTF-8 to out, handles failures by
 * mode; *consumed is how far it got (a truncated tail stays unconsumed unless
 * final). The str pieces a handler returned go to *parts, with the UTF-8 before
 * each flushed there first. Returns 0, or -1 with an exception set. */
typedef struct decode_job {
    /* codec_decode and decoder_decode fill this struct by position, so a field inserted in the
       middle would shift the values after it in both places. */
    codec_object *codec;
    icv_descriptor *cd;
    enum mode mode;
    const char *errors;
    int final;
    PyObject *input; /* the bytes the positions refer to (made on first need) */
    /* Positions in exceptions and from handlers count from base over base_len bytes, which can be
       more than the n bytes run_decode is given: a restoring stream holds back a tail. */
    const char *base;
    size_t base_len;
    PyObject *parts; /* list of str, or NULL while none */
} decode_job;

static PyObject *utf8_to_str(const char *p, size_t n, enum mode mode)
{
    /* Restored bytes need not form valid UTF-8. With surrogateescape each such byte becomes one
       lone surrogate, FF becoming U+DCFF, while in the other modes invalid UTF-8 would raise an
       exception. */
    return PyUnicode_DecodeUTF8(p, (Py_ssize_t)n, mode == MODE_RESTORE ? "surrogateescape" : NULL);
}

/* Turns the UTF-8 gathered so far into a str, appends it to parts and empties the buffer, which is
   then filled anew. Order is kept because a handler's text is appended right after this. */
static int flush_part(decode_job *job, outbuf *out)
{
    if (job->parts == NULL) {
        job->parts = PyList_New(0);
        if (job->parts == NULL) return -1;
    }
    PyObject *s = utf8_to_str(out->data, out->len, job->mode);
    if (s == NULL) return -1;
    int r = PyList_Append(job->parts, s);
    /* PyList_Append takes its own reference, so the one held here is released whether or not the
       append worked. */
    Py_DECREF(s);
    out->len = 0;
    return r;
}

/* Length of the unit that failed as unassigned at in: the bytes a discarding
 * copy of the descriptor takes for it. */
static size_t unassigned_length(decode_job *job, const char *in, size_t left)
{
    /* Tries 1, 2, 3 and more bytes until a copy accepts exactly that many with nothing left over.
       A two-byte character gives 2: with one byte the copy has not been given a complete unit. */
    for (size_t k = 1; k <= 8 && k <= left; ++k) {
        /* Copied by value for each try, so that the probing changes neither the designation nor
           the counters of the descriptor in use. The output goes to sink and is thrown away. */
        icv_descriptor copy = *job->cd;
        copy.behavior = ICV_NONIDENT_DISCARD;
        const char *ip = in;
        size_t il = k;
        char sink[64];
        char *op = sink;
        size_t ol = sizeof sink;
        if (job->codec->dec.iconv(&copy, &ip, &il, &op, &ol) != ICV_FAILED && il == 0) return k;
    }
    return 1;
}

/* Calls the Python handler for in-buffer positions [start, end); returns the
 * position to go on from, or -1. */
static Py_ssize_t call_decode_handler(decode_job *job, outbuf *out, size_t start, size_t end,
                                      const char *reason)
{
    if (job->input == NULL) {
        job->input = PyBytes_FromStringAndSize(job->base, (Py_ssize_t)job->base_len);
        if (job->input == NULL) return -1;
    }
    PyObject *exc = PyUnicodeDecodeError_Create(PyUnicode_AsUTF8(job->codec->name), job->base,
                                                (Py_ssize_t)job->base_len, (Py_ssize_t)start,
                                                (Py_ssize_t)end, reason);
    if (exc == NULL) return -1;
    /* In the built-in modes the prepared exception is raised as it is. A position therefore comes
       back to run_decode in MODE_HANDLER alone. */
    if (job->mode != MODE_HANDLER) {
        PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
        Py_DECREF(exc);
        return -1;
    }
    PyObject *handler = PyCodec_LookupError(job->errors);
    /* An errors name that nobody registered shows up here, as the exception set by the lookup. */
    if (handler == NULL) {
        Py_DECREF(exc);
        return -1;
    }
    PyObject *res = PyObject_CallOneArg(handler, exc);
    Py_DECREF(handler);
    Py_DECREF(exc);
    if (res == NULL) return -1;
    PyObject *rep;
    Py_ssize_t pos;
    /* The U format insists on a str for the replacement; bytes are refused when decoding, though
       encode_handler accepts them. */
    if (!PyTuple_Check(res) || !PyArg_ParseTuple(res, "Un;decoding error handler must return (str, int) tuple",
                                                 &rep, &pos)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "decoding error handler must return (str, int) tuple");
        Py_DECREF(res);
        return -1;
    }
    /* A negative position counts from the end, as in CPython's own codecs: -1 with ten input bytes
       means 9. A position equal to the length is allowed and ends the input. */
    if (pos < 0) pos += (Py_ssize_t)job->base_len;
    if (pos < 0 || (size_t)pos > job->base_len) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", pos);
        Py_DECREF(res);
        return -1;
    }
    /* An empty replacement needs no part of its own, so the usual skipping handler keeps all the
       text in one buffer. rep is borrowed from res, which is why res is released after the append. */
    if (PyUnicode_GET_LENGTH(rep) > 0) {
        if (flush_part(job, out) < 0 || PyList_Append(job->parts, rep) < 0) {
            Py_DECREF(res);
            return -1;
        }
    }
    Py_DECREF(res);
    return pos;
}

/* Calls the module until the input is used up or an error ends the pass. Each failure is dealt
   with according to errno and the mode, and the loop then goes on from ip. A handler may move ip
   forward or back, because it is recomputed from job->base. */
static int run_decode(decode_job *job, const char *in, size_t n, outbuf *out, size_t *consumed)
{
    icv_descriptor *cd = job->cd;
    qeb_module *m = &job->codec->dec;
    const char *ip = in;
    size_t il = n;
    /* Set on each pass because one stream descriptor serves both kinds of call, partial ones and
       the final one. */
    cd->behavior = job->final ? decode_word_final[job->mode] : decode_word_partial[job->mode];
    for (;;) {
        char *op = out->data + out->len;
        size_t ol = out->cap - out->len;
        size_t r = m->iconv(cd, &ip, &il, &op, &ol);
        /* The module advances op even when it stops on an error, so what it has written is
           accounted for before the error is looked at. */
        out->len = (size_t)(op - out->data);
        if (r != ICV_FAILED) break;
        /* errno is saved at once, since later calls into the module or into Python can overwrite
           it. */
        const int e = errno;
        if (e == E2BIG) {
            /* Asks for three output bytes per remaining input byte and a little over: with 100
               bytes left, room for 364. The module then continues from where it stopped. */
            if (outbuf_grow(out, il * 3 + 64) < 0) return -1;
            continue;
        }
        const size_t at = (size_t)(ip - job->base);
        if (e == EINVAL) {
            /* More input may complete the sequence. It stays unconsumed, and decoder_decode puts
               it in front of the next call's bytes. */
            if (!job->final) break;
            /* The input ends inside a sequence. */
            if (job->mode == MODE_IGNORE) {
                ip += il;
                il = 0;
                break;
            }
            /* The reported range runs from the first byte of the cut sequence to the end of the
               input, so a handler sees the whole remainder. */
            Py_ssize_t pos = call_decode_handler(job, out, at, job->base_len,
                                                 "incomplete multibyte sequence");
            if (pos < 0) return -1;
            ip = job->base + pos;
            il = job->base_len - (size_t)pos;
            continue;
        }
        if (e != EILSEQ) {
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        /* Mainly for calls that are not final, where the word is 0: U+FFFD stands for one illegal
           byte, and decoding resumes at the very next one. */
        if (job->mode == MODE_REPLACE && !cd->failed_nonident) {
            if (outbuf_put(out, "\xEF\xBF\xBD", 3) < 0) return -1;
            ++ip;
            --il;
            continue;
        }
        /* An illegal sequence is reported as one byte long, so that decoding can pick up again
           right after it. An unassigned character is reported in its full length, otherwise its
           second byte would be read as a character. */
        size_t len = cd->failed_nonident ? unassigned_length(job, ip, il) : 1;
        Py_ssize_t pos = call_decode_handler(job, out, at, at + len,
                                             cd->failed_nonident ? "unassigned position"
                                                                 : "illegal multibyte sequence");
        if (pos < 0) return -1;
        ip = job->base + pos;
        il = job->base_len - (size_t)pos;
    }
    *consumed = (size_t)(ip - in);
    return 0;
}

static PyObject *finish_str(decode_job *job, outbuf *out)
{
    /* Without handler text the buffer is the entire result and one conversion is enough. Otherwise
       the last stretch joins the list, and the pieces are put together in a single join. */
    if (job->parts == NULL) return utf8_to_str(out->data, out->len, job->mode);
    if (out->len > 0 && flush_part(job, out) < 0) return NULL;
    PyObject *empty = PyUnicode_New(0, 0);
    if (empty == NULL) return NULL;
    PyObject *s = PyUnicode_Join(empty, job->parts);
    Py_DECREF(empty);
    return s;
}

/* ------------------------------------------------------------------------ */
/* Whole strings through UTF-16, straight into the str's own storage        */

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/mman.h>

/* A large output is fresh memory from the system, and taking its pages one
 * fault at a time costs as much as the conversion: ask for huge pages on the
 * aligned inside of it. */
static void advise_huge(void *p, size_t n)
{
#if defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)2 << 20;
    /* Below 8 MiB the request is not made: too little of the block would lie on whole 2 MiB pages. */
    if (n < 4 * huge) return;
    /* Start is rounded up and end down, so only whole pages inside the block are named. A block of
       0x800000 bytes at 0x300000 gives 0x400000 to 0xA00000, which is 6 MiB. The call is a hint,
       and its result does not matter. */
    uintptr_t start = ((uintptr_t)p + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t)p + n) & ~(huge - 1);
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

/* The OR of all units (which tells ASCII, Latin-1 and the rest apart exactly)
 * and the number of high surrogates; in blocks whose counts fit 16 bits, which
 * compilers vectorise, with AVX2 where the CPU has it. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default"), optimize("O3")))
#endif
static uint16_t scan_units(const uint16_t *p, size_t n, size_t *highs)
{
    uint16_t m = 0;
    size_t h = 0;
    while (n > 0) {
        /* At most 32768 units per block, so that even a block made entirely of high surrogates
           cannot overflow the 16-bit counter c. */
        const size_t k = n < 32768 ? n : 32768;
        uint16_t c = 0;
        for (size_t i = 0; i < k; ++i) {
            m |= p[i];
            c += (p[i] & 0xFC00) == 0xD800;
        }
        h += c;
        p += k;
        n -= k;
    }
    *highs = h;
    return m;
}

/* All units must be below 0x100, which str_of_units knows from the OR of them. The packing
   instruction would clamp larger values, and the plain loop would cut them. */
static void narrow_units(const uint16_t *p, size_t n, Py_UCS1 *o)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128((const __m128i *)(p + i));
        __m128i b = _mm_loadu_si128((const __m128i *)(p + i + 8));
        _mm_storeu_si128((__m128i *)(o + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i) o[i] = (Py_UCS1)p[i];
}

/* The str of n well-formed UTF-16 units; u, when not null, holds them as its
 * own storage (cap units) and is reused for a result of kind 2. */
static PyObject *str_of_units(const uint16_t *p, size_t n, PyObject *u)
{
    size_t highs;
    const uint16_t m = scan_units(p, n, &highs);
    PyObject *r;
    /* No pairs and at least one unit above FF: the text has exactly the layout of a two-byte str.
       The storage in u is shrunk to n units, or the units are copied if they lie in the caller's
       array. */
    if (highs == 0 && m >= 0x100) {
        if (u != NULL) {
            if (PyUnicode_Resize(&u, (Py_ssize_t)n) < 0) return NULL;
            return u;
        }
        r = PyUnicode_New((Py_ssize_t)n, 0xFFFF);
        if (r != NULL) memcpy(PyUnicode_2BYTE_DATA(r), p, n * 2);
    } else if (highs == 0) {
        /* m serves as the maximum character. It may exceed the largest unit, but it crosses 7F or
           FF only when some unit does, so CPython picks the right kind: 41 | E9 is E9, which gives
           Latin-1. */
        r = PyUnicode_New((Py_ssize_t)n, m);
        if (r != NULL) narrow_units(p, n, PyUnicode_1BYTE_DATA(r));
    } else {
        /* Each pair is two units and one code point, so the length is the units less the high
           surrogates: five units with one pair make four characters. */
        r = PyUnicode_New((Py_ssize_t)(n - highs), 0x10FFFF);
        if (r != NULL) {
            Py_UCS4 *o = PyUnicode_4BYTE_DATA(r);
            advise_huge(o, (n - highs) * 4);
            size_t i = 0;
#if defined(__SSE2__)
            const __m128i mask = _mm_set1_epi16((short)0xF800), sur = _mm_set1_epi16((short)0xD800);
            const __m128i zero = _mm_setzero_si128();
            for (; i + 8 <= n;) {
                __m128i v = _mm_loadu_si128((const __m128i *)(p + i));
                /* True when any of the eight units is a surrogate. One character is then converted
                   singly and the window moves by one or two units, so a pair lying across the edge
                   of a block needs no case of its own. */
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, mask), sur))) {
                    Py_UCS4 c = p[i];
                    if ((c & 0xFC00) == 0xD800) {
                        /* D840 DC0B gives 0x10000 + (0x40 << 10) + 0xB = 0x2000B. The input must
                           be well formed, since p[i + 1] is read without a check that it is there. */
                        c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
                        ++i;
                    }
                    *o++ = c;
                    ++i;
                    continue;
                }
                /* Interleaving with zeros widens the eight units to eight 32-bit code points,
                   written by two stores of four. */
                _mm_storeu_si128((__m128i *)o, _mm_unpacklo_epi16(v, zero));
                _mm_storeu_si128((__m128i *)(o + 4), _mm_unpackhi_epi16(v, zero));
                o += 8;
                i += 8;
            }
#endif
            for (; i < n; ++i) {
                Py_UCS4 c = p[i];
                if ((c & 0xFC00) == 0xD800) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
                    ++i;
                }
                *o++ = c;
            }
        }
    }
    /* Reached when the result is a str of another kind. The wide storage is then no longer needed
       and is released, also if making the result failed. */
    Py_XDECREF(u);
    return r;
}

/* NULL without an exception when the call is one for the general path. */
static PyObject *decode_utf16_whole(codec_object *self, const char *in, size_t n, enum mode mode)
{
    icv_descriptor *cd =
        take_cd(&self->dec16, &self->dec16_cd[mode], &self->dec16_busy[mode], decode_word_final[mode]);
    if (cd == NULL) return NULL;
    /* str_of_units makes each unit in the buffer a character of the str, so a byte-order mark from
       the module would appear as U+FEFF at its front. */
    cd->bom_written = 1;
    /* A unit a byte at most, hex notation six, and the room the decoder's
     * whole-call entry wants beyond that. */
    const size_t cap = (mode == MODE_HEX ? 6 * n : n) + 40;
    uint16_t local[1024];
    uint16_t *buf = local;
    PyObject *u = NULL;
    if (cap > sizeof local / 2) {
        u = PyUnicode_New((Py_ssize_t)cap, 0xFFFF);
        if (u == NULL) goto fail;
        buf = PyUnicode_2BYTE_DATA(u);
        advise_huge(buf, cap * 2);
    }
    const char *ip = in;
    size_t il = n;
    char *op = (char *)buf;
    size_t ol = cap * 2;
    /* EINVAL means the input ended inside a sequence. With 'ignore' that tail is simply dropped
       and the text before it is the result, so it does not count as a failure. */
    if (self->dec16.iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED &&
        !(errno == EINVAL && mode == MODE_IGNORE)) {
        /* Errors and their positions are the general path's. */
        Py_CLEAR(u);
        goto fail;
    }
    /* Returned before the str is built: the units lie in buf, and the descriptor is no longer
       needed. */
    give_cd(&self->dec16, &self->dec16_cd[mode], &self->dec16_busy[mode], cd);
    return str_of_units(buf, (size_t)(op - (char *)buf) / 2, u);
fail:
    give_cd(&self->dec16, &self->dec16_cd[mode], &self->dec16_busy[mode], cd);
    return NULL;
}

static PyObject *pair_of(PyObject *out, Py_ssize_t consumed)
{
    /* Passes null through, so an exception already set reaches Python unchanged. Otherwise it
       takes over the reference to out, and releases it if the tuple cannot be made. */
    if (out == NULL) return NULL;
    PyObject *t = PyTuple_New(2);
    PyObject *c = PyLong_FromSsize_t(consumed);
    if (t == NULL || c == NULL) {
        Py_XDECREF(t);
        Py_XDECREF(c);
        Py_DECREF(out);
        return NULL;
    }
    PyTuple_SET_ITEM(t, 0, out);
    PyTuple_SET_ITEM(t, 1, c);
    return t;
}

static PyObject *codec_decode(codec_object *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "decode(input, errors='strict')");
        return NULL;
    }
    const char *errors;
    if (errors_name(nargs == 2 ? args[1] : NULL, &errors) < 0) return NULL;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return NULL;
    /* Modes up to MODE_HEX may use the UTF-16 path. Restored bytes are not text units, and a
       handler needs the positions and the resuming that run_decode offers. */
    const enum mode mode = mode_of(errors);
    /* Text with no escape sequence is mostly ASCII, which CPython's UTF-8
     * reader takes fastest; the rest goes through UTF-16. */
    if (self->dec16.handle != NULL && mode <= MODE_HEX && view.len > 0 &&
        memchr(view.buf, 0x1B, (size_t)view.len) != NULL) {
        /* Three outcomes: a str, an exception, or null with no exception. The last one falls
           through and decodes the same bytes again from the start, this time with exact error
           positions. */
        PyObject *s = decode_utf16_whole(self, view.buf, (size_t)view.len, mode);
        if (s != NULL || PyErr_Occurred()) {
            Py_ssize_t len = view.len;
            PyBuffer_Release(&view);
            return pair_of(s, len);
        }
    }
    /* final is 1, since a whole-string call has no successor to complete a cut sequence. Base and
       length span the caller's buffer, so positions are byte offsets in the argument. */
    decode_job job = {self, NULL, mode, errors, 1, NULL, view.buf, (size_t)view.len, NULL};
    job.cd = take_cd(&self->dec, &self->dec_cd[mode], &self->dec_busy[mode], decode_word_final[mode]);
    PyObject *result = NULL;
    if (job.cd == NULL) goto done;
    outbuf out;
    /* Three bytes for each input byte as a first guess; run_decode enlarges the buffer when hex
       notation or the like needs more. */
    outbuf_init(&out, (size_t)view.len * 3 + 64);
    size_t consumed;
    if (run_decode(&job, view.buf, (size_t)view.len, &out, &consumed) == 0)
        result = pair_of(finish_str(&job, &out), view.len);
    outbuf_free(&out);
    give_cd(&self->dec, &self->dec_cd[mode], &self->dec_busy[mode], job.cd);
done:
    Py_XDECREF(job.parts);
    Py_XDECREF(job.input);
    PyBuffer_Release(&view);
    return result;
}

/* ------------------------------------------------------------------------ */
/* Encoding                                                                 */

typedef struct encode_job {
    /* Filled by position in codec_encode, encode_utf16_whole and encoder_encode, so the order of
       the fields matters. */
    codec_object *codec;
    icv_descriptor *cd;
    enum mode mode;
    const char *errors;
    /* The whole str being encoded: positions in exceptions and from handlers are indexes of its
       code points, not of the UTF-8 bytes made from it. */
    PyObject *str;
} encode_job;

/* Feeds n bytes of UTF-8 (code points from index cp_start) to the encoder;
 * on a failure raises or asks the handler, which may move the position. */
static int feed_encoder(encode_job *job, const char *in, size_t n, Py_ssize_t cp_start,
                        outbuf *out, Py_ssize_t *resume);

/* Raises for the built-in modes; in MODE_HANDLER calls the Python handler and writes its
   replacement. On success *resume is the code point index in job->str to continue from, so the
   caller must give up the rest of its current input and start again there. */
static int encode_handler(encode_job *job, outbuf *out, Py_ssize_t start, Py_ssize_t end,
                          const char *reason, Py_ssize_t *resume)
{
    PyObject *exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnns", job->codec->name,
                                          job->str, start, end, reason);
    if (exc == NULL) return -1;
    if (job->mode != MODE_HANDLER) {
        PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
        Py_DECREF(exc);
        return -1;
    }
    PyObject *handler = PyCodec_LookupError(job->errors);
    if (handler == NULL) {
        Py_DECREF(exc);
        return -1;
    }
    PyObject *res = PyObject_CallOneArg(handler, exc);
    Py_DECREF(handler);
    Py_DECREF(exc);
    if (res == NULL) return -1;
    PyObject *rep;
    Py_ssize_t pos;
    if (!PyTuple_Check(res) || PyTuple_GET_SIZE(res) != 2 ||
        !PyArg_ParseTuple(res, "On", &rep, &pos)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "encoding error handler must return (str/bytes, int) tuple");
        Py_DECREF(res);
        return -1;
    }
    const Py_ssize_t len = PyUnicode_GET_LENGTH(job->str);
    if (pos < 0) pos += len;
    if (pos < 0 || pos > len) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", pos);
        Py_DECREF(res);
        return -1;
    }
    int r = 0;
    /* Bytes bypass the encoder altogether. Its pending character and the escape back to ASCII must
       therefore be written first, or the bytes would be read in whatever set was designated. */
    if (PyBytes_Check(rep)) {
        /* Bytes go out as they are, in ASCII: the encoder's set goes back
         * there first, and designates anew after them. */
        char *op;
        /* op and ol are taken again on each round, because growing the buffer can move it. */
        size_t ol;
        for (;;) {
            if (outbuf_grow(out, 16) < 0) {
                r = -1;
                break;
            }
            op = out->data + out->len;
            ol = out->cap - out->len;
            if (job->codec->enc.iconv(job->cd, NULL, NULL, &op, &ol) != ICV_FAILED) break;
            if (errno != E2BIG) {
                PyErr_SetFromErrno(PyExc_OSError);
                r = -1;
                break;
            }
            if (outbuf_grow(out, out->cap) < 0) {
                r = -1;
                break;
            }
        }
        if (r == 0) {
            out->len = (size_t)(op - out->data);
            r = outbuf_put(out, PyBytes_AS_STRING(rep), (size_t)PyBytes_GET_SIZE(rep));
        }
    } else if (PyUnicode_Check(rep)) {
        Py_ssize_t n;
        /* A str replacement goes through the same encoder, which designates sets for it as for
           other text. Its position result is not used: encoding continues where the handler said. */
        const char *u = PyUnicode_AsUTF8AndSize(rep, &n);
        Py_ssize_t ignored;
        if (u == NULL)
            r = -1;
        else
            r = feed_encoder(job, u, (size_t)n, start, out, &ignored);
    } else {
        PyErr_SetString(PyExc_TypeError, "encoding error handler must return (str/bytes, int) tuple");
        r = -1;
    }
    Py_DECREF(res);
    *resume = pos;
    return r;
}

static Py_ssize_t count_code_points(const char *p, size_t n)
{
    Py_ssize_t c = 0;
    /* Counts lead bytes by skipping the continuation bytes 10xxxxxx: E3 81 82 41 is two
       characters. */
    for (size_t i = 0; i < n; ++i) c += ((unsigned char)p[i] & 0xC0) != 0x80;
    return c;
}

static int feed_encoder(encode_job *job, const char *in, size_t n, Py_ssize_t cp_start,
                        outbuf *out, Py_ssize_t *resume)
{
    qeb_module *m = &job->codec->enc;
    const char *ip = in;
    size_t il = n;
    *resume = -1;
    /* *resume stays -1 when all input went in. After a failure that was handled it holds the index
       the handler chose, and the remaining bytes of in are deliberately not fed. */
    while (il > 0) {
        char *op = out->data + out->len;
        size_t ol = out->cap - out->len;
        size_t r = m->iconv(job->cd, &ip, &il, &op, &ol);
        out->len = (size_t)(op - out->data);
        if (r != ICV_FAILED) break;
        if (errno == E2BIG) {
            if (outbuf_grow(out, il * 2 + 64) < 0) return -1;
            continue;
        }
        if (errno != EILSEQ) {
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        /* The byte offset of the failure is turned into an index of the str by counting the
           characters before it, starting from the index in[0] stands for. */
        const Py_ssize_t at = cp_start + count_code_points(in, (size_t)(ip - in));
        if (encode_handler(job, out, at, at + 1,
                           job->cd->failed_nonident ? "character has no position in the set"
                                                    : "illegal input",
                           resume) < 0)
            return -1;
        return 0;
    }
    return 0;
}

/* UTF-8 of str[from..to) into buf (room for 4 bytes a code point), stopping
 * before the first surrogate code point; returns the bytes written, *stop the
 * index reached. */
static size_t make_utf8(int kind, const void *data, Py_ssize_t from, Py_ssize_t to, char *buf,
                        Py_ssize_t *stop)
{
    unsigned char *o = (unsigned char *)buf;
    Py_ssize_t i = from;
    /* U+3042 takes the three-byte branch: E3, then 80 | 01 = 81, then 80 | 02 = 82. Stopping at a
       surrogate leaves it to encode_range, as UTF-8 has no form for it. */
    for (; i < to; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            *o++ = (unsigned char)c;
        } else if (c < 0x800) {
            *o++ = (unsigned char)(0xC0 | (c >> 6));
            *o++ = (unsigned char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) break;
            *o++ = (unsigned char)(0xE0 | (c >> 12));
            *o++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *o++ = (unsigned char)(0x80 | (c & 0x3F));
        } else {
            *o++ = (unsigned char)(0xF0 | (c >> 18));
            *o++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            *o++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *o++ = (unsigned char)(0x80 | (c & 0x3F));
        }
    }
    *stop = i;
    return (size_t)(o - (unsigned char *)buf);
}

static size_t notation_prefix_tail(const unsigned char *p, size_t n);

/* How many of the characters before end may begin a notation: a slice given
 * to the encoder stops before them, since it restores only a notation whole
 * within one call's input. */
static Py_ssize_t notation_tail_of_str(int kind, const void *data, Py_ssize_t from, Py_ssize_t end)
{
    /* Five are enough, because a notation has six characters and one that is already complete need
       not be held back. Anything outside ASCII becomes 0, which matches no place in the shape.
       "abcIL-" gives 3. */
    unsigned char t[5];
    const Py_ssize_t k = end - from < 5 ? end - from : 5;
    for (Py_ssize_t i = 0; i < k; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, end - k + i);
        t[i] = c < 0x80 ? (unsigned char)c : 0;
    }
    return (Py_ssize_t)notation_prefix_tail(t, (size_t)k);
}

/* Encodes str[from..to) through job->cd (no end of conversion). */
static int encode_range(encode_job *job, Py_ssize_t from, Py_ssize_t to, outbuf *out)
{
    PyObject *s = job->str;
    /* ASCII is its own UTF-8, so the str's storage is the input and no copy is made. The loop runs
       again only after a handler has named a position to go on from. */
    if (PyUnicode_IS_ASCII(s)) {
        Py_ssize_t resume;
        while (from < to) {
            if (feed_encoder(job, (const char *)PyUnicode_1BYTE_DATA(s) + from, (size_t)(to - from),
                             from, out, &resume) < 0)
                return -1;
            if (resume < 0) break;
            from = resume;
        }
        return 0;
    }
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    char local[4096];
    /* 1024 code points at up to four bytes each fill local exactly. */
    const Py_ssize_t chunk = (Py_ssize_t)(sizeof local / 4);
    while (from < to) {
        Py_ssize_t stop;
        Py_ssize_t end = to - from > chunk ? from + chunk : to;
        /* Moves the cut in front of a possible notation, which then begins the next slice. A slice
           cut here has 1024 characters, so taking off at most five still leaves progress. */
        if (end < to && job->mode == MODE_RESTORE) end -= notation_tail_of_str(kind, data, from, end);
        size_t n = make_utf8(kind, data, from, end, local, &stop);
        Py_ssize_t resume = -1;
        if (n > 0 && feed_encoder(job, local, n, from, out, &resume) < 0) return -1;
        /* The handler's index replaces the slice boundary, even if it lies before this slice or
           beyond its end. */
        if (resume >= 0) {
            from = resume;
            continue;
        }
        from = stop;
        if (stop < end) {
            /* A surrogate code point: illegal input, whatever the mode makes
             * of it. */
            Py_ssize_t last = stop + 1;
            /* The run is followed up to the end of the range, not just of the slice, so a handler
               sees neighbouring surrogates as one error, as with CPython's own encoders. */
            while (last < to) {
                Py_UCS4 c = PyUnicode_READ(kind, data, last);
                if (c < 0xD800 || c > 0xDFFF) break;
                ++last;
            }
            switch (job->mode) {
            case MODE_IGNORE:
                from = last;
                break;
            case MODE_REPLACE:
                /* U+3013 is encoded once for each surrogate in the run, passing through the
                   encoder so that a designation is written if needed. */
                for (Py_ssize_t k = stop; k < last; ++k)
                    if (feed_encoder(job, "\xE3\x80\x93", 3, k, out, &resume) < 0) return -1;
                from = last;
                break;
            case MODE_HEX:
                for (Py_ssize_t k = stop; k < last; ++k) {
                    Py_UCS4 c = PyUnicode_READ(kind, data, k);
                    /* The surrogate in three-byte form, D800 becoming ED A0 80. That is not valid
                       UTF-8, and so the encoder meets it as illegal input and applies the hex word
                       to it. */
                    char u[3] = {(char)(0xE0 | (c >> 12)), (char)(0x80 | ((c >> 6) & 0x3F)),
                                 (char)(0x80 | (c & 0x3F))};
                    if (feed_encoder(job, u, 3, k, out, &resume) < 0) return -1;
                }
                from = last;
                break;
            default:
                /* Strict and restoring modes raise in this call. With a handler, *resume is where
                   encoding goes on. */
                if (encode_handler(job, out, stop, last, "surrogates not allowed", &resume) < 0)
                    return -1;
                from = resume;
                break;
            }
        }
    }
    return 0;
}

/* The end of the conversion: the waiting base and the return to ASCII. */
static int encode_end(encode_job *job, outbuf *out)
{
    for (;;) {
        /* Gives the closing escape sequence some room from the start. The input pointers are null
           but op is not, which asks the module to write out what it still holds. */
        if (outbuf_grow(out, 32) < 0) return -1;
        char *op = out->data + out->len;
        size_t ol = out->cap - out->len;
        size_t r = job->codec->enc.iconv(job->cd, NULL, NULL, &op, &ol);
        out->len = (size_t)(op - out->data);
        if (r != ICV_FAILED) return 0;
        if (errno == E2BIG) {
            if (outbuf_grow(out, out->cap) < 0) return -1;
            continue;
        }
        /* The base character that was waiting for a possible combining partner turned out to have
           no position. It is the last character, so the range is the last index; an empty str
           gives 0 to 0. */
        if (errno == EILSEQ) {
            Py_ssize_t resume;
            const Py_ssize_t len = PyUnicode_GET_LENGTH(job->str);
            return encode_handler(job, out, len > 0 ? len - 1 : 0, len,
                                  "character has no position in the set", &resume);
        }
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
}

static size_t encode_estimate(PyObject *s)
{
    const size_t n = (size_t)PyUnicode_GET_LENGTH(s);
    /* A first guess that the growing buffer can correct: ASCII as long as the text, other text
       three bytes a character, so 1000 characters start with 3064 bytes. */
    return PyUnicode_IS_ASCII(s) ? n + 16 : n * 3 + 64;
}

static int any_surrogate(const uint16_t *p, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi16((short)0xF800), sur = _mm_set1_epi16((short)0xD800);
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(p + i));
        /* The mask F800 covers high and low surrogates together, D800 to DFFF. The loop below
           checks the up to seven units that do not fill a vector. */
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, mask), sur))) return 1;
    }
#endif
    for (; i < n; ++i)
        if ((p[i] & 0xF800) == 0xD800) return 1;
    return 0;
}

/* UTF-16 of str[*from..n) into u (room for cap units, cap >= 2), whole
 * characters only; 0 and *from unchanged at a surrogate code point. */
static size_t units_of(int kind, const void *data, Py_ssize_t *from, Py_ssize_t n, uint16_t *u,
                       size_t cap, int *surrogate)
{
    size_t k = 0;
    Py_ssize_t i = *from;
    *surrogate = 0;
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *p = data;
        /* Latin-1 characters are one unit each and cannot be surrogates. */
        for (; i < n && k < cap; ++i) u[k++] = p[i];
    } else {
        const Py_UCS4 *p = data;
        /* Stops with one unit still free rather than split a pair between two slices, so a
           character is whole within one call. */
        for (; i < n && k + 2 <= cap; ++i) {
            const Py_UCS4 c = p[i];
            if (c < 0x10000) {
                if ((c & 0xF800) == 0xD800) {
                    *surrogate = 1;
                    return 0;
                }
                u[k++] = (uint16_t)c;
            } else {
                /* U+2000B gives 0x1000B >> 10 = 0x40, hence D840, and the low ten bits 0x00B,
                   hence DC0B. Those bits can be taken from c itself, as 0x10000 is a multiple of
                   0x400. */
                u[k++] = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
                u[k++] = (uint16_t)(0xDC00 + (c & 0x3FF));
            }
        }
    }
    *from = i;
    return k;
}

/* Strings with no surrogate code point go to the UTF-16 encoder: a str of
 * kind 2 is UTF-16 as it stands, and its storage is the input; the other
 * kinds are widened a slice at a time. NULL without an exception when the
 * call is one for the general path. */
static PyObject *encode_utf16_whole(codec_object *self, PyObject *str, enum mode mode)
{
    const int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    /* Checked before a descriptor is taken, since two-byte storage is handed to the encoder
       without a look at its units. The four-byte kind is checked slice by slice in units_of. */
    if (kind == PyUnicode_2BYTE_KIND && any_surrogate(data, (size_t)n)) return NULL;
    icv_descriptor *cd =
        take_cd(&self->enc16, &self->enc16_cd[mode], &self->enc16_busy[mode], encode_word[mode]);
    if (cd == NULL) return NULL;
    /* Units taken from a str have no byte-order mark to announce them, so the descriptor's input
       state is set here instead of being read from the text. */
    cd->input_started = 1;
    cd->byte_order = 1;
    /* A designation and a pair for each character at most, and the end. */
    const size_t cap = 6 * (size_t)n + 16;
    char local[2048];
    PyObject *b = NULL;
    char *buf = local;
    if (cap > sizeof local) {
        b = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)cap);
        if (b == NULL) goto done;
        buf = PyBytes_AS_STRING(b);
        advise_huge(buf, cap);
    }
    char *op = buf;
    size_t ol = cap;
    uint16_t slice[4096];
    Py_ssize_t from = 0;
    while (from < n) {
        const uint16_t *units = data;
        size_t count = (size_t)n;
        /* Remembered because units_of moves from past the slice, while an error position has to be
           counted from where the slice began. */
        const Py_ssize_t slice_start = from;
        if (kind == PyUnicode_2BYTE_KIND) {
            from = n;
        } else {
            int surrogate;
            units = slice;
            count = units_of(kind, data, &from, n, slice, sizeof slice / 2, &surrogate);
            /* Drops what was written so far. The general path starts over, since how a surrogate
               is treated depends on the mode. */
            if (surrogate) {
                Py_CLEAR(b);
                goto done;
            }
        }
        const char *ip = (const char *)units;
        size_t il = count * 2;
        if (self->enc16.iconv(cd, &ip, &il, &op, &ol) == ICV_FAILED) {
            /* Raised right here, as this path is entered only in modes without a handler;
               encode_handler then does not touch its out argument, so null is enough. Other errors
               set no exception and send the call to the general path. */
            if (errno == EILSEQ) {
                encode_job job = {self, cd, mode, NULL, str};
                Py_ssize_t resume, at = slice_start;
                /* Low surrogates are skipped in the count, so a pair moves the position by one
                   character. */
                for (const uint16_t *q = units; q < (const uint16_t *)ip; ++q) at += (*q & 0xFC00) != 0xDC00;
                encode_handler(&job, NULL, at, at + 1, "character has no position in the set", &resume);
            }
            Py_CLEAR(b);
            goto done;
        }
    }
    /* Writes the character still held and the return to ASCII. If this fails, the general path
       encodes the text again and reports the error itself. */
    if (self->enc16.iconv(cd, NULL, NULL, &op, &ol) == ICV_FAILED) {
        Py_CLEAR(b);
        goto done;
    }
    /* The bytes object was made at full capacity and is cut to the length written. _PyBytes_Resize
       sets b to null and an exception if that fails, so b can be returned either way. */
    if (b != NULL)
        _PyBytes_Resize(&b, op - buf);
    else
        b = PyBytes_FromStringAndSize(buf, op - buf);
done:
    give_cd(&self->enc16, &self->enc16_cd[mode], &self->enc16_busy[mode], cd);
    return b;
}

static PyObject *codec_encode(codec_object *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "encode(input, errors='strict')");
        return NULL;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "encode() argument 1 must be str, not %.80s",
                     Py_TYPE(args[0])->tp_name);
        return NULL;
    }
    const char *errors;
    if (errors_name(nargs == 2 ? args[1] : NULL, &errors) < 0) return NULL;
    const enum mode mode = mode_of(errors);
    /* ASCII text skips this path because its storage can already be fed to the UTF-8 encoder
       directly. Hex, restoration and handlers also stay on the general path. */
    if (self->enc16.handle != NULL && mode <= MODE_REPLACE && !PyUnicode_IS_ASCII(args[0])) {
        PyObject *b = encode_utf16_whole(self, args[0], mode);
        /* Null without an exception is no error but a request for the general path, which then
           begins again from the first character. */
        if (b != NULL || PyErr_Occurred()) return pair_of(b, PyUnicode_GET_LENGTH(args[0]));
    }
    encode_job job = {self, NULL, mode, errors, args[0]};
    job.cd = take_cd(&self->enc, &self->enc_cd[mode], &self->enc_busy[mode], encode_word[mode]);
    if (job.cd == NULL) return NULL;
    outbuf out;
    outbuf_init(&out, encode_estimate(args[0]));
    PyObject *result = NULL;
    /* encode_end runs only if the text went through; on either failure the exception is already
       set and result stays null. */
    if (encode_range(&job, 0, PyUnicode_GET_LENGTH(args[0]), &out) == 0 && encode_end(&job, &out) == 0) {
        result = pair_of(PyBytes_FromStringAndSize(out.data, (Py_ssize_t)out.len),
                         PyUnicode_GET_LENGTH(args[0]));
    }
    outbuf_free(&out);
    give_cd(&self->enc, &self->enc_cd[mode], &self->enc_busy[mode], job.cd);
    return result;
}

/* ------------------------------------------------------------------------ */
/* Codec object                                                             */

static int codec_init(codec_object *self, PyObject *args, PyObject *kwds)
{
    static char *kw[] = {"name", "decoder", "encoder", "decoder16", "encoder16", NULL};
    PyObject *name;
    const char *dec, *enc, *dec16 = NULL, *enc16 = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Uss|zz", kw, &name, &dec, &enc, &dec16, &enc16))
        return -1;
    /* A second __init__ is refused because the cached descriptors belong to the modules already
       open and would be used with the wrong ones. */
    if (self->dec.handle != NULL || self->enc.handle != NULL) {
        PyErr_SetString(PyExc_RuntimeError, "Codec already initialised");
        return -1;
    }
    if (open_module(&self->dec, dec) < 0) return -1;
    if (open_module(&self->enc, enc) < 0) {
        qeb_module_close(&self->dec);
        memset(&self->dec, 0, sizeof self->dec);
        return -1;
    }
    /* The modules opened earlier are closed again on failure, so an object whose __init__ failed
       has null handles and can be initialised anew. Closing one that was not opened is harmless,
       as a null handle is skipped. */
    if ((dec16 != NULL && open_module(&self->dec16, dec16) < 0) ||
        (enc16 != NULL && open_module(&self->enc16, enc16) < 0)) {
        qeb_module_close(&self->dec);
        qeb_module_close(&self->enc);
        qeb_module_close(&self->dec16);
        memset(&self->dec, 0, sizeof self->dec);
        memset(&self->enc, 0, sizeof self->enc);
        memset(&self->dec16, 0, sizeof self->dec16);
        return -1;
    }
    Py_INCREF(name);
    Py_XSETREF(self->name, name);
    return 0;
}

static void codec_dealloc(codec_object *self)
{
    /* Each descriptor is closed by the module that opened it. The caches fill on demand, so many
       entries are usually null. */
    for (int i = 0; i < MODE_COUNT; ++i) {
        if (self->dec_cd[i] != NULL) self->dec.close(self->dec_cd[i]);
        if (self->enc_cd[i] != NULL) self->enc.close(self->enc_cd[i]);
        if (self->dec16_cd[i] != NULL) self->dec16.close(self->dec16_cd[i]);
        if (self->enc16_cd[i] != NULL) self->enc16.close(self->enc16_cd[i]);
    }
    /* The modules stay mapped: descriptors handed out may outlive this. */
    Py_XDECREF(self->name);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *codec_paths(codec_object *self, PyObject *unused)
{
    (void)unused;
    return Py_BuildValue("(ssss)", self->dec.path, self->enc.path, self->dec16.path, self->enc16.path);
}

static PyMethodDef codec_methods[] = {
    {"decode", (PyCFunction)(void (*)(void))codec_decode, METH_FASTCALL,
     "decode(input, errors='strict') -> (str, consumed)"},
    {"encode", (PyCFunction)(void (*)(void))codec_encode, METH_FASTCALL,
     "encode(input, errors='strict') -> (bytes, consumed)"},
    {"module_paths", (PyCFunction)codec_paths, METH_NOARGS, "the files of the two modules"},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject codec_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "qeb_iconv._qeb_iconv.Codec",
    .tp_basicsize = sizeof(codec_object),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Codec(name, decoder, encoder): the two modules, opened by file name",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)codec_init,
    .tp_dealloc = (destructor)codec_dealloc,
    .tp_methods = codec_methods,
};

/* ------------------------------------------------------------------------ */
/* Incremental decoder                                                      */

/* Restoration takes a notation only whole within one call's input, so a
 * call's input stops before a tail that may begin one. */
static size_t notation_prefix_tail(const unsigned char *p, size_t n)
{
    static const char *const shape = "XL--hh";
    /* Longest candidate first, up to five bytes. "abNI--4" gives 5, since "NI--4" fits the shape
       so far, and "xI" gives 1. A full six-byte notation is not held back. */
    for (size_t k = n < 5 ? n : 5; k > 0; --k) {
        const unsigned char *t = p + n - k;
        if (t[0] != 'I' && t[0] != 'N') continue;
        size_t i = 1;
        for (; i < k; ++i) {
            const char s = shape[i];
            const unsigned char c = t[i];
            if (s == 'h') {
                if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) break;
            } else if (s == 'L') {
                if (c != (t[0] == 'I' ? 'L' : 'I')) break;
            } else if (c != (unsigned char)s) {
                break;
            }
        }
        if (i == k) return k;
    }
    return 0;
}

typedef struct decoder_object {
    PyObject_HEAD
    codec_object *codec;
    /* Belongs to this object alone, unlike the cached ones in the codec, since it carries the
       designation from one call to the next. */
    icv_descriptor *cd;
    enum mode mode;
    PyObject *errors;
    /* Input the last call could not finish: a cut sequence, or a tail that may begin a notation.
       decoder_decode raises an exception if more than this would be left. */
    char pending[64];
    size_t npending;
    /* Restoration's raw bytes: UTF-8 incomplete at a call's end. */
    char tail[4];
    size_t ntail;
} decoder_object;

/* A stream object's descriptor, opened afresh on every __init__: a second one
 * may name another codec or errors value, whose module and behaviour word the
 * old descriptor does not have. */
static int open_stream_cd(icv_descriptor **cd, const qeb_module *old, const qeb_module *m, int32_t word)
{
    /* The new descriptor is opened before the old one is closed, so if opening fails the object
       keeps a working one. The old one goes back to the module it came from. */
    void *h = m->open_attr(word, NULL);
    if (h == ICV_FAILED_OPEN) {
        PyErr_NoMemory();
        return -1;
    }
    if (*cd != NULL) old->close(*cd);
    *cd = h;
    return 0;
}

static int decoder_init(decoder_object *self, PyObject *args, PyObject *kwds)
{
    static char *kw[] = {"codec", "errors", NULL};
    codec_object *codec;
    PyObject *errors = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|O", kw, &codec_type, &codec, &errors)) return -1;
    if (errors == Py_None) errors = NULL;
    const char *e;
    if (errors_name(errors, &e) < 0) return -1;
    self->mode = mode_of(e);
    /* self->codec still names the previous codec here and supplies the module that closes the old
       descriptor; it may be replaced only after this call. */
    if (open_stream_cd(&self->cd, self->codec ? &self->codec->dec : NULL, &codec->dec,
                       decode_word_partial[self->mode]) < 0)
        return -1;
    Py_INCREF(codec);
    Py_XSETREF(self->codec, codec);
    /* The object is kept, not the C string, because the string belongs to it. decoder_decode asks
       for the text again on each call. */
    Py_XINCREF(errors);
    Py_XSETREF(self->errors, errors);
    self->npending = 0;
    self->ntail = 0;
    return 0;
}

static void decoder_dealloc(decoder_object *self)
{
    /* The descriptor goes first, as closing it needs the codec's function pointer. */
    if (self->cd != NULL) self->codec->dec.close(self->cd);
    Py_XDECREF(self->codec);
    Py_XDECREF(self->errors);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *decoder_decode(decoder_object *self, PyObject *args, PyObject *kwds)
{
    static char *kw[] = {"input", "final", NULL};
    Py_buffer view;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*|p", kw, &view, &final)) return NULL;
    if (self->cd == NULL) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "decoder not initialised");
        return NULL;
    }
    /* The pending bytes go in front of the new ones. */
    const char *in = view.buf;
    size_t n = (size_t)view.len;
    char *joined = NULL;
    if (self->npending > 0) {
        joined = PyMem_Malloc(self->npending + n);
        if (joined == NULL) {
            PyBuffer_Release(&view);
            return PyErr_NoMemory();
        }
        memcpy(joined, self->pending, self->npending);
        memcpy(joined + self->npending, view.buf, n);
        in = joined;
        n += self->npending;
    }
    size_t take = n;
    /* Only the first take bytes are decoded, but the job still gets all n, so whatever lies beyond
       take counts as left over and ends up in pending. */
    if (!final && self->mode == MODE_RESTORE) take -= notation_prefix_tail((const unsigned char *)in, n);
    const char *errors = self->errors ? PyUnicode_AsUTF8(self->errors) : NULL;
    decode_job job = {self->codec, self->cd, self->mode, errors, final, NULL, in, n, NULL};
    outbuf out;
    outbuf_init(&out, take * 3 + 16 + self->ntail);
    PyObject *result = NULL;
    size_t consumed = 0;
    /* The start of a character held back earlier goes in front of the new output, so the UTF-8
       reader sees it whole. It is at most three bytes, which fit even the local buffer. */
    if (self->ntail > 0) outbuf_put(&out, self->tail, self->ntail);
    if (run_decode(&job, in, take, &out, &consumed) == 0) {
        /* Both kinds of remainder at once: what the module left unconsumed and the tail held back
           before the call. */
        const size_t left = n - consumed;
        if (left > sizeof self->pending) {
            PyErr_SetString(PyExc_RuntimeError, "qeb_iconv: decoder left too much pending input");
        } else {
            memcpy(self->pending, in + consumed, left);
            self->npending = left;
            self->ntail = 0;
            if (self->mode == MODE_RESTORE && !final && job.parts == NULL) {
                /* Hold back an incomplete UTF-8 character at the end. */
                size_t k = 0;
                while (k < 3 && k < out.len && ((unsigned char)out.data[out.len - 1 - k] & 0xC0) == 0x80) ++k;
                /* If the output ends in E3 81, k is 1 and the lead byte E3 wants three bytes. As 3
                   > 2, both bytes move to tail. Bytes that cannot begin a character stay and
                   become lone surrogates. */
                if (k < out.len) {
                    const unsigned char lead = (unsigned char)out.data[out.len - 1 - k];
                    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
                    if (lead >= 0xC0 && want > k + 1) {
                        self->ntail = k + 1;
                        memcpy(self->tail, out.data + out.len - self->ntail, self->ntail);
                        out.len -= self->ntail;
                    }
                }
            }
            result = finish_str(&job, &out);
        }
    }
    outbuf_free(&out);
    Py_XDECREF(job.parts);
    Py_XDECREF(job.input);
    PyMem_Free(joined);
    PyBuffer_Release(&view);
    if (result != NULL && final) {
        /* After the final piece the descriptor returns to its initial state, so the same object
           can begin a new text. */
        self->codec->dec.iconv(self->cd, NULL, NULL, NULL, NULL);
        self->npending = 0;
        self->ntail = 0;
    }
    return result;
}

static PyObject *decoder_reset(decoder_object *self, PyObject *unused)
{
    (void)unused;
    if (self->cd != NULL) self->codec->dec.iconv(self->cd, NULL, NULL, NULL, NULL);
    self->npending = 0;
    self->ntail = 0;
    Py_RETURN_NONE;
}

/* The state other than pending input, packed into an int that is 0 in the
 * initial state: the designation, the escape history, the held UTF-8 tail. */
static PyObject *decoder_getstate(decoder_object *self, PyObject *unused)
{
    (void)unused;
    /* One byte for the designation, one for the history's length, eight of history, one for the
       tail's length and four of tail: 15 bytes, read as a little-endian number. setstate depends
       on this same layout. */
    unsigned char st[1 + 1 + 8 + 1 + 4];
    memset(st, 0, sizeof st);
    st[0] = (unsigned char)self->cd->designation;
    st[1] = (unsigned char)self->cd->carried_history.len;
    memcpy(st + 2, self->cd->carried_history.data, 8);
    st[10] = (unsigned char)self->ntail;
    memcpy(st + 11, self->tail, self->ntail);
    PyObject *flag = _PyLong_FromByteArray(st, sizeof st, 1, 0);
    if (flag == NULL) return NULL;
    /* The pair has the form Python's incremental decoders use: the undecoded bytes first, then the
       integer. N hands over the reference to flag. */
    return Py_BuildValue("(y#N)", self->pending, (Py_ssize_t)self->npending, flag);
}

static PyObject *decoder_setstate(decoder_object *self, PyObject *state)
{
    PyObject *buffered, *flag;
    if (!PyArg_ParseTuple(state, "SO!;state must be (bytes, int)", &buffered, &PyLong_Type, &flag))
        return NULL;
    unsigned char st[15];
    /* A number that is negative or needs more than 15 bytes is refused here with the exception set
       by CPython. */
    if (_PyLong_AsByteArray((PyLongObject *)flag, st, sizeof st, 1, 0) < 0) return NULL;
    /* The lengths are checked before anything is changed, because they are used as copy sizes
       below; a rejected state leaves the decoder as it was. */
    if (st[0] > 3 || st[1] > 8 || st[10] > 4 || (size_t)PyBytes_GET_SIZE(buffered) > sizeof self->pending) {
        PyErr_SetString(PyExc_ValueError, "not a state of this decoder");
        return NULL;
    }
    /* Puts the fields that are not part of the saved state back to their initial values before the
       saved ones are written over them. */
    self->codec->dec.iconv(self->cd, NULL, NULL, NULL, NULL);
    self->cd->designation = st[0];
    self->cd->carried_history.len = (signed char)st[1];
    memcpy(self->cd->carried_history.data, st + 2, 8);
    self->ntail = st[10];
    memcpy(self->tail, st + 11, self->ntail);
    self->npending = (size_t)PyBytes_GET_SIZE(buffered);
    memcpy(self->pending, PyBytes_AS_STRING(buffered), self->npending);
    Py_RETURN_NONE;
}

static PyMethodDef decoder_methods[] = {
    {"decode", (PyCFunction)(void (*)(void))decoder_decode, METH_VARARGS | METH_KEYWORDS,
     "decode(input, final=False) -> str"},
    {"reset", (PyCFunction)decoder_reset, METH_NOARGS, NULL},
    {"getstate", (PyCFunction)decoder_getstate, METH_NOARGS, NULL},
    {"setstate", (PyCFunction)decoder_setstate, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject decoder_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "qeb_iconv._qeb_iconv.Decoder",
    .tp_basicsize = sizeof(decoder_object),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Decoder(codec, errors='strict'): incremental decoding through one descriptor",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)decoder_init,
    .tp_dealloc = (destructor)decoder_dealloc,
    .tp_methods = decoder_methods,
};

/* ------------------------------------------------------------------------ */
/* Incremental encoder                                                      */

typedef struct encoder_object {
    PyObject_HEAD
    codec_object *codec;
    icv_descriptor *cd;
    enum mode mode;
    PyObject *errors;
    PyObject *pending; /* str: a tail that may begin a notation (restoring) */
} encoder_object;

static int encoder_init(encoder_object *self, PyObject *args, PyObject *kwds)
{
    static char *kw[] = {"codec", "errors", NULL};
    codec_object *codec;
    PyObject *errors = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|O", kw, &codec_type, &codec, &errors)) return -1;
    if (errors == Py_None) errors = NULL;
    const char *e;
    if (errors_name(errors, &e) < 0) return -1;
    self->mode = mode_of(e);
    /* As for the decoder, the old descriptor is closed through the old codec, so self->codec is
       replaced afterwards. */
    if (open_stream_cd(&self->cd, self->codec ? &self->codec->enc : NULL, &codec->enc,
                       encode_word[self->mode]) < 0)
        return -1;
    Py_INCREF(codec);
    Py_XSETREF(self->codec, codec);
    Py_XINCREF(errors);
    Py_XSETREF(self->errors, errors);
    Py_CLEAR(self->pending);
    return 0;
}

static void encoder_dealloc(encoder_object *self)
{
    if (self->cd != NULL) self->codec->enc.close(self->cd);
    Py_XDECREF(self->codec);
    Py_XDECREF(self->errors);
    Py_XDECREF(self->pending);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *encoder_encode(encoder_object *self, PyObject *args, PyObject *kwds)
{
    static char *kw[] = {"input", "final", NULL};
    PyObject *input;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|p", kw, &input, &final)) return NULL;
    if (self->cd == NULL) {
        PyErr_SetString(PyExc_ValueError, "encoder not initialised");
        return NULL;
    }
    PyObject *s;
    if (self->pending != NULL) {
        /* Characters held back by the last call come first. Error positions then refer to the
           joined str, not to the argument alone. */
        s = PyUnicode_Concat(self->pending, input);
        if (s == NULL) return NULL;
        Py_CLEAR(self->pending);
    } else {
        Py_INCREF(input);
        s = input;
    }
    Py_ssize_t take = PyUnicode_GET_LENGTH(s);
    /* With final set nothing is held back, since there is no later call that could complete a
       notation. */
    if (!final && self->mode == MODE_RESTORE) {
        Py_ssize_t hold = notation_tail_of_str(PyUnicode_KIND(s), PyUnicode_DATA(s), 0, take);
        if (hold > 0) {
            /* For "abIL-" hold is 3: "IL-" waits in pending and "ab" is encoded now. The job keeps
               the whole str, and take limits what is fed. */
            self->pending = PyUnicode_Substring(s, take - hold, take);
            if (self->pending == NULL) {
                Py_DECREF(s);
                return NULL;
            }
            take -= hold;
        }
    }
    const char *errors = self->errors ? PyUnicode_AsUTF8(self->errors) : NULL;
    encode_job job = {self->codec, self->cd, self->mode, errors, s};
    outbuf out;
    outbuf_init(&out, encode_estimate(s));
    PyObject *result = NULL;
    /* The closing bytes are written for the final piece only. Between calls the encoder stays in
       its current set, so the next piece continues without a new designation. */
    if (encode_range(&job, 0, take, &out) == 0 && (!final || encode_end(&job, &out) == 0))
        result = PyBytes_FromStringAndSize(out.data, (Py_ssize_t)out.len);
    outbuf_free(&out);
    Py_DECREF(s);
    /* encode_end has already written the closing bytes; this call passes no output and just
       returns the descriptor to its start for the next text. */
    if (result != NULL && final) self->codec->enc.iconv(self->cd, NULL, NULL, NULL, NULL);
    return result;
}

static PyObject *encoder_reset(encoder_object *self, PyObject *unused)
{
    (void)unused;
    if (self->cd != NULL) self->codec->enc.iconv(self->cd, NULL, NULL, NULL, NULL);
    Py_CLEAR(self->pending);
    Py_RETURN_NONE;
}

/* The encoder's fields of the descriptor, as bytes that are all zero in the
 * initial state (each taken relative to a fresh descriptor's). */
typedef struct encoder_state {
    /* The widest fields come first and the byte-sized ones after them. The integer is made from
       the raw bytes of this struct, so changing a field or its place changes what older states
       mean. */
    int32_t designation;
    uint32_t pending_base;
    int32_t input_started;
    unsigned char restored_escape[4];
    int8_t restored_escape_len;
    int8_t restored_half_pair;
    signed char history_len;
    unsigned char history[8];
} encoder_state;

static void encoder_state_of(const icv_descriptor *cd, encoder_state *st)
{
    /* Clears the padding too. It becomes part of the integer, so stray bytes there would make
       equal states look different. */
    memset(st, 0, sizeof *st);
    st->designation = cd->designation;
    st->pending_base = cd->pending_base;
    st->input_started = cd->input_started;
    memcpy(st->restored_escape, cd->restored_escape, 4);
    st->restored_escape_len = cd->restored_escape_len;
    st->restored_half_pair = cd->restored_half_pair;
    st->history_len = cd->carried_history.len;
    memcpy(st->history, cd->carried_history.data, 8);
}

/* Exclusive or undoes itself, so getstate and setstate share it. If a fresh descriptor had
   designation 3 and the current one 1, 2 is stored, and 2 ^ 3 gives 1 back; equal bytes give 0. */
static void encoder_state_xor(encoder_state *st, const encoder_state *base)
{
    unsigned char *a = (unsigned char *)st;
    const unsigned char *b = (const unsigned char *)base;
    for (size_t i = 0; i < sizeof *st; ++i) a[i] ^= b[i];
}

static int fresh_encoder_state(encoder_object *self, encoder_state *st)
{
    /* Opened with the mode's own word and closed straight away: what counts is the values a new
       descriptor starts with. */
    void *h = self->codec->enc.open_attr(encode_word[self->mode], NULL);
    if (h == ICV_FAILED_OPEN) {
        PyErr_NoMemory();
        return -1;
    }
    encoder_state_of(h, st);
    self->codec->enc.close(h);
    return 0;
}

static PyObject *encoder_getstate(encoder_object *self, PyObject *unused)
{
    (void)unused;
    encoder_state st, base;
    if (fresh_encoder_state(self, &base) < 0) return NULL;
    encoder_state_of(self->cd, &st);
    encoder_state_xor(&st, &base);
    PyObject *flag = _PyLong_FromByteArray((unsigned char *)&st, sizeof st, 1, 0);
    /* With nothing held back the descriptor's bytes are the whole state, so an encoder in its
       initial state returns 0. */
    if (flag == NULL || self->pending == NULL) return flag;
    /* Held characters (at most five, ASCII) above the descriptor's bytes. */
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(self->pending, &n);
    unsigned char held[6] = {0};
    memcpy(held, p, (size_t)n);
    /* The count sits in the sixth byte, after up to five characters, where setstate looks for it. */
    held[5] = (unsigned char)n;
    PyObject *high = _PyLong_FromByteArray(held, sizeof held, 1, 0);
    /* Moves the six held bytes above those of encoder_state, so the two parts share no bits and
       can be joined with an or. */
    PyObject *shift = PyLong_FromSize_t(8 * sizeof st);
    /* Each step runs only if the one before it succeeded. A failure leaves r null with its
       exception set, and the releases below accept null. */
    PyObject *shifted = high && shift ? PyNumber_Lshift(high, shift) : NULL;
    PyObject *r = shifted ? PyNumber_Or(flag, shifted) : NULL;
    Py_XDECREF(high);
    Py_XDECREF(shift);
    Py_XDECREF(shifted);
    Py_DECREF(flag);
    return r;
}

static PyObject *encoder_setstate(encoder_object *self, PyObject *state)
{
    if (!PyLong_Check(state)) {
        PyErr_SetString(PyExc_TypeError, "state must be an int");
        return NULL;
    }
    /* The struct's bytes at the bottom and the six held bytes above them, the mirror image of what
       getstate puts together. A state without held characters leaves the upper six zero. */
    unsigned char raw[sizeof(encoder_state) + 6];
    if (_PyLong_AsByteArray((PyLongObject *)state, raw, sizeof raw, 1, 0) < 0) return NULL;
    encoder_state st, base;
    memcpy(&st, raw, sizeof st);
    if (fresh_encoder_state(self, &base) < 0) return NULL;
    /* The stored bytes are differences from a fresh descriptor; applying the same base again turns
       them back into field values. */
    encoder_state_xor(&st, &base);
    const unsigned char *held = raw + sizeof st;
    /* Checked before the live descriptor is reset, so a number that is not a valid state changes
       nothing. */
    if (held[5] > 5 || st.restored_escape_len > 4 || st.history_len > 8) {
        PyErr_SetString(PyExc_ValueError, "not a state of this encoder");
        return NULL;
    }
    /* Starts from the initial state, so fields the saved state does not cover keep nothing from
       the text encoded before. */
    self->codec->enc.iconv(self->cd, NULL, NULL, NULL, NULL);
    icv_descriptor *cd = self->cd;
    cd->designation = st.designation;
    cd->pending_base = st.pending_base;
    cd->input_started = st.input_started;
    memcpy(cd->restored_escape, st.restored_escape, 4);
    cd->restored_escape_len = st.restored_escape_len;
    cd->restored_half_pair = st.restored_half_pair;
    cd->carried_history.len = st.history_len;
    memcpy(cd->carried_history.data, st.history, 8);
    Py_CLEAR(self->pending);
    if (held[5] > 0) {
        /* The held characters are stored as ASCII, which notation_tail_of_str guarantees: other
           characters do not match the notation's shape. */
        self->pending = PyUnicode_DecodeASCII((const char *)held, held[5], NULL);
        if (self->pending == NULL) return NULL;
    }
    Py_RETURN_NONE;
}

static PyMethodDef encoder_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))encoder_encode, METH_VARARGS | METH_KEYWORDS,
     "encode(input, final=False) -> bytes"},
    {"reset", (PyCFunction)encoder_reset, METH_NOARGS, NULL},
    {"getstate", (PyCFunction)encoder_getstate, METH_NOARGS, NULL},
    {"setstate", (PyCFunction)encoder_setstate, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject encoder_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "qeb_iconv._qeb_iconv.Encoder",
    .tp_basicsize = sizeof(encoder_object),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Encoder(codec, errors='strict'): incremental encoding through one descriptor",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)encoder_init,
    .tp_dealloc = (destructor)encoder_dealloc,
    .tp_methods = encoder_methods,
};

/* ------------------------------------------------------------------------ */

static PyObject *module_directory(PyObject *m, PyObject *unused)
{
    (void)m;
    (void)unused;
    if (!module_dir_found) find_module_dir();
    /* Gives an empty str when no directory was found. The path is decoded as a file name, so bytes
       outside the file system encoding survive. */
    return PyUnicode_DecodeFSDefault(module_dir);
}

static PyMethodDef module_methods[] = {
    {"module_dir", module_directory, METH_NOARGS, "the directory the modules are opened from"},
    {NULL, NULL, 0, NULL},
};

/* The size -1 says that the module keeps its state in C globals, here module_dir and the static
   types, and so does not support separate copies in subinterpreters. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qeb_iconv", "Codecs over the qeb iconv modules.", -1, module_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__qeb_iconv(void)
{
    if (PyType_Ready(&codec_type) < 0 || PyType_Ready(&decoder_type) < 0 ||
        PyType_Ready(&encoder_type) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&module_def);
    if (m == NULL) return NULL;
    /* PyModule_AddObject takes over a reference when it succeeds. The types are static objects, so
       each gets a reference for the module to own. */
    Py_INCREF(&codec_type);
    Py_INCREF(&decoder_type);
    Py_INCREF(&encoder_type);
    if (PyModule_AddObject(m, "Codec", (PyObject *)&codec_type) < 0 ||
        PyModule_AddObject(m, "Decoder", (PyObject *)&decoder_type) < 0 ||
        PyModule_AddObject(m, "Encoder", (PyObject *)&encoder_type) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
