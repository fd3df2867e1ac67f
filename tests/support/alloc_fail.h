// Allocation-failure harness: while armed on the calling thread, the k-th malloc/calloc/realloc fails and
// every block allocated in the window is tracked, so a run can report what it left behind.
//
// The op runs inside the window, so it must not allocate for the test's own bookkeeping (copy results
// into fixed arrays) and should release long-lived library state it creates (result channel, scripted
// routes) before it returns, or those blocks count as left behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kptest {

struct AllocRun {
    bool hit = false; // the failing allocation was reached
    long allocs = 0;  // allocations attempted in the window
    long leaked = 0;  // blocks allocated in the window and not freed by its end
};

// False in sanitizer builds, where the sanitizer owns malloc.
bool alloc_hook_available();

// Runs op with allocation number fail_at (1-based) failing; 0 fails none.
AllocRun alloc_run(long fail_at, const std::function<void()> &op);

// Runs op for k = 1, 2, ... until a run meets no failure (bounded by max_runs); after each run, outside
// the window, calls check(k, run). Returns the number of failing runs.
long each_alloc_failure(const std::function<void()> &op, const std::function<void(long, const AllocRun &)> &check,
                        long max_runs = 100000);

// What a secret watch saw: the blocks the watching thread released while it ran, and how many of them
// still held one of the secrets.
struct SecretRun {
    long freed = 0;
    long dirty = 0;
    char first[160] = ""; // the first dirty block: which secret, the block's size
};

// Runs op with every block that the calling thread releases (by free, or by a realloc, which then always
// moves the block, as it may) searched for each secret first. New blocks get their spare bytes zeroed,
// so what a released block holds was written while the watch ran. At most 8 secrets of 1 to 255 bytes;
// op must not release test objects that hold one.
SecretRun secret_watch(const std::vector<std::string> &secrets, const std::function<void()> &op);

} // namespace kptest

#define KPTEST_REQUIRE_ALLOC_HOOK()                                                                                    \
    do {                                                                                                               \
        if (!kptest::alloc_hook_available())                                                                           \
            GTEST_SKIP() << "allocation hook unavailable in sanitizer builds";                                         \
    } while (0)
