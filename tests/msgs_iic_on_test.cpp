// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// msgs_iic_on's parts, each against a table: what it takes for a bus, which
// nodes it accepts, which adapters and chips it refuses, which answers go
// on, what a journal is and which it trusts, the bus's lock, the signals it
// holds off, and how the bytes are kept and put back. Its transfers and the
// routines run on the link-time stand-in for the kernel; msgs_iic itself,
// and the /dev of its own, are stood in for below.
#include "msgs_iic_on.h"
#include "msgs_iic.h"

#include "kernel_stand_in.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the stand-in for msgs_iic does, and what it saw.
struct stand_in_run {
	bool writes = true;           // its write of 0..7 reaches the chip
	bool refuse_restore = false;  // then every write of data fails
	int signal = 0;               // it is stopped by this signal
	int dev_error = 0;            // the /dev of its own cannot be made
	bool good_lines = true;       // it printed the good run
	int status = 0;               // its exit status, where no signal stops it
	// Counts calls, so a case can tell whether the run ever reached msgs_iic.
	int runs = 0;
	std::string journal;          // the journal's text while it ran
	// Set per case before the run; run_msgs_iic reads the journal here to see what was on disk
	// while msgs_iic ran.
	const char *journal_path = "";
} test_run;

// A file that cannot be opened gives an empty string, which is what a --no-keep case expects,
// since no journal is written.
std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace

int private_dev(const struct stat &)
{
	// 0 means the /dev was made; any other value is the errno that making it failed with, e.g.
	// EPERM.
	return test_run.dev_error;
}

// Runs in place of msgs_iic. It writes test_pattern's kept bytes at word_addr through the real
// eeprom_write, on the simulated chip, so the write is recorded and its one-second pause is
// counted in kernel.slept.
test_result run_msgs_iic(const session &)
{
	test_run.runs++;
	test_run.journal = slurp(test_run.journal_path);
	if (test_run.writes)
		eeprom_write(bus_fd, eeprom_addr, word_addr, test_pattern, kept);
	// Set only after the test's own write, so that write gets through and only the restore's write
	// fails.
	kernel.refuse_writes = test_run.refuse_restore;
	test_result r;
	r.signal = test_run.signal;
	// A stop by a signal reports 128 plus its number, e.g. 143 for SIGTERM (15); otherwise the
	// case's own status, such as 127 where msgs_iic could not run.
	r.status = test_run.signal ? 128 + test_run.signal : test_run.status;
	r.good_lines = test_run.good_lines;
	return r;
}

namespace {

// Bad input: one line saying what is wrong.
TEST(msgs_iic_on, command_line)
{
	// Each case lists its expected values in order. Fields it leaves out take the defaults here,
	// so keep is expected true and help, version and restore false unless the case names them.
	const struct {
		std::vector<std::string> args;
		std::string line;  // empty: accepted
		bool yes, force;
		bool keep = true, help = false, version = false;
		const char *journal = nullptr;
		bool check = false;
		const char *program = nullptr, *chip = nullptr;
		bool restore = false;
	} cases[] = {
		{{"1"}, "", false, false},
		{{"-y", "/dev/i2c-3"}, "", true, false},
		{{"3", "--force", "-y"}, "", true, true},
		{{}, std::string("msgs_iic_on: no BUS given; ") + usage, false, false},
		{{"-y"}, std::string("msgs_iic_on: no BUS given; ") + usage, true, false},
		{{"abc"}, "msgs_iic_on: 'abc' is not a bus number N or /dev/i2c-N", false, false},
		{{"/dev/null"}, "msgs_iic_on: '/dev/null' is not a bus number N or /dev/i2c-N",
		 false, false},
		{{"--frob", "1"}, std::string("msgs_iic_on: unknown option '--frob'; ") + usage,
		 false, false},
		{{"-1"}, std::string("msgs_iic_on: unknown option '-1'; ") + usage, false, false},
		{{"1", "2"}, std::string("msgs_iic_on: one BUS only, and '2' is another; ") + usage,
		 false, false},
		{{"--no-keep", "1"}, "", false, false, false},
		{{"--journal", "/tmp/j", "1"}, "", false, false, true, false, false, "/tmp/j"},
		{{"1", "--journal"}, std::string("msgs_iic_on: --journal needs a FILE; ") + usage,
		 false, false},
		{{"--journal", "", "1"}, std::string("msgs_iic_on: --journal needs a FILE; ") + usage,
		 false, false},
		{{"--no-keep", "--journal", "/tmp/j", "1"},
		 std::string("msgs_iic_on: --journal keeps the bytes that --no-keep gives up; ") +
			 usage, false, false, false, false, false, "/tmp/j"},
		{{"--help"}, "", false, false, true, true},
		{{"-y", "-h", "--frob"}, "", true, false, true, true},
		{{"--version"}, "", false, false, true, false, true},
		{{"--check", "0"}, "", false, false, true, false, false, nullptr, true},
		{{"--program", "./msgs_iic", "1"}, "", false, false, true, false, false, nullptr,
		 false, "./msgs_iic"},
		{{"1", "--program"}, std::string("msgs_iic_on: --program needs a FILE; ") + usage,
		 false, false},
		{{"--chip", "24c32", "1"}, "", false, false, true, false, false, nullptr, false,
		 nullptr, "24c32"},
		{{"--chip", "atmel,24c02", "1"}, "", false, false, true, false, false, nullptr,
		 false, nullptr, "atmel,24c02"},
		{{"--chip", "at24", "1"},
		 "msgs_iic_on: --chip 'at24' is not a part this test knows: 24c01 to 24c16 (a "
		 "one-byte word address) or 24c32 to 24c2048 (two bytes)", false, false, true,
		 false, false, nullptr, false, nullptr, "at24"},
		{{"--chip", "", "1"}, std::string("msgs_iic_on: --chip needs a PART; ") + usage,
		 false, false},
		{{"--restore", "-y", "3"}, "", true, false, true, false, false, nullptr, false,
		 nullptr, nullptr, true},
		{{"--restore", "--no-keep", "3"},
		 std::string("msgs_iic_on: --restore runs no test, so --no-keep means nothing with "
			     "it; ") + usage, false, false, false, false, false, nullptr, false,
		 nullptr, nullptr, true},
		{{"--check", "--restore", "3"},
		 std::string("msgs_iic_on: --restore runs no test, so --check means nothing with "
			     "it; ") + usage, false, false, true, false, false, nullptr, true,
		 nullptr, nullptr, true},
	};
	for (const auto &c : cases) {
		// argv[0] is the program's name, as parse_args expects. The const_cast fits parse_args's
		// char **, and the strings in c.args outlive the call.
		std::vector<char *> argv{const_cast<char *>("msgs_iic_on")};
		for (const std::string &a : c.args)
			argv.push_back(const_cast<char *>(a.c_str()));
		request r;
		// stderr is captured so the one error line can be compared to the byte, with its newline.
		testing::internal::CaptureStderr();
		const bool ok = parse_args(static_cast<int>(argv.size()), argv.data(), r);
		const std::string err = testing::internal::GetCapturedStderr();
		SCOPED_TRACE(c.line);
		EXPECT_EQ(ok, c.line.empty());
		// An accepted line prints nothing; a refused one prints exactly the case's line and a
		// newline.
		EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
		// Fields are compared even where the line is refused: what was read before the error stays
		// set. For example, "-y" with no bus is refused but still expects yes true.
		EXPECT_EQ(r.yes, c.yes);
		EXPECT_EQ(r.force, c.force);
		EXPECT_EQ(r.keep, c.keep);
		EXPECT_EQ(r.help, c.help);
		EXPECT_EQ(r.version, c.version);
		// A null and an empty string compare equal here.
		EXPECT_STREQ(r.journal ? r.journal : "", c.journal ? c.journal : "");
		EXPECT_EQ(r.check, c.check);
		EXPECT_STREQ(r.program ? r.program : "", c.program ? c.program : "");
		EXPECT_STREQ(r.chip ? r.chip : "", c.chip ? c.chip : "");
		EXPECT_EQ(r.restore, c.restore);
	}
}

TEST(msgs_iic_on, bus_argument)
{
	const struct {
		const char *arg;
		long bus;
	} cases[] = {
		{"0", 0}, {"1", 1}, {"13", 13}, {"/dev/i2c-7", 7}, {"1048575", 1048575},
		{"", -1}, {"x", -1}, {"1x", -1}, {"+1", -1}, {" 1", -1}, {"0x1", -1},
		{"1048576", -1}, {"99999999999999999999", -1}, {"/dev/i2c-", -1},
		{"/dev/i2c-1/", -1}, {"/dev/spidev0.0", -1}, {"i2c-1", -1},
	};
	// Only plain decimal N or /dev/i2c-N is taken, up to 1048575. 1048576 fails, as does a sign, a
	// leading space, a 0x prefix, a trailing character or a path with a trailing slash; each
	// failure gives -1.
	for (const auto &c : cases)
		EXPECT_EQ(parse_bus(c.arg), c.bus) << "'" << c.arg << "'";
}

TEST(msgs_iic_on, only_i2c_dev_nodes)
{
	struct stat st = {};
	// A character device whose major is i2c_dev_major is accepted, whatever its minor.
	st.st_mode = S_IFCHR | 0600;
	st.st_rdev = makedev(i2c_dev_major, 3);
	EXPECT_TRUE(is_i2c_dev(st));
	st.st_rdev = makedev(1, 3);  // /dev/null's numbers
	EXPECT_FALSE(is_i2c_dev(st));
	// The same numbers on a block device are refused, so the file type is checked, not only
	// st_rdev.
	st.st_mode = S_IFBLK | 0600;
	st.st_rdev = makedev(i2c_dev_major, 3);
	EXPECT_FALSE(is_i2c_dev(st));
	// A real stat of /dev/null and of / also gives what the code checks on an actual system, not
	// only built values.
	ASSERT_EQ(stat("/dev/null", &st), 0);
	EXPECT_FALSE(is_i2c_dev(st));
	ASSERT_EQ(stat("/", &st), 0);
	EXPECT_FALSE(is_i2c_dev(st));
}

// Adapter names as the kernel's drivers give them.
TEST(msgs_iic_on, adapters_refused)
{
	const struct {
		const char *name;
		bool refused;
	} cases[] = {
		{"SMBus I801 adapter at efa0", true},
		{"SMBus PIIX4 adapter port 0 at 0b00", true},
		{"SMBus nForce2 adapter at 4c00", true},
		{"SMBus iSMT adapter at 7ffc000", true},
		{"SMBus Via Pro adapter at 0400", true},
		{"i915 gmbus dpb", true},
		{"DPDDC-B", true},
		{"AUX B/DDI B/PHY B", true},
		{"AMDGPU DM i2c hw bus 0", true},
		{"Radeon i2c bit bus 0x90", true},
		{"nvkm-0000:01:00.0-bus-0005", true},
		{"NVIDIA i2c adapter 1 at 1:00.0", true},
		{"DesignWare HDMI", true},
		{"AST i2c bit bus", true},
		{"smbus lowercase", true},
		{"1e78a080.i2c-bus", false},               // ASPEED BMC
		{"bcm2835 (i2c@7e804000)", false},         // Raspberry Pi
		{"21a0000.i2c", false},                    // i.MX
		{"mv64xxx_i2c adapter", false},            // Allwinner
		{"i2c-ch341-usb at bus 001 device 004", false},
		{"MCP2221 usb-i2c bridge", false},
		{"i2c-tiny-usb at bus 001 device 005", false},
		{"Synopsys DesignWare I2C adapter", false},
		{"(unknown)", false},
	};
	// The table refuses the SMBus controllers and graphics cards' buses, including a lowercase
	// "smbus". "Synopsys DesignWare I2C adapter" passes while "DesignWare HDMI" is refused, so a
	// vendor's name alone does not decide.
	for (const auto &c : cases)
		EXPECT_EQ(adapter_refused(c.name), c.refused) << c.name;

	char name[128];
	// A bus number with no adapter gives "(unknown)", which the table above shows is not refused.
	adapter_name(1048575, name, sizeof(name));  // a bus no machine has
	EXPECT_STREQ(name, "(unknown)");
}

// Only y goes on; no answer, a closed input or any other answer is no.
TEST(msgs_iic_on, answers)
{
	const struct {
		std::string input;
		bool yes;
	} cases[] = {
		{"", false}, {"\n", false}, {"n\n", false}, {"N\n", false}, {"no\n", false},
		{"yy\n", false}, {" y\n", false}, {"y please\n", false},
		{"y\n", true}, {"Y\n", true}, {"yes\n", true}, {"y", true}, {"y\r\n", true},
	};
	// The table takes "y", "Y" and "yes", with or without a newline or a carriage return. A
	// leading space, a doubled y, words after it, an empty line and no input all count as no.
	for (const auto &c : cases) {
		std::string input = c.input;
		// fmemopen takes a writable buffer, so it gets a copy of the case's text.
		FILE *in = fmemopen(input.data(), input.size(), "r");
		// An empty case is read from /dev/null instead: an input that is at its end at once, as a
		// closed stdin.
		if (input.empty())
			in = std::fopen("/dev/null", "r");
		ASSERT_NE(in, nullptr);
		EXPECT_EQ(confirmed(in), c.yes) << "'" << c.input << "'";
		std::fclose(in);
	}
}

const char device[] = "/sys/devices/platform/i2c@3/i2c-3";
// The exact text format_journal gives for the entry that journal_text builds. It has the version,
// bus, adapter, device, address and word lines, then the chip line (the 8 bytes at 0x08 that name
// the chip) and the bytes line (the 8 bytes kept at 0x10). With the chip filled as 0xff - i, these
// are the bytes keeps_and_restores finds there.
const char good_journal[] = "msgs_iic_on journal 3\nbus 3\nadapter test adapter\n"
			    "device /sys/devices/platform/i2c@3/i2c-3\naddress 0x50\nword 0x10\n"
			    "chip 0xf7 0xf6 0xf5 0xf4 0xf3 0xf2 0xf1 0xf0\n"
			    "bytes 0xef 0xee 0xed 0xec 0xeb 0xea 0xe9 0xe8\n";

// A journal is only the text that this program writes, to the byte.
TEST(msgs_iic_on, journal_text)
{
	journal_entry e;
	e.bus = 3;
	std::snprintf(e.adapter, sizeof(e.adapter), "test adapter");
	std::snprintf(e.device, sizeof(e.device), "%s", device);
	// 0xf7 - i for i from 0 to 7 gives 0xf7 down to 0xf0, and 0xef - i gives 0xef down to 0xe8:
	// the two lines of good_journal.
	for (int i = 0; i < kept; i++) {
		e.around[i] = static_cast<uint8_t>(0xf7 - i);
		e.bytes[i] = static_cast<uint8_t>(0xef - i);
	}
	char text[1024];
	format_journal(e, text, sizeof(text));
	EXPECT_STREQ(text, good_journal);

	const std::string good = good_journal;
	// Returns good with the first match of from replaced by to; each case below changes one thing
	// in the journal.
	auto with = [&](const std::string &from, const std::string &to) {
		std::string changed = good;
		return changed.replace(changed.find(from), from.size(), to);
	};
	const std::string chip_line = "chip 0xf7 0xf6 0xf5 0xf4 0xf3 0xf2 0xf1 0xf0\n";
	// A version-2 journal without a chip line: read, but with names_chip false, so its bytes can
	// only be put back by hand.
	const std::string earlier_version = with("journal 3", "journal 2").replace(
		good.find(chip_line), chip_line.size(), "");
	// Each changed text below is refused. The changes are a wrong version, a missing or extra
	// field, an extra or trailing space, a bus out of range, an address other than 0x50, a word
	// other than 0x10, a missing final newline, uppercase hex, an extra line at the end, and an
	// empty text. Parsing accepts only the byte-exact text.
	const struct {
		std::string text;
		bool read;
		bool names_chip = true;
	} cases[] = {
		{good, true},
		{earlier_version, true, false},  // read, to be put back by hand
		{with("journal 3", "journal 2"), false},
		{with(chip_line, ""), false},
		{with("chip 0xf7", "chip 0xf7 0xf7"), false},
		{with("chip 0xf7", "chip 0xf7 "), false},
		{with("journal 3", "journal 4"), false},
		{with("journal 3", "journal 1"), false},  // names no device
		{with("bus 3", "bus x"), false},
		{with("bus 3", "bus 3 "), false},
		{with("bus 3", "bus 1048576"), false},
		{with("address 0x50", "address 0x51"), false},
		{with("word 0x10", "word 0x18"), false},
		{with("0xe8\n", "0xe8"), false},
		{with("0xe8", "0x0x"), false},
		{with("0xe9 0xe8", "0xe9"), false},
		{with("0xef", "0xEF"), false},
		{with("adapter test adapter\n", ""), false},
		{with(std::string("device ") + device + "\n", ""), false},
		{with(std::string("device ") + device, "device "), false},
		{good + "bytes 0x00\n", false},
		{"", false},
	};
	for (const auto &c : cases) {
		journal_entry found;
		EXPECT_EQ(parse_journal(c.text.c_str(), found), c.read) << c.text;
		if (c.read) {
			EXPECT_EQ(found.names_chip, c.names_chip);
			// The chip bytes are compared only where the journal names its chip; a version-2
			// journal has none to compare.
			if (c.names_chip) {
				EXPECT_EQ(std::memcmp(found.around, e.around, kept), 0);
			}
			EXPECT_EQ(found.bus, 3u);
			EXPECT_STREQ(found.adapter, "test adapter");
			EXPECT_STREQ(found.device, device);
			EXPECT_EQ(std::memcmp(found.bytes, e.bytes, kept), 0);
		}
	}
}

// A folder of the test's own, as a journal's must be: not /tmp itself.
std::string own_temp_folder()
{
	std::string folder = testing::TempDir() + "/msgs_iic_on_test.XXXXXX";
	// mkdtemp replaces the XXXXXX in place and makes the folder with mode 0700. A failure gives
	// "", which each caller asserts against.
	return mkdtemp(folder.data()) ? folder : "";
}

// The bytes at 0x10 as found: 0xef down to 0xe8.
const std::vector<uint8_t> found_bytes = {0xef, 0xee, 0xed, 0xec, 0xeb, 0xea, 0xe9, 0xe8};
// What the test's write leaves at 0x10; the restore-failed lines show it read back as 00 01 to 07.
const std::vector<uint8_t> pattern(test_pattern, test_pattern + kept);
// The bytes earlier_journal keeps, set apart from the chip's own ef to e8 so the two can be told
// apart.
const std::vector<uint8_t> earlier_bytes = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

std::vector<uint8_t> at_0x10()
{
	// The 8 simulated bytes from 0x10 through 0x17, the kept range.
	return std::vector<uint8_t>(kernel.rom.mem + 0x10, kernel.rom.mem + 0x18);
}

// Requests that wrote data: the test's, and the restore's.
int data_writes()
{
	// Counts requests made of a single message longer than one byte: a word address followed by
	// data. Requests with more than one message are not counted.
	int n = 0;
	for (const auto &request : kernel.requests)
		n += request.size() == 1 && request[0].len > 1;
	return n;
}

struct keep_case {
	const char *name;
	bool keep;
	bool present, write_protect;
	const char *left;          // the journal an earlier run left, or null
	std::vector<uint8_t> left_on_chip;  // what the chip holds then at 0x10
	bool journal_taken;        // the journal's name is taken by a folder
	stand_in_run run;
	// The exit code the run returns; signal is the number keep_and_run reports through
	// signal_number, 0 where none stopped it.
	int status;
	int signal;
	std::vector<uint8_t> chip;    // the bytes at 0x10 afterwards
	bool journal_stays;
	// The expected count from data_writes(). For example, 2 in a good run (the test's write and
	// the restore), and 3 where a left journal is put back first.
	int writes;
	std::vector<std::string> lines;   // what msgs_iic_on said, @ for the journal
	int busy = 0;                 // requests the chip NACKs after a write
	bool held = false;            // a kernel driver holds 0x50 (--force)
	int pending = 0;              // a stop that came before the test
	int glitch = 0;               // the read that comes back with a bit flipped
};

const std::string kept_line = "msgs_iic_on: kept the 8 bytes at 0x10 and put them back: "
			      "read back, they match: ef ee ed ec eb ea e9 e8";
const std::string kept_earlier_line = "msgs_iic_on: kept the 8 bytes at 0x10 and put them "
				      "back: read back, they match: 11 12 13 14 15 16 17 18";
const std::string put_back_line = "msgs_iic_on: put back the 8 bytes at 0x10 that an earlier "
				  "run left in the journal: read back, they match: 11 12 13 14 "
				  "15 16 17 18";
// A bus-3 journal whose chip line matches the simulated chip's bytes at 0x08 (f7 down to f0), and
// which keeps 0x11 to 0x18: bytes the chip does not hold at 0x10 in any case unless a case puts
// them there.
const std::string earlier_journal = "msgs_iic_on journal 3\nbus 3\nadapter test adapter\n"
				    "device /sys/devices/platform/i2c@3/i2c-3\naddress 0x50\n"
				    "word 0x10\nchip 0xf7 0xf6 0xf5 0xf4 0xf3 0xf2 0xf1 0xf0\n"
				    "bytes 0x11 0x12 0x13 0x14 0x15 0x16 0x17 0x18\n";
// The command the messages give for putting earlier_journal's bytes back: nine bytes written to
// 0x50, the word address 0x10 first.
const std::string earlier_command = "i2ctransfer -y 3 w9@0x50 0x10 0x11 0x12 0x13 0x14 0x15 "
				    "0x16 0x17 0x18";

std::string journal_with(const std::string &from, const std::string &to)
{
	std::string changed = earlier_journal;
	return changed.replace(changed.find(from), from.size(), to);
}

// Each variant differs from earlier_journal in one field: the bus, the device path, the adapter's
// name or the first chip byte.
const std::string other_bus_journal = journal_with("bus 3", "bus 1");
const std::string other_device_journal = journal_with("i2c@3", "i2c@7");
const std::string other_adapter_journal = journal_with("test adapter", "other adapter");
const std::string other_chip_journal = journal_with("chip 0xf7", "chip 0x42");
// "journal 3" and "journal 2" have the same length, so the chip line's place found in
// earlier_journal holds in the changed copy. sizeof of the literal less 1 is that line's length
// with its newline.
const std::string old_version_journal =
	journal_with("journal 3", "journal 2")
		.replace(earlier_journal.find("chip "),
			 sizeof("chip 0xf7 0xf6 0xf5 0xf4 0xf3 0xf2 0xf1 0xf0\n") - 1, "");
const std::string no_keep_line = "msgs_iic_on: the test was not run: --no-keep would write "
				 "its pattern over the bytes just put back, and no journal "
				 "would keep them; run msgs_iic_on --no-keep 3 again for the test";

// status counts only where signal is 0; run_msgs_iic reports 128 plus the signal's number
// otherwise.
stand_in_run with(bool writes, bool refuse, int signal, int dev_error = 0,
		  bool good_lines = true, int status = 0)
{
	stand_in_run r;
	r.status = status;
	r.writes = writes;
	r.refuse_restore = refuse;
	r.signal = signal;
	r.dev_error = dev_error;
	r.good_lines = good_lines;
	return r;
}

// Each row sets the chip (answering or not, write-protected or not) and any journal an earlier run
// left, and says how msgs_iic behaves. It then expects the status, the signal, the bytes at 0x10,
// whether the journal stays, the count of data writes and the stderr lines. Rows after lines set
// busy, held, pending and glitch in that order.
const keep_case keep_cases[] = {
	{"the good run, restored", true, true, false, nullptr, {}, false, with(true, false, 0),
	 exit_ran, 0, found_bytes, false, 2, {kept_line}},
	{"--no-keep: the pattern stays", false, true, false, nullptr, {}, false,
	 with(true, false, 0), exit_ran, 0, pattern, false, 1, {}},
	{"a journal that an earlier run left, put back first", true, true, false,
	 earlier_journal.c_str(), pattern, false, with(true, false, 0), exit_ran, 0,
	 earlier_bytes, false, 3, {put_back_line, kept_earlier_line}},
	{"the restore refused", true, true, false, nullptr, {}, false, with(true, true, 0),
	 exit_not_restored, 0, pattern, true, 2,
	 {"msgs_iic_on: the restore failed: the 8 bytes at 0x10 were ef ee ed ec eb ea e9 e8, "
	  "and read back 00 01 02 03 04 05 06 07; put them back with: i2ctransfer -y 3 w9@0x50 "
	  "0x10 0xef 0xee 0xed 0xec 0xeb 0xea 0xe9 0xe8 (the journal @ keeps them)"}},
	{"the restore refused where a driver holds 0x50: -f", true, true, false, nullptr, {},
	 false, with(true, true, 0), exit_not_restored, 0, pattern, true, 2,
	 {"msgs_iic_on: the restore failed: the 8 bytes at 0x10 were ef ee ed ec eb ea e9 e8, "
	  "and read back 00 01 02 03 04 05 06 07; put them back with: i2ctransfer -f -y 3 "
	  "w9@0x50 0x10 0xef 0xee 0xed 0xec 0xeb 0xea 0xe9 0xe8 (the journal @ keeps them)"},
	 0, true},
	{"nothing answers the first read", true, false, false, nullptr, {}, false,
	 with(true, false, 0), exit_bad_input, 0, found_bytes, false, 0,
	 {"msgs_iic_on: nothing answered the read of the 8 bytes at 0x10, so they could not "
	  "be kept: nothing written (msgs_iic_on --no-keep 3 runs the test without keeping "
	  "them)"}},
	{"a write-protected chip: a failed test", true, true, true, nullptr, {}, false,
	 with(true, false, 0, 0, false), exit_failed, 0, found_bytes, false, 1,
	 {"msgs_iic_on: the restore changed nothing: the 8 bytes at 0x10 were still as found "
	  "(ef ee ed ec eb ea e9 e8), since nothing had changed them (a write-protected chip, "
	  "or a write that failed)"}},
	{"a failed test, the chip put back", true, true, false, nullptr, {}, false,
	 with(true, false, 0, 0, false), exit_failed, 0, found_bytes, false, 2, {kept_line}},
	{"a journal that cannot be written", true, true, false, nullptr, {}, true,
	 with(true, false, 0), exit_bad_input, 0, found_bytes, true, 0,
	 {"msgs_iic_on: cannot write the journal @ (File exists): nothing written (--journal "
	  "FILE names another)"}},
	{"stopped by SIGTERM, still restored", true, true, false, nullptr, {}, false,
	 with(true, false, SIGTERM), exit_failed, SIGTERM, found_bytes, false, 2,
	 {"msgs_iic_on: msgs_iic did not finish: Terminated", kept_line}},
	{"stopped by SIGQUIT, still restored", true, true, false, nullptr, {}, false,
	 with(true, false, SIGQUIT), exit_failed, SIGQUIT, found_bytes, false, 2,
	 {"msgs_iic_on: msgs_iic did not finish: Quit", kept_line}},
	{"a signal in a failed restore keeps 3", true, true, false, nullptr, {}, false,
	 with(true, true, SIGUSR1), exit_not_restored, SIGUSR1, pattern, true, 2,
	 {"msgs_iic_on: msgs_iic did not finish: User defined signal 1",
	  "msgs_iic_on: the restore failed: the 8 bytes at 0x10 were ef ee ed ec eb ea e9 e8, "
	  "and read back 00 01 02 03 04 05 06 07; put them back with: i2ctransfer -y 3 w9@0x50 "
	  "0x10 0xef 0xee 0xed 0xec 0xeb 0xea 0xe9 0xe8 (the journal @ keeps them)"}},
	{"the chip busy in its write cycles: polled, not paused", true, true, false, nullptr,
	 {}, false, with(true, false, 0), exit_ran, 0, found_bytes, false, 2, {kept_line}, 3},
	{"msgs_iic could not run: nothing written", true, true, false, nullptr, {}, false,
	 with(false, false, 0, 0, false, 127), exit_bad_input, 0, found_bytes, false, 0,
	 {"msgs_iic_on: the restore changed nothing: the 8 bytes at 0x10 were still as found "
	  "(ef ee ed ec eb ea e9 e8), since nothing had changed them (msgs_iic did not run)"}},
	{"a stop before the test: nothing written", true, true, false, nullptr, {}, false,
	 with(true, false, 0), exit_bad_input, SIGUSR2, found_bytes, false, 0,
	 {"msgs_iic_on: stopped by User defined signal 2 before the test began: the test did "
	  "not run"}, 0, false, SIGUSR2},
	{"no /dev of its own", true, true, false, nullptr, {}, false,
	 with(true, false, 0, EPERM), exit_bad_input, 0, found_bytes, false, 0,
	 {"msgs_iic_on: cannot give msgs_iic a /dev of its own (it needs CAP_SYS_ADMIN: run it "
	  "as root): nothing written: Operation not permitted"}},
	{"a journal of another adapter", true, true, false,
	 other_adapter_journal.c_str(), pattern, false,
	 with(true, false, 0), exit_bad_input, 0, pattern, true, 0,
	 {"msgs_iic_on: refused: the journal @ is for bus 3, adapter 'other adapter' "
	  "(/sys/devices/platform/i2c@3/i2c-3), and this is bus 3, adapter 'test adapter' "
	  "(/sys/devices/platform/i2c@3/i2c-3): nothing written; on that adapter, put the "
	  "bytes back with " + earlier_command + ", then remove the journal"}},
	{"a journal of another bus, its adapter's name the same", true, true, false,
	 other_bus_journal.c_str(), pattern, false, with(true, false, 0), exit_bad_input, 0,
	 pattern, true, 0,
	 {"msgs_iic_on: refused: the journal @ is for bus 1, adapter 'test adapter' "
	  "(/sys/devices/platform/i2c@3/i2c-3), and this is bus 3, adapter 'test adapter' "
	  "(/sys/devices/platform/i2c@3/i2c-3): nothing written; on that adapter, put the "
	  "bytes back with i2ctransfer -y 1 w9@0x50 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17 "
	  "0x18, then remove the journal"}},
	{"a journal of another adapter of the same name", true, true, false,
	 other_device_journal.c_str(), pattern, false, with(true, false, 0), exit_bad_input, 0,
	 pattern, true, 0,
	 {"msgs_iic_on: refused: the journal @ is for bus 3, adapter 'test adapter' "
	  "(/sys/devices/platform/i2c@7/i2c-3), and this is bus 3, adapter 'test adapter' "
	  "(/sys/devices/platform/i2c@3/i2c-3): nothing written; on that adapter, put the "
	  "bytes back with " + earlier_command + ", then remove the journal"}},
	{"a journal left, the chip rewritten since: not as found", true, true, false,
	 earlier_journal.c_str(), found_bytes, false, with(true, false, 0), exit_not_restored, 0,
	 found_bytes, true, 0,
	 {"msgs_iic_on: the chip is not as found: the journal @ holds the 8 bytes at 0x10 that "
	  "an earlier run did not put back (11 12 13 14 15 16 17 18), but the chip holds ef ee "
	  "ed ec eb ea e9 e8 there, neither those, the test's pattern nor erased cells: it was "
	  "written since; nothing written, the journal stays; if those are still the bytes to "
	  "put back, do it with " + earlier_command + ", then remove the journal"}},
	{"a journal left before the test wrote: removed", true, true, false,
	 earlier_journal.c_str(), earlier_bytes, false, with(true, false, 0), exit_ran, 0,
	 earlier_bytes, false, 2,
	 {"msgs_iic_on: the journal @ that an earlier run left holds the bytes the chip holds "
	  "at 0x10 (11 12 13 14 15 16 17 18): removed it, nothing written", kept_earlier_line}},
	{"a cut write, the kept, the test's and erased bytes mixed: put back", true, true,
	 false, earlier_journal.c_str(), {0x11, 0x01, 0xff, 0x14, 0x04, 0xff, 0x17, 0x07}, false,
	 with(true, false, 0), exit_ran, 0, earlier_bytes, false, 3,
	 {put_back_line, kept_earlier_line}},
	{"a cut write that left erased cells alone: put back", true, true, false,
	 earlier_journal.c_str(), std::vector<uint8_t>(kept, 0xff), false,
	 with(true, false, 0), exit_ran, 0, earlier_bytes, false, 3,
	 {put_back_line, kept_earlier_line}},
	{"another chip on the bus: not written", true, true, false, other_chip_journal.c_str(),
	 pattern, false, with(true, false, 0), exit_bad_input, 0, pattern, true, 0,
	 {"msgs_iic_on: refused: the journal @ keeps the 8 bytes at 0x10 of a chip whose bytes "
	  "at 0x08 were 42 f6 f5 f4 f3 f2 f1 f0, and this chip's are f7 f6 f5 f4 f3 f2 f1 f0: "
	  "another chip; nothing written, the journal stays; put that chip back and run again, "
	  "or where its bytes (11 12 13 14 15 16 17 18) belong on this one, put them back with " +
	  earlier_command + ", then remove the journal"}},
	{"an earlier version's journal, which names no chip: by hand", true, true, false,
	 old_version_journal.c_str(), pattern, false, with(true, false, 0), exit_bad_input, 0,
	 pattern, true, 0,
	 {"msgs_iic_on: refused: the journal @, from an earlier version, does not name its "
	  "chip: nothing written, the journal stays; on the chip it was made for, put its bytes "
	  "(11 12 13 14 15 16 17 18) back with " + earlier_command + ", then remove the "
	  "journal"}},
	{"a journal left, two reads of the chip disagree: not written", true, true, false,
	 earlier_journal.c_str(), pattern, false, with(true, false, 0), exit_bad_input, 0,
	 pattern, true, 0,
	 {"msgs_iic_on: refused: the journal @ holds bytes an earlier run did not put back, and "
	  "two reads of the chip disagree on what it holds at 0x10: nothing written, the "
	  "journal stays (a bus that garbles reads: look at its wiring and its speed)"},
	 0, false, 0, 2},
	{"--no-keep with a journal left: put back, the test not run", false, true, false,
	 earlier_journal.c_str(), pattern, false, with(true, false, 0), exit_bad_input, 0,
	 earlier_bytes, false, 1, {put_back_line, no_keep_line}},
	{"the bytes to keep read twice, and they disagree: not written", true, true, false,
	 nullptr, {}, false, with(true, false, 0), exit_bad_input, 0, found_bytes, false, 0,
	 {"msgs_iic_on: two reads of the chip at 0x50 disagree (at 0x10: ef ee ed ec eb ea e9 "
	  "e8, then ef ee ed ec eb ea e9 e9), so the bytes to keep are not known: nothing "
	  "written (a bus that garbles reads: look at its wiring and its speed)"}, 0, false, 0, 2},
	{"a journal put back, then the bytes to keep disagree: said so", true, true, false,
	 earlier_journal.c_str(), pattern, false, with(true, false, 0), exit_bad_input, 0,
	 earlier_bytes, false, 1,
	 {put_back_line, "msgs_iic_on: two reads of the chip at 0x50 disagree (at 0x10: 11 12 "
	  "13 14 15 16 17 18, then 11 12 13 14 15 16 17 19), so the bytes to keep are not "
	  "known: nothing written but the earlier run's bytes, put back (a bus that garbles "
	  "reads: look at its wiring and its speed)"}, 0, false, 0, 5},
};

// Splits the text at newlines, dropping them, and writes each occurrence of path as @, since the
// temporary folder's name differs on every run.
std::vector<std::string> lines_of(const std::string &text, const std::string &path)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		for (size_t at; (at = line.find(path)) != std::string::npos;)
			line.replace(at, path.size(), "@");
		lines.push_back(line);
	}
	return lines;
}

// The session of a test run on bus 3, its journal at path.
session test_session(const std::string &path, bool keep, bool held = false)
{
	session s;
	s.r.yes = true;
	s.r.keep = keep;
	s.bus.number = 3;
	s.bus.node.st_rdev = makedev(i2c_dev_major, 3);
	s.bus.held = held;
	std::snprintf(s.bus.adapter, sizeof(s.bus.adapter), "test adapter");
	std::snprintf(s.bus.device, sizeof(s.bus.device), "%s", device);
	s.fd = bus_fd;
	int error = 0;
	EXPECT_TRUE(open_journal(path.c_str(), 3, s.j, error)) << std::strerror(error);
	return s;
}

// The bytes kept in a journal, the test run, the bytes put back, against
// a chip of known contents; what each way it can go says and leaves.
TEST(msgs_iic_on, keeps_and_restores)
{
	const std::string folder = own_temp_folder();
	ASSERT_FALSE(folder.empty());
	for (const keep_case &c : keep_cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from a fresh kernel: no requests, no pauses, no busy or glitch left
		// from the one before.
		kernel = kernel_stand_in{};
		// Address i holds 0xff - i, so 0x08 to 0x0f reads f7 to f0 and 0x10 to 0x17 reads ef to
		// e8: the chip line and found_bytes.
		for (int i = 0; i < sim_size; i++)
			kernel.rom.mem[i] = static_cast<uint8_t>(0xff - i);
		kernel.rom.present = c.present;
		kernel.rom.write_protect = c.write_protect;
		kernel.busy_after_write = c.busy;
		const std::string path = folder + "/i2c-3";
		// Removes whatever the previous case left at the journal's path, a file or a folder.
		unlink(path.c_str());
		rmdir(path.c_str());
		// A folder where the journal should go makes writing it fail with "File exists", so
		// nothing may be written.
		if (c.journal_taken) {
			ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
		}
		if (c.left) {
			std::ofstream(path) << c.left;
			// The chip is set to what the earlier run left at 0x10, which decides whether the left
			// journal is found as is, put back, refused, or removed.
			std::copy(c.left_on_chip.begin(), c.left_on_chip.end(), kernel.rom.mem + 0x10);
		}
		test_run = c.run;
		// The path string lives to the end of this loop body, so its c_str stays valid while
		// run_msgs_iic reads it.
		test_run.journal_path = path.c_str();
		kernel.glitch_read = c.glitch;
		session s = test_session(path, c.keep, c.held);

		testing::internal::CaptureStderr();
		testing::internal::CaptureStdout();
		// As the run does: the journals found, the chip read, what it says.
		left_journal found[max_left];
		// find_journals is given no roots here; each case's left journal is at the session's own
		// path.
		const int count = c.left ? find_journals(s.j, 3, nullptr, 0, found, max_left) : 0;
		int status = -1;
		// A refused journal ends the run with exit_bad_input before the chip is read or written.
		if (count > 0 && journals_refused(s, found, count)) {
			status = exit_bad_input;
		} else if (count > 0) {
			uint8_t wide[wide_read + kept] = {};
			// Two reads of 0x10 as the run makes them: a wide one from around_addr, then 8 bytes
			// at word_addr. The || skips the second read where the first fails; read_error is 1
			// where either fails.
			const int read_error = chip_read(bus_fd, around_addr, wide, wide_read) ||
					       chip_read(bus_fd, word_addr, wide + wide_read, kept);
			// A negative result lets the run go on to keep_and_run below, as the put-back rows
			// show by their second line.
			status = restore_left(s, found[0], wide, read_error, s.put_back_left);
		}
		int signal_number = 0;
		sigset_t one;
		sigemptyset(&one);
		// The signal is blocked, then raised, so it is already pending when keep_and_run begins: a
		// stop that came before the test.
		if (c.pending) {
			sigaddset(&one, c.pending);
			sigprocmask(SIG_BLOCK, &one, nullptr);
			raise(c.pending);
		}
		if (status < 0)
			status = keep_and_run(s, signal_number);
		const timespec none = {0, 0};
		// A zero timeout takes the pending signal, if keep_and_run left it pending, so the next
		// case starts with none.
		if (c.pending)
			sigtimedwait(&one, nullptr, &none);
		// stdout is buffered, so it is flushed before the capture ends, or output would be missed.
		std::fflush(stdout);
		const std::string out = testing::internal::GetCapturedStdout();
		const std::string err = testing::internal::GetCapturedStderr();

		EXPECT_EQ(status, c.status);
		EXPECT_EQ(signal_number, c.signal);
		EXPECT_EQ(at_0x10(), c.chip);
		EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.journal_stays);
		EXPECT_EQ(data_writes(), c.writes);
		EXPECT_EQ(lines_of(err, path), c.lines);
		EXPECT_EQ(out, "") << "the keep's own transfers print nothing";
		// The one pause expected is eeprom_write's after the test's own write. The keep, including
		// its polling of a busy chip, must add none.
		EXPECT_EQ(kernel.slept, static_cast<unsigned int>(test_run.runs && c.run.writes))
			<< "the keep pauses for nothing; the test's own write pauses once";
		if (test_run.runs > 0) {
			// While msgs_iic ran, the journal was empty with --no-keep (none is written), the left
			// journal's text where one was put back, and good_journal otherwise: the bytes as
			// found.
			EXPECT_EQ(test_run.journal, !c.keep ? "" : c.left ? c.left : good_journal)
				<< "the journal on disk while msgs_iic ran";
		}
		// The journal's folder descriptor is owned by the session and closed here for each case.
		close(s.j.dir);
		unlink(path.c_str());
		rmdir(path.c_str());
	}
	rmdir(folder.c_str());
}

// Where /dev/i2c-0 is the bus's node, msgs_iic opens it anyway: no /dev of
// its own, so no root. Where it is another's (names remapped, as in a
// container), the bus gets its /dev, even as minor 0.
TEST(msgs_iic_on, bus_0_needs_no_dev_of_its_own)
{
	for (const bool is_dev_i2c_0 : {true, false}) {
		SCOPED_TRACE(is_dev_i2c_0);
		kernel = kernel_stand_in{};
		// Making a /dev of its own fails with EPERM in both runs, so only a bus that is /dev/i2c-0
		// itself reaches msgs_iic.
		test_run = with(true, false, 0, EPERM);
		const std::string folder = own_temp_folder();
		const std::string path = folder + "/i2c-0";
		test_run.journal_path = path.c_str();
		session s = test_session(path, true);
		s.bus.number = 0;
		s.bus.node.st_rdev = makedev(i2c_dev_major, 0);
		s.bus.is_dev_i2c_0 = is_dev_i2c_0;
		int signal_number = 0;
		testing::internal::CaptureStderr();
		EXPECT_EQ(keep_and_run(s, signal_number), is_dev_i2c_0 ? exit_ran : exit_bad_input);
		// The line printed is not checked here; the capture only keeps it off the test's output.
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(test_run.runs, is_dev_i2c_0 ? 1 : 0);
		close(s.j.dir);
		unlink(path.c_str());
		rmdir(folder.c_str());
	}
}

// A journal's default folder is this user's own: not another's, not one
// that others may write to, not a link to somewhere else.
TEST(msgs_iic_on, journal_folder_is_its_own)
{
	// Clears what an earlier run of this test left, inner names first, so the mkdir calls below
	// start from nothing.
	const std::string base = testing::TempDir() + "/journal_folders";
	rmdir((base + "/open").c_str());
	unlink((base + "/link").c_str());
	rmdir((base + "/own").c_str());
	rmdir(base.c_str());
	ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
	ASSERT_EQ(mkdir((base + "/own").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((base + "/open").c_str(), 0700), 0);
	// chmod after mkdir, since the umask can drop bits that mkdir was asked for.
	ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
	// A relative link beside "own" that points to it: the same folder, reached through a link.
	ASSERT_EQ(symlink("own", (base + "/link").c_str()), 0);
	const struct {
		const char *name;
		int error;
	} cases[] = {{"own", 0}, {"open", EPERM}, {"link", ENOTDIR}, {"none", ENOENT}};
	for (const auto &c : cases) {
		int dir = -1;
		EXPECT_EQ(own_folder((base + "/" + c.name).c_str(), dir), c.error) << c.name;
		// dir is set only where own_folder returns 0; each other case must leave it negative.
		EXPECT_EQ(dir >= 0, c.error == 0) << c.name;
		if (dir >= 0)
			close(dir);
	}
}

// A journal is trusted only where it is this user's own file, that no one
// else may write, reached without following a link or blocking.
TEST(msgs_iic_on, journal_trusted)
{
	const std::string folder = own_temp_folder();
	ASSERT_FALSE(folder.empty());
	const std::string path = folder + "/i2c-3";
	const struct {
		const char *name;
		// plant turns the written journal into the case's kind of file, and returns nonzero where
		// it cannot.
		int (*plant)(const std::string &path);
		// 0 means no journal, 1 means read and trusted, and -1 means refused with the reason in
		// why.
		int found;
		const char *why;
	} cases[] = {
		{"none", [](const std::string &) { return 0; }, 0, ""},
		{"ours", [](const std::string &p) { return chmod(p.c_str(), 0600); }, 1, ""},
		{"group-writable", [](const std::string &p) { return chmod(p.c_str(), 0620); }, -1,
		 "writable by others"},
		{"a hard link", [](const std::string &p) { return link(p.c_str(), (p + ".real").c_str()); },
		 -1, "a file with other hard links"},
		{"a FIFO", [](const std::string &p) {
			 // The journal is replaced by a FIFO, which an open that blocks would wait on.
			 return unlink(p.c_str()) || mkfifo(p.c_str(), 0600) ? -1 : 0;
		 },
		 -1, "not a regular file"},
		{"a link to ours", [](const std::string &p) {
			 // The journal moves to .real and a symlink takes its name, so the file is this user's
			 // but is reached through a link.
			 return rename(p.c_str(), (p + ".real").c_str()) ||
					symlink((p + ".real").c_str(), p.c_str()) ? -1 : 0;
		 }, -1, "a link"},
		{"another user's", [](const std::string &p) { return chown(p.c_str(), 65534, 65534); },
		 -1, "owned by uid 65534, not by this user"},
		{"not a journal", [](const std::string &p) {
			 std::ofstream(p) << "bytes 0x00\n";
			 return 0;
		 }, -1, "not a journal that msgs_iic_on wrote"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(path.c_str());
		unlink((path + ".real").c_str());
		// Every case but "none" starts from a journal that would be read.
		if (c.found != 0)
			std::ofstream(path) << earlier_journal;
		if (c.plant(path) != 0) {
			// chown to another uid needs root; any other plant that fails breaks the test.
			EXPECT_EQ(errno, EPERM) << "only chown may fail, for a user who is not root";
			continue;
		}
		journal_file j;
		int error = 0;
		ASSERT_TRUE(open_journal(path.c_str(), 3, j, error)) << std::strerror(error);
		journal_entry e;
		char why[128] = {};
		// why is zeroed first, so a trusted read must leave it empty.
		EXPECT_EQ(read_journal(j, e, why, sizeof(why)), c.found);
		EXPECT_STREQ(why, c.why);
		close(j.dir);
	}
	unlink(path.c_str());
	unlink((path + ".real").c_str());

	// --journal's folder is checked as the default one is: /tmp is everyone's.
	journal_file j;
	int error = 0;
	const std::string open_folder = folder + "/open";
	ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
	// 01777 is what /tmp has: the sticky bit does not make a folder that everyone may write to
	// trusted.
	ASSERT_EQ(chmod(open_folder.c_str(), 01777), 0);
	EXPECT_FALSE(open_journal((open_folder + "/j").c_str(), 3, j, error));
	EXPECT_EQ(error, EPERM);
	rmdir(open_folder.c_str());
	rmdir(folder.c_str());
}

// Every journal of the bus is found, wherever a run could have left it:
// under every root, in every user's folder, whichever is writable now.
// Only one of this user's own, in a folder of its own, is put back.
TEST(msgs_iic_on, journals_found_everywhere)
{
	const std::string base = own_temp_folder();
	ASSERT_FALSE(base.empty());
	// These three folders are used as the roots a run searches.
	const std::string roots[] = {base + "/var", base + "/run", base + "/tmp"};
	const char *root_paths[] = {roots[0].c_str(), roots[1].c_str(), roots[2].c_str()};
	// The folder name is msgs_iic for root and msgs_iic- followed by the uid for anyone else.
	const std::string mine = geteuid() == 0 ? "msgs_iic" : "msgs_iic-" +
							       std::to_string(geteuid());
	// Where a journal goes under a root: this user's folder, or another's.
	auto plant = [](const std::string &root, const std::string &folder,
			const std::string &text, mode_t mode = 0711) {
		// Not checked: the folder may exist already, and the chmod then sets its mode either way,
		// past the umask.
		const std::string dir = root + "/" + folder;
		mkdir(dir.c_str(), mode);
		chmod(dir.c_str(), mode);
		std::ofstream(dir + "/i2c-3") << text;
		chmod((dir + "/i2c-3").c_str(), 0600);
		return dir + "/i2c-3";
	};
	const struct {
		const char *name;
		// Plants the case's files and returns the journal path expected in found[0], or "" where
		// there is none.
		std::function<std::string(const std::string *)> setup;  // the path to see
		// found is found[0]'s verdict: 1 trusted, -1 refused for why.
		int count, found;   // how many, and the first one's verdict
		const char *why;
		bool refused;       // the run stops here, nothing written
		bool needs_root = false;  // it plants another user's files
		bool own_there = false;   // --journal names a file beside /var's i2c-3
	} cases[] = {
		{"none anywhere", [](const std::string *) { return std::string(); }, 0, 0, "", false},
		{"under /run, while /var/lib is writable again",
		 [&](const std::string *r) { return plant(r[1], mine, earlier_journal); }, 1, 1, "",
		 false},
		{"under /tmp, where a guest had no /var/lib",
		 [&](const std::string *r) { return plant(r[2], mine, earlier_journal); }, 1, 1, "",
		 false},
		{"a user's under /tmp, seen by root: its bytes, never put back",
		 [&](const std::string *r) {
			 // The journal and its folder go to uid 65534, so a run as root sees another user's
			 // journal. Either chown failing gives "".
			 const std::string path = plant(r[2], "msgs_iic-65534", earlier_journal);
			 return chown(path.c_str(), 65534, 65534) ||
					chown((r[2] + "/msgs_iic-65534").c_str(), 65534, 65534)
				? "" : path;
		 }, 1, -1, "owned by uid 65534, not by this user", true, true},
		{"a folder made writable by the group since",
		 [&](const std::string *r) { return plant(r[0], mine, earlier_journal, 0770); }, 1,
		 -1, "in a folder that others may write to", true},
		{"one under /var/lib and one under /run: which is the chip's?",
		 [&](const std::string *r) {
			 // Two journals for bus 3, one naming bus 1: which one is the chip's cannot be told,
			 // so the run is refused.
			 plant(r[1], mine, earlier_journal);
			 return plant(r[0], mine, other_bus_journal);
		 }, 2, 1, "", true},
		{"a killed run's temporary, and a second link of the journal: removed",
		 [&](const std::string *r) {
			 // A temporary left by a killed run and a second hard link of the journal; both must
			 // be gone after find_journals.
			 const std::string path = plant(r[0], mine, earlier_journal);
			 const std::string dir = r[0] + "/" + mine;
			 std::ofstream(dir + "/.i2c-3.2147483646.1f.new") << "msgs_iic_on";
			 return link(path.c_str(), (dir + "/.i2c-3.1.2a.new").c_str()) ? "" : path;
		 }, 1, 1, "", false},
		{"--journal's own file in a default folder does not hide its i2c-3",
		 [&](const std::string *r) { return plant(r[0], mine, earlier_journal); }, 1, 1, "",
		 false, false, true},
		{"a journal folder that is a link: looked into, not trusted",
		 [&](const std::string *r) {
			 // The journal sits in "elsewhere", reached through a link with this user's folder
			 // name: read, but not trusted.
			 const std::string path = plant(r[1], "elsewhere", earlier_journal, 0700);
			 return symlink((r[1] + "/elsewhere").c_str(), (r[1] + "/" + mine).c_str())
				? "" : r[1] + "/" + mine + "/i2c-3";
		 }, 1, -1, "in a folder that is a link", true},
		{"a folder an earlier version made 0700: opened to others' look",
		 [&](const std::string *r) {
			 // An empty folder of mode 0700; after find_journals it must be 0711, as checked
			 // below.
			 plant(r[2], mine, "", 0700);
			 unlink((r[2] + "/" + mine + "/i2c-3").c_str());
			 return std::string();
		 }, 0, 0, "", false},
		{"another name in the folder is not a journal of this bus",
		 [&](const std::string *r) {
			 plant(r[0], mine, earlier_journal);
			 const std::string dir = r[0] + "/" + mine;
			 // A journal named for bus 4 is not one of bus 3's. A failed rename gives "x", which
			 // the cleanup check skips.
			 return rename((dir + "/i2c-3").c_str(), (dir + "/i2c-4").c_str()) ? "x" : "";
		 }, 0, 0, "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_root && geteuid() != 0)
			continue;
		for (const std::string &root : roots) {
			// Each case starts from three empty roots.
			std::filesystem::remove_all(root);
			ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
		}
		const std::string path = c.setup(roots);
		journal_file own;
		int error = 0;
		mkdir((base + "/own").c_str(), 0700);
		// With own_there, --journal's own file sits in the same folder as /var's i2c-3, which must
		// still be found.
		const std::string own_path = c.own_there ? roots[0] + "/" + mine + "/mine"
							 : base + "/own/i2c-3";
		ASSERT_TRUE(open_journal(own_path.c_str(), 3, own, error)) << std::strerror(error);
		left_journal found[max_left];
		const int count = find_journals(own, 3, root_paths, 3, found, max_left);
		EXPECT_EQ(count, c.count);
		if (count > 0) {
			EXPECT_EQ(found[0].found, c.found);
			EXPECT_STREQ(found[0].why, c.why);
			// Even a refused journal has its bytes read, so the refusal can name them.
			EXPECT_EQ(found[0].read, true) << "root reads another user's bytes";
			// The path is compared only where one journal is found; with two, the comparison
			// passes whatever found[0] is.
			EXPECT_EQ(c.count == 1 ? found[0].j.path : path, path);
		}
		if (std::string(c.name).find("0700") != std::string::npos) {
			struct stat st;
			ASSERT_EQ(stat((roots[2] + "/" + mine).c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 0777, 0711u);
		}
		session s = test_session(base + "/own/i2c-3", true);
		testing::internal::CaptureStderr();
		EXPECT_EQ(journals_refused(s, found, count), c.refused);
		const std::string err = testing::internal::GetCapturedStderr();
		// Each refusal prints one line, and a journal that is taken prints none.
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.refused ? 1 : 0) << err;
		if (c.refused && count > 0 && found[0].found < 0) {
			// A refused journal that is not trusted still gives the command that would put its
			// bytes back.
			EXPECT_NE(err.find(earlier_command), std::string::npos) << err;
		}
		// Nothing of the journal's own is left in its folder but the journal.
		const std::string folder = path.substr(0, path.rfind('/'));
		// Where a trusted journal was found, no .i2c-3. names may be left in its folder.
		if (!path.empty() && path != "x" && c.found > 0) {
			for (const auto &entry : std::filesystem::directory_iterator(folder))
				EXPECT_EQ(entry.path().filename().string().rfind(".i2c-3.", 0),
					  std::string::npos) << entry.path();
		}
		// A found journal may share own's folder descriptor, so that one is closed only once,
		// below.
		for (int i = 0; i < count; i++)
			if (found[i].j.dir != own.dir)
				close(found[i].j.dir);
		close(own.dir);
		close(s.j.dir);
	}
	std::filesystem::remove_all(base);
}

// One run a bus at a time: a second is refused, told the first's pid.
TEST(msgs_iic_on, bus_lock)
{
	// A plain file in place of the bus's node: lock_bus works on any descriptor.
	const std::string node = testing::TempDir() + "/msgs_iic_on_test.node";
	const int fd = open(node.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	// The child says through the pipe when it holds the lock, so the parent's attempt comes only
	// after.
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	const pid_t first = fork();
	if (first == 0) {
		pid_t ignored = 0;
		// The child opens the file on its own, as a second run would.
		const int held = open(node.c_str(), O_RDWR);
		const char ok = lock_bus(held, max_bus, ignored) == 0 ? 'y' : 'n';
		(void)!write(ready[1], &ok, 1);
		// The child holds the lock until it is killed.
		pause();
		_exit(0);
	}
	char ok = 0;
	ASSERT_EQ(read(ready[0], &ok, 1), 1);
	EXPECT_EQ(ok, 'y');
	pid_t holder = 0;
	const int error = lock_bus(fd, max_bus, holder);
	// Either errno counts as the bus being held.
	EXPECT_TRUE(error == EAGAIN || error == EACCES) << std::strerror(error);
	EXPECT_EQ(holder, first);
	kill(first, SIGKILL);
	waitpid(first, nullptr, 0);
	// The child's exit releases its lock, so the same descriptor now gets it.
	EXPECT_EQ(lock_bus(fd, max_bus, holder), 0) << "free again once the first is gone";
	close(fd);
	close(ready[0]);
	close(ready[1]);
	unlink(node.c_str());
}

// Every signal that would end the process and can be caught is held off,
// the faults' as another process sends them too; not the ones that cannot
// be caught, nor those that end nothing.
TEST(msgs_iic_on, signals_held_off)
{
	const sigset_t held = stopping_signals();
	// The fault signals count as held because another process can send them with kill. SIGKILL and
	// SIGSTOP cannot be caught, and SIGCHLD, SIGPIPE, SIGWINCH and SIGTSTP are left out.
	const struct {
		int sig;
		bool held;
	} cases[] = {
		{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGQUIT, true},
		{SIGUSR1, true}, {SIGUSR2, true}, {SIGALRM, true}, {SIGVTALRM, true},
		{SIGPROF, true}, {SIGXCPU, true}, {SIGIO, true}, {SIGPWR, true},
		{SIGRTMIN, true}, {SIGRTMAX, true}, {SIGSEGV, true}, {SIGBUS, true},
		{SIGABRT, true}, {SIGSYS, true}, {SIGTRAP, true},
		{SIGKILL, false}, {SIGSTOP, false}, {SIGCHLD, false}, {SIGPIPE, false},
		{SIGWINCH, false}, {SIGTSTP, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sigismember(&held, c.sig) == 1, c.held) << strsignal(c.sig);

	// What the caller ignores (nohup's SIGHUP) or blocks stays the caller's.
	sigset_t usr2, mask;
	sigemptyset(&usr2);
	sigaddset(&usr2, SIGUSR2);
	// SIGUSR2 alone is blocked, and the mask before is saved in mask.
	sigprocmask(SIG_SETMASK, &usr2, &mask);  // SIGUSR2 alone blocked
	const auto hup = std::signal(SIGHUP, SIG_IGN);
	const sigset_t to_hold = signals_to_hold();
	// The caller's SIGHUP handling and its mask are restored before any expectation, so a failure
	// leaves the process as it was.
	std::signal(SIGHUP, hup);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	EXPECT_EQ(sigismember(&to_hold, SIGHUP), 0);
	EXPECT_EQ(sigismember(&to_hold, SIGUSR2), 0);
	EXPECT_EQ(sigismember(&to_hold, SIGQUIT), 1);
}

// Only a part with a one-byte word address is written: as named, as the
// kernel knows it, or as two reads that overlap tell it.
TEST(msgs_iic_on, chip_kinds)
{
	// Each vector is a wide read followed by a second read of 0x10, kept bytes long.
	std::vector<uint8_t> one_byte(wide_read + kept), uniform(wide_read + kept, 0xff),
		disagree(wide_read + kept), uniform_at_0x10(wide_read + kept, 0xff);
	// Only the first kept bytes differ from 0xff, so 0x10 to 0x17 still read all 0xff and the case
	// is refused as uniform is.
	for (int i = 0; i < kept; i++)  // a header, then blank: as a two-byte part reads on
		uniform_at_0x10[i] = static_cast<uint8_t>(0x52 + i);
	for (int i = 0; i < wide_read; i++)
		one_byte[i] = disagree[i] = static_cast<uint8_t>(0xf7 - i);
	// Copies the wide read's bytes from offset kept onward into the second read, so both reads of
	// 0x10 agree: each starts 0xef, since 0xf7 - 8 = 0xef.
	std::copy(one_byte.begin() + kept, one_byte.begin() + wide_read, one_byte.begin() + wide_read);
	for (int i = 0; i < kept; i++)
		disagree[wide_read + i] = static_cast<uint8_t>(0xe7 - i);
	const std::string two_byte_line = "which takes a two-byte word address: the test's "
					  "write would put 7 bytes at 0x1000";
	// named is --chip; kernel is the name the kernel gives the chip, "" where it gives none.
	const struct {
		const char *name;
		bool force;
		const char *named, *kernel;
		const std::vector<uint8_t> &read;
		int read_error;
		std::string line;   // a part of the line; empty: not refused
	} cases[] = {
		{"reads agree", false, nullptr, "", one_byte, 0, ""},
		{"reads disagree", false, nullptr, "", disagree, 0,
		 "refused: two reads of the chip at 0x50 on bus 3 disagree"},
		{"uniform: cannot tell", false, nullptr, "", uniform, 0,
		 "refused: the chip at 0x50 on bus 3 reads 0xff at all of 0x10 to 0x17"},
		{"uniform at 0x10 alone: cannot tell", false, nullptr, "", uniform_at_0x10, 0,
		 "refused: the chip at 0x50 on bus 3 reads 0xff at all of 0x10 to 0x17"},
		{"uniform, named a 24c02", false, "24c02", "", uniform, 0, ""},
		{"uniform, forced", true, nullptr, "", uniform, 0, ""},
		{"the kernel's 24c02", false, nullptr, "24c02", disagree, 0, ""},
		{"the kernel's 24c32", false, nullptr, "24c32",
		 one_byte, 0, "refused: the kernel knows the chip at 0x50 on bus 3 as a 24c32, " +
		 two_byte_line},
		{"the kernel's 24c64, forced: --force is not for what the kernel knows", true,
		 nullptr, "24c64", one_byte, 0,
		 "refused: the kernel knows the chip at 0x50 on bus 3 as a 24c64, " + two_byte_line},
		{"named a 24c32, forced", true, "24c32", "", one_byte, 0, ""},
		{"named a 24c02 over the kernel's 24c32", false, "24c02", "24c32", disagree, 0, ""},
		{"named a 24c32 over the kernel's 24c02", false, "24c32", "24c02", one_byte, 0,
		 "refused: you named the chip at 0x50 on bus 3 as a 24c32, " + two_byte_line},
		{"the kernel's spd", false, nullptr, "spd", one_byte, 0,
		 "refused: the kernel knows the chip at 0x50 on bus 3 as 'spd', not a 24C01 to "
		 "24C16 EEPROM"},
		{"the device tree's atmel,24c128", false, nullptr, "atmel,24c128", one_byte, 0,
		 "as a atmel,24c128, " + two_byte_line},
		{"nothing answers: nothing to misaddress", false, nullptr, "", uniform, ENXIO, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		session s;
		s.bus.number = 3;
		s.r.force = c.force;
		s.r.chip = c.named;
		std::snprintf(s.bus.chip, sizeof(s.bus.chip), "%s", c.kernel);
		testing::internal::CaptureStderr();
		// The named check runs first, and the reads are checked only where it does not refuse.
		// --force lets a doubtful read through and a named 24c32 go on, but never a part the
		// kernel knows with a two-byte address. A name given by hand outweighs the kernel's, and a
		// read that fails with ENXIO is not refused.
		const bool refused =
			chip_named_refused(s) || chip_read_refused(s, c.read.data(), c.read_error);
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(refused, !c.line.empty());
		if (c.line.empty())
			EXPECT_EQ(err, "");
		else
			EXPECT_NE(err.find(c.line), std::string::npos) << err;
		// A refusal prints exactly one line; going on prints nothing.
		EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), refused ? 1 : 0);
	}
}

// A kernel driver at 0x50 is seen: i2c-dev's I2C_SLAVE refuses it.
TEST(msgs_iic_on, driver_held_address)
{
	for (const bool held : {false, true}) {
		kernel = kernel_stand_in{};
		kernel.address_held = held;
		// driver_holds follows I2C_SLAVE's answer: -1 with EBUSY where address_held is set, 0
		// otherwise.
		EXPECT_EQ(driver_holds(bus_fd), held);
	}
}

} // namespace
