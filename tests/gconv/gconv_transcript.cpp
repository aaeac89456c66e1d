// SPDX-License-Identifier: MIT
// Prints what iconv(3) does, call by call, converting a file from one charset
// to another with every output size from 1 to 64 bytes and one large one: each
// call's result, errno, input taken and output bytes, then a flush with an
// output buffer, the text again, a reset without one and the text again.
// Run under two gconv configurations, the transcripts of two paths compare.
// The number of steps of the conversion goes to standard error.
#include <errno.h>
#include <gconv.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

void hex_out(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) printf(" %02X", static_cast<unsigned char>(p[i]));
}

// The whole text in calls of `room` output bytes (more while a call cannot
// make progress); after EILSEQ the rest of the input is given up.
void convert(iconv_t cd, const std::string &in, size_t room) {
    static char buf[1 << 20];
    size_t pos = 0, size = room;
    for (int calls = 0; pos < in.size() && calls < 100000; ++calls) {
        char *ip = const_cast<char *>(in.data()) + pos;
        size_t il = in.size() - pos;
        char *op = buf;
        size_t ol = size;
        errno = 0;
        const size_t rc = iconv(cd, &ip, &il, &op, &ol);
        const int err = rc == static_cast<size_t>(-1) ? errno : 0;
        const size_t taken = in.size() - pos - il;
        printf("  rc %zd errno %d taken %zu out", static_cast<ssize_t>(rc), err, taken);
        hex_out(buf, static_cast<size_t>(op - buf));
        printf("\n");
        pos += taken;
        const bool progress = taken != 0 || op != buf;
        if (err != E2BIG && err != 0) return;
        size = progress ? room : size * 2;
        if (size > sizeof buf) return;
    }
}

void flush(iconv_t cd, size_t room) {
    static char buf[64];
    char *op = buf;
    size_t ol = room < sizeof buf ? room : sizeof buf;
    errno = 0;
    const size_t rc = iconv(cd, nullptr, nullptr, &op, &ol);
    printf("  flush rc %zd errno %d out", static_cast<ssize_t>(rc), rc == static_cast<size_t>(-1) ? errno : 0);
    hex_out(buf, static_cast<size_t>(op - buf));
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s FROM TO FILE\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[3], "rb");
    if (!f) {
        perror(argv[3]);
        return 2;
    }
    std::string in;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) in.append(buf, n);
    fclose(f);
    for (size_t room = 1; room <= 65; ++room) {
        const size_t size = room == 65 ? 1 << 20 : room;
        iconv_t cd = iconv_open(argv[2], argv[1]);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            fprintf(stderr, "iconv_open(%s, %s): %s\n", argv[2], argv[1], strerror(errno));
            return 1;
        }
        if (room == 1) fprintf(stderr, "%zu\n", static_cast<__gconv_t>(cd)->__nsteps);
        printf("room %zu\n", size);
        convert(cd, in, size);
        flush(cd, size);
        convert(cd, in, size);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        printf("  reset\n");
        convert(cd, in, size);
        iconv_close(cd);
    }
    return 0;
}
