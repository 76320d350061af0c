// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/web_auth.h"

#include "ctl/front/dynlib.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>

namespace web {
namespace {

// The system's password hashing (libxcrypt, which every Debian system has), loaded when a
// token is first checked against a kept file: the file holds the token's hash, never the
// token, so that a new token ends the old sessions.
struct Crypt {
    // Null until the library is loaded, and null again when either function is missing. A non-null
    // hash therefore means both can be called.
    char* (*gensalt)(const char*, unsigned long, const char*, int, char*, int) = nullptr;
    char* (*hash)(const char*, const char*, void*, int) = nullptr;
};

// The library is tried once per process. Both the result and the text of a failure stay in
// statics, so every later call gives the same answer and the same why without opening the library
// again.
const Crypt* crypt_library(std::string& why) {
    static Crypt c;
    static bool tried = false;
    static std::string failure;
    if (!tried) {
        tried = true;
        void* h = dynlib::open("libcrypt.so.1", failure);
        // Both functions or neither: the reset clears a gensalt that was found without its
        // crypt_rn, as the return below tests only hash.
        if (h && !(dynlib::find(h, "crypt_gensalt_rn", c.gensalt) && dynlib::find(h, "crypt_rn", c.hash))) {
            failure = "libcrypt.so.1 has no crypt_rn";
            c = Crypt{};
        }
    }
    why = failure;
    return c.hash ? &c : nullptr;
}

// The token hashed with setting (a verifier's own setting, or a new one when ""); "" on failure.
std::string hashed(const std::string& token, std::string setting, std::string& why) {
    const Crypt* c = crypt_library(why);
    if (!c)
        return "";
    // A crypt hash begins with the method and salt it was made with, so a kept verifier serves as
    // its own setting: the same token gives back the same string. Only a first or changed token
    // needs a new salt.
    if (setting.empty()) {
        char s[192];
        // In libxcrypt a null prefix picks the library's preferred method, a count of 0 its
        // default cost, and null random bytes let it fetch its own from the system.
        if (!c->gensalt(nullptr, 0, nullptr, 0, s, sizeof s)) {
            why = "no salt for the token's hash";
            return "";
        }
        setting = s;
    }
    std::vector<char> data(32768);   // struct crypt_data
    const char* h = c->hash(token.c_str(), setting.c_str(), data.data(), static_cast<int>(data.size()));
    // crypt reports failure by a null pointer or by a string starting with '*', which no real hash
    // does. Kept as a verifier, such a string would stand for no token.
    if (!h || *h == '*') {
        why = "the token cannot be hashed";
        return "";
    }
    return h;
}

std::string random_id() {
    // The C++ library's device: the kernel's random numbers (or the processor's).
    unsigned char raw[32];
    // std::random_device throws when it has no source. The empty id tells begin to make no session
    // rather than one that could be guessed.
    try {
        std::random_device device;
        for (unsigned char& c : raw)
            c = static_cast<unsigned char>(device());
    } catch (const std::exception&) {
        return "";
    }
    std::string id;
    for (const unsigned char c : raw) {
        char b[3];
        // Two digits with a leading zero, so byte 10 gives "0a" and 32 bytes always give 64
        // characters, the length is_id asks for.
        std::snprintf(b, sizeof b, "%02x", c);
        id += b;
    }
    return id;
}

// The exact form random_id makes, capitals refused. It keeps damaged lines of the file from
// becoming sessions.
bool is_id(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

bool same_secret(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whatever differs first.
    const size_t n = std::max(a.size(), b.size());
    // The lengths count as a difference of their own: the shorter text is compared as if padded
    // with zero bytes, so "ab" and "ab" plus a zero byte would otherwise be equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool Sessions::open(const std::string& file, const std::string& token, double now, std::string& why) {
    // file_ stays empty until the verifier is ready, and save does nothing while it is. After an
    // early false the old file is therefore untouched and sessions live in memory only.
    file_.clear();
    verifier_.clear();
    sessions_.clear();
    if (file.empty())
        return true;
    std::string kept_verifier;
    std::vector<Session> kept;
    if (std::ifstream in(file); in) {
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, a;
            double b = 0;
            // Lines of other kinds, such as the heading save writes with '#', match neither branch
            // and are skipped. The time is read only for a session with a well-formed id, and the
            // file's order, oldest first, is kept.
            words >> kind >> a;
            if (kind == "token")
                kept_verifier = a;
            else if (kind == "session" && is_id(a) && (words >> b) && b > now && kept.size() < max_sessions)
                kept.push_back({a, b});
        }
    }
    if (!kept_verifier.empty()) {
        const std::string again = hashed(token, kept_verifier, why);
        if (again.empty())
            return false;
        if (same_secret(again, kept_verifier)) {
            verifier_ = kept_verifier;
            sessions_ = kept;   // another token's sessions are not taken
        }
    }
    // Still empty when there was no file, no token line or another token. A new salt and hash are
    // then made, and the sessions start empty.
    if (verifier_.empty() && (verifier_ = hashed(token, "", why)).empty())
        return false;
    file_ = file;
    // Written at once, so that expired or foreign sessions leave the file too, and a folder that
    // cannot be written shows now and not at the first sign-in.
    save();
    why = trouble_;
    return trouble_.empty();
}

void Sessions::save() {
    if (file_.empty())
        return;
    // The text goes to a second file that then takes the place of the first by rename. A crash or
    // a full disk midway leaves the old sessions whole.
    const std::string next = file_ + ".new";
    std::FILE* f = files::open_private(next, false);
    bool ok = f != nullptr;
    if (f) {
        std::string text = "# zulctl serve --http: the page's sessions (remove the file to end them all)\n";
        text += "token " + verifier_ + "\n";
        for (const Session& s : sessions_) {
            char until[32];
            // Whole seconds, rounded: an end at 43205.6 is kept as 43206, so after a restart it
            // may move by up to half a second.
            std::snprintf(until, sizeof until, " %.0f\n", s.expires_unix_s);
            text += "session " + s.id + until;
        }
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose stands first so that the file is closed even after a short write. Its result
        // counts as well, since buffered bytes may fail only here.
        ok = std::fclose(f) == 0 && ok;
    }
    if (ok && std::rename(next.c_str(), file_.c_str()) != 0)
        ok = false;
    if (!ok) {
        // The message is built before the remove below, which could change errno. EIO stands in
        // when no call set it.
        trouble_ = file_ + ": " + std::strerror(errno ? errno : EIO);
        std::remove(next.c_str());
    } else {
        trouble_.clear();
    }
}

std::string Sessions::begin(double now) {
    const std::string id = random_id();
    if (id.empty())
        return "";
    // Sessions are appended and all last equally long, so the front one is both the oldest and the
    // next to expire. With 64 held, one goes and the count is 64 again.
    if (sessions_.size() >= max_sessions)
        sessions_.erase(sessions_.begin());
    sessions_.push_back({id, now + session_s});
    // A failed save does not undo the sign-in: the id is valid in this run, and trouble() tells of
    // the failure.
    save();
    return id;
}

bool Sessions::valid(const std::string& id, double now) const {
    if (id.empty())
        return false;
    bool found = false;
    for (const Session& s : sessions_)
        found = (same_secret(id, s.id) && s.expires_unix_s > now) || found;   // every one compared: no early end
    return found;
}

// Tells the kept time even when it has passed; only valid compares it with the clock.
double Sessions::expires(const std::string& id) const {
    for (const Session& s : sessions_)
        if (same_secret(id, s.id))
            return s.expires_unix_s;
    return 0;
}

void Sessions::end(const std::string& id) {
    const size_t before = sessions_.size();
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return same_secret(id, s.id); }),
                    sessions_.end());
    // An unknown id changes nothing and costs no write to the disk.
    if (sessions_.size() != before)
        save();
}

std::vector<std::string> Sessions::expire(double now) {
    std::vector<std::string> ended;
    // The ids are copied out before the erase, as remove_if leaves the removed entries' values
    // unspecified. The test is the exact opposite of the one in valid: a session ending at 500 is
    // refused and dropped at 500.
    for (const Session& s : sessions_)
        if (s.expires_unix_s <= now)
            ended.push_back(s.id);
    if (ended.empty())
        return ended;
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.expires_unix_s <= now; }),
                    sessions_.end());
    save();
    return ended;
}

// wait_s is set only when the answer is true. With blocked_until 160, a call at 130 gives 30 and a
// call at 160 is free again.
bool Tries::blocked(const std::string& client, double now, double& wait_s) const {
    const auto at = clients_.find(client);
    if (at == clients_.end() || at->second.blocked_until <= now)
        return false;
    wait_s = at->second.blocked_until - now;
    return true;
}

bool Tries::failed(const std::string& client, double now) {
    // Bounded: the clients whose tries have all aged out go first.
    constexpr size_t most = 4096;
    // Only a client not yet known can make the map grow, so the sweep is left out for the others.
    // failures is in order of time, so its last entry alone shows whether all have aged out.
    if (clients_.size() >= most && !clients_.count(client)) {
        for (auto it = clients_.begin(); it != clients_.end();)
            if (it->second.blocked_until <= now && (it->second.failures.empty() || it->second.failures.back() < now - tries_window_s))
                it = clients_.erase(it);
            else
                ++it;
        // When no entry has aged out, the first in key order makes room, so the map holds at most
        // 4096.
        if (clients_.size() >= most)
            clients_.erase(clients_.begin());
    }
    Client& c = clients_[client];
    while (!c.failures.empty() && c.failures.front() < now - tries_window_s)
        c.failures.pop_front();
    c.failures.push_back(now);
    // Failures at 0, 10, 20, 30 and 40 s: the fifth sets blocked_until to 100 and returns true.
    // Further failures during the block return false and do not lengthen it.
    if (static_cast<int>(c.failures.size()) < max_failed_tries || c.blocked_until > now)
        return false;
    c.blocked_until = now + blocked_s;
    c.failures.clear();
    return true;
}

} // namespace web
