// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/web.h"

#include "ctl/front/http.h"
#include "ctl/args.h"
#include "ctl/say.h"
#include "platform/socket.h"
#include "protocol/RECORD.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <exception>
#include <random>
#include <sstream>


namespace web {
namespace {

namespace fs = std::filesystem;

constexpr double history_s = 600;        // what a page opened now is given
constexpr size_t max_queue = 16;         // changes waiting for the core
constexpr size_t max_sessions = 64;      // logins kept
constexpr double back_shown_s = 5;       // "back" stays this long before "connected"
constexpr size_t min_token = 16;

bool use = false;
http::Server server;
std::string token;                       // "" when none is needed
std::vector<std::string> sessions;       // cookies of logged-in pages
std::string supply_name, allowed_hosts[3];
std::map<std::string, std::string> assets;   // path -> body, read at open

struct Point {
    double t;   // Unix time, s
    double v, i;
    bool cc;
};
std::deque<Point> history;
frontend::Snapshot last;
std::string connection = "connected";
bool lost = false, silent = false;
double back_until = 0;

Record log_file;                          // the session's readings, an unlinked file
std::string log_port;
bool log_ok = false;

struct Queued {
    uint64_t ticket;
    frontend::SetRequest request;
};
std::deque<Queued> queue;
uint64_t taken_ticket = 0;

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

const char* content_type(const std::string& name) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0)
        return "text/html; charset=utf-8";
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0)
        return "text/javascript; charset=utf-8";
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".css") == 0)
        return "text/css; charset=utf-8";
    return "application/octet-stream";
}

bool read_assets(std::string& why) {
    const std::string dir = asset_dir();
    for (const char* name : {"index.html", "login.html", "app.js", "style.css"}) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in || body.str().empty()) {
            why = "the page's file " + dir + "/" + name + " cannot be read";
            return false;
        }
        assets[name] = body.str();
    }
    return true;
}

// --- small texts ------------------------------------------------------------------------

std::string f(const char* format, double v) {
    char b[48];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// A flat JSON object of strings, numbers and booleans into texts (a number as written).
// false for anything else: the API takes nothing nested.
bool parse_object(const std::string& s, std::map<std::string, std::string>& out) {
    size_t i = 0;
    const auto space = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    };
    const auto string = [&](std::string& into) {
        if (i >= s.size() || s[i] != '"')
            return false;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (static_cast<unsigned char>(s[i]) < 0x20)
                return false;
            if (s[i] == '\\') {
                if (++i >= s.size())
                    return false;
                const char e = s[i];
                if (e == 'n') into += '\n';
                else if (e == 't') into += '\t';
                else if (e == 'r') into += '\r';
                else if (e == '"' || e == '\\' || e == '/') into += e;
                else return false;   // \u and the rest: not in what the page sends
            } else
                into += s[i];
        }
        if (i >= s.size())
            return false;
        ++i;
        return true;
    };
    space();
    if (i >= s.size() || s[i++] != '{')
        return false;
    space();
    if (i < s.size() && s[i] == '}') {
        ++i;
        space();
        return i == s.size();
    }
    for (;;) {
        space();
        std::string key, value;
        if (!string(key))
            return false;
        space();
        if (i >= s.size() || s[i++] != ':')
            return false;
        space();
        if (i < s.size() && s[i] == '"') {
            if (!string(value))
                return false;
        } else {
            const size_t b = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-' ||
                                    s[i] == '+'))
                ++i;
            value = s.substr(b, i - b);
            if (value.empty())
                return false;
        }
        out[key] = value;
        space();
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') {
            ++i;
            space();
            return i == s.size();
        }
        return false;
    }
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

std::string cookie_value(const std::string& cookies, const std::string& name) {
    size_t at = 0;
    while (at < cookies.size()) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';'))
            ++at;
        const size_t end = cookies.find(';', at);
        const std::string part = cookies.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.compare(0, name.size() + 1, name + "=") == 0)
            return part.substr(name.size() + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

// --- the state a page sees --------------------------------------------------------------

std::string state_json(const frontend::Snapshot& s) {
    std::string j = "{\"name\":" + json_string(s.name) + ",\"device\":" + json_string(s.device) +
                    ",\"version\":" + json_string(s.version) + ",\"connection\":\"" + connection + "\"" +
                    ",\"fresh\":" + (s.fresh ? "true" : "false");
    if (s.have_reading) {
        j += ",\"t\":" + f("%.3f", s.reading_unix_s) + ",\"voltage_V\":" + f("%.1f", s.voltage_V) +
             ",\"current_A\":" + f("%.2f", s.current_A) + ",\"power_W\":" + f("%.3f", s.voltage_V * s.current_A) +
             ",\"mode\":\"" + (s.constant_current ? "CC" : "CV") + "\",\"program\":\"" +
             (s.program_running ? "running" : "idle") + "\"";
    }
    if (s.have_set_point)
        j += ",\"set_voltage_V\":" + f("%.1f", s.set_voltage_V) + ",\"set_current_A\":" + f("%.2f", s.set_current_A);
    j += ",\"limit_voltage_V\":" + f("%.1f", s.limit_voltage_V) + ",\"limit_current_A\":" +
         f("%.2f", s.limit_current_A) + "}";
    return j;
}

std::string history_event() {
    std::string j = "event: history\ndata: {\"points\":[";
    bool first = true;
    for (const Point& p : history) {
        j += first ? "[" : ",[";
        first = false;
        j += f("%.3f", p.t) + "," + f("%.1f", p.v) + "," + f("%.2f", p.i) + (p.cc ? ",1]" : ",0]");
    }
    return j + "]}\n\n";
}

// --- who may ask ------------------------------------------------------------------------

std::string new_session() {
    // The C++ library's device: the kernel's random numbers (or the processor's).
    unsigned char raw[32];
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
        std::snprintf(b, sizeof b, "%02x", c);
        id += b;
    }
    if (sessions.size() >= max_sessions)
        sessions.erase(sessions.begin());
    sessions.push_back(id);
    return id;
}

bool signed_in(const http::Request& r) {
    if (token.empty())
        return true;
    if (r.authorization.compare(0, 7, "Bearer ") == 0 && same_secret(r.authorization.substr(7), token))
        return true;
    const std::string id = cookie_value(r.cookie, "zulan_session");
    bool found = false;
    for (const std::string& s : sessions)
        found = same_secret(id, s) || found;   // every one compared: no early end
    return !id.empty() && found;
}

// A page from another site cannot ask: the Host must be this server's (no DNS rebinding
// on loopback), and a browser's Origin, when it sends one, this page's.
bool from_here(const http::Request& r) {
    if (server.loopback) {
        bool ok = false;
        for (const std::string& h : allowed_hosts)
            ok = ok || r.host == h;
        if (!ok)
            return false;
    }
    return r.origin.empty() || r.origin == "http://" + r.host;
}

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
    a.body = assets[name];
    return a;
}

http::Response queue_request(const http::Request& r, frontend::SetRequest q) {
    if (queue.size() >= max_queue)
        return json(503, "{\"ok\":false,\"why\":\"too many changes waiting; try again\"}");
    queue.push_back({r.ticket, std::move(q)});
    http::Response a;
    a.deferred = true;
    return a;
}

http::Response api(const http::Request& r) {
    if (r.method != "POST") {
        http::Response a = plain(405, "only POST");
        a.allow = "POST";
        return a;
    }
    // Only what a script or this page's own code can send: a form on another site cannot
    // post JSON without asking first, and no answer here lets it.
    if (r.content_type.compare(0, 16, "application/json") != 0)
        return json(415, "{\"ok\":false,\"why\":\"the body must be application/json\"}");
    std::map<std::string, std::string> in;
    if (!parse_object(r.body, in))
        return json(400, "{\"ok\":false,\"why\":\"the body is no flat JSON object\"}");
    using K = frontend::SetRequest;
    frontend::SetRequest q;
    const auto has = [&](const char* k) { return in.count(k) != 0; };
    if (r.path == "/api/set") {
        q.kind = K::set_point;
        q.has_voltage = has("voltage") && !in["voltage"].empty();
        q.has_current = has("current") && !in["current"].empty();
        q.voltage = in["voltage"];
        q.current = in["current"];
        if (!q.has_voltage && !q.has_current)
            return json(400, "{\"ok\":false,\"why\":\"give a voltage, a current or both\"}");
    } else if (r.path == "/api/preset/read") {
        q.kind = K::preset_read;
    } else if (r.path == "/api/preset/recall") {
        q.kind = K::preset_recall;
        q.memory = in["memory"];
    } else if (r.path == "/api/preset/store") {
        q.kind = K::preset_store;
        q.memory = in["memory"];
        q.voltage = in["voltage"];
        q.current = in["current"];
        q.has_voltage = q.has_current = true;
    } else if (r.path == "/api/program/read") {
        q.kind = K::program_read;
    } else if (r.path == "/api/program/put" || r.path == "/api/program/run") {
        q.kind = r.path == "/api/program/put" ? K::program_put : K::program_run;
        q.has_program = has("program");
        q.program = in["program"];
        if (q.kind == K::program_put && !q.has_program)
            return json(400, "{\"ok\":false,\"why\":\"give the program\"}");
        if (q.kind == K::program_run) {
            const std::string c = has("cycles") ? in["cycles"] : "1";
            if (c.size() != 1 || c[0] < '0' || c[0] > '9')
                return json(400, "{\"ok\":false,\"why\":\"cycles must be 0-9\"}");
            q.cycles = c[0] - '0';
        }
    } else if (r.path == "/api/program/stop") {
        q.kind = K::program_stop;
    } else {
        return plain(404, "no such thing here");
    }
    return queue_request(r, std::move(q));
}

http::Response route(const http::Request& r) {
    if (!from_here(r))
        return plain(403, "not from this server's page");
    if (r.path == "/style.css" && (r.method == "GET" || r.method == "HEAD"))
        return asset("style.css");
    if (r.path == "/login") {
        if (r.method == "GET")
            return asset("login.html");
        if (r.method != "POST") {
            http::Response a = plain(405, "GET or POST");
            a.allow = "GET, POST";
            return a;
        }
        std::string given;
        if (r.body.compare(0, 6, "token=") == 0)
            given = url_decoded(r.body.substr(6, r.body.find('&') == std::string::npos ? std::string::npos
                                                                                       : r.body.find('&') - 6));
        if (token.empty() || !same_secret(given, token)) {
            http::Response a = asset("login.html");
            a.status = 403;
            return a;
        }
        const std::string id = new_session();
        if (id.empty())
            return plain(500, "no random numbers for a session");
        http::Response a = plain(303, "signed in");
        a.headers.emplace_back("Location", "/");
        a.headers.emplace_back("Set-Cookie", "zulan_session=" + id + "; HttpOnly; SameSite=Strict; Path=/");
        return a;
    }
    if (!signed_in(r)) {
        if (r.path == "/" && r.method == "GET") {
            http::Response a = plain(303, "sign in first");
            a.headers.emplace_back("Location", "/login");
            return a;
        }
        return plain(401, "sign in first (or Authorization: Bearer with the token)");
    }
    if (r.path.compare(0, 5, "/api/") == 0)
        return api(r);
    if (r.method != "GET" && r.method != "HEAD") {
        http::Response a = plain(405, "only GET");
        a.allow = "GET, HEAD";
        return a;
    }
    if (r.path == "/" || r.path == "/index.html")
        return asset("index.html");
    if (r.path == "/app.js")
        return asset("app.js");
    if (r.path == "/state")
        return json(200, state_json(last));
    if (r.path == "/events") {
        http::Response a;
        a.content_type = "text/event-stream";
        a.stream = true;
        a.body = "retry: 2000\n\n" + history_event() + "event: state\ndata: " + state_json(last) + "\n\n";
        return a;
    }
    if (r.path == "/readings.csv") {
        if (!log_ok || !log_file.file)
            return plain(503, "the session's log could not be kept");
        http::Response a;
        a.content_type = "text/csv; charset=utf-8";
        a.file = fileno(log_file.file);
        a.file_size = static_cast<uint64_t>(log_file.good_bytes);
        a.headers.emplace_back("Content-Disposition", "attachment; filename=\"zulan-" + supply_name + "-readings.csv\"");
        return a;
    }
    return plain(404, "no such page");
}

http::Response handle_request(const http::Request& r) {
    http::Response a = route(r);
    harden(a);
    return a;
}

bool read_token(const std::string& path, std::string& why) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    if (!fs::is_regular_file(st)) {
        why = "not a plain file";
        return false;
    }
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        why = "others may read or change it: chmod 600 it";
        return false;
    }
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
    token = line;
    return true;
}

// The session's log in an unlinked file: nothing left behind, and served from its handle.
bool open_log() {
    FILE* file = std::tmpfile();   // unlinked from the start
    if (!file)
        return false;
    log_file = Record{};
    log_file.file = file;   // no path: nothing to cut back to by name
    return true;
}

void note(const char* format, double t) {
    char text[160];
    std::snprintf(text, sizeof text, format, t, log_port.c_str());
    if (log_ok && record_note(log_file, text) != 0)
        log_ok = false;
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

} // namespace

bool same_secret(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whatever differs first.
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

int open(const Args& a, const std::string& name) {
    use = !a.http.empty();
    if (!use) {
        if (!a.token_file.empty())
            return usage_error("--token-file needs --http");
        return 0;
    }
    supply_name = name;
    std::string why;
    if (!a.token_file.empty() && !read_token(a.token_file, why)) {
        std::fprintf(stderr, "zulctl: --token-file %s: %s\n", a.token_file.c_str(), why.c_str());
        return EXIT_USAGE;
    }
    if (token.empty() && !only_loopback(a.http))
        return usage_error("--http " + a.http + " is reachable from other machines: give --token-file");
    if (!read_assets(why)) {
        std::fprintf(stderr, "zulctl: --http: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    if (!server.open(a.http, http::RequestHandler(&handle_request), why)) {
        std::fprintf(stderr, "zulctl: --http %s: %s\n", a.http.c_str(), why.c_str());
        return EXIT_USAGE;
    }
    if (!server.loopback && token.empty()) {
        server.close();
        return usage_error("--http " + a.http + " is reachable from other machines: give --token-file");
    }
    const std::string port = std::to_string(server.port);
    allowed_hosts[0] = "127.0.0.1:" + port;
    allowed_hosts[1] = "localhost:" + port;
    allowed_hosts[2] = "[::1]:" + port;
    return 0;
}

bool enabled() { return use; }

void start(const std::string& port_name, const frontend::Snapshot& snap) {
    if (!use)
        return;
    log_port = port_name;
    last = snap;
    log_ok = open_log() && record_header(log_file, "zulctl", ZULAN_VERSION, port_name, snap.set_voltage_V,
                                         snap.set_current_A, snap.limit_voltage_V, snap.limit_current_A) == 0;
    if (!log_ok)
        std::fprintf(stderr, "zulctl: --http: the session's readings cannot be kept: %s\n", std::strerror(errno));
    if (!server.loopback)
        std::fprintf(stderr, "zulctl: warning: the page on %s:%d is reachable from other machines over plain HTTP: "
                             "the token keeps strangers out, but it and the readings travel unencrypted\n",
                     server.host.c_str(), server.port);
    std::fprintf(stderr, "zulctl: serving the page on http://%s:%d/%s\n", server.host.c_str(), server.port,
                 token.empty() ? "" : " (sign in with the token)");
}

int handle() { return use ? server.handle() : -1; }
int timeout_ms(int at_most) { return use ? server.timeout_ms(at_most) : at_most; }

void service() {
    if (use)
        server.service();
}

void polled(const frontend::Snapshot& snap) {
    if (!use)
        return;
    const double since = steady_now() - log_file.start_s;
    const double now = steady_now();
    if (snap.link == frontend::Snapshot::lost) {
        if (!lost)
            note("device lost at %.3f s (%s)", since);
        lost = true;
        connection = "lost";
    } else if (!snap.fresh) {
        if (lost) {
            note("device back at %.3f s", since);
            lost = false;
        }
        if (snap.link == frontend::Snapshot::silent) {
            if (!silent)
                note("no answer since %.3f s", since);
            silent = true;
            connection = "silent";
        }
    } else if (snap.readings != last.readings || connection != "connected") {
        if (lost)
            note("device back at %.3f s", since);
        else if (silent)
            note("answers again at %.3f s", since);
        if (lost || silent || connection == "lost" || connection == "silent")
            back_until = now + back_shown_s;
        lost = silent = false;
        connection = now < back_until ? "back" : "connected";
        Reading x;
        x.volts = snap.voltage_V;
        x.amperes = snap.current_A;
        x.constant_current = snap.constant_current;
        x.running = snap.program_running;
        if (snap.readings != last.readings) {
            if (log_ok && record_reading(log_file, x) != 0)
                log_ok = false;
            history.push_back({snap.reading_unix_s, snap.voltage_V, snap.current_A, snap.constant_current});
            while (!history.empty() && history.front().t < snap.reading_unix_s - history_s)
                history.pop_front();
        }
    }
    last = snap;
    server.broadcast("event: state\ndata: " + state_json(snap) + "\n\n");
    // Out at once, not at the next turn of the loop: the first turn wakes the streams,
    // the second writes to them.
    server.service();
    server.service();
}

bool take_request(frontend::SetRequest& r) {
    if (!use || queue.empty() || taken_ticket)
        return false;
    taken_ticket = queue.front().ticket;
    r = std::move(queue.front().request);
    queue.pop_front();
    return true;
}

void answer(const frontend::SetOutcome& o, const frontend::Snapshot& snap) {
    if (!taken_ticket)
        return;
    std::string j = std::string("{\"ok\":") + (o.ok ? "true" : "false");
    if (!o.ok)
        j += ",\"why\":" + json_string(o.why);
    // What holds now, whether the change was made or not.
    const double v = snap.have_set_point ? snap.set_voltage_V : o.voltage_V;
    const double i = snap.have_set_point ? snap.set_current_A : o.current_A;
    j += ",\"set_voltage_V\":" + f("%.1f", v) + ",\"set_current_A\":" + f("%.2f", i);
    if (!o.json.empty())
        j += "," + o.json;
    j += "}";
    http::Response a = json(o.ok ? 200 : 422, j);
    harden(a);
    server.complete(taken_ticket, a);
    taken_ticket = 0;
    last = snap;
    server.service();
}

void close() {
    if (!use)
        return;
    server.close();
    record_close(log_file);
    use = false;
}

} // namespace web
