#pragma once
// CPU time and percentiles as the benchmark programs print them, so that
// figures of different benchmarks are taken the same way.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

// CPU time used so far, in seconds: by this process, or by the calling
// thread with CLOCK_THREAD_CPUTIME_ID.
inline double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The value at share p (0 to 1) of the sorted values, by nearest rank:
// 0.5 the median, 1 the largest. 0 for no values.
inline double percentile(const std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    // Copied here, after the check, not taken by value: GCC 12 at -O2, once
    // a by-value copy is inlined into the caller, calls freeing that copy's
    // buffer the freeing of no heap object (-Wfree-nonheap-object). It is one.
    std::vector<double> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(std::lround(p * double(sorted.size() - 1))))];
}
