// Which arithmetic the lattice schemes run: the AVX2 code where the CPU has it,
// else the portable code. Both give the same bytes; the vector code is only
// faster. Any thread.
#pragma once

namespace corvane::vector_paths {

// True when the CPU (and the system, for the wide registers) has AVX2 and the
// vector code is enabled, as it is unless `enable(false)` was called.
bool avx2() noexcept;

// Turns the vector code off, or back on, for the whole process, so tests can
// run the same known answers through the portable code. The program never
// calls it.
void enable(bool on) noexcept;

}  // namespace corvane::vector_paths
