// A memory manager with a fixed budget for the fuzz targets: allocations past
// it fail as a caller's manager would, and the balance shows leaks.
#pragma once

#include <cstddef>
#include <cstdlib>

struct FuzzBudget {
    size_t limit;
    size_t used = 0;
};

inline void* fuzz_budget_alloc(void* context, size_t size) {
    auto* b = static_cast<FuzzBudget*>(context);
    if (size > b->limit - b->used) return nullptr;
    auto* p = static_cast<size_t*>(std::malloc(size + sizeof(size_t) * 2));
    if (!p) return nullptr;
    p[0] = size;
    b->used += size;
    return p + 2;
}

inline void fuzz_budget_free(void* context, void* block) {
    if (!block) return;
    auto* b = static_cast<FuzzBudget*>(context);
    auto* p = static_cast<size_t*>(block) - 2;
    b->used -= p[0];
    std::free(p);
}

// A budget that also keeps the most it ever had out at once.
struct PeakBudget {
    FuzzBudget budget;
    size_t peak = 0;
};

inline void* peak_budget_alloc(void* context, size_t size) {
    auto* b = static_cast<PeakBudget*>(context);
    void* p = fuzz_budget_alloc(&b->budget, size);
    if (b->budget.used > b->peak) b->peak = b->budget.used;
    return p;
}

inline void peak_budget_free(void* context, void* block) {
    fuzz_budget_free(&static_cast<PeakBudget*>(context)->budget, block);
}
