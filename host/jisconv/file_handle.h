// SPDX-License-Identifier: MIT
/*
 * A file descriptor that is closed with the object unless it is borrowed
 * (standard input and output).
 */
#ifndef JISCONV_FILE_HANDLE_H
#define JISCONV_FILE_HANDLE_H

#include <unistd.h>

namespace jisconv {

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
    FileHandle(FileHandle &&other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
    FileHandle &operator=(FileHandle &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            owned_ = other.owned_;
            other.fd_ = -1;
        }
        return *this;
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and says whether the close succeeded (a late write error shows here).
    bool close()
    {
        int fd = fd_;
        fd_ = -1;
        return !owned_ || fd < 0 || ::close(fd) == 0;
    }

private:
    void reset()
    {
        if (owned_ && fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace jisconv

#endif
