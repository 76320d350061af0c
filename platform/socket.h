// SPDX-License-Identifier: GPL-3.0-or-later
// TCP sockets for a line-oriented server: listen, accept, wait for input, read, write.
// Handles are small ints; -1 is none. Nothing blocks longer than the caller allows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace net {

// Listens on host:port (an IPv4 or IPv6 address or a name; "[::1]" form for IPv6 with a
// port). Returns a handle, or -1 with the reason in error. loopback tells whether the
// address is the machine's own (127.0.0.0/8, ::1).
int listen_tcp(const std::string& host, int port, std::string& error, bool& loopback);
// A unix socket at path, mode 0660, of the group of the file group_of ("": the process's).
// A stale socket left at the path is replaced; anything else there is refused. -1 with error.
// The caller removes the path at the end (remove_socket).
int listen_unix(const std::string& path, const std::string& group_of, std::string& error);
void remove_socket(const std::string& path);
// The port a listening handle is bound to (useful after port 0).
int bound_port(int handle);

// A waiting connection, non-blocking, with a small send buffer; -1 when none is waiting, -2
// when one waits but no descriptor is left for it (the process's limit). peer: its address
// text.
int accept_client(int listener, std::string& peer);

// Waits until one of handles has input (or a waiting connection, or has closed), at most
// timeout_ms (-1: no limit). ready[i] is set for each that has; returns how many.
int wait_input(const std::vector<int>& handles, std::vector<bool>& ready, int timeout_ms);

// Waits until one of the handles is ready as asked (input: readable or closed; output:
// writable), at most timeout_ms (-1: no limit). ready[i] is set for each that is; returns how
// many. A handle of -1 is left out.
struct Watch {
    int handle;
    bool input = true, output = false;
};
int wait_for(const std::vector<Watch>& watches, std::vector<bool>& ready, int timeout_ms);

// Reads what is there, at most size bytes, without waiting: the count; 0 when the peer has
// closed; -1 when nothing is there now; -2 on an error (treat as closed).
long receive(int handle, char* buf, size_t size);
// Writes all of data, waiting at most timeout_ms in all for a slow reader. false when the
// peer is gone or did not take it in time (the caller drops the connection).
bool send_all(int handle, const std::string& data, int timeout_ms);

// Writes what the peer takes now, without waiting: the count written (0 when it takes
// nothing now); -1 when the peer is gone.
long send_some(int handle, const char* data, size_t size);

void close_handle(int handle);

// A socket address (a sockaddr as the system gives it, IPv4 or IPv6) as text: "127.0.0.1",
// "::1". With block, an IPv6 address is given as its /64 ("2001:db8:1:2::/64"), what one
// client may hold whole; an IPv4 address stays itself. "?" for another kind.
std::string address_text(const void* address, bool block = false);

// The most descriptors this process may have open, and how many it has now.
long descriptor_limit();
long descriptors_open();

// Whether every address `host` names is the machine's own (127.0.0.0/8, ::1; a name is
// looked up). true also when it names none: opening it then fails and says so.
bool only_loopback(const std::string& host);
// The addresses `host` names (a name is looked up; that takes as long as the name servers
// take, seconds when one does not answer: call it off any loop), as numeric texts in the
// resolver's order ("::1", "127.0.0.1"). false with the resolver's reason.
bool look_up(const std::string& host, std::vector<std::string>& addresses, std::string& error);
// Whether text is a numeric IPv4 or IPv6 address (no brackets).
bool numeric_address(const std::string& text);
// Whether a connected or connecting socket has failed or was closed by its peer, without
// waiting: reason is the pending error's text, or "" when the peer only hung up.
bool broken(int handle, std::string& reason);

} // namespace net
