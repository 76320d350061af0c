// Program files on a POSIX file system: the lookup in any case and the editor's way of saving.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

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
// loop or a chain too long.
std::string follow_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return "";
        target[n] = '\0';
        if (target[0] == '/')
            path = target;
        else
            path = dir_of(path) + "/" + target;
    }
    return "";
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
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
int save_in_place(const std::string& target, const std::string& bytes) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    bool ok = write_all(fd, bytes) && ftruncate(fd, off_t(bytes.size())) == 0;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    return ok ? 0 : 1;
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
        return 1;
    struct stat old {};
    const bool exists = stat(target.c_str(), &old) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode))
            return 1;
        if (access(target.c_str(), W_OK) != 0 || (old.st_mode & 0222) == 0)
            return 1;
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
        return 1;
    }
    bool ok = true;
    if (exists) {
        // The owner first: a change of owner may clear the set-id bits the mode then puts back.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not allowed (another user's file in a shared directory): keep our own.
        }
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && write_all(fd, bytes);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return 1;
    }
    sync_dir(dir);
    return 0;
}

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
    const int fd = mkostemp(name.data(), O_CLOEXEC);   // mode 0600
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

} // namespace files
