// The peers' headers, for the benchmark programs that compare with them. A
// peer the build did not find is left out (see CMakeLists.txt).
#ifndef TRELM_BENCH_PEERS_H
#define TRELM_BENCH_PEERS_H

#ifdef TRELM_BENCH_HAVE_OPENMP
#include <omp.h>
#endif
#ifdef TRELM_BENCH_HAVE_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#endif

#endif // TRELM_BENCH_PEERS_H
