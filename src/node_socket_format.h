// The node socket's format, written once: the agent (C++) and the tracing
// library (C) both include this file. Constants only, no state.
//
// The socket. The local master of a node listens on a Unix stream socket
// NODE_SOCKET_FILE in its own rank directory, with mode NODE_SOCKET_MODE (set
// before it listens): only the job's user gets in. The node's other agents
// send their status to it; the tracing library, preloaded into the ranks'
// programs, sends trace texts and finds the socket's directory in ROOT_DIR.
//
// Units. A connection takes one of two forms, told by its first byte.
// - Marked: the first byte is NODE_SOCKET_MARK, the ASCII record separator,
//   which no status (a JSON text) and no trace text begins with, and every
//   trace and every status that follows ends with it. The server keeps what
//   it has received after the last mark until the next mark arrives, so
//   receive boundaries do not matter: each piece between two marks is one
//   unit, and empty pieces are skipped. A tail still unfinished when the
//   connection closes is a cut trace and is dropped; a tail longer than
//   NODE_SOCKET_UNIT_BYTES without a mark ends the connection. The tracing
//   library writes this form; a status may come in it too.
// - Unmarked (any other first byte, a line feed too): each receive of at
//   most NODE_SOCKET_UNIT_BYTES is one unit, and a unit that is empty after
//   trimming ("\n\n\n") ends the connection. This is the form of writers
//   that send each message in one write, as the node's agents do.
// The server trims ASCII white space off both ends of a unit; a unit that is
// not valid UTF-8 ends the connection.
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
// writes keys and values that hold neither character and only the mark
// between the traces of a batch; the relay skips a pair that does not have
// exactly one ":".
#pragma once

#define NODE_SOCKET_FILE "server.sock"
#define NODE_SOCKET_MODE 0600
#define NODE_SOCKET_OPERATION "operation"
#define NODE_SOCKET_UNIT_BYTES 1048576
#define NODE_SOCKET_MARK '\x1e'
// The one thing the local master ever writes to a peer, before it closes a
// connection it cannot take (followed by the reason and a line feed).
#define NODE_SOCKET_REFUSAL "node socket: refused: "
