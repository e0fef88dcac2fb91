// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// The journal: the eight bytes kept on disk, with the bus and the adapter
// they came from, so that a run killed outright is made good by the next.
// It is trusted only where it is this user's own and no one else's: a
// journal planted by another user would have root write that user's bytes.
#include "msgs_iic_on.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char journal_folder[] = "msgs_iic";  // root's; msgs_iic-UID another's
constexpr char journal_magic[] = "msgs_iic_on journal 3";
constexpr char old_magic[] = "msgs_iic_on journal 2";  // names no chip
constexpr int journal_size = 1024;   // room for the longest one
constexpr int journal_lines = 8;
constexpr int temporary_tries = 8;
// Searchable by all, so that every user's run sees a journal of the bus
// in it and leaves it be; readable and writable by its owner alone.
constexpr mode_t folder_mode = 0711;

bool parse_bytes(const char *line, const char *format, uint8_t *out)
{
	unsigned int b[kept];
	int used = 0;
	if (std::sscanf(line, format, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7],
			&used) != kept || line[used] != '\0')
		return false;
	for (int i = 0; i < kept; i++)
		out[i] = static_cast<uint8_t>(b[i]);
	return true;
}

// line's text after prefix into out, whole; false where it does not fit.
bool field(const char *line, const char *prefix, char *out, size_t size)
{
	const size_t n = std::strlen(prefix);
	return std::strncmp(line, prefix, n) == 0 && line[n] != '\0' &&
	       std::snprintf(out, size, "%s", line + n) < static_cast<int>(size);
}

// The line at index, where an earlier version's journal, which has no
// line for the chip, is read as if it had.
bool parse_field(const char *line, int index, journal_entry &e)
{
	unsigned int a = 0, w = 0;
	int used = 0;
	switch (index) {
	case 0:
		e.names_chip = std::strcmp(line, journal_magic) == 0;
		return e.names_chip || std::strcmp(line, old_magic) == 0;
	case 1:
		return std::sscanf(line, "bus %lu%n", &e.bus, &used) == 1 && line[used] == '\0' &&
		       e.bus <= max_bus;
	case 2:
		return field(line, "adapter ", e.adapter, sizeof(e.adapter));
	case 3:
		return field(line, "device ", e.device, sizeof(e.device));
	case 4:
		return std::sscanf(line, "address 0x%2x%n", &a, &used) == 1 &&
		       line[used] == '\0' && a == eeprom_addr;
	case 5:
		return std::sscanf(line, "word 0x%2x%n", &w, &used) == 1 && line[used] == '\0' &&
		       w == word_addr;
	case 6:
		return e.names_chip &&
		       parse_bytes(line, "chip 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x%n",
				   e.around);
	case 7:
		return parse_bytes(line, "bytes 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x 0x%2x%n",
				   e.bytes);
	default:
		return false;
	}
}

// A temporary that a killed run left: .NAME.PID.NONCE.new, and its pid.
bool temporary_of(const char *entry, const char *name, pid_t &pid)
{
	const size_t n = std::strlen(name);
	if (entry[0] != '.' || std::strncmp(entry + 1, name, n) != 0 || entry[n + 1] != '.')
		return false;
	int at = 0, end = 0;
	unsigned long nonce = 0;
	return std::sscanf(entry + n + 2, "%d.%lx%n.new%n", &pid, &nonce, &at, &end) == 2 &&
	       end > at && entry[n + 2 + end] == '\0' && pid > 0;
}

// A name in the journal's folder that no other run has picked: the folder
// is this user's alone, so the pid and the clock make it, and O_EXCL
// makes sure. (Not getrandom(), which waits early in a boot until the
// kernel's pool is ready: seconds, on a board that runs the test then.)
int open_temporary(const journal_file &j, char *name, size_t size)
{
	for (int i = 0; i < temporary_tries; i++) {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		const unsigned long nonce = static_cast<unsigned long>(now.tv_nsec) ^
					    static_cast<unsigned long>(i);
		if (std::snprintf(name, size, ".%.200s.%d.%lx.new", j.name, getpid(), nonce) >=
		    static_cast<int>(size)) {
			errno = ENAMETOOLONG;
			return -1;
		}
		const int fd = openat(j.dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC |
					     O_NOFOLLOW, 0600);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

// All of a file, up to size bytes: its length, or -1.
ssize_t read_all(int fd, char *out, size_t size)
{
	size_t got = 0;
	while (got < size) {
		const ssize_t n = read(fd, out + got, size - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(got);
}

} // namespace

// The folder opened into dir where it is this user's own and no one else
// may write to it, not a link: 0, or why not.
int own_folder(const char *folder, int &dir)
{
	dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir < 0)
		return errno;
	struct stat st;
	if (fstat(dir, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0)
		return 0;
	close(dir);
	dir = -1;
	return EPERM;
}

// The journal's path: --journal's, or msgs_iic/i2c-BUS under the first
// root that is there. Its folder, which must be the user's own either way,
// is made (where create says) and opened now, so that the journal is
// reached the same way once /dev is this process's own.
bool open_journal(const char *given, unsigned long bus, journal_file &j, int &error,
		  bool create)
{
	char folder[PATH_MAX];
	if (given != nullptr) {
		const char *slash = std::strrchr(given, '/');
		const char *base = slash ? slash + 1 : given;
		const int length = slash ? static_cast<int>(slash == given ? 1 : slash - given) : 1;
		if (std::snprintf(j.path, sizeof(j.path), "%s", given) >= static_cast<int>(sizeof(j.path)) ||
		    std::snprintf(j.name, sizeof(j.name), "%s", base) >= static_cast<int>(sizeof(j.name)) ||
		    std::snprintf(folder, sizeof(folder), "%.*s", length, slash ? given : ".") < 0) {
			error = ENAMETOOLONG;
			return false;
		}
		if (j.name[0] == '\0' || std::strcmp(j.name, ".") == 0 ||
		    std::strcmp(j.name, "..") == 0) {
			error = EISDIR;
			return false;
		}
		error = own_folder(folder, j.dir);
		return error == 0;
	}
	// The first root where the folder is this user's own, and no one else
	// may write: /tmp is everyone's.
	std::snprintf(j.name, sizeof(j.name), "i2c-%lu", bus);
	error = ENOENT;
	for (const char *root : default_roots) {
		if (geteuid() == 0)
			std::snprintf(folder, sizeof(folder), "%.16s/%s", root, journal_folder);
		else
			std::snprintf(folder, sizeof(folder), "%.16s/%s-%u", root, journal_folder,
				      geteuid());
		std::snprintf(j.path, sizeof(j.path), "%.64s/%s", folder, j.name);
		if (create && mkdir(folder, folder_mode) != 0 && errno != EEXIST) {
			error = errno;
			continue;
		}
		error = own_folder(folder, j.dir);
		// One on a file system mounted read-only since is passed by.
		if (error == 0 && create && faccessat(j.dir, ".", W_OK, AT_EACCESS) != 0) {
			error = errno;
			close(j.dir);
			j.dir = -1;
			continue;
		}
		if (error == 0)
			return true;
	}
	return false;
}

// The journal's text: what it keeps and where from.
int format_journal(const journal_entry &e, char *out, size_t size)
{
	char around[kept * 5], bytes[kept * 5], chip[kept * 5 + 8] = "";
	hex_bytes(e.around, around, sizeof(around), "0x");
	hex_bytes(e.bytes, bytes, sizeof(bytes), "0x");
	if (e.names_chip)
		std::snprintf(chip, sizeof(chip), "chip %s\n", around);
	return std::snprintf(out, size, "%s\nbus %lu\nadapter %s\ndevice %s\naddress 0x%02x\n"
			     "word 0x%02x\n%sbytes %s\n", e.names_chip ? journal_magic : old_magic,
			     e.bus, e.adapter, e.device, eeprom_addr, word_addr, chip, bytes);
}

// The journal's entry from its text; false for anything that is not one
// as format_journal writes it.
bool parse_journal(const char *text, journal_entry &e)
{
	char line[journal_size];
	const char *p = text;
	int index = 0;
	while (*p != '\0') {
		const size_t n = std::strcspn(p, "\n");
		if (p[n] != '\n' || n >= sizeof(line))
			return false;
		std::memcpy(line, p, n);
		line[n] = '\0';
		p += n + 1;
		if (index == 6 && !e.names_chip)
			index++;
		if (!parse_field(line, index++, e))
			return false;
	}
	// Only the text this program writes for that entry, to the byte.
	char again[journal_size];
	format_journal(e, again, sizeof(again));
	return index == journal_lines && std::strcmp(again, text) == 0;
}

// 1 and the entry where the journal is there and one of this user's that
// this program wrote, 0 where there is none, -1 with why where it is there
// and may not be trusted; read says whether e holds its text's entry all
// the same (another user's, which root may read). Opened without following
// a link or blocking on a FIFO; a regular file, this user's, that no one
// else may write.
int read_journal(const journal_file &j, journal_entry &e, char *why, size_t size, bool *read)
{
	if (read != nullptr)
		*read = false;
	struct stat named;
	if (fstatat(j.dir, j.name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno == ENOENT)
			return 0;
		std::snprintf(why, size, "unreadable (%s)", std::strerror(errno));
		return -1;
	}
	if (S_ISLNK(named.st_mode) || !S_ISREG(named.st_mode)) {
		// Not opened at all: --journal /dev/watchdog must not arm it.
		std::snprintf(why, size, "%s", S_ISLNK(named.st_mode) ? "a link" : "not a regular file");
		return -1;
	}
	const int fd = openat(j.dir, j.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0 && errno == ENOENT)
		return 0;
	if (fd < 0) {
		if (errno == ELOOP)
			std::snprintf(why, size, "a link");
		else
			std::snprintf(why, size, "unreadable (%s)", std::strerror(errno));
		return -1;
	}
	struct stat st;
	char text[journal_size];
	why[0] = '\0';
	const ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
				  ? read_all(fd, text, sizeof(text) - 1) : -1;
	close(fd);
	const bool parsed = n > 0 && static_cast<size_t>(n) < sizeof(text) - 1 &&
			    (text[n] = '\0', std::strlen(text) == static_cast<size_t>(n)) &&
			    parse_journal(text, e);
	if (n < 0)
		std::snprintf(why, size, "not a regular file");
	else if (st.st_uid != geteuid())
		std::snprintf(why, size, "owned by uid %u, not by this user", st.st_uid);
	else if ((st.st_mode & 022) != 0)
		std::snprintf(why, size, "writable by others");
	else if (st.st_nlink != 1)
		std::snprintf(why, size, "a file with other hard links");
	else if (!parsed)
		std::snprintf(why, size, "not a journal that msgs_iic_on wrote");
	if (read != nullptr)
		*read = parsed;
	return why[0] == '\0' ? 1 : -1;
}

// The journal on disk before anything is written: a new file of a name no
// other run has, synced, renamed to its name (never over one that is
// there; linked and unlinked where the file system cannot), then the
// folder synced. 0, or the errno.
int write_journal(const journal_file &j, const journal_entry &e)
{
	char temporary[NAME_MAX + 1];
	char text[journal_size];
	const int length = format_journal(e, text, sizeof(text));
	if (length >= static_cast<int>(sizeof(text)))
		return ENAMETOOLONG;
	const int fd = open_temporary(j, temporary, sizeof(temporary));
	if (fd < 0)
		return errno;
	int error = 0;
	errno = 0;
	if (write(fd, text, static_cast<size_t>(length)) != length)
		error = errno ? errno : ENOSPC;
	if (error == 0 && fsync(fd) != 0)
		error = errno;
	if (close(fd) != 0 && error == 0)
		error = errno;
	if (error == 0 && renameat2(j.dir, temporary, j.dir, j.name, RENAME_NOREPLACE) != 0) {
		error = errno;
		if (error == EINVAL)
			error = linkat(j.dir, temporary, j.dir, j.name, 0) == 0 ? 0 : errno;
	}
	unlinkat(j.dir, temporary, 0);
	if (error == 0 && fsync(j.dir) != 0)
		error = errno;
	return error;
}

void remove_journal(const journal_file &j)
{
	unlinkat(j.dir, j.name, 0);
	fsync(j.dir);
}

// The journal's temporaries that killed runs left in its folder, which is
// this user's own: one whose run is gone, and one that is a second link
// of the journal itself (a run killed between the link and the unlink
// where the file system has no renameat2).
void remove_temporaries(const journal_file &j)
{
	const int dir = openat(j.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return;
	struct stat journal = {}, entry;
	const bool there = fstatat(j.dir, j.name, &journal, AT_SYMLINK_NOFOLLOW) == 0;
	alignas(dirent64) char buffer[4096];
	for (ssize_t n; (n = getdents64(dir, buffer, sizeof(buffer))) > 0;) {
		for (ssize_t at = 0; at < n;) {
			const auto *d = reinterpret_cast<const dirent64 *>(buffer + at);
			at += d->d_reclen;
			pid_t pid = 0;
			if (!temporary_of(d->d_name, j.name, pid) ||
			    fstatat(j.dir, d->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
			    !S_ISREG(entry.st_mode) || entry.st_uid != geteuid())
				continue;
			const bool second_link = there && entry.st_ino == journal.st_ino &&
						 entry.st_dev == journal.st_dev;
			if (second_link || (kill(pid, 0) != 0 && errno == ESRCH))
				unlinkat(j.dir, d->d_name, 0);
		}
	}
	close(dir);
	fsync(j.dir);
}
