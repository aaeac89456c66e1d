// Memory that catches a stray access: areas between two PROT_NONE pages, and
// output windows that end at the second page with sentinel bytes in front, so a
// store past the end faults and one before the start shows in the sentinels.
// No test framework: the fuzz targets use these too.
#ifndef QEB_SUPPORT_GUARDED_H
#define QEB_SUPPORT_GUARDED_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qeb_test {

inline size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// [PROT_NONE page][cap usable bytes][PROT_NONE page]. tail(n) gives n bytes that
// end right at the second guard, head() bytes that start right after the first.
class guarded_area {
public:
    guarded_area() = default;
    explicit guarded_area(size_t want) { init(want); }
    guarded_area(const guarded_area &) = delete;
    guarded_area &operator=(const guarded_area &) = delete;
    ~guarded_area() { release(); }

    // False when the mapping or its guards could not be made.
    bool init(size_t want) {
        release();
        const size_t pg = page_size();
        cap_ = (want + pg - 1) / pg * pg;
        if (cap_ == 0) cap_ = pg;
        map_len_ = cap_ + 2 * pg;
        map_ = spare_maps().take(map_len_);
        if (map_) return mprotect(head(), cap_, PROT_READ | PROT_WRITE) == 0;
        void *p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        map_ = static_cast<unsigned char *>(p);
        return mprotect(map_, pg, PROT_NONE) == 0 && mprotect(map_ + pg + cap_, pg, PROT_NONE) == 0;
    }
    void release() {
        if (map_ && !spare_maps().keep(map_, map_len_)) munmap(map_, map_len_);
        map_ = nullptr;
    }
    bool ready() const { return map_ != nullptr; }
    size_t cap() const { return cap_; }
    unsigned char *head() const { return map_ + page_size(); }
    unsigned char *tail(size_t n) const { return map_ + page_size() + cap_ - n; }
    // Input is handed to the module read-only, so a store into it faults too.
    void seal() const { mprotect(head(), cap_, PROT_READ); }
    void unseal() const { mprotect(head(), cap_, PROT_READ | PROT_WRITE); }

    // Copies n bytes to the end of the area (or its start), read-only, and returns where.
    const unsigned char *place(const void *p, size_t n, bool at_head = false) const {
        if (n > cap_) {
            std::fprintf(stderr, "guarded_area: %zu bytes do not fit in %zu\n", n, cap_);
            std::abort();
        }
        unseal();
        unsigned char *dst = at_head ? head() : tail(n);
        if (n) memcpy(dst, p, n);
        seal();
        return dst;
    }

private:
    // Released mappings of this thread, guards still in place, for the next area
    // of the same size: tests make an area per call, and mapping is the slow part.
    struct spares {
        static const size_t KEEP = 8;
        unsigned char *map[KEEP] = {};
        size_t len[KEEP] = {};
        unsigned char *take(size_t n) {
            for (size_t i = 0; i < KEEP; ++i)
                if (map[i] && len[i] == n) {
                    unsigned char *m = map[i];
                    map[i] = nullptr;
                    return m;
                }
            return nullptr;
        }
        bool keep(unsigned char *m, size_t n) {
            for (size_t i = 0; i < KEEP; ++i)
                if (!map[i]) {
                    map[i] = m;
                    len[i] = n;
                    return true;
                }
            return false;
        }
        ~spares() {
            for (size_t i = 0; i < KEEP; ++i)
                if (map[i]) munmap(map[i], len[i]);
        }
    };
    static spares &spare_maps() {
        static thread_local spares s;
        return s;
    }

    unsigned char *map_ = nullptr;
    size_t map_len_ = 0;
    size_t cap_ = 0;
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
