// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// msgs_iic_on's command line: its options, its usage and its help.
#include "msgs_iic_on.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char usage[] = "usage: msgs_iic_on [-y] [--force] [--no-keep] [--journal FILE] "
		     "[--program FILE] [--chip PART] [--check | --restore] BUS (N or /dev/i2c-N)";
const char help[] =
	"Runs msgs_iic on the I2C bus BUS instead of bus 0, and leaves the EEPROM\n"
	"at 0x50 as it found it: the 8 bytes at 0x10 that msgs_iic overwrites are\n"
	"read first, kept in a journal, and written back after the test. One run\n"
	"a bus at a time; only a chip that takes a one-byte word address (24C01\n"
	"to 24C16) is written.\n"
	"  -y              do not ask before writing\n"
	"  --force         run even on a PC's SMBus or a display's channel, on an\n"
	"                  address a kernel driver holds, or on a chip of another\n"
	"                  kind or of a kind that reads cannot tell\n"
	"  --no-keep       do not keep the 8 bytes: the test's pattern stays\n"
	"  --journal FILE  keep them in FILE (default /var/lib/msgs_iic/i2c-BUS,\n"
	"                  or under /run or /tmp for a user who may not write there)\n"
	"  --program FILE  the msgs_iic to run (default: the one beside msgs_iic_on,\n"
	"                  else the first on PATH)\n"
	"  --chip PART     the part at 0x50 (24c02, 24c32...), where reads cannot\n"
	"                  tell it\n"
	"  --check         the checks alone (the bus, its adapter, its lock, a\n"
	"                  journal left by an earlier run): nothing read or written\n"
	"  --restore       only put back the bytes that an earlier run left in a\n"
	"                  journal; no test\n"
	"  --help, --version\n"
	"Standard output is msgs_iic's alone. Exit status: 0 the good run, and the\n"
	"chip is as found (with --check: a run would go on; with --restore: the\n"
	"chip is as found); 1 the test failed, and the chip is as found; 2 bad\n"
	"input, a refusal or no y: the test did not run, and nothing was written\n"
	"but an earlier run's bytes put back; 3 the chip is not as found (the\n"
	"line says how to put its bytes back by hand).\n";

namespace {

constexpr char node_prefix[] = "/dev/i2c-";

// The value of an option that takes one, or null after saying so.
const char *value_of(int argc, char **argv, int &i, const char *what)
{
	// The value is missing when the option is the last argument or the next one is empty. Any
	// other next argument is taken as the value, even one that starts with '-', such as "--journal
	// -y".
	if (i + 1 == argc || argv[i + 1][0] == '\0') {
		tell("%s needs %s; %s", argv[i], what, usage);
		return nullptr;
	}
	// Moves i onto the value, so parse_args' loop goes on after it and does not read it as an
	// option or as BUS.
	return argv[++i];
}

} // namespace

// N, or the N of /dev/i2c-N; -1 for anything else.
long parse_bus(const char *arg)
{
	// sizeof counts the terminating NUL, so the length compared is that of "/dev/i2c-" alone.
	// "/dev/i2c-3" is then parsed as "3".
	if (std::strncmp(arg, node_prefix, sizeof(node_prefix) - 1) == 0)
		arg += sizeof(node_prefix) - 1;
	// strtoul would accept leading space, a sign or nothing at all; a first digit is required so
	// that " 3", "-1" (which strtoul wraps to a huge value) and "" all give -1.
	if (*arg < '0' || *arg > '9')
		return -1;
	char *end = nullptr;
	// Cleared first so that an ERANGE seen next can only come from this strtoul.
	errno = 0;
	const unsigned long n = std::strtoul(arg, &end, 10);
	// Text after the digits is refused ("3x" gives -1). The max_bus bound also keeps the cast to
	// long in range.
	if (errno != 0 || *end != '\0' || n > max_bus)
		return -1;
	return static_cast<long>(n);
}

// Fills r from the command line; false after saying what is wrong.
bool parse_args(int argc, char **argv, request &r)
{
	// Options and BUS may come in any order; each flag only sets its field, so giving one twice
	// changes nothing.
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (std::strcmp(arg, "-y") == 0) {
			r.yes = true;
		} else if (std::strcmp(arg, "--force") == 0) {
			r.force = true;
		} else if (std::strcmp(arg, "--no-keep") == 0) {
			r.keep = false;
		} else if (std::strcmp(arg, "--check") == 0) {
			r.check = true;
		} else if (std::strcmp(arg, "--restore") == 0) {
			r.restore = true;
		} else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
			// Returns before BUS and the checks below, so "--help" succeeds with no BUS or with
			// bad arguments after it.
			r.help = true;
			return true;
		} else if (std::strcmp(arg, "--version") == 0) {
			r.version = true;
			return true;
		} else if (std::strcmp(arg, "--journal") == 0) {
			if ((r.journal = value_of(argc, argv, i, "a FILE")) == nullptr)
				return false;
		} else if (std::strcmp(arg, "--program") == 0) {
			if ((r.program = value_of(argc, argv, i, "a FILE")) == nullptr)
				return false;
		} else if (std::strcmp(arg, "--chip") == 0) {
			if ((r.chip = value_of(argc, argv, i, "a PART")) == nullptr)
				return false;
		} else if (arg[0] == '-' && arg[1] != '\0') {
			tell("unknown option '%s'; %s", arg, usage);
			return false;
		} else if (r.bus != nullptr) {
			tell("one BUS only, and '%s' is another; %s", arg, usage);
			return false;
		} else {
			r.bus = arg;
		}
	}
	// These checks come after the loop, so they hold whatever the order of the arguments.
	if (r.bus == nullptr) {
		say("no BUS given; ", usage);
		return false;
	}
	if (parse_bus(r.bus) < 0) {
		tell("'%s' is not a bus number N or /dev/i2c-N", r.bus);
		return false;
	}
	// Refused in either order, e.g. "--no-keep --journal F" as well as "--journal F --no-keep".
	if (r.journal != nullptr && !r.keep) {
		say("--journal keeps the bytes that --no-keep gives up; ", usage);
		return false;
	}
	// The message names --check when both were given.
	if (r.restore && (r.check || !r.keep)) {
		tell("--restore runs no test, so %s means nothing with it; %s",
		     r.check ? "--check" : "--no-keep", usage);
		return false;
	}
	// A part name is checked only when --chip was given; one of kind other is refused here, before
	// any bus is opened.
	if (r.chip != nullptr && kind_of_part(r.chip) == part_kind::other) {
		tell("--chip '%s' is not a part this test knows: 24c01 to 24c16 (a one-byte "
		     "word address) or 24c32 to 24c2048 (two bytes)", r.chip);
		return false;
	}
	return true;
}
