/*
 * Hands out worker count and memory budget from a stored override, or else from the CPU affinity
 * mask read afresh on each call, with settings_lock guarding flag and copy together.
 */
#include "zio/parallel.h"

#include <sched.h>

#include <algorithm>
#include <mutex>

namespace zio {
namespace {

std::mutex settings_lock;
bool overridden = false;
Parallel settings;

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails, for one, when the kernel's mask is larger than cpu_set_t; one CPU then means no
    // workers.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

Parallel parallel_defaults() {
    Parallel p;
    unsigned cpus = usable_cpus();
    p.workers = cpus > 1 ? cpus : 0;
    p.budget = kParallelBudgetLimit;
    return p;
}

Parallel parallel_settings() {
    std::lock_guard<std::mutex> hold(settings_lock);
    return overridden ? settings : parallel_defaults();
}

void set_parallel_settings(const Parallel& p) {
    std::lock_guard<std::mutex> hold(settings_lock);
    settings = p;
    settings.budget = std::min(settings.budget, kParallelBudgetLimit);
    overridden = true;
}

void reset_parallel_settings() {
    std::lock_guard<std::mutex> hold(settings_lock);
    overridden = false;
}

}  // namespace zio
