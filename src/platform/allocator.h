// Process-wide tuning of the memory allocator, done once at start-up.
#pragma once

namespace vardune::platform {

/// Keeps up to 64 MiB of freed heap for reuse instead of handing it back to the system after
/// every large free. Relay streams allocate and free a 64 KiB buffer per frame on different
/// threads; returning those pages each time costs more CPU than the forwarding itself.
void tune_allocator();

}  // namespace vardune::platform
