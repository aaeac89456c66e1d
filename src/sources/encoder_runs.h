/* Bulk runs of the encoders (none yet: every code point goes through the unit loop). */
#ifndef QEB_SOURCE_ENCODER_RUNS_H
#define QEB_SOURCE_ENCODER_RUNS_H

#include "encoder.h"

namespace qeb {

using utf16_encoder_runs = enc_no_runs;
using utf8_encoder_runs = enc_no_runs;

}  // namespace qeb

#endif
