// SPDX-License-Identifier: GPL-3.0-or-later
// Program files on a POSIX file system: the lookup in any case and the editor's way of saving.
#include "platform/files.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace files {

namespace {

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a chain of symbolic links ends at (the path itself when it is none); "" for a
// loop or a chain too long (errno says which).
std::string follow_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            if (n == 0) errno = ENOENT;
            return "";
        }
        target[n] = '\0';
        if (target[0] == '/')
            path = target;
        else
            path = dir_of(path) + "/" + target;
    }
    errno = ELOOP;
    return "";
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void sync_dir(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// The file written where it is: for a directory that lets no new file be made.
// A failure's reason, kept in errno as well for callers that look there.
int failed(int why) {
    errno = why ? why : EIO;
    return errno;
}

int save_in_place(const std::string& target, const std::string& bytes) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    int why = 0;
    if (!write_all(fd, bytes) || ftruncate(fd, off_t(bytes.size())) != 0) why = errno;
    if (fsync(fd) != 0 && !why) why = errno;
    if (close(fd) != 0 && !why) why = errno;
    return why ? failed(why) : 0;
}

} // namespace

std::string existing_name(const std::string& name) {
    struct stat st {};
    if (lstat(name.c_str(), &st) == 0)
        return name;
    const std::string dir = dir_of(name), base = base_of(name);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return "";
    std::string best;
    while (const dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, base.c_str()) == 0 && (best.empty() || best > e->d_name))
            best = e->d_name;
    }
    closedir(d);
    if (best.empty())
        return "";
    return name.find('/') == std::string::npos ? best : dir + "/" + best;
}

int save(const std::string& path, const std::string& bytes) {
    const std::string target = follow_links(path);
    if (target.empty())
        return failed(errno);
    struct stat old {};
    const bool exists = stat(target.c_str(), &old) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode))
            return failed(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
        if (access(target.c_str(), W_OK) != 0)
            return failed(errno);
        if ((old.st_mode & 0222) == 0)
            return failed(EACCES);
    }
    const std::string dir = dir_of(target);
    std::string tmp;
    int fd = -1;
    for (int k = 0; k < 100 && fd < 0; ++k) {
        tmp = target + ".tmp" + std::to_string(k);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int why = errno;
        if (exists && (why == EACCES || why == EPERM))
            return save_in_place(target, bytes);
        return failed(why);
    }
    int why = 0;
    if (exists) {
        // The owner first: a change of owner may clear the set-id bits the mode then puts back.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not allowed (another user's file in a shared directory): keep our own.
        }
        if (fchmod(fd, old.st_mode & 07777) != 0) why = errno;
    }
    if (!why && !write_all(fd, bytes)) why = errno;
    if (fsync(fd) != 0 && !why) why = errno;
    if (close(fd) != 0 && !why) why = errno;
    if (!why && rename(tmp.c_str(), target.c_str()) != 0) why = errno;
    if (why) {
        unlink(tmp.c_str());
        return failed(why);
    }
    sync_dir(dir);
    return 0;
}

namespace {

std::string home() {
    const char* h = std::getenv("HOME");
    if (h && *h == '/')
        return h;
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// An XDG base directory: $variable when it is an absolute path, else fallback under $HOME.
std::string xdg_dir(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && *v == '/')
        return v;
    const std::string h = home();
    return h.empty() ? "" : h + "/" + fallback;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/Documents" or an absolute path, quoted; ""
// when it is not set there, or is the home folder itself (no documents folder of its own).
std::string documents_dir() {
    const std::string config = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (config.empty())
        return "";
    FILE* f = std::fopen((config + "/user-dirs.dirs").c_str(), "re");
    if (!f)
        return "";
    std::string found;
    char line[PATH_MAX + 64];
    while (std::fgets(line, sizeof line, f)) {
        std::string l = line;
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        if (l.compare(0, key.size(), key) != 0)
            continue;
        const size_t end = l.find('"', key.size());
        if (end == std::string::npos)
            continue;
        std::string v = l.substr(key.size(), end - key.size());
        if (v.compare(0, 5, "$HOME") == 0 && (v.size() == 5 || v[5] == '/'))
            v = home() + v.substr(5);
        if (!v.empty() && v[0] == '/')
            found = v;
    }
    std::fclose(f);
    while (found.size() > 1 && found.back() == '/')
        found.pop_back();
    return found == home() ? "" : found;
}

// Makes `path` and the folders above it that are missing, each with mode (less the umask).
int make_folders(const std::string& path, mode_t mode = 0777) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        if (const int e = make_folders(path.substr(0, slash), mode))
            return e;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

} // namespace

std::vector<std::string> user_folders() {
    std::vector<std::string> out;
    if (const std::string docs = documents_dir(); !docs.empty())
        out.push_back(docs + "/ZULAN");
    if (const std::string data = xdg_dir("XDG_DATA_HOME", ".local/share"); !data.empty())
        out.push_back(data + "/zulan");
    return out;
}

int work_in_user_folder(std::string& folder) {
    int why = ENOENT;
    for (const std::string& f : user_folders()) {
        why = make_folders(f);
        if (!why && chdir(f.c_str()) != 0)
            why = errno;
        if (!why) {
            folder = f;
            return 0;
        }
        folder = f;
    }
    return why;
}

std::string full_name(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return name;
    char here[PATH_MAX];
    if (!getcwd(here, sizeof here))
        return name;
    if (name.empty())
        return here;
    return std::string(here) + (here[1] ? "/" : "") + name;
}

namespace {

// name ends in XXXXXX: made exclusively, mode 0600, open for writing bytes; its name to path.
std::FILE* create_exclusive(std::string name, std::string& path) {
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(name.c_str());
        return nullptr;
    }
    path = name;
    return f;
}

} // namespace

std::FILE* create_private(const std::string& prefix, std::size_t max_path, std::string& path) {
    path.clear();
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return nullptr;
    std::string name = cwd;
    if (name.empty() || name.back() != '/')
        name += '/';
    name += prefix + "XXXXXX";
    if (name.size() >= max_path)
        return nullptr;
    return create_exclusive(name, path);
}

std::FILE* create_temporary(const std::string& prefix, std::string& path) {
    path.clear();
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir == '/' ? dir : "/tmp") + "/" + prefix + "XXXXXX";
    return create_exclusive(name, path);
}

bool access_acl(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    for (;;) {
        const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
        if (size < 0) {
            // No list, or a file system without lists: the mode bits are all there is.
            if (errno == ENODATA || errno == ENOTSUP)
                return true;
            error = std::generic_category().message(errno);
            return false;
        }
        bytes.resize(static_cast<size_t>(size));
        const ssize_t got = getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {   // ERANGE: the list grew in between; read it again
            error = std::generic_category().message(errno);
            return false;
        }
    }
}

unsigned effective_user() { return static_cast<unsigned>(geteuid()); }

std::string state_folder() {
    if (const char* d = std::getenv("STATE_DIRECTORY"); d && *d == '/') {
        const std::string all = d;
        return all.substr(0, all.find(':'));
    }
    const std::string state = xdg_dir("XDG_STATE_HOME", ".local/state");
    return state.empty() ? "" : state + "/zulan";
}

int make_private_folders(const std::string& path) { return make_folders(path, 0700); }

std::FILE* open_private(const std::string& path, bool append) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, append ? "ab" : "wb");
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int lock_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void unlock_file(int handle) {
    if (handle >= 0)
        close(handle);
}

} // namespace files
