// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/web.h"
#include "ctl/front/credential.h"

#include "ctl/front/http.h"
#include "ctl/front/vocabulary.h"
#include "ctl/front/web_auth.h"
#include "ctl/front/web_log.h"
#include "ctl/args.h"
#include "ctl/json.h"
#include "ctl/say.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "protocol/RECORD.h"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace web {
namespace {

namespace fs = std::filesystem;

constexpr double history_s = 600;        // what a supply's page opened now is given
// What the bench's page is given of each supply when it opens: the last two minutes, at most a
// point every half second (its small plots are a few hundred pixels wide).
constexpr double bench_history_s = 120;
constexpr double bench_point_s = 0.5;
constexpr size_t max_queue = 16;         // changes waiting for the core
constexpr double back_shown_s = 5;       // "back" stays this long before "connected"
constexpr size_t min_token = 16;
constexpr uint64_t min_keep_bytes = 64 * 1024;

struct Point {
    double t;   // Unix time, s
    double v, i;
    bool cc;
};

struct Queued {
    uint64_t ticket;
    frontend::SetRequest request;
};

// The server: its HTTP server, who may use it, the page's files.
struct Site {
    bool use = false;
    bool bench = false;                     // the bench's page at /, each supply's under /NAME/
    std::string name;                       // the server's: the one supply's, or the bench's
    http::Server server;
    std::string token;                      // "" when none is needed
    Sessions sessions;
    Tries tries;
    std::string cookie;                     // the session cookie's name: one per port
    std::vector<std::string> hosts;         // the Host values of this server, in lower case
    std::map<std::string, std::string> assets;   // path -> body, read at open
    std::string state;                      // the state folder, "" when there is none
};

// One supply as its pages show it: what its pages were told, its readings kept, the
// changes its pages asked for.
struct Supply {
    std::string name;
    std::string base;                       // its page's folder: "/", or "/NAME/" on a bench
    std::deque<Point> history;
    frontend::Snapshot last;
    std::string connection = "starting";
    bool lost = false, silent = false;
    double back_until = 0;
    Readings readings;
    bool keeping = false;                   // the readings are kept for the download
    bool begun = false;                     // this run's block has its header
    std::string not_kept;                   // else why not
    std::string port;                       // for the notes
    double started = 0;                     // steady time of the block's header
    std::deque<Queued> queue;
    uint64_t taken_ticket = 0;
};

Site site;
std::deque<Supply> supplies;                // in the plan's order; a deque: each stays where it is

// The event streams' channels: each supply's page its own (its folder), the bench's page one.
const std::string bench_channel = "bench";

Supply* supply_named(const std::string& name) {
    for (Supply& s : supplies)
        if (s.name == name)
            return &s;
    return nullptr;
}

// A message about one supply: named on a bench.
std::string about(const Supply& s, const std::string& text) {
    return "--http: " + (site.bench ? s.name + ": " : std::string()) + text;
}

// --- the page's files -----------------------------------------------------------------

// The page's folder, found from where the program is: share/zulan/web under the prefix it
// runs from (PREFIX/bin/zulctl), the build tree laid out the same (BUILD/ctl/zulctl beside
// BUILD/share/zulan/web); else the configured one. No path of the build is compiled in.
std::string asset_dir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path().parent_path() / "share/zulan/web";
        if (fs::is_directory(beside, ec))
            return beside.string();
    }
    return ZULAN_WEB_INSTALL_DIR;
}

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

const char* content_type(const std::string& name) {
    if (ends_with(name, ".html"))
        return "text/html; charset=utf-8";
    if (ends_with(name, ".js"))
        return "text/javascript; charset=utf-8";
    if (ends_with(name, ".css"))
        return "text/css; charset=utf-8";
    if (ends_with(name, ".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

bool read_assets(std::string& why) {
    const std::string dir = asset_dir();
    for (const char* name : {"index.html", "bench.html", "login.html", "common.js", "app.js", "bench.js", "style.css",
                             "favicon.svg"}) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in || body.str().empty()) {
            why = "the page's file " + dir + "/" + name + " cannot be read";
            return false;
        }
        site.assets[name] = body.str();
    }
    return true;
}

// --- small texts ------------------------------------------------------------------------

std::string f(const char* format, double v) { return vocabulary::number(format, v); }

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string url_decoded(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            o += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            o += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            o += s[i];
    }
    return o;
}

// The value of name in a form body or a cookie header (parts split at separator).
std::string field(const std::string& text, const std::string& name, char separator) {
    size_t at = 0;
    while (at <= text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == separator))
            ++at;
        const size_t end = text.find(separator, at);
        const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.compare(0, name.size() + 1, name + "=") == 0)
            return part.substr(name.size() + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

// A size: digits and k, M or G (binary multiples); 0 when it is none.
uint64_t size_of(const std::string& s) {
    size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])))
        ++n;
    if (n == 0 || n > 12 || n + 1 < s.size())
        return 0;
    int shift = 0;
    if (n < s.size()) {
        const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(s[n])));
        shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : -1;
        if (shift < 0)
            return 0;
    }
    return std::stoull(s.substr(0, n)) << shift;
}

// --- the state a page sees --------------------------------------------------------------

const char* link_name(frontend::Snapshot::Link l) {
    using L = frontend::Snapshot;
    return l == L::answering ? "answering" : l == L::silent ? "silent" : l == L::lost ? "lost" : "starting";
}

// The snapshot in the one vocabulary of zulctl's JSON, the old keys beside the new for this
// release. A value is there only when known; "*_current" tells whether it holds now, and the
// times tell a page how old each is (now: the server's clock).
// On a bench, "bench" names it.
std::string state_json(const Supply& p) {
    const frontend::Snapshot& s = p.last;
    const auto yes = [](bool b) { return b ? "true" : "false"; };
    std::string j = "{\"name\":" + json_string(s.name) + ",\"device\":" + json_string(s.device) +
                    ",\"version\":" + json_string(s.version) + ",\"connection\":\"" + p.connection + "\"" +
                    ",\"link\":\"" + link_name(s.link) + "\",\"since\":" + f("%.3f", s.since_unix_s) +
                    ",\"now\":" + f("%.3f", unix_now()) + ",\"interval_s\":" + f("%.3f", s.interval_s) +
                    ",\"fresh\":" + yes(s.fresh) + ",\"remote\":" + yes(s.remote) +
                    ",\"sign_out\":" + yes(!site.token.empty());
    if (site.bench)
        j += ",\"bench\":" + json_string(site.name);
    if (s.have_reading)
        j += vocabulary::reading(s) + ",\"program\":\"" + (s.program_running ? "running" : "idle") + "\"";
    if (s.have_set_point)
        j += vocabulary::set_point(s.set_voltage_V, s.set_current_A, true) +
             ",\"set_point_current\":" + yes(s.set_point_current()) + ",\"set_point_t\":" + f("%.3f", s.set_point_unix_s);
    if (s.have_limits)
        j += vocabulary::limits(s.limit_voltage_V, s.limit_current_A, true) + ",\"limits_current\":" + yes(s.limits_current());
    j += vocabulary::totals(s) + "}";
    return j;
}

// The points of a history, [t,V,A,cc] each, from since on (Unix s): with every > 0 the first
// of each span of every seconds (and the last one), else all.
std::string points_json(const std::deque<Point>& history, double since, double every) {
    std::string j = "[";
    double kept = -1;
    for (size_t k = 0; k < history.size(); ++k) {
        const Point& p = history[k];
        const double span = every > 0 ? std::floor(p.t / every) : static_cast<double>(k);
        if (p.t < since || (span == kept && k + 1 < history.size()))
            continue;
        kept = span;
        j += j.size() == 1 ? "[" : ",[";
        j += f("%.3f", p.t) + "," + f("%.1f", p.v) + "," + f("%.2f", p.i) + (p.cc ? ",1]" : ",0]");
    }
    return j + "]";
}

std::string history_event(const Supply& s) {
    return "event: history\ndata: {\"points\":" + points_json(s.history, 0, 0) + "}\n\n";
}

std::string state_event(const Supply& s) { return "event: state\ndata: " + state_json(s) + "\n\n"; }

// What the bench's page is given when it opens: each supply's recent points, then each one's
// state.
std::string bench_opening() {
    std::string j = "retry: 2000\n\nevent: history\ndata: {\"name\":" + json_string(site.name) +
                    ",\"span_s\":" + f("%.0f", bench_history_s) + ",\"supplies\":[";
    const double since = unix_now() - bench_history_s;
    for (const Supply& s : supplies)
        j += std::string(&s == &supplies.front() ? "" : ",") + "{\"name\":" + json_string(s.name) +
             ",\"points\":" + points_json(s.history, since, bench_point_s) + "}";
    j += "]}\n\n";
    for (const Supply& s : supplies)
        j += state_event(s);
    return j;
}

std::string bench_state_json() {
    std::string j = "{\"name\":" + json_string(site.name) + ",\"supplies\":[";
    for (const Supply& s : supplies)
        j += (&s == &supplies.front() ? "" : ",") + state_json(s);
    return j + "]}";
}

// A supply's state to its pages and to the bench's.
void broadcast_state(const Supply& s) {
    const std::string e = state_event(s);
    site.server.broadcast(e, s.base);
    if (site.bench)
        site.server.broadcast(e, bench_channel);
}

// --- who may ask ------------------------------------------------------------------------

http::Response plain(int status, const std::string& text) {
    http::Response a;
    a.status = status;
    a.body = text + "\n";
    return a;
}

http::Response json(int status, const std::string& body) {
    http::Response a;
    a.status = status;
    a.content_type = "application/json";
    a.body = body + "\n";
    return a;
}

http::Response refused(int status, const std::string& why) {
    return json(status, "{\"ok\":false,\"why\":" + json_string(why) + "}");
}

http::Response see_other(const std::string& where, const std::string& text) {
    http::Response a = plain(303, text);
    a.headers.emplace_back("Location", where);
    return a;
}

// The sign-in page, with a message when there is one.
http::Response login_page(int status, const std::string& message) {
    http::Response a;
    a.status = status;
    a.content_type = content_type("login.html");
    a.body = site.assets["login.html"];
    const std::string mark = "<p id=\"login-result\" class=\"result message\" role=\"alert\"></p>";
    if (const size_t at = a.body.find(mark); at != std::string::npos && !message.empty())
        a.body.insert(at + mark.size() - 4, message);   // the message's texts are this file's own: no markup
    return a;
}

std::string wait_text(double s) { return std::to_string(static_cast<int>(std::ceil(s))); }

// A failed try of the token from this client, and one line on stderr when it blocks it.
void failed_try(const http::Request& r) {
    if (site.tries.failed(r.address, unix_now()))
        note("--http: " + std::to_string(max_failed_tries) + " wrong tokens from " + r.address + " within " +
             wait_text(tries_window_s) + " s: its sign-ins are refused for " + wait_text(blocked_s) + " s");
}

enum class Who { anyone, signed_in, stranger, blocked };

// Whether the request may use the page: no token, the token as a bearer, or a session's
// cookie (its id to session). A wrong bearer token counts as a failed try.
Who who(const http::Request& r, std::string& session, double& wait_s) {
    if (site.token.empty())
        return Who::anyone;
    if (!r.authorization.empty()) {
        if (site.tries.blocked(r.address, unix_now(), wait_s))
            return Who::blocked;
        if (same_secret(http::bearer_token(r.authorization), site.token))
            return Who::signed_in;
        failed_try(r);
        return Who::stranger;
    }
    session = field(r.cookie, site.cookie, ';');
    return site.sessions.valid(session, unix_now()) ? Who::signed_in : Who::stranger;
}

// A page from another site cannot ask: the Host must be this server's (no DNS rebinding
// on loopback), and a browser's Origin, when it sends one, this page's.
bool from_here(const http::Request& r) {
    const std::string host = lower(r.host);
    if (site.server.loopback && std::find(site.hosts.begin(), site.hosts.end(), host) == site.hosts.end())
        return false;
    return r.origin.empty() || lower(r.origin) == "http://" + host;
}

void harden(http::Response& a) {
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("X-Frame-Options", "DENY");
    // same-origin, not no-referrer: with no-referrer a browser sends "Origin: null" on the
    // login form's POST, and the Origin check cannot tell it from a stranger's.
    a.headers.emplace_back("Referrer-Policy", "same-origin");
    a.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
}

http::Response asset(const std::string& name) {
    http::Response a;
    a.content_type = content_type(name);
    a.body = site.assets[name];
    return a;
}

// --- the API ----------------------------------------------------------------------------

http::Response queue_request(const http::Request& r, Supply& s, frontend::SetRequest q) {
    if (s.queue.size() >= max_queue)
        return refused(503, "too many changes waiting; try again");
    s.queue.push_back({r.ticket, std::move(q)});
    http::Response a;
    a.deferred = true;
    return a;
}

// path: the request's below the supply's folder ("/api/set").
http::Response api(const http::Request& r, const std::string& path, Supply& s) {
    if (r.method != "POST") {
        http::Response a = plain(405, "only POST");
        a.allow = "POST";
        return a;
    }
    // Only what a script or this page's own code can send: a form on another site cannot
    // post JSON without asking first, and no answer here lets it.
    if (!http::media_type_is(r.content_type, "application/json"))
        return refused(415, "the body must be application/json");
    std::map<std::string, std::string> in;
    std::map<std::string, bool> strings;
    if (!json::members(r.body, in, &strings))
        return refused(400, "the body is no flat JSON object (each key once)");
    // null is no value.
    for (auto it = in.begin(); it != in.end();)
        it = !strings[it->first] && it->second == "null" ? in.erase(it) : std::next(it);
    const auto has = [&](const char* k) { return in.count(k) != 0; };
    using K = frontend::SetRequest;
    frontend::SetRequest q;
    if (path == "/api/set") {
        std::string why;
        if (!vocabulary::read_set_point(r.body, q, why))
            return refused(400, why);
    } else if (path == "/api/preset/read") {
        q.kind = K::preset_read;
    } else if (path == "/api/preset/recall") {
        q.kind = K::preset_recall;
        q.memory = in["memory"];
    } else if (path == "/api/preset/store") {
        q.kind = K::preset_store;
        q.memory = in["memory"];
        q.voltage = in["voltage"];
        q.current = in["current"];
        q.has_voltage = q.has_current = true;
    } else if (path == "/api/program/read") {
        q.kind = K::program_read;
    } else if (path == "/api/program/put" || path == "/api/program/run") {
        q.kind = path == "/api/program/put" ? K::program_put : K::program_run;
        q.has_program = has("program");
        q.program = in["program"];
        if (q.kind == K::program_put && !q.has_program)
            return refused(400, "give the program");
        if (q.kind == K::program_run) {
            const std::string c = has("cycles") ? in["cycles"] : "1";
            if (c.size() != 1 || c[0] < '0' || c[0] > '9')
                return refused(400, "cycles must be 0-9");
            q.cycles = c[0] - '0';
            if (has("replace_running") && (strings["replace_running"] || (in["replace_running"] != "true" &&
                                                                            in["replace_running"] != "false")))
                return refused(400, "replace_running must be true or false");
            q.replace_running = in["replace_running"] == "true";
        }
    } else if (path == "/api/program/stop") {
        q.kind = K::program_stop;
    } else {
        return plain(404, "no such thing here");
    }
    return queue_request(r, s, std::move(q));
}

// --- the routes -------------------------------------------------------------------------

// base: the folder signed in from, where the page is then.
http::Response sign_in(const http::Request& r, const std::string& base) {
    const double now = unix_now();
    double wait_s = 0;
    if (site.tries.blocked(r.address, now, wait_s)) {
        http::Response a = login_page(429, "Too many wrong tokens from your address: try again in " + wait_text(wait_s) + " s.");
        a.headers.emplace_back("Retry-After", wait_text(wait_s));
        return a;
    }
    const std::string given = url_decoded(field(r.body, "token", '&'));
    if (!same_secret(given, site.token)) {
        failed_try(r);
        return login_page(403, "That is not the server's token.");
    }
    const std::string id = site.sessions.begin(now);
    if (id.empty())
        return plain(500, "no random numbers for a session");
    http::Response a = see_other(base, "signed in");
    a.headers.emplace_back("Set-Cookie", site.cookie + "=" + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                                             wait_text(session_s));
    return a;
}

http::Response event_stream(const std::string& session, const std::string& channel, std::string opening) {
    http::Response a;
    a.content_type = "text/event-stream";
    a.stream = true;
    a.stream_tag = session;   // ended with its session
    a.stream_channel = channel;
    a.body = std::move(opening);
    return a;
}

// A folder of the page: a supply's (s; the one supply's is /), or the bench's (s null). path:
// the request's below base, the folder ("/NAME/"). Each folder has the page's files and the
// sign-in of its own, so that the page's relative paths reach them; one sign-in is good for
// every folder (the cookie's path is /).
http::Response folder(const http::Request& r, const std::string& path, const std::string& base, Supply* s) {
    const bool get = r.method == "GET" || r.method == "HEAD";
    if (get && path == "/style.css")
        return asset("style.css");
    if (get && (path == "/favicon.svg" || path == "/favicon.ico"))
        return asset("favicon.svg");
    if (path == "/login") {
        if (site.token.empty())
            return see_other(base, "no sign-in here");
        if (get)
            return login_page(200, r.query == "signed-out" ? "Signed out."
                                   : r.query == "ended"    ? "The session has ended: sign in again."
                                                           : "");
        if (r.method != "POST") {
            http::Response a = plain(405, "GET or POST");
            a.allow = "GET, POST";
            return a;
        }
        return sign_in(r, base);
    }
    if (path == "/logout") {
        if (r.method != "POST") {
            http::Response a = plain(405, "only POST");
            a.allow = "POST";
            return a;
        }
        const std::string id = field(r.cookie, site.cookie, ';');
        if (!site.token.empty() && !id.empty()) {
            site.sessions.end(id);
            site.server.close_streams(id);
        }
        http::Response a = see_other(site.token.empty() ? base : base + "login?signed-out", "signed out");
        a.headers.emplace_back("Set-Cookie", site.cookie + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
        return a;
    }
    std::string session;
    double wait_s = 0;
    const Who w = who(r, session, wait_s);
    if (w == Who::blocked) {
        http::Response a = plain(429, "too many wrong tokens from your address: try again in " + wait_text(wait_s) + " s");
        a.headers.emplace_back("Retry-After", wait_text(wait_s));
        return a;
    }
    if (w == Who::stranger) {
        if (path == "/" && r.method == "GET")
            return see_other(base + "login", "sign in first");
        http::Response a = plain(401, "sign in first (or Authorization: Bearer with the token)");
        a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zulctl\"");
        return a;
    }
    if (path.compare(0, 5, "/api/") == 0)
        return s ? api(r, path, *s) : plain(404, "no such thing here: on a bench each supply's API is under /NAME/api/");
    if (!get) {
        http::Response a = plain(405, "only GET");
        a.allow = "GET, HEAD";
        return a;
    }
    if (path == "/" || path == "/index.html")
        return asset(s ? "index.html" : "bench.html");
    if (path == "/common.js")
        return asset("common.js");
    if (path == (s ? "/app.js" : "/bench.js"))
        return asset(s ? "app.js" : "bench.js");
    if (path == "/state")
        return json(200, s ? state_json(*s) : bench_state_json());
    if (path == "/events")
        return s ? event_stream(session, s->base, "retry: 2000\n\n" + history_event(*s) + state_event(*s))
                 : event_stream(session, bench_channel, bench_opening());
    if (s && path == "/readings.csv") {
        if (!s->keeping)
            return plain(503, "the readings are not kept: " + s->not_kept);
        http::Response a;
        a.content_type = "text/csv; charset=utf-8";
        a.from_parts = true;
        a.parts = s->readings.parts();
        a.headers.emplace_back("Content-Disposition", "attachment; filename=\"zulan-" + s->name + "-readings.csv\"");
        return a;
    }
    // A supply's folder without its slash.
    if (!s && path.size() > 1 && supply_named(path.substr(1)))
        return see_other(path + "/", "the supply's page");
    return plain(404, "no such page");
}

http::Response route(const http::Request& r) {
    if (!from_here(r))
        return plain(403, "not from this server's page");
    if (!site.bench)
        return folder(r, r.path, "/", &supplies.front());
    // /NAME/... is supply NAME's folder; anything else the bench's.
    const size_t slash = r.path.find('/', 1);
    if (slash != std::string::npos)
        if (Supply* s = supply_named(r.path.substr(1, slash - 1)))
            return folder(r, r.path.substr(slash), s->base, s);
    return folder(r, r.path, "/", nullptr);
}

http::Response handle_request(const http::Request& r) {
    http::Response a = route(r);
    harden(a);
    return a;
}

bool read_token(const std::string& path, std::string& why) {
    // The same rule as the broker's account: nobody else may read it (its access list too).
    if (!credential::private_file(path, why))
        return false;
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        why = "cannot be read";
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() < min_token || line.size() > 1024 || line.find_first_of(" \t") != std::string::npos) {
        why = "the token must be one line of 16 to 1024 characters without spaces";
        return false;
    }
    site.token = line;
    return true;
}

// Whether every address the host names is this machine's own, decided before anything
// listens: an address others reach is not opened at all without a token.
bool only_loopback(const std::string& address) {
    std::string host;
    int port = 0;
    if (!http::split_address(address, "127.0.0.1", host, port))
        return true;   // the server's open names the fault
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return net::only_loopback(host);
}

void keep_note(Supply& s, const char* format) {
    char text[200];
    std::snprintf(text, sizeof text, format, steady_now() - s.started, s.port.c_str());
    if (s.keeping && s.begun)
        s.readings.note(text, unix_now());
}

// The readings kept no more after a failed write, and one line saying why.
void stop_keeping(Supply& s, const char* what) {
    s.keeping = false;
    s.not_kept = s.readings.folder() + ": " + std::strerror(s.readings.error());
    note(about(s, std::string("the readings are ") + what + " for the download: " + s.not_kept));
}

// This run's block of readings, once the supply was probed: its header has the setting and
// the limits the probe read.
void begin_block(Supply& s, const frontend::Snapshot& snap) {
    if (s.begun || snap.link == frontend::Snapshot::starting)
        return;
    s.begun = true;
    s.started = steady_now();
    if (s.keeping && !s.readings.begin(s.port, snap.set_voltage_V, snap.set_current_A, snap.limit_voltage_V,
                                       snap.limit_current_A, unix_now()))
        stop_keeping(s, "not kept");
}

const char* first_connection(frontend::Snapshot::Link l) {
    using L = frontend::Snapshot;
    return l == L::answering ? "connected" : l == L::silent ? "silent" : l == L::lost ? "lost" : "starting";
}

// The state folder for the sessions and the readings: made, or "" after one line saying why.
std::string state_folder() {
    const std::string folder = files::state_folder();
    if (folder.empty()) {
        note("--http: no state folder ($STATE_DIRECTORY, $XDG_STATE_HOME or $HOME): sessions end with the server "
             "and the readings are not kept");
        return "";
    }
    if (const int e = files::make_private_folders(folder)) {
        note("--http: " + folder + ": " + std::strerror(e) + ": sessions end with the server and the readings are not kept");
        return "";
    }
    return folder;
}

} // namespace

int open(const Args& a, const Plan& plan) {
    site.use = !a.http.empty();
    if (!site.use) {
        if (!a.token_file.empty() || !a.keep_readings.empty())
            return usage_error(std::string(a.token_file.empty() ? "--keep-readings" : "--token-file") + " needs --http");
        return 0;
    }
    if (plan.supplies.empty() || (!plan.bench && plan.supplies.size() != 1))
        return usage_error("--http: the page serves one supply, or a bench of them");
    site.bench = plan.bench;
    site.name = plan.name;
    supplies.clear();
    for (const std::string& name : plan.supplies) {
        // A folder of the page's URLs: "." and ".." are taken by the paths themselves.
        if (plan.bench && (name == "." || name == ".."))
            return usage_error("--http: a supply named " + name + " has no page of its own: give it another name");
        Supply& s = supplies.emplace_back();
        s.name = name;
        s.base = plan.bench ? "/" + name + "/" : "/";
    }
    uint64_t keep_bytes = 0;
    if (!a.keep_readings.empty() && ((keep_bytes = size_of(a.keep_readings)) < min_keep_bytes))
        return usage_error("--keep-readings " + a.keep_readings + ": a size of 64k or more (k, M, G)");
    std::string why;
    if (!a.token_file.empty() && !read_token(a.token_file, why)) {
        return usage_error("--token-file " + a.token_file + ": " + why);
    }
    if (site.token.empty() && !only_loopback(a.http))
        return usage_error("--http " + a.http + " is reachable from other machines: give --token-file");
    if (!read_assets(why)) {
        return usage_error("--http: " + why);
    }
    if (!site.server.open(a.http, http::RequestHandler(&handle_request), why)) {
        return usage_error("--http " + a.http + ": " + why);
    }
    if (!site.server.loopback && site.token.empty()) {
        site.server.close();
        return usage_error("--http " + a.http + " is reachable from other machines: give --token-file");
    }
    const std::string port = std::to_string(site.server.port);
    site.cookie = "zulan_session_" + port;
    // Every name the server is reached by as it says so: the one it was given, and this
    // machine's own for loopback.
    for (const std::string& h : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), site.server.host}) {
        site.hosts.push_back(lower(h) + ":" + port);
        if (site.server.port == 80)
            site.hosts.push_back(lower(h));
    }
    site.state = state_folder();
    const double now = unix_now();
    // One sign-in for the whole bench: the sessions are the server's.
    if (!site.token.empty() &&
        !site.sessions.open(site.state.empty() ? "" : site.state + "/" + site.name + ".sessions", site.token, now, why))
        note("--http: the sessions are not kept across restarts: " + why);
    // The readings each supply's own, each folder locked on its own: one kept by another
    // server costs only that supply its download.
    for (Supply& s : supplies) {
        s.not_kept = "no state folder";
        if (site.state.empty())
            continue;
        s.keeping = s.readings.open(site.state + "/" + s.name + ".readings", keep_bytes, keep_readings_s, now, why);
        if (!s.keeping) {
            s.not_kept = why;
            note(about(s, "the readings are not kept for the download: " + why));
        }
    }
    return 0;
}

bool enabled() { return site.use; }

void start(const std::vector<frontend::Snapshot>& snaps) {
    if (!site.use)
        return;
    for (size_t k = 0; k < snaps.size() && k < supplies.size(); ++k) {
        Supply& s = supplies[k];
        const frontend::Snapshot& snap = snaps[k];
        s.port = snap.device == "simulated" ? "simulated supply" : snap.device;
        s.last = snap;
        s.connection = first_connection(snap.link);
        s.lost = snap.link == frontend::Snapshot::lost;
        s.silent = snap.link == frontend::Snapshot::silent;
        begin_block(s, snap);
    }
    if (!site.server.loopback)
        note("warning: the page on " + site.server.host + ":" + std::to_string(site.server.port) +
             " is reachable from other machines over plain HTTP: the token keeps strangers out, but it and the "
             "readings travel unencrypted");
    note("serving the page on http://" + site.server.host + ":" + std::to_string(site.server.port) + "/" +
         (site.token.empty() ? "" : " (sign in with the token)"));
}

int handle() { return site.use ? site.server.handle() : -1; }
int timeout_ms(int at_most) { return site.use ? site.server.timeout_ms(at_most) : at_most; }

void service() {
    if (site.use)
        site.server.service();
}

void polled(const frontend::Snapshot& snap) {
    if (!site.use)
        return;
    Supply* found = supply_named(snap.name);
    if (!found)
        return;
    Supply& b = *found;
    const double now = steady_now();
    begin_block(b, snap);
    if (snap.link == frontend::Snapshot::lost) {
        if (!b.lost)
            keep_note(b, "device lost at %.3f s (%s)");
        b.lost = true;
        b.connection = "lost";
    } else if (!snap.fresh) {
        if (b.lost) {
            keep_note(b, "device back at %.3f s");
            b.lost = false;
        }
        if (snap.link == frontend::Snapshot::silent) {
            if (!b.silent)
                keep_note(b, "no answer since %.3f s");
            b.silent = true;
            b.connection = "silent";
        }
    } else if (snap.readings != b.last.readings || b.connection != "connected") {
        if (b.lost)
            keep_note(b, "device back at %.3f s");
        else if (b.silent)
            keep_note(b, "answers again at %.3f s");
        if (b.lost || b.silent || b.connection == "lost" || b.connection == "silent")
            b.back_until = now + back_shown_s;
        b.lost = b.silent = false;
        b.connection = now < b.back_until ? "back" : "connected";
        if (snap.readings != b.last.readings) {
            Reading x;
            x.volts = snap.voltage_V;
            x.amperes = snap.current_A;
            x.constant_current = snap.constant_current;
            x.running = snap.program_running;
            if (b.keeping && b.begun && !b.readings.reading(x, unix_now()))
                stop_keeping(b, "no longer kept");
            b.history.push_back({snap.reading_unix_s, snap.voltage_V, snap.current_A, snap.constant_current});
            while (!b.history.empty() && b.history.front().t < snap.reading_unix_s - history_s)
                b.history.pop_front();
        }
    }
    b.last = snap;
    // A session that has ended takes its pages' streams with it: they go back to sign-in.
    for (const std::string& id : site.sessions.expire(unix_now()))
        site.server.close_streams(id);
    broadcast_state(b);
    // Out at once, not at the next turn of the loop: the first turn wakes the streams,
    // the second writes to them.
    site.server.service();
    site.server.service();
}

bool take_request(Request& r) {
    if (!site.use)
        return false;
    // Each supply's changes one at a time, whatever the others' are doing.
    for (Supply& s : supplies) {
        if (s.queue.empty() || s.taken_ticket)
            continue;
        s.taken_ticket = s.queue.front().ticket;
        r.supply = s.name;
        r.set = std::move(s.queue.front().request);
        s.queue.pop_front();
        return true;
    }
    return false;
}

void answer(const std::string& supply, const frontend::SetOutcome& o, const frontend::Snapshot& snap) {
    Supply* s = site.use ? supply_named(supply) : nullptr;
    if (!s || !s->taken_ticket)
        return;
    std::string j = std::string("{\"ok\":") + (o.ok ? "true" : "false");
    if (!o.ok)
        j += ",\"why\":" + json_string(o.why);
    // What holds now, whether the change was made or not: as far as the supply told it.
    if (snap.have_set_point)
        j += vocabulary::set_point(snap.set_voltage_V, snap.set_current_A, true);
    if (snap.have_reading && snap.fresh)
        j += std::string(",\"running\":") + (snap.program_running ? "true" : "false");
    if (!o.json.empty())
        j += "," + o.json;
    j += "}";
    http::Response a = json(o.ok ? 200 : 422, j);
    harden(a);
    site.server.complete(s->taken_ticket, a);
    s->taken_ticket = 0;
    // What the change did, to every page at once, and a reading taken meanwhile kept.
    polled(snap);
}

void close() {
    if (!site.use)
        return;
    site.server.close();
    for (Supply& s : supplies)
        s.readings.close();
    site.use = false;
}

} // namespace web
