// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// A command line, its arguments split at NUL bytes: taken or refused, and
// what is taken holds together.
#include "fuzz.h"
#include "msgs_iic_on.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr int most = 16;
	char text[1024];
	if (size >= sizeof(text))
		return 0;
	std::memcpy(text, data, size);
	text[size] = '\0';
	char name[] = "msgs_iic_on";
	char *argv[most + 2] = {name};
	int argc = 1;
	for (size_t at = 0; at <= size && argc <= most; at += std::strlen(text + at) + 1)
		argv[argc++] = text + at;
	argv[argc] = nullptr;
	request r;
	if (!parse_args(argc, argv, r) || r.help || r.version)
		return 0;
	fuzz_assert(r.bus != nullptr && parse_bus(r.bus) >= 0);
	fuzz_assert(r.keep || r.journal == nullptr);
	fuzz_assert(!r.restore || (r.keep && !r.check));
	fuzz_assert(r.chip == nullptr || kind_of_part(r.chip) != part_kind::other);
	return 0;
}
