#pragma once
// How the process's allocator holds memory for many short-lived threads. glibc gives
// each new thread an arena of its own, up to eight per CPU, and keeps every arena and
// the freed blocks in it after the thread ended: after a burst of a hundred threads,
// megabytes stay with the process for good. Elsewhere (macOS) the allocator needs
// neither call and they do nothing.

namespace mcp {

// Before the second thread starts: a few arenas shared by all threads.
void share_allocator_arenas();

// Returns the free memory of every arena to the system. It may take a while: never on
// a message's path.
void return_free_memory();

}  // namespace mcp
