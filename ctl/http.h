// A small HTTP/1.1 server that lives in the caller's one-thread loop (libmicrohttpd in its
// external epoll mode): one handle to poll beside the others, and service() when it is ready
// or a wait ran out. Every answer comes from the caller's handler at once, from what it
// already holds: the handler never waits. Hostile clients are bounded: a request's head
// fits in a fixed buffer, an idle connection is closed after a timeout, and the number of
// connections is capped.
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

namespace http {

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::string allow;   // for 405: the methods the resource takes
};

// method ("GET", "HEAD", ...), path (without the query) -> the answer.
using Handler = std::function<Response(const std::string& method, const std::string& path)>;

constexpr unsigned max_connections = 32;
constexpr unsigned max_connections_per_address = 16;   // one host cannot hold them all
constexpr unsigned idle_timeout_s = 10;
constexpr size_t request_memory = 16 * 1024;   // a request's head and the answer's head
constexpr size_t max_body = 4096;               // bytes of a request's body read and dropped

class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { close(); }

    // Listens on [ADDR:]PORT (ADDR by default 127.0.0.1; [V6]:PORT for IPv6). false with
    // why set to one line. loopback: whether only this machine can reach it.
    bool open(const std::string& address, Handler handler, std::string& why);
    bool is_open() const { return daemon_ != nullptr; }
    // The handle to poll for input; -1 when closed.
    int handle() const { return handle_; }
    // Accepts, reads and answers what is there, and closes timed-out connections; never waits.
    void service();
    void close();

    std::string host;     // as listened on, for messages
    int port = 0;         // the port bound (useful after port 0)
    bool loopback = true;

    // For libmicrohttpd's callback: the answer for one request.
    Response answer(const std::string& method, const std::string& path) { return handler_(method, path); }

private:
    MHD_Daemon* daemon_ = nullptr;
    int listener_ = -1;
    int handle_ = -1;
    Handler handler_;
};

// [ADDR:]PORT into host and port; false when it is no such form.
bool split_address(const std::string& text, const std::string& default_host, std::string& host, int& port);

} // namespace http
