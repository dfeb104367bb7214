/*
 * Grants log lines from an allowance kept as one atomic time, which each granted call advances by
 * compare-and-swap.
 */
#include "loglimit.h"

#include <algorithm>

#include "utils.h"

bool LogLimit::due() {
    return due(utils::now_us());
}

bool LogLimit::due(uint64_t now_us) {
    count.fetch_add(1, std::memory_order_relaxed);
    uint64_t full = full_at_us.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t from = std::max(full, now_us);
        // At one instant the k-th call sees from = now + (k-1)·INTERVAL_US, so calls 1 to 10 pass
        // and the 11th is refused.
        if (from > now_us + (BURST - 1) * INTERVAL_US) {
            return false;
        }
        if (full_at_us.compare_exchange_weak(full, from + INTERVAL_US, std::memory_order_relaxed)) {
            return true;
        }
    }
}
