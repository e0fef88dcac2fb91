// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// A journal's text, as a file on disk can hold anything: read only where
// it is the text that this program writes for its entry, to the byte.
#include "fuzz.h"
#include "msgs_iic_on.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char text[2048];
	if (size >= sizeof(text))
		return 0;
	std::memcpy(text, data, size);
	text[size] = '\0';
	journal_entry e;
	if (!parse_journal(text, e))
		return 0;
	char again[2048];
	format_journal(e, again, sizeof(again));
	fuzz_assert(std::strcmp(again, text) == 0);
	fuzz_assert(e.bus <= max_bus);
	return 0;
}
