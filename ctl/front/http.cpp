// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/http.h"

#include "ctl/front/dynlib.h"

#include "platform/socket.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <microhttpd.h>

namespace http {
namespace {

// libmicrohttpd is loaded when the first server starts: it brings GnuTLS and a dozen more
// libraries, whose loading every one-shot command of zulctl would otherwise pay for.
#define ZULAN_MHD_FUNCTIONS(X)                                                             \
    X(add_response_header) X(create_response_from_buffer) X(create_response_from_callback) \
    X(destroy_response) X(get_daemon_info) X(get_connection_info) X(get_connection_values)  \
    X(lookup_connection_value) X(queue_response) X(quiesce_daemon) X(resume_connection)    \
    X(run) X(start_daemon) X(stop_daemon) X(suspend_connection) X(get_timeout)             \
    X(set_connection_option)
struct Library {
#define ZULAN_MHD_POINTER(name) decltype(&::MHD_##name) MHD_##name = nullptr;
    ZULAN_MHD_FUNCTIONS(ZULAN_MHD_POINTER)
#undef ZULAN_MHD_POINTER
};
Library mhd;
constexpr const char* library_name = "libmicrohttpd.so.12";

// true once every function is there; else why says what is missing.
bool load(std::string& why) {
    static void* handle = nullptr;
    if (handle)
        return true;
    void* h = dynlib::open(library_name, why);
    if (!h)
        return false;
    Library l;
    bool complete = true;
#define ZULAN_MHD_SYMBOL(name) complete = dynlib::find(h, "MHD_" #name, l.MHD_##name) && complete;
    ZULAN_MHD_FUNCTIONS(ZULAN_MHD_SYMBOL)
#undef ZULAN_MHD_SYMBOL
    if (!complete) {
        dynlib::close(h);
        why = std::string(library_name) + ": a function of the HTTP server is missing";
        return false;
    }
    mhd = l;
    handle = h;
    return true;
}

MHD_Result queue(MHD_Connection* connection, const Response& r);

// The answer's head (its type, no caching, Allow, the handler's headers) on response, which
// is queued and let go.
MHD_Result send(MHD_Connection* connection, const Response& r, MHD_Response* response) {
    mhd.MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    mhd.MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (!r.allow.empty())
        mhd.MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, r.allow.c_str());
    for (const auto& [name, value] : r.headers)
        mhd.MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = mhd.MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    mhd.MHD_destroy_response(response);
    return queued;
}

// A connection's client, from its start to its end: counted against the caps, or beyond
// one (then every request on it is answered 503 and it is closed).
struct Peer {
    std::string address;
    std::string beyond;   // why it is refused, "" when counted
};

// What a connection's request has so far: the body's bytes, the answer when it is refused
// (given once the body has been read) and, once deferred, its ticket.
struct Pending {
    size_t seen = 0;
    std::string body;
    bool refused = false, queued = false;
    Response refusal;
    uint64_t ticket = 0;   // 0: not deferred
};

// The query's arguments as they came, decoded: "a=1&b" ("" when there are none).
std::string query_of(MHD_Connection* connection) {
    std::string q;
    mhd.MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto& out = *static_cast<std::string*>(cls);
            out += (out.empty() ? "" : "&") + std::string(key ? key : "") + (value ? "=" + std::string(value) : "");
            return MHD_YES;
        },
        &q);
    return q;
}

std::string header(MHD_Connection* connection, const char* name) {
    const char* v = mhd.MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return v ? v : "";
}

Response refusal(int status, const std::string& text) {
    Response r;
    r.status = status;
    r.body = text + "\n";
    if (status == 503) {
        r.headers.emplace_back("Retry-After", "5");
        r.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    }
    return r;
}

void on_connection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* p = new Peer;
        const MHD_ConnectionInfo* info = mhd.MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        p->address = net::address_text(info ? info->client_addr : nullptr);
        const auto at = server->per_address_.find(p->address);
        const unsigned mine = at == server->per_address_.end() ? 0 : at->second;
        if (mine >= max_connections_per_address)
            p->beyond = "too many connections from your address (" + std::to_string(max_connections_per_address) +
                        " at most): close a page or another client and try again";
        else if (server->connections_ >= max_connections)
            p->beyond = "the server is serving all the connections it takes (" + std::to_string(max_connections) +
                        "); try again in a moment";
        if (p->beyond.empty()) {
            ++server->per_address_[p->address];
            ++server->connections_;
        } else {
            ++server->refused_;
            // It has nothing to wait for: one that sends no request goes soon.
            mhd.MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, refused_timeout_s);
        }
        *context = p;
        return;
    }
    auto* p = static_cast<Peer*>(*context);
    if (!p)
        return;
    if (!p->beyond.empty()) {
        --server->refused_;
    } else {
        --server->connections_;
        if (const auto at = server->per_address_.find(p->address); at != server->per_address_.end() && --at->second == 0)
            server->per_address_.erase(at);
    }
    delete p;
    *context = nullptr;
}

const Peer* peer_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = mhd.MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<const Peer*>(info->socket_context) : nullptr;
}

ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Server::Stream*>(cls);
    if (s->closing)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s->sent >= s->pending.size()) {
        // Nothing to send: the connection sleeps until broadcast() wakes it.
        s->pending.clear();
        s->sent = 0;
        s->suspended = true;
        mhd.MHD_suspend_connection(s->connection);
        return 0;
    }
    const size_t n = std::min(max, s->pending.size() - s->sent);
    std::memcpy(buf, s->pending.data() + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
}

void stream_ended(void* cls) {
    auto* s = static_cast<Server::Stream*>(cls);
    auto& list = s->server->streams_;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (&*it == s) {
            list.erase(it);
            break;
        }
}

// An answer from parts: each text, then each file opened when it is reached and read to
// its size (a file gone by then, or shorter, is left out or cut there: the answer stays
// whole lines as long as each part is).
struct PartsReader {
    Server* server;
    std::vector<Part> parts;
    size_t index = 0;
    uint64_t done = 0;   // bytes of parts[index] given
    std::FILE* file = nullptr;

    void next() {
        if (file)
            std::fclose(file);
        file = nullptr;
        done = 0;
        ++index;
    }
};

ssize_t read_parts(void* cls, uint64_t, char* buf, size_t max) {
    auto* r = static_cast<PartsReader*>(cls);
    while (r->index < r->parts.size()) {
        const Part& p = r->parts[r->index];
        if (p.path.empty()) {
            const size_t n = std::min<size_t>(max, p.text.size() - r->done);
            if (n == 0) {
                r->next();
                continue;
            }
            std::memcpy(buf, p.text.data() + r->done, n);
            r->done += n;
            return static_cast<ssize_t>(n);
        }
        if (!r->file && r->done == 0 && !(r->file = std::fopen(p.path.c_str(), "rb"))) {
            r->next();
            continue;
        }
        const size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<uint64_t>(max, p.size - r->done)), r->file);
        if (n == 0) {
            r->next();
            continue;
        }
        r->done += n;
        return static_cast<ssize_t>(n);
    }
    return MHD_CONTENT_READER_END_OF_STREAM;
}

void parts_ended(void* cls) {
    auto* r = static_cast<PartsReader*>(cls);
    if (r->file)
        std::fclose(r->file);
    --r->server->part_answers_;
    delete r;
}

void request_ended(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    auto* server = static_cast<Server*>(cls);
    auto* p = static_cast<Pending*>(*state);
    if (!p)
        return;
    if (p->ticket)
        server->waiting_.remove_if([&](const Server::Waiting& w) { return w.ticket == p->ticket; });
    delete p;
    *state = nullptr;
}

MHD_Result queue_full(Server* server, MHD_Connection* connection, const Response& r) {
    if (r.stream) {
        server->streams_.push_back(Server::Stream{server, connection, r.body, 0, false, false, r.stream_tag, r.stream_channel});
        Server::Stream* s = &server->streams_.back();
        MHD_Response* response = mhd.MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream, s,
                                                                   &stream_ended);
        if (!response) {
            server->streams_.pop_back();
            return MHD_NO;
        }
        return send(connection, r, response);
    }
    if (r.from_parts) {
        if (server->part_answers_ >= max_part_answers)
            return queue(connection, refusal(503, "the server is sending " + std::to_string(max_part_answers) +
                                                      " downloads already; try again in a moment"));
        auto* reader = new PartsReader{server, r.parts};
        MHD_Response* response =
            mhd.MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &read_parts, reader, &parts_ended);
        if (!response) {
            delete reader;
            return MHD_NO;
        }
        ++server->part_answers_;
        return send(connection, r, response);
    }
    return queue(connection, r);
}

// Called when the head has come, then for each part of a body, then once more at its end:
// the answer is given at the end, so that the connection can be kept for the next request
// and a refusal reaches a client still sending. Without a RequestHandler a body is never
// wanted. A body beyond the limit is read and dropped (up to max_drained_body, beyond which
// the connection is cut) and answered 413; a connection beyond a cap is answered 503. A
// deferred request is called once more when complete() resumes it.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* data, size_t* upload_size, void** state) {
    auto* server = static_cast<Server*>(cls);
    auto* p = static_cast<Pending*>(*state);
    const size_t limit = server->full_requests() ? max_request_body : max_body;
    const char* too_long = server->full_requests() ? "the body is too long (16 KiB at most)" : "no body is taken here";
    if (!p) {
        *state = p = new Pending;
        if (const Peer* peer = peer_of(connection); peer && !peer->beyond.empty()) {
            p->refused = true;
            p->refusal = refusal(503, peer->beyond);
        }
        const std::string length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > max_drained_body) {
            p->queued = true;
            return queue(connection, p->refused ? p->refusal : refusal(413, too_long));
        }
        return MHD_YES;
    }
    if (*upload_size != 0) {
        p->seen += *upload_size;
        if (!p->refused && server->full_requests() && p->seen <= limit)
            p->body.append(data, *upload_size);
        *upload_size = 0;
        if (!p->refused && p->seen > limit) {
            p->refused = true;
            p->refusal = refusal(413, too_long);
        }
        if (p->seen > max_drained_body && !p->queued) {
            p->queued = true;
            return queue(connection, p->refusal);
        }
        return MHD_YES;
    }
    if (p->queued)
        return MHD_YES;
    if (p->refused) {
        p->queued = true;
        return queue(connection, p->refusal);
    }
    if (p->ticket) {
        for (auto it = server->waiting_.begin(); it != server->waiting_.end(); ++it)
            if (it->ticket == p->ticket) {
                if (!it->done)
                    return MHD_YES;
                const Response r = std::move(it->response);
                server->waiting_.erase(it);
                p->ticket = 0;
                return queue_full(server, connection, r);
            }
        return MHD_NO;
    }
    // The library gives the path without its query, whose arguments it keeps apart.
    std::string path = url ? url : "";
    if (const size_t q = path.find('?'); q != std::string::npos)
        path.resize(q);
    if (!server->full_requests())
        return queue(connection, server->answer(method ? method : "", path));
    Request req;
    req.method = method ? method : "";
    req.path = path;
    req.query = query_of(connection);
    req.host = header(connection, MHD_HTTP_HEADER_HOST);
    req.origin = header(connection, "Origin");
    req.cookie = header(connection, MHD_HTTP_HEADER_COOKIE);
    req.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    req.content_type = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (const Peer* peer = peer_of(connection))
        req.address = peer->address;
    req.body = std::move(p->body);
    req.ticket = server->next_ticket_;
    Response r = server->answer(req);
    if (r.deferred) {
        ++server->next_ticket_;
        p->ticket = req.ticket;
        server->waiting_.push_back(Server::Waiting{req.ticket, connection, false, {}});
        mhd.MHD_suspend_connection(connection);
        return MHD_YES;
    }
    return queue_full(server, connection, r);
}

MHD_Result queue(MHD_Connection* connection, const Response& r) {
    MHD_Response* response =
        mhd.MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    return send(connection, r, response);
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

bool same_ignoring_case(const std::string& a, const std::string& lower) {
    if (a.size() != lower.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i])
            return false;
    return true;
}

} // namespace

bool split_address(const std::string& text, const std::string& default_host, std::string& host, int& port) {
    std::string p = text;
    host = default_host;
    if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (host.empty())
            return false;
        if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']'))
            return false;
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(p.c_str());
    return port <= 65535;
}

bool media_type_is(const std::string& header, const std::string& type) {
    return same_ignoring_case(trimmed(header.substr(0, header.find(';'))), type);
}

std::string bearer_token(const std::string& authorization) {
    const std::string a = trimmed(authorization);
    const size_t space = a.find_first_of(" \t");
    if (space == std::string::npos || !same_ignoring_case(a.substr(0, space), "bearer"))
        return "";
    return trimmed(a.substr(space));
}

bool Server::open(const std::string& address, Handler handler, std::string& why) {
    handler_ = std::move(handler);
    return start(address, why);
}

bool Server::open(const std::string& address, RequestHandler handler, std::string& why) {
    request_handler_ = std::move(handler);
    return start(address, why);
}

bool Server::start(const std::string& address, std::string& why) {
    if (!split_address(address, "127.0.0.1", host, port)) {
        why = "not [ADDR:]PORT";
        return false;
    }
    if (!load(why))
        return false;
    listener_ = net::listen_tcp(host, port, why, loopback);
    if (listener_ < 0)
        return false;
    port = net::bound_port(listener_);
    // Streams and deferred answers sleep between their parts. The caps are counted here
    // (on_connection), so that one beyond them is answered; the library's own limit is the
    // hard one above them, where no more connections are taken until one closes.
    const unsigned flags = MHD_USE_EPOLL | (request_handler_ ? MHD_ALLOW_SUSPEND_RESUME : 0);
    daemon_ = mhd.MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this,
                               MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener_),
                               MHD_OPTION_CONNECTION_LIMIT, max_connections + max_refused_connections,
                               MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, request_memory,
                               MHD_OPTION_NOTIFY_COMPLETED, &request_ended, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this,
                               MHD_OPTION_END);
    if (!daemon_) {
        why = "the HTTP server could not start";
        net::close_handle(listener_);
        listener_ = -1;
        return false;
    }
    const MHD_DaemonInfo* info = mhd.MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    handle_ = info ? info->epoll_fd : -1;
    return true;
}

void Server::broadcast(const std::string& bytes) { send_to_streams(bytes, nullptr); }

void Server::broadcast(const std::string& bytes, const std::string& channel) { send_to_streams(bytes, &channel); }

void Server::send_to_streams(const std::string& bytes, const std::string* channel) {
    for (Stream& s : streams_) {
        if (s.closing || (channel && s.channel != *channel))
            continue;
        if (s.pending.size() - s.sent + bytes.size() > max_stream_backlog)
            s.closing = true;   // a reader that does not read
        else
            s.pending += bytes;
        if (s.suspended) {
            s.suspended = false;
            mhd.MHD_resume_connection(s.connection);
        }
    }
}

void Server::close_streams(const std::string& tag) {
    for (Stream& s : streams_)
        if (!s.closing && s.tag == tag) {
            s.closing = true;
            if (s.suspended) {
                s.suspended = false;
                mhd.MHD_resume_connection(s.connection);
            }
        }
}

bool Server::complete(uint64_t ticket, const Response& r) {
    for (Waiting& w : waiting_)
        if (w.ticket == ticket && !w.done) {
            w.done = true;
            w.response = r;
            mhd.MHD_resume_connection(w.connection);
            return true;
        }
    return false;
}

void Server::service() {
    if (daemon_)
        mhd.MHD_run(daemon_);
}

int Server::timeout_ms(int at_most) const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (!daemon_ || mhd.MHD_get_timeout(daemon_, &ms) != MHD_YES)
        return at_most;
    return ms < static_cast<MHD_UNSIGNED_LONG_LONG>(at_most) ? static_cast<int>(ms) : at_most;
}

void Server::close() {
    if (daemon_) {
        // Every sleeping connection is woken first: the daemon cannot stop with one asleep.
        for (Stream& s : streams_) {
            s.closing = true;
            if (s.suspended) {
                s.suspended = false;
                mhd.MHD_resume_connection(s.connection);
            }
        }
        for (Waiting& w : waiting_)
            if (!w.done) {
                w.done = true;
                w.response.status = 503;
                w.response.body = "the server is stopping\n";
                mhd.MHD_resume_connection(w.connection);
            }
        mhd.MHD_run(daemon_);
        mhd.MHD_quiesce_daemon(daemon_);   // the listening socket stays ours to close
        mhd.MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    if (listener_ >= 0) {
        net::close_handle(listener_);
        listener_ = -1;
    }
    handle_ = -1;
}

} // namespace http
