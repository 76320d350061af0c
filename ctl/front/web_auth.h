// SPDX-License-Identifier: GPL-3.0-or-later
// Who may use the page of serve --http when it has a token: the sessions of those who
// signed in (kept in a file of the state folder, so that they outlive a restart of the
// server, and ended by a new token, by signing out, or after session_s), and the limit on
// failed tries of the token per address.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace web {

constexpr double session_s = 12 * 3600;   // a session ends this long after its sign-in
constexpr size_t max_sessions = 64;        // the oldest goes for a new one
constexpr int max_failed_tries = 5;        // failed tries of the token from one address ...
constexpr double tries_window_s = 60;      // ... within this long block it ...
constexpr double blocked_s = 60;           // ... for this long

// The token check, in time independent of where the texts differ.
bool same_secret(const std::string& a, const std::string& b);

class Sessions {
public:
    // For the token: the sessions kept in file (none when "", or when the file is missing
    // or was written for another token), those expired dropped. false with why set (one
    // line) when the file cannot be kept: the sessions then live as long as this run.
    bool open(const std::string& file, const std::string& token, double now_unix_s, std::string& why);
    // A new session, its id (64 hex digits from the system's random numbers); "" when the
    // system gives none.
    std::string begin(double now_unix_s);
    bool valid(const std::string& id, double now_unix_s) const;
    // When a session ends, 0 for none.
    double expires(const std::string& id) const;
    void end(const std::string& id);
    // The sessions ended by time since the last call, dropped.
    std::vector<std::string> expire(double now_unix_s);
    // The last failure to keep the file, "" when none.
    const std::string& trouble() const { return trouble_; }

private:
    struct Session {
        std::string id;
        double expires_unix_s;
    };
    void save();
    std::string file_, verifier_;   // verifier: the token's one-way hash, "" when none
    std::vector<Session> sessions_;
    std::string trouble_;
};

// Failed tries of the token by client (an address, an IPv6 /64): after max_failed_tries
// within tries_window_s, every try of that client is refused for blocked_s.
class Tries {
public:
    // Whether the client is refused now, and then for how many more seconds.
    bool blocked(const std::string& client, double now_s, double& wait_s) const;
    // A failed try: true when it is the one that blocks the client.
    bool failed(const std::string& client, double now_s);

private:
    struct Client {
        std::deque<double> failures;   // within the window
        double blocked_until = 0;
    };
    std::map<std::string, Client> clients_;
};

} // namespace web
