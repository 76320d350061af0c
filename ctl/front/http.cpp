// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/http.h"

#include "ctl/front/dynlib.h"

#include "platform/socket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <microhttpd.h>
#include <unistd.h>
#include <algorithm>

namespace http {
namespace {

// libmicrohttpd is loaded when the first server starts: it brings GnuTLS and a dozen more
// libraries, whose loading every one-shot command of zulctl would otherwise pay for.
#define ZULAN_MHD_FUNCTIONS(X)                                                             \
    X(add_response_header) X(create_response_from_buffer) X(create_response_from_callback) \
    X(create_response_from_fd_at_offset64) X(destroy_response) X(get_daemon_info)          \
    X(lookup_connection_value) X(queue_response) X(quiesce_daemon) X(resume_connection)    \
    X(run) X(start_daemon) X(stop_daemon) X(suspend_connection) X(get_timeout)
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

// What a connection's request has so far: the body's bytes and, once deferred, its ticket.
struct Pending {
    size_t seen = 0;
    std::string body;
    bool refused = false;
    uint64_t ticket = 0;   // 0: not deferred
};

std::string header(MHD_Connection* connection, const char* name) {
    const char* v = mhd.MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return v ? v : "";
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
        server->streams_.push_back(Server::Stream{server, connection, r.body, 0, false, false});
        Server::Stream* s = &server->streams_.back();
        MHD_Response* response = mhd.MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream, s,
                                                                   &stream_ended);
        if (!response) {
            server->streams_.pop_back();
            return MHD_NO;
        }
        return send(connection, r, response);
    }
    if (r.file >= 0) {
        const int fd = ::dup(r.file);
        MHD_Response* response = fd < 0 ? nullptr : mhd.MHD_create_response_from_fd_at_offset64(r.file_size, fd, 0);
        if (!response) {
            if (fd >= 0)
                ::close(fd);
            return MHD_NO;
        }
        return send(connection, r, response);
    }
    return queue(connection, r);
}

// Called when the head has come, then for each part of a body, then once more at its end:
// the answer is given at the end, so that the connection can be kept for the next request.
// Without a RequestHandler a body is never wanted; a body beyond the limit is answered with
// 413 at once. A deferred request is called once more when complete() resumes it.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* data, size_t* upload_size, void** state) {
    auto* server = static_cast<Server*>(cls);
    auto* p = static_cast<Pending*>(*state);
    if (!p) {
        *state = new Pending;
        return MHD_YES;
    }
    const size_t limit = server->full_requests() ? max_request_body : max_body;
    if (*upload_size != 0) {
        p->seen += *upload_size;
        if (server->full_requests() && p->seen <= limit)
            p->body.append(data, *upload_size);
        *upload_size = 0;
        if (p->seen <= limit || p->refused)
            return MHD_YES;
        p->refused = true;
        Response r;
        r.status = 413;
        r.body = server->full_requests() ? "the body is too long\n" : "no body is taken here\n";
        return queue(connection, r);
    }
    if (p->refused)
        return MHD_YES;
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
    std::string path = url ? url : "";
    if (const size_t q = path.find('?'); q != std::string::npos)
        path.resize(q);
    if (!server->full_requests())
        return queue(connection, server->answer(method ? method : "", path));
    Request req;
    req.method = method ? method : "";
    req.path = path;
    req.host = header(connection, MHD_HTTP_HEADER_HOST);
    req.origin = header(connection, "Origin");
    req.cookie = header(connection, MHD_HTTP_HEADER_COOKIE);
    req.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    req.content_type = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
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
    // Streams and deferred answers sleep between their parts.
    const unsigned flags = MHD_USE_EPOLL | (request_handler_ ? MHD_ALLOW_SUSPEND_RESUME : 0);
    daemon_ = mhd.MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this,
                               MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener_),
                               MHD_OPTION_CONNECTION_LIMIT, max_connections,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, max_connections_per_address,
                               MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, request_memory,
                               MHD_OPTION_NOTIFY_COMPLETED, &request_ended, this,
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

void Server::broadcast(const std::string& bytes) {
    for (Stream& s : streams_) {
        if (s.closing)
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
