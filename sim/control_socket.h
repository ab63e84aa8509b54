// The control socket of the virtual device: a Unix-domain stream socket that takes command lines of
// the control table (host_control.h) from any number of clients and writes each one its answers.
//
// One host thread serves every connection. A client's commands run one after the other (the next
// waits for the answer of the one before), so its answers come in the order of its lines; those of
// different clients interleave in the order their lines arrive. Each command goes to the simulated CPU
// as a host call of the kernel and runs there; in stepped time that is at the next pause, except for
// the rows device_control_at_once names (they only look, or end runs), which run at the next kernel
// entry so that they are answered while another client's run goes on. While the socket is open, an
// idle device in virtual time waits for commands rather than report a deadlock. The socket file is
// made for the owner alone (mode 0700). A line longer than HOST_CONTROL_MAX_LINE is refused whole when
// its end arrives. While 256 lines of a client wait, it is not read from (back-pressure: its writes
// block); a client that does not read 4 MiB of answers is disconnected. A client that hangs up ends the
// run it waits for (device_control_client_gone); a line cut off by a disconnection is dropped, while
// the complete lines before it still run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Binds the socket at path, or takes over the one a restarting device handed over. A stale socket
// file is replaced; a live one, or another kind of file, is an error. False with a message.
bool control_socket_start(const std::string& path, std::string* error);

// Writes out every answer still waiting (briefly, for a client that reads), then removes the socket
// file: before the process ends. Any thread; the socket takes no more commands.
void control_socket_close();

// The console mark (device_control_console_mark) when the client of the command whose answer goes to
// context got its previous answer; 0 for a context that is not a command of the socket.
uint64_t control_socket_console_mark(const void* context);

// Before the program re-executes itself for a reset: the socket and its connections stay open for the
// restarted firmware, and each client's command on the CPU comes again first. A command in resume
// (keyed by its answer's context) comes back as the given line instead: a run goes on for what is left.
void control_socket_hand_over(const std::vector<std::pair<const void*, std::string>>& resume);
