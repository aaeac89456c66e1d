// SPDX-License-Identifier: MIT
// Memory that catches a stray access: areas between two PROT_NONE pages, and
// output windows that end at the second page with sentinel bytes in front, so a
// store past the end faults and one before the start shows in the sentinels.
// Input areas are read-only to the module: what it reads is a read-only view
// of memory the harness writes through a second view, so placing input costs
// no change of protection. No test framework: the fuzz targets use these too.
#ifndef QEB_SUPPORT_GUARDED_H
#define QEB_SUPPORT_GUARDED_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qeb_test {

inline size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

enum area_use { WRITABLE, READ_ONLY_INPUT };

// [PROT_NONE page][cap usable bytes][PROT_NONE page]. tail(n) gives n bytes that
// end right at the second guard, head() bytes that start right after the first.
class guarded_area {
public:
    guarded_area() = default;
    explicit guarded_area(size_t want, area_use use = WRITABLE) { init(want, use); }
    guarded_area(const guarded_area &) = delete;
    guarded_area &operator=(const guarded_area &) = delete;
    ~guarded_area() { release(); }

    // False when the mapping or its guards could not be made.
    bool init(size_t want, area_use use = WRITABLE) {
        release();
        const size_t pg = page_size();
        cap_ = (want + pg - 1) / pg * pg;
        if (cap_ == 0) cap_ = pg;
        map_len_ = cap_ + 2 * pg;
        use_ = use;
        if (spare_maps().take(map_len_, use, &map_, &writer_)) return true;
        void *p = mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        map_ = static_cast<unsigned char *>(p);
        if (use == WRITABLE) return mprotect(head(), cap_, PROT_READ | PROT_WRITE) == 0;
        // The same pages twice, read-only between the guards and writable elsewhere.
        const int fd = memfd_create("qeb-guarded-input", 0);
        if (fd < 0) return fail_init();
        bool ok = ftruncate(fd, static_cast<off_t>(cap_)) == 0 &&
                  mmap(head(), cap_, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        void *w = ok ? mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        close(fd);
        if (w == MAP_FAILED) return fail_init();
        writer_ = static_cast<unsigned char *>(w);
        return true;
    }
    void release() {
        if (map_ && !spare_maps().keep(map_, map_len_, use_, writer_)) unmap(map_, map_len_, writer_);
        map_ = writer_ = nullptr;
    }
    bool ready() const { return map_ != nullptr; }
    size_t cap() const { return cap_; }
    unsigned char *head() const { return map_ + page_size(); }
    unsigned char *tail(size_t n) const { return map_ + page_size() + cap_ - n; }

    // Copies n bytes to the end of the area (or its start) and returns where;
    // input areas hand them to the module read-only, so a store into them faults.
    const unsigned char *place(const void *p, size_t n, bool at_head = false) const {
        if (n > cap_) {
            std::fprintf(stderr, "guarded_area: %zu bytes do not fit in %zu\n", n, cap_);
            std::abort();
        }
        const size_t offset = at_head ? 0 : cap_ - n;
        unsigned char *dst = (use_ == READ_ONLY_INPUT ? writer_ : head()) + offset;
        if (n) memcpy(dst, p, n);
        return head() + offset;
    }

private:
    bool fail_init() {
        munmap(map_, map_len_);
        map_ = nullptr;
        return false;
    }
    static void unmap(unsigned char *m, size_t len, unsigned char *writer) {
        if (writer) munmap(writer, len - 2 * page_size());
        munmap(m, len);
    }

    // Released mappings of this thread, guards still in place, for the next area
    // of the same size and use: tests make an area per call, and mapping is the
    // slow part.
    struct spares {
        static const size_t KEEP = 8;
        unsigned char *map[KEEP] = {};
        unsigned char *writer[KEEP] = {};
        size_t len[KEEP] = {};
        area_use use[KEEP] = {};
        bool take(size_t n, area_use u, unsigned char **m, unsigned char **w) {
            for (size_t i = 0; i < KEEP; ++i)
                if (map[i] && len[i] == n && use[i] == u) {
                    *m = map[i];
                    *w = writer[i];
                    map[i] = nullptr;
                    return true;
                }
            return false;
        }
        bool keep(unsigned char *m, size_t n, area_use u, unsigned char *w) {
            if (n > (size_t{1} << 20)) return false;  // big areas are rare; their memory goes back
            for (size_t i = 0; i < KEEP; ++i)
                if (!map[i]) {
                    map[i] = m;
                    writer[i] = w;
                    len[i] = n;
                    use[i] = u;
                    return true;
                }
            return false;
        }
        ~spares() {
            for (size_t i = 0; i < KEEP; ++i)
                if (map[i]) unmap(map[i], len[i], writer[i]);
        }
    };
    static spares &spare_maps() {
        static thread_local spares s;
        return s;
    }

    unsigned char *map_ = nullptr;
    unsigned char *writer_ = nullptr;  // the writable view of an input area
    size_t map_len_ = 0;
    size_t cap_ = 0;
    area_use use_ = WRITABLE;
};

// Output room of exactly `room` bytes ending at the guard page, with a run of
// sentinel bytes in front that must survive the call.
struct output_window {
    static const size_t SENTINEL = 16;
    static const unsigned char MARK = 0xA5;
    unsigned char *start = nullptr;
    size_t room = 0;
    size_t front = 0;

    void place(const guarded_area &a, size_t n) {
        if (n > a.cap()) n = a.cap();
        room = n;
        start = a.tail(n);
        front = n + SENTINEL <= a.cap() ? SENTINEL : a.cap() - n;
        memset(start - front, MARK, front);
    }
    bool front_intact() const {
        const unsigned char *f = start - front;
        for (size_t i = 0; i < front; ++i)
            if (f[i] != MARK) return false;
        return true;
    }
    char *data() const { return reinterpret_cast<char *>(start); }
};

// An output buffer of exactly n usable bytes: a window of its own guarded area.
class guarded_buffer {
public:
    explicit guarded_buffer(size_t n) : area_(n + output_window::SENTINEL) {
        if (area_.ready()) window_.place(area_, n);
    }
    char *data() const { return window_.data(); }
    size_t size() const { return window_.room; }
    // False also when the area could not be mapped, so a missing guard never passes.
    bool guards_intact() const { return area_.ready() && window_.front_intact(); }

private:
    guarded_area area_;
    output_window window_;
};

}  // namespace qeb_test

#endif
