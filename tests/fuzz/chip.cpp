// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// What reads say of the chip: its kind before the test, and what becomes
// of a journal an earlier run left. Whatever the bytes, a journal's bytes
// go back only over bytes a cut write of the test can leave, on the chip
// it names, from reads that agree.
#include "fuzz.h"
#include "msgs_iic_on.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t needed = 2 * kept + wide_read + kept + 1;
	if (size < needed)
		return 0;
	journal_entry left;
	std::memcpy(left.around, data, kept);
	std::memcpy(left.bytes, data + kept, kept);
	uint8_t wide[wide_read + kept];
	std::memcpy(wide, data + 2 * kept, sizeof(wide));
	const uint8_t flags = data[needed - 1];
	left.names_chip = flags & 1;
	const int read_error = flags & 2;
	const uint8_t *now = wide + wide_read;

	const left_verdict verdict = judge_left(left, wide, read_error);
	const bool agree = std::memcmp(wide + kept, now, kept) == 0;
	const bool same_chip = left.names_chip && std::memcmp(left.around, wide, kept) == 0;
	if (verdict == left_verdict::as_found || verdict == left_verdict::put_back ||
	    verdict == left_verdict::rewritten)
		fuzz_assert(!read_error && agree && same_chip);
	if (verdict == left_verdict::as_found)
		fuzz_assert(std::memcmp(now, left.bytes, kept) == 0);
	for (int i = 0; verdict == left_verdict::put_back && i < kept; i++)
		fuzz_assert(now[i] == left.bytes[i] || now[i] == test_pattern[i] || now[i] == 0xff);

	session s;
	s.r.force = flags & 4;
	char chip[] = "24c02";
	s.r.chip = (flags & 8) ? chip : nullptr;
	const bool refused = chip_read_refused(s, wide, read_error);
	if (!refused && !s.r.force && !s.r.chip && !read_error)
		fuzz_assert(agree);
	return 0;
}
