// The program's operator new and delete, over malloc, with the failure of failing_new.h. In a
// unit of its own, so that no caller inlines the pair.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace failing_new {
thread_local long fail_after = -1;
}

void* operator new(std::size_t size) {
    if (failing_new::fail_after >= 0 && failing_new::fail_after-- == 0) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
