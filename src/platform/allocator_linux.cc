#include "platform/allocator.h"

#include <malloc.h>

namespace vardune::platform {

void tune_allocator() { mallopt(M_TRIM_THRESHOLD, 64 << 20); }

}  // namespace vardune::platform
