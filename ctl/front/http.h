// SPDX-License-Identifier: GPL-3.0-or-later
// A small HTTP/1.1 server that lives in the caller's one-thread loop (libmicrohttpd in its
// external epoll mode): one handle to poll beside the others, and service() when it is ready
// or a wait ran out. Every answer comes from the caller's handler at once, from what it
// already holds: the handler never waits. Hostile clients are bounded: a request's head
// fits in a fixed buffer, a body beyond its limit is answered 413, an idle connection is
// closed after a timeout, and the connections are capped per address and in all; one beyond
// a cap is answered 503 with a message and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace http {

// A piece of an answer's body: text, or the first size bytes of a file (opened when the
// answer reaches it; a file gone by then is left out).
struct Part {
    std::string text;
    std::string path;   // "" for text
    uint64_t size = 0;
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;   // for 405: the methods the resource takes
    // For the handlers that take a whole Request: more header lines (name, value).
    std::vector<std::pair<std::string, std::string>> headers;
    // An event stream: the connection stays open after body; broadcast() adds to it. tag:
    // what close_streams() closes it by (a session), "" for none. channel: which broadcasts
    // it is given (those to every stream, and those to its channel).
    bool stream = false;
    std::string stream_tag;
    std::string stream_channel;
    // Answered later: the connection waits until complete(ticket, ...) (the handler sets
    // deferred; the server gives the ticket in Request::ticket).
    bool deferred = false;
    // The body from parts instead (body is then not sent), in order, without a length
    // given in advance; at most max_part_answers such answers are under way at once.
    std::vector<Part> parts;
    bool from_parts = false;
};

// A request with what a handler needs to check who sent it.
struct Request {
    std::string method, path, query;   // query: its arguments decoded, "a=1&b"; "" when none
    std::string host, origin, cookie, authorization, content_type;   // "" when absent
    std::string address;   // the client's IP address as text ("127.0.0.1", "::1")
    std::string body;      // at most max_request_body bytes (a longer one is answered 413)
    uint64_t ticket = 0;   // for a deferred answer
};

// method ("GET", "HEAD", ...), path (without the query) -> the answer.
using Handler = std::function<Response(const std::string& method, const std::string& path)>;

constexpr unsigned max_connections = 32;
constexpr unsigned max_connections_per_address = 16;   // one host cannot hold them all
// Connections beyond the caps that are still taken, to be answered 503 and closed; beyond
// these the server takes no more until one closes.
constexpr unsigned max_refused_connections = 16;
constexpr unsigned refused_timeout_s = 2;        // one beyond a cap that sends nothing
constexpr unsigned max_part_answers = 4;         // answers from parts (downloads) at once
// Descriptors a server may hold at most: its connections and the files of its downloads.
constexpr unsigned max_descriptors = max_connections + max_refused_connections + max_part_answers + 1;
constexpr unsigned idle_timeout_s = 10;
constexpr size_t request_memory = 16 * 1024;   // a request's head and the answer's head
constexpr size_t max_body = 4096;               // bytes of a request's body read and dropped
constexpr size_t max_request_body = 16 * 1024;  // a body a RequestHandler is given
// A longer body is read and dropped up to this many bytes, so that the 413 reaches the
// client; one longer still is cut off.
constexpr size_t max_drained_body = 1024 * 1024;
constexpr size_t max_stream_backlog = 1 << 20;  // bytes a stream's reader may fall behind

using RequestHandler = std::function<Response(const Request&)>;

class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { close(); }

    // Listens on [ADDR:]PORT (ADDR by default 127.0.0.1; [V6]:PORT for IPv6). false with
    // why set to one line. loopback: whether only this machine can reach it.
    bool open(const std::string& address, Handler handler, std::string& why);
    // The same, with the whole request for the handler: bodies, streams, deferred answers.
    bool open(const std::string& address, RequestHandler handler, std::string& why);
    bool is_open() const { return daemon_ != nullptr; }
    // The handle to poll for input; -1 when closed.
    int handle() const { return handle_; }
    // Accepts, reads and answers what is there, and closes timed-out connections; never waits.
    void service();
    // How long the caller's loop may wait before service() has work without a handle
    // becoming ready (a connection's timeout, a read the server has not finished): at most
    // at_most ms.
    int timeout_ms(int at_most) const;
    void close();

    std::string host;     // as listened on, for messages
    int port = 0;         // the port bound (useful after port 0)
    bool loopback = true;

    // For libmicrohttpd's callback: the answer for one request.
    Response answer(const std::string& method, const std::string& path) { return handler_(method, path); }

    // Appends bytes to every open event stream; a stream whose reader is more than
    // max_stream_backlog behind is closed.
    void broadcast(const std::string& bytes);
    // The same, to the open event streams of one channel only.
    void broadcast(const std::string& bytes, const std::string& channel);
    // Ends every event stream opened with this tag.
    void close_streams(const std::string& tag);
    size_t streams() const { return streams_.size(); }
    // The answer of a deferred request; false when its connection is gone.
    bool complete(uint64_t ticket, const Response& r);

    // For libmicrohttpd's callbacks.
    struct Stream {
        Server* server;
        MHD_Connection* connection;
        std::string pending;
        size_t sent = 0;
        bool suspended = false, closing = false;
        std::string tag, channel;
    };
    struct Waiting {
        uint64_t ticket;
        MHD_Connection* connection;
        bool done = false;
        Response response;
    };
    bool full_requests() const { return static_cast<bool>(request_handler_); }
    Response answer(const Request& r) { return request_handler_(r); }
    std::list<Stream> streams_;
    std::list<Waiting> waiting_;
    uint64_t next_ticket_ = 1;
    // Open connections by client address, and in all (those beyond a cap not counted).
    std::map<std::string, unsigned> per_address_;
    unsigned connections_ = 0, refused_ = 0;
    unsigned part_answers_ = 0;

private:
    bool start(const std::string& address, std::string& why);
    void send_to_streams(const std::string& bytes, const std::string* channel);   // nullptr: to all
    MHD_Daemon* daemon_ = nullptr;
    int listener_ = -1;
    int handle_ = -1;
    Handler handler_;
    RequestHandler request_handler_;
};

// [ADDR:]PORT into host and port; false when it is no such form.
bool split_address(const std::string& text, const std::string& default_host, std::string& host, int& port);

// Whether a Content-Type header names the media type `type` (given in lower case): its case
// ignored, parameters such as charset allowed ("Application/JSON; charset=utf-8").
bool media_type_is(const std::string& header, const std::string& type);
// The credentials of an Authorization header of the Bearer scheme (its name in any case),
// "" for any other.
std::string bearer_token(const std::string& authorization);

} // namespace http
