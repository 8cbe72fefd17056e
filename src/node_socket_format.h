// The node socket's format, written once: the agent (C++) and the tracing
// library (C) both include this file. Constants only, no state.
//
// The socket. The local master of a node listens on a Unix stream socket
// NODE_SOCKET_FILE in its own rank directory, with mode NODE_SOCKET_MODE (set
// before it listens): only the job's user gets in. The node's other agents
// send their status to it; the tracing library, preloaded into the ranks'
// programs, sends trace texts and finds the socket's directory in ROOT_DIR.
//
// Units. There is no framing: each receive of at most NODE_SOCKET_UNIT_BYTES
// from one connection is one unit. So an agent sends its status with one
// write, and the tracing library writes whole traces in batches smaller than
// a unit. The server trims ASCII white space off both ends of a unit; a unit
// that is then empty, or that is not valid UTF-8, ends the connection.
//
// Trace or status. A unit that holds the word NODE_SOCKET_OPERATION anywhere
// is trace texts: it is cut before every occurrence of the word, empty pieces
// are dropped, and each piece with the word put back in front is one trace.
// Any other unit is one status: the JSON text of a rank-info body. A status
// must therefore never hold the word: the agent writes the "o" of every
// "operation" inside its JSON strings (keys too) as \u006f, which a JSON
// parser reads back as the same text.
//
// Trace text: operation:MPI_Send;rank:0;dest:1;tag:7 -- pairs separated by
// ";", key and value by ":", the operation's pair first. The tracing library
// writes keys and values that hold neither character and nothing between the
// traces of a batch; the relay skips a pair that does not have exactly one
// ":".
#pragma once

#define NODE_SOCKET_FILE "server.sock"
#define NODE_SOCKET_MODE 0600
#define NODE_SOCKET_OPERATION "operation"
#define NODE_SOCKET_UNIT_BYTES 1048576
// The one thing the local master ever writes to a peer, before it closes a
// connection it cannot take (followed by the reason and a line feed).
#define NODE_SOCKET_REFUSAL "node socket: refused: "

