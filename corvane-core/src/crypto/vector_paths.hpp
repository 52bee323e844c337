// Which code the hot primitives run: the CPU's vector or SHA instructions
// where it has them, else the portable code. Both give the same bytes; the
// special instructions are only faster. Any thread.
#pragma once

namespace corvane::vector_paths {

// False after `enable(false)`: the code that uses the CPU's other special
// instructions (SHA) asks this.
bool enabled() noexcept;

// True when the CPU (and the system, for the wide registers) has AVX2 and the
// vector code is enabled, as it is unless `enable(false)` was called.
bool avx2() noexcept;

// True when the CPU has the BMI1 and BMI2 bit instructions (and-not, rotate
// into another register) and the vector code is enabled.
bool bit_ops() noexcept;

// Turns the vector code off, or back on, for the whole process, so tests can
// run the same known answers through the portable code. The program never
// calls it.
void enable(bool on) noexcept;

}  // namespace corvane::vector_paths
