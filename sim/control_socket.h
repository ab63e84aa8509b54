// The control socket of the virtual device: a Unix-domain stream socket that takes command lines of
// the control table (host_control.h) from any number of clients and writes each one its answers.
//
// One host thread serves every connection. A client's commands run one after the other (the next
// waits for the answer of the one before); those of different clients interleave in the order their
// lines arrive. Each command goes to the simulated CPU as a host call of the kernel and runs there.
// The socket file is made for the owner alone (mode 0600). A line longer than HOST_CONTROL_MAX_LINE is
// refused whole when its end arrives; a client that queues more than 256 commands or does not read
// 4 MiB of answers is disconnected; a line cut off by a disconnection is dropped.
#pragma once

#include <string>

// Binds the socket at path (a stale socket file is replaced; a live one, or another kind of file,
// is an error) and starts serving. False with a message.
bool control_socket_start(const std::string& path, std::string* error);

// Writes out every answer still waiting (briefly, for a client that reads), then removes the socket
// file: before the process ends or restarts. Any thread; the socket takes no more commands.
void control_socket_close();
