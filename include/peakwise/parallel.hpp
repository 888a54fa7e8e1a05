// SPDX-License-Identifier: Apache-2.0
// How the driver spreads the independent pieces of one call over threads, without knowing whose
// threads they are: the caller passes a loop runner, and the core itself starts none.
#pragma once

#include <cstdint>
#include <functional>

namespace peakwise {

// Handles the indices [begin, end) of a loop.
using RangeBody = std::function<void(int64_t begin, int64_t end)>;

// Runs `body` over contiguous ranges that together cover [begin, end) exactly once, on threads of
// the runner's choice, and returns when all of them have run. A loop of no more than `grain`
// indices is not worth a second thread. An exception from any range reaches the caller once
// every range has ended. Any callable fits: a function, a lambda with captures, a pool's object.
using ParallelFor =
    std::function<void(int64_t begin, int64_t end, int64_t grain, const RangeBody& body)>;

// The whole loop as one range, on the calling thread.
inline void run_serially(int64_t begin, int64_t end, int64_t /*grain*/, const RangeBody& body) {
    if (begin < end) body(begin, end);
}

}  // namespace peakwise
