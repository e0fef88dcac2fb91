// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// msgs_iic_on's own lines on standard error, and its question: what every
// part of it uses to tell the person at the terminal.
#include "msgs_iic_on.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>

void say(const char *what, const char *detail)
{
	std::fprintf(stderr, "msgs_iic_on: %s%s\n", what, detail);
}

void tell(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	std::fputs("msgs_iic_on: ", stderr);
	std::vfprintf(stderr, format, ap);
	std::fputc('\n', stderr);
	va_end(ap);
}

// "a0 a1 ..." or, with prefix "0x", "0xa0 0xa1 ...".
void hex_bytes(const uint8_t *bytes, char *out, size_t size, const char *prefix)
{
	size_t n = 0;
	out[0] = '\0';
	for (int i = 0; i < kept && n < size; i++)
		n += std::snprintf(out + n, size - n, "%s%s%02x", i ? " " : "", prefix, bytes[i]);
}

// i2cset's question: only y or yes goes on; no answer is no.
bool confirmed(FILE *in, const char *question)
{
	std::fputs(question, stderr);
	std::fflush(stderr);
	char answer[16] = {};
	if (std::fgets(answer, sizeof(answer), in) == nullptr) {
		std::fputc('\n', stderr);  // ends the question's line
		return false;
	}
	answer[std::strcspn(answer, "\r\n")] = '\0';
	return strcasecmp(answer, "y") == 0 || strcasecmp(answer, "yes") == 0;
}
