// One comparison of a conversion under test with the reference loop's on the
// same text, split and room: the output, every call's result, what was used
// up, and nothing written past the room.
#ifndef QEB_TEST_SAME_STREAM_H
#define QEB_TEST_SAME_STREAM_H

#include <gtest/gtest.h>

#include "stream.h"

namespace qeb_test {

inline void assert_same_stream(const stream_result &fast, const stream_result &ref, size_t split, size_t room,
                               const bytes &text) {
    ASSERT_EQ(hex(fast.out), hex(ref.out)) << "split " << split << " room " << room << " text " << hex(text);
    ASSERT_EQ(fast.rc, ref.rc);
    ASSERT_EQ(fast.err, ref.err);
    ASSERT_EQ(fast.results, ref.results);
    ASSERT_EQ(fast.consumed, ref.consumed);
    ASSERT_EQ(fast.calls, ref.calls);
    ASSERT_TRUE(fast.guards_ok) << fast.problem;
}

}  // namespace qeb_test

#endif
