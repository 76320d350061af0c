/*
 * Answers HTTP requests through libmicrohttpd inside the caller's own loop, with no thread of its
 * own. Server::open splits the address, makes the listening socket and starts a daemon on it,
 * whose epoll descriptor becomes the handle to poll. Each service call lets the library work, and
 * it calls on_request several times for one request. The last of these calls asks the caller's
 * handler, and queue passes the Response on to the library. Server owns both the daemon and the
 * socket until close.
 */
#include "ctl/http.h"

#include "platform/socket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <microhttpd.h>

namespace http {
namespace {

// Declared ahead because on_request uses it. Its result goes straight back to the library, where
// MHD_NO ends the connection.
MHD_Result queue(MHD_Connection* connection, const Response& r);

// Called when the head has come, then for each part of a body, then once more at its end:
// the answer is given at the end, so that the connection can be kept for the next request.
// A body is never wanted; one beyond max_body bytes is answered with 413 at once.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char*, size_t* upload_size, void** state) {
    auto* server = static_cast<Server*>(cls);
    uintptr_t seen = reinterpret_cast<uintptr_t>(*state);   // 1 + the body's bytes so far
    // The library hands in a null state for each new request. The 1 added to the count marks the
    // head as seen even when no body follows.
    if (seen == 0) {
        *state = reinterpret_cast<void*>(uintptr_t{1});
        return MHD_YES;
    }
    if (*upload_size != 0) {
        // Setting the size to 0 tells the library the bytes were taken. They are only counted:
        // after 4096 bytes seen is 4097, which is still within max_body.
        seen += *upload_size;
        *upload_size = 0;
        *state = reinterpret_cast<void*>(seen);
        if (seen - 1 <= max_body)
            return MHD_YES;
        Response r;
        r.status = 413;
        r.body = "no body is taken here\n";
        return queue(connection, r);
    }
    std::string path = url ? url : "";
    if (const size_t q = path.find('?'); q != std::string::npos)
        path.resize(q);
    return queue(connection, server->answer(method ? method : "", path));
}

MHD_Result queue(MHD_Connection* connection, const Response& r) {
    // The bytes must be copied, as the library sends them after r is gone.
    MHD_Response* response =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (!r.allow.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, r.allow.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    // Gives up only this function's reference; a queued response lives on until it is sent.
    MHD_destroy_response(response);
    return queued;
}

} // namespace

bool split_address(const std::string& text, const std::string& default_host, std::string& host, int& port) {
    std::string p = text;
    host = default_host;
    // The last colon divides, so "[::1]:8080" gives host "[::1]" and port 8080, while "8080" alone
    // keeps default_host. An IPv6 address without brackets is refused, as its own last group could
    // be taken for the port.
    if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (host.empty())
            return false;
        if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']'))
            return false;
    }
    // At most five digits, so atoi cannot overflow; 99999 is then refused by the range. Port 0
    // passes and lets the system choose.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(p.c_str());
    return port <= 65535;
}

bool Server::open(const std::string& address, Handler handler, std::string& why) {
    if (!split_address(address, "127.0.0.1", host, port)) {
        why = "not [ADDR:]PORT";
        return false;
    }
    listener_ = net::listen_tcp(host, port, why, loopback);
    if (listener_ < 0)
        return false;
    // Read back from the socket, so that port 0 is replaced by the number really bound.
    port = net::bound_port(listener_);
    // Set before the daemon starts, since on_request reaches it through this.
    handler_ = std::move(handler);
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, &on_request, this,
                               MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener_),
                               MHD_OPTION_CONNECTION_LIMIT, max_connections,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, max_connections_per_address,
                               MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, request_memory,
                               MHD_OPTION_END);
    if (!daemon_) {
        why = "the HTTP server could not start";
        net::close_handle(listener_);
        listener_ = -1;
        return false;
    }
    // This descriptor belongs to the daemon, so close only forgets it and does not close it.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    handle_ = info ? info->epoll_fd : -1;
    return true;
}

void Server::service() {
    if (daemon_)
        MHD_run(daemon_);
}

void Server::close() {
    if (daemon_) {
        // Quiescing comes before the stop, which would otherwise close the listening socket too,
        // and the close below would then hit a descriptor no longer ours.
        MHD_quiesce_daemon(daemon_);   // the listening socket stays ours to close
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    if (listener_ >= 0) {
        net::close_handle(listener_);
        listener_ = -1;
    }
    handle_ = -1;
}

} // namespace http
