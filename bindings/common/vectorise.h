// ZZ_VECTORISE marks the hot loops over arrays that every folder writes.
#pragma once

// Loops the compiler should turn into vector code: GCC's default cost model
// at -O2 leaves reductions and loops with a remainder scalar, and the base
// x86-64 instruction set has no 64-bit integer comparison, so on x86-64
// Linux an AVX2 copy is also made and chosen at load where the CPU has it.
#if defined(__x86_64__) && defined(__linux__)
#define ZZ_CLONES target_clones("avx2", "default")
#endif
#if defined(__GNUC__) && !defined(__clang__)
#ifdef ZZ_CLONES
#define ZZ_VECTORISE __attribute__((optimize("vect-cost-model=dynamic"), ZZ_CLONES))
#else
#define ZZ_VECTORISE __attribute__((optimize("vect-cost-model=dynamic")))
#endif
#elif defined(ZZ_CLONES)
#define ZZ_VECTORISE __attribute__((ZZ_CLONES))
#else
#define ZZ_VECTORISE
#endif
