// SPDX-License-Identifier: GPL-3.0-or-later
// Files as a Linux user expects them to be treated: names found in any case, and a save that
// keeps the file's properties and is on the disk before it counts as done.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace files {

// The entry that `name` (a path whose last part is looked up) stands for: `name` itself when
// it exists (an exact match wins), else the first entry of its directory, in byte order,
// whose name differs from it only in the case of ASCII letters; "" when there is none.
std::string existing_name(const std::string& name);

// Replaces the content of the file at `path` with `bytes`, as a text editor saves:
// - a symbolic link is followed (up to 40 links) and its target written, the link kept;
// - an existing file that is not a plain file, or that the user may not write (also root,
//   when none of its write bits is set), is left alone: failure;
// - the bytes go into a new file beside the target, which gets the old file's mode bits (and
//   its owner, where allowed), is synced and renamed over it; then the directory is synced;
// - where the directory lets no new file be made but the file may be written, the file is
//   written in place and synced.
// 0 once the bytes are on the disk; else the reason as an errno value (also left in errno),
// and then the old file is as it was (except after a failed write in place) and no new file
// is left behind.
int save(const std::string& path, const std::string& bytes);

// The per-user folders for program files of a program started from the desktop, in the
// order tried: "ZULAN" in the XDG documents folder (when user-dirs.dirs names one other than
// the home folder), then "zulan" in the XDG data folder ($XDG_DATA_HOME, else
// ~/.local/share).
std::vector<std::string> user_folders();
// Makes the first of them that can be made (with the folders above it) the working
// directory: 0, and `folder` names it; else the errno of the last one tried, `folder` naming
// it, and the working directory unchanged.
int work_in_user_folder(std::string& folder);

// `name` as an absolute path: under the working directory when it is relative; "" is the
// working directory itself.
std::string full_name(const std::string& name);
// A new file in the current directory named `prefix` and six more characters, made exclusively
// and readable and writable by its owner alone, open for writing bytes; the caller closes it.
// Its absolute path goes to `path`. nullptr, and `path` empty, when none could be made or when
// the path would not fit a buffer of `max_path` bytes with its NUL.
std::FILE* create_private(const std::string& prefix, std::size_t max_path, std::string& path);
// The same in $TMPDIR (else /tmp): for a file that is staged and removed by the caller.
std::FILE* create_temporary(const std::string& prefix, std::string& path);
// The file's access control list as the kernel keeps it (the attribute
// "system.posix_acl_access", in its binary form, symbolic links followed); "" when it has
// none (the mode bits alone then say who may do what). false with the reason when the file
// cannot be looked at.
bool access_acl(const std::string& path, std::string& bytes, std::string& error);
// The user this process acts as (its effective user id).
unsigned effective_user();

// The folder for what a server keeps from one run to the next: systemd's $STATE_DIRECTORY
// (the first of its folders), else "zulan" in the XDG state folder ($XDG_STATE_HOME, else
// ~/.local/state); "" when there is neither a home nor the variable. Not made here.
std::string state_folder();
// Makes `path` and the folders above it that are missing, each for its owner alone (mode
// 0700). 0, or the errno.
int make_private_folders(const std::string& path);
// Opens `path` for writing bytes, made for its owner alone (mode 0600) when missing; with
// append at its end, else emptied. The caller closes it. nullptr (errno set) on failure.
std::FILE* open_private(const std::string& path, bool append);
// Takes the lock of the file `path` (made for its owner alone when missing) for as long as
// the handle it gives stays open: the handle, or -1 with errno (EWOULDBLOCK: another
// process holds it).
int lock_file(const std::string& path);
void unlock_file(int handle);

} // namespace files
