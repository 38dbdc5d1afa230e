#include <malloc.h>
#include <windows.h>

#include "base/system/allocator.h"

namespace vardune::system {

// The Windows heap keeps freed blocks of this size for reuse on its own.
void tune_allocator() {}

void detail::trim_heap() { _heapmin(); }

void* map_block(std::size_t size) { return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void unmap_block(void* block, std::size_t) { ::VirtualFree(block, 0, MEM_RELEASE); }

// The Windows event loop keeps no record per socket beyond the socket's own.
struct SocketSlot::Count {};
SocketSlot::SocketSlot(const boost::asio::any_io_executor&) {}
SocketSlot::~SocketSlot() { note_stream_ended(); }

}  // namespace vardune::system
