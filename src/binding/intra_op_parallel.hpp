// torch's intra-op thread pool as the core's loop runner.
#pragma once

#include <cstdint>

#include <peakwise/parallel.hpp>

namespace peakwise {

// at::parallel_for: as many threads as torch.set_num_threads (or OMP_NUM_THREADS and
// MKL_NUM_THREADS, as torch reads them) allows, and the calling thread alone at one thread, inside
// another parallel region, for a loop of no more than `grain` indices, or in a process forked from
// the one that loaded the operator library.
void intra_op_parallel_for(int64_t begin, int64_t end, int64_t grain, const RangeBody& body);

}  // namespace peakwise
