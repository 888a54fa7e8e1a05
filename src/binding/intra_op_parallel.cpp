#include "binding/intra_op_parallel.hpp"

#include <unistd.h>

#include <ATen/Parallel.h>

// at::parallel_for is a template: with torch's OpenMP backend it compiles into this file, and
// without OpenMP here it would run every loop on the calling thread. The build links OpenMP
// wherever torch uses it; this keeps a build that does not from passing unnoticed.
#if AT_PARALLEL_OPENMP && !defined(_OPENMP)
#error "torch runs its intra-op threads with OpenMP: build this file with OpenMP"
#endif

namespace peakwise {
namespace {

// torch's intra-op threads (GNU OpenMP's pool, in Debian's torch) do not survive fork: in a child,
// a parallel region waits forever for the parent's threads, or crashes once torch.set_num_threads
// has changed the team size. Whether the parent's pool has run (torch's own operators start it
// too) cannot be asked, so every process forked from the one that loaded this library runs its
// loops on the calling thread.
const pid_t loading_process = getpid();

}  // namespace

void intra_op_parallel_for(int64_t begin, int64_t end, int64_t grain, const RangeBody& body) {
    if (getpid() != loading_process) {
        run_serially(begin, end, grain, body);
        return;
    }
    at::parallel_for(begin, end, grain,
                     [&body](int64_t first, int64_t last) { body(first, last); });
}

}  // namespace peakwise
