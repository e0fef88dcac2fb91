// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// The journals that earlier runs left for this bus, wherever a run could
// have put one: --journal's, and i2c-BUS in every user's folder under
// every default root, whichever of them is writable now. A run killed
// while /var/lib was read-only left its journal under /run; one run as a
// user in the i2c group left it in /tmp/msgs_iic-UID. A journal that is
// not this user's own to trust is never put back and never passed over:
// the run stops and says where it is.
#include "msgs_iic_on.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char folder_prefix[] = "msgs_iic";
constexpr mode_t folder_search_mode = 0711;

// "msgs_iic" (root's) or "msgs_iic-UID" (a user's).
bool journal_folder_name(const char *name)
{
	const size_t n = sizeof(folder_prefix) - 1;
	if (std::strncmp(name, folder_prefix, n) != 0)
		return false;
	if (name[n] == '\0')
		return true;
	if (name[n] != '-' || name[n + 1] == '\0')
		return false;
	for (const char *p = name + n + 1; *p != '\0'; p++)
		if (*p < '0' || *p > '9')
			return false;
	return true;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A place that may hold a journal of the bus and cannot be looked into:
// whether one is there, only its owner can tell, so it is not passed over.
void unseen(const char *path, uid_t owner, int error, left_journal &found)
{
	found = left_journal{};
	found.found = -1;
	found.owner = owner;
	std::snprintf(found.j.path, sizeof(found.j.path), "%s", path);
	std::snprintf(found.why, sizeof(found.why), "in a folder this user cannot look into "
		      "(%s), if it is there at all", std::strerror(error));
}

// The journal named in folder (opened as dir) into found, where there is
// one: read and trusted where the folder is this user's own, not a link.
bool look_in(int dir, const char *folder, const char *name, bool link, left_journal &found)
{
	struct stat st, file;
	char path[PATH_MAX];
	std::snprintf(path, sizeof(path), "%.3800s/%s", folder, name);
	if (fstat(dir, &st) != 0) {
		unseen(path, 0, errno, found);
		return true;
	}
	found = left_journal{};
	found.j.dir = dir;
	std::snprintf(found.j.name, sizeof(found.j.name), "%s", name);
	std::snprintf(found.j.path, sizeof(found.j.path), "%s", path);
	const bool own = st.st_uid == geteuid() && (st.st_mode & 022) == 0 && !link;
	if (own) {
		// An earlier version made it 0700: others' runs could not look in.
		if ((st.st_mode & 0777) == 0700)
			fchmod(dir, folder_search_mode);
		remove_temporaries(found.j);
	}
	if (fstatat(dir, name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno == ENOENT)
			return false;
		unseen(path, st.st_uid, errno, found);
		return true;
	}
	found.owner = file.st_uid;
	found.found = read_journal(found.j, found.e, found.why, sizeof(found.why), &found.read);
	if (found.found == 0)
		return false;
	if (found.found > 0 && !own) {
		found.found = -1;
		std::snprintf(found.why, sizeof(found.why), "in a folder that %s",
			      link ? "is a link"
			      : st.st_uid != geteuid() ? "is another user's" : "others may write to");
	}
	return true;
}

// The folder entry under root, opened to look into: read where it may be,
// else searched alone (another user's, 0711), a link followed. -1 with
// errno where it cannot be opened.
int open_folder(int root, const char *entry, bool &link)
{
	struct stat named;
	link = fstatat(root, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode);
	const int dir = openat(root, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0 || errno != EACCES)
		return dir;
	return openat(root, entry, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The journal of the bus in root's folder entry, into found: true where
// there is one, or the folder cannot be looked into.
bool look_under(int root, const char *root_path, const char *entry, const char *name,
		const journal_file &own, left_journal &found)
{
	char folder[PATH_MAX];
	std::snprintf(folder, sizeof(folder), "%.1000s/%s", root_path, entry);
	bool link = false;
	const int dir = open_folder(root, entry, link);
	if (dir < 0) {
		if (errno == ENOENT || errno == ENOTDIR)
			return false;
		char path[PATH_MAX];
		std::snprintf(path, sizeof(path), "%.3800s/%s", folder, name);
		unseen(path, 0, errno, found);
		return true;
	}
	struct stat st, own_folder;
	const bool ours = own.dir >= 0 && std::strcmp(own.name, name) == 0 &&
			  fstat(dir, &st) == 0 && fstat(own.dir, &own_folder) == 0 &&
			  same_file(st, own_folder);
	if (!ours && look_in(dir, folder, name, link, found))
		return true;
	close(dir);
	return false;
}

} // namespace

// Every journal of the bus: the run's own first (where its folder could be
// opened; found shares its descriptor), then i2c-BUS in each journal folder
// under each root, its folder left open in found; and each place that may
// hold one and cannot be looked into. How many, at most size.
int find_journals(const journal_file &own, unsigned long bus, const char *const *roots,
		  int roots_size, left_journal *found, int size)
{
	int count = 0;
	if (own.dir >= 0 && count < size && look_in(own.dir, "", own.name, false, found[count]))
		found[count++].j = own;
	char name[32], mine[32];
	std::snprintf(name, sizeof(name), "i2c-%lu", bus);
	std::snprintf(mine, sizeof(mine), "%s-%u", folder_prefix, geteuid());
	for (int r = 0; r < roots_size && count < size; r++) {
		int root = open(roots[r], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (root < 0 && errno == EACCES) {
			// Not to be listed: root's folder and this user's, by name.
			root = open(roots[r], O_PATH | O_DIRECTORY | O_CLOEXEC);
			const char *const entries[] = {folder_prefix, mine};
			for (const char *entry : entries)
				if (root >= 0 && count < size &&
				    look_under(root, roots[r], entry, name, own, found[count]))
					count++;
			if (root >= 0)
				close(root);
			continue;
		}
		if (root < 0) {
			if (errno != ENOENT && errno != ENOTDIR) {
				char path[PATH_MAX];
				std::snprintf(path, sizeof(path), "%.1000s/%s*/%s", roots[r],
					      folder_prefix, name);
				unseen(path, 0, errno, found[count++]);
			}
			continue;
		}
		alignas(dirent64) char buffer[4096];
		ssize_t n = 0;
		while (count < size && (n = getdents64(root, buffer, sizeof(buffer))) > 0) {
			for (ssize_t at = 0; at < n && count < size;) {
				const auto *d = reinterpret_cast<const dirent64 *>(buffer + at);
				at += d->d_reclen;
				if (journal_folder_name(d->d_name) &&
				    look_under(root, roots[r], d->d_name, name, own, found[count]))
					count++;
			}
		}
		if (n < 0 && count < size) {
			char path[PATH_MAX];
			std::snprintf(path, sizeof(path), "%.1000s/%s*/%s", roots[r], folder_prefix,
				      name);
			unseen(path, 0, errno, found[count++]);
		}
		close(root);
	}
	return count;
}

// What the chip's bytes say of a journal of this bus. wide holds the 16
// bytes at 0x08 and then the 8 at 0x10 again, from two reads: those at
// 0x08 name the chip (the test leaves them), and the two reads of 0x10 must
// agree. A write cut off leaves each byte the journal's, the test's, or
// erased (0xff, as a cell is mid-write on many parts): those are put back.
left_verdict judge_left(const journal_entry &left, const uint8_t *wide, int read_error)
{
	const uint8_t *now = wide + wide_read;
	if (read_error != 0)
		return left_verdict::no_answer;
	if (std::memcmp(wide + kept, now, kept) != 0)
		return left_verdict::reads_disagree;
	if (!left.names_chip)
		return left_verdict::names_no_chip;
	if (std::memcmp(left.around, wide, kept) != 0)
		return left_verdict::other_chip;
	if (std::memcmp(left.bytes, now, kept) == 0)
		return left_verdict::as_found;
	for (int i = 0; i < kept; i++)
		if (now[i] != left.bytes[i] && now[i] != test_pattern[i] && now[i] != 0xff)
			return left_verdict::rewritten;
	return left_verdict::put_back;
}

// Refused, after saying why, where any journal found may not be put back
// by this run: one this user may not trust, one of another bus, or more
// than one. Nothing is written then, and every journal stays.
bool journals_refused(const session &s, const left_journal *found, int count)
{
	int ours = 0;
	for (int i = 0; i < count; i++) {
		const left_journal &f = found[i];
		if (f.found > 0) {
			if (!journal_is_here(s, f))
				return true;
			ours++;
			continue;
		}
		char bytes[kept * 3], command[160];
		if (f.read) {
			hex_bytes(f.e.bytes, bytes, sizeof(bytes));
			restore_command(s, f.e.bus, f.e.bytes, command, sizeof(command));
			tell("refused: the journal %s is %s, so this run does not put it back: nothing "
			     "written; it keeps the 8 bytes at 0x10 that an earlier run did not put "
			     "back (%s); where they belong, put them back with %s, then remove it",
			     f.j.path, f.why, bytes, command);
		} else if (f.owner != geteuid()) {
			tell("refused: the journal %s is %s, so this run does not put it back: nothing "
			     "written; as its owner (uid %u), msgs_iic_on --restore %lu puts back any "
			     "bytes it keeps and removes it", f.j.path, f.why, f.owner, s.bus.number);
		} else {
			tell("refused: the journal %s is %s: nothing written; look at it, put its "
			     "bytes back by hand if need be, and remove it", f.j.path, f.why);
		}
		return true;
	}
	if (ours > 1) {
		char first[kept * 3], second[kept * 3];
		hex_bytes(found[0].e.bytes, first, sizeof(first));
		hex_bytes(found[1].e.bytes, second, sizeof(second));
		tell("refused: %d journals of bus %lu that earlier runs left, %s (%s) and %s (%s)%s: "
		     "nothing written; which holds the chip's own bytes only you can tell: put "
		     "those back by hand (i2ctransfer -y %lu w9@0x50 0x10 and the 8 bytes), then "
		     "remove the journals", ours, s.bus.number, found[0].j.path, first,
		     found[1].j.path, second, ours > 2 ? " among them" : "", s.bus.number);
		return true;
	}
	return false;
}
