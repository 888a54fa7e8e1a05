#include "binding/intra_op_parallel.hpp"

#include <ATen/Parallel.h>

// at::parallel_for is a template: with torch's OpenMP backend it compiles into this file, and
// without OpenMP here it would run every loop on the calling thread. The build links OpenMP
// wherever torch uses it; this keeps a build that does not from passing unnoticed.
#if AT_PARALLEL_OPENMP && !defined(_OPENMP)
#error "torch runs its intra-op threads with OpenMP: build this file with OpenMP"
#endif

namespace peakwise {

void intra_op_parallel_for(int64_t begin, int64_t end, int64_t grain, const RangeBody& body) {
    at::parallel_for(begin, end, grain,
                     [&body](int64_t first, int64_t last) { body(first, last); });
}

}  // namespace peakwise
