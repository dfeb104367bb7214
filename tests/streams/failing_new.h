// Allocation failure on demand for the test program that links failing_new.cpp: with
// fail_after = n >= 0, the allocation after n more ones throws std::bad_alloc (once).
#pragma once

namespace failing_new {
extern thread_local long fail_after;
}
