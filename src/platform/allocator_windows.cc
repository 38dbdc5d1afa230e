#include "platform/allocator.h"

namespace vardune::platform {

// The Windows heap keeps freed blocks of this size for reuse on its own.
void tune_allocator() {}

}  // namespace vardune::platform
