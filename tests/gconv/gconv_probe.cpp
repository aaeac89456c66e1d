// SPDX-License-Identifier: MIT
// iconv(3) driven as a small-buffer program would: converts a file from one
// charset to another with the input in pieces of `piece` bytes and `room`
// bytes of output per call, and writes the result to standard output.
// Used where a test needs iconv(3) in another process (a private mount namespace).
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s FROM TO FILE PIECE ROOM\n", argv[0]);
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
    const size_t piece = strtoul(argv[4], nullptr, 10), room = strtoul(argv[5], nullptr, 10);
    iconv_t cd = iconv_open(argv[2], argv[1]);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        fprintf(stderr, "iconv_open(%s, %s): %s\n", argv[2], argv[1], strerror(errno));
        return 1;
    }
    size_t pos = 0, avail = piece < in.size() ? piece : in.size();
    size_t size = room;
    std::string out;
    for (;;) {
        char *ip = &in[0] + pos;
        size_t il = avail - pos;
        char *op = buf;
        size_t ol = size;
        const size_t rc = iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        out.append(buf, op);
        const bool progress = op != buf || avail - il != pos;
        pos = avail - il;
        size = progress ? room : size * 2;  // room for the next character, at least
        if (size > sizeof buf) {
            fprintf(stderr, "no progress at %zu\n", pos);
            return 1;
        }
        if (rc != static_cast<size_t>(-1) || err == EINVAL) {
            if (avail == in.size()) {
                if (rc != static_cast<size_t>(-1)) break;
                fprintf(stderr, "incomplete input at %zu\n", pos);
                return 1;
            }
            avail = avail + piece < in.size() ? avail + piece : in.size();
            continue;
        }
        if (err != E2BIG) {
            fprintf(stderr, "%s at %zu\n", strerror(err), pos);
            return 1;
        }
    }
    char *op = buf;
    size_t ol = sizeof buf;
    iconv(cd, nullptr, nullptr, &op, &ol);
    out.append(buf, op);
    iconv_close(cd);
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
