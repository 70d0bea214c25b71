// How many worker threads, and how much memory, the parallel decoders use.
//
// Every parallel decoder takes its settings from parallel_settings(): the
// machine's by default, others where a test set them, so that the paths
// behind each bound (one worker, a tiny budget, tiny chunks) can be reached
// on any machine. With workers == 0, or when no thread can be made, a
// decoder takes its sequential pass.
#pragma once
#include <cstddef>

namespace zio {

struct Parallel {
    unsigned workers = 0;  // worker threads a decoder may start
    size_t budget = 0;     // decoder memory of all its workers together, in bytes
    size_t chunk = 0;      // bytes of input one worker takes at a time; 0: the decoder's own choice
};

// The most memory the workers of one decoder take in all.
inline constexpr size_t kParallelBudgetLimit = size_t{256} << 20;

// What the rest of a process that extracts holds beside the workers that
// decode ahead of it and the reader's own decoder: the program and its
// catalogue, the read-ahead queue, the workers' buffers and stacks.
inline constexpr size_t kProcessReserve = size_t{32} << 20;

// The budget of the workers that decode ahead of an extraction whose own
// decoder holds `own` bytes: at most the settings' budget, and so little
// that the whole process stays within kParallelBudgetLimit.
inline size_t ahead_budget(size_t budget, size_t own) {
    constexpr size_t room = kParallelBudgetLimit - kProcessReserve;
    const size_t left = own < room ? room - own : 0;
    return budget < left ? budget : left;
}

// One worker per CPU the process may run on; with one CPU none.
Parallel parallel_defaults();
// What the decoders use now.
Parallel parallel_settings();
// For tests and the test build: settings in place of the defaults, until
// reset_parallel_settings(). The budget is held to kParallelBudgetLimit.
void set_parallel_settings(const Parallel& p);
void reset_parallel_settings();

}  // namespace zio
