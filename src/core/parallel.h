// Work spread over a few threads that each take the next index of a list.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// Calls work(i, t) once for every i below count, from up to `threads` threads that each take the
// next index in turn; t, below threads, names the thread (for state it keeps between its calls,
// such as a buffer). The calling thread is one of them, so the work is done even when the system
// grants no more. Once a call returns false no thread takes another index. Returns when every
// call has returned.
void ForEachIndex(std::size_t count, std::size_t threads, const std::function<bool(std::size_t, std::size_t)>& work);

}  // namespace core
