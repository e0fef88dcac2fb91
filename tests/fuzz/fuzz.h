// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// What each fuzz target defines: libFuzzer's entry point, which replay.cpp
// also calls, input by input, where there is no libFuzzer.
#ifndef FUZZ_H
#define FUZZ_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A target's own check failed: the fuzzer takes the trap as a crash.
#define fuzz_assert(condition) ((condition) ? (void)0 : __builtin_trap())

#endif
