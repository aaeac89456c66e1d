// SPDX-License-Identifier: MIT
// The function of the step after the bridge, as a plain pointer it can call.
#ifndef QEB_GCONV_NEXT_STEP_H
#define QEB_GCONV_NEXT_STEP_H

#include <gconv.h>

namespace qeb_gconv {

// Null when no known scheme gives a pointer that is some module's gconv: the
// bridge then refuses to convert rather than call a guess.
__gconv_fct next_function(const struct __gconv_step *step);

}  // namespace qeb_gconv

#endif
