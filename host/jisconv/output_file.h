// SPDX-License-Identifier: MIT
/*
 * Where the converted text goes. A regular file (or a name that does not exist
 * yet) is replaced only when everything converted: the text is written to a
 * temporary file beside it and renamed over it at the end, so a failure, a
 * signal, or the output file being one of the inputs never destroys it. The
 * temporary file has no name until it is whole where the file system allows,
 * so that not even SIGKILL leaves it behind; elsewhere it is named from the
 * start and a caught signal removes it. Anything else (standard output, a
 * terminal, a pipe, a device) is written directly.
 */
#ifndef JISCONV_OUTPUT_FILE_H
#define JISCONV_OUTPUT_FILE_H

#include <string>

#include "jisconv/file_handle.h"

namespace jisconv {

// Before the first Destination is opened: the signals that would end the
// process remove a named temporary file first.
void install_signal_handlers();

class Destination {
public:
    Destination() = default;
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;
    ~Destination() { discard(); }

    // Standard output when output is null. False after a reported error;
    // nothing was changed then.
    bool open(const char *output);

    int fd() const { return fd_.get(); }
    // As messages write it.
    const std::string &name() const { return name_; }

    // Puts the converted text in place; false after a reported error.
    bool commit();

    // After a failure: the temporary file goes and the user learns that OUT stayed.
    void fail();

private:
    bool open_failed(const std::string &why, bool replacing = true);
    void say_unchanged() const;
    bool link_in();
    bool rename_over();
    void discard();

    FileHandle fd_;
    std::string name_;
    std::string final_;    // the file a temporary replaces
    std::string pattern_;  // of the temporary file's name
    std::string temp_;     // its name while it has one
    bool replacing_ = false;
    bool existed_ = true;
};

}  // namespace jisconv

#endif
