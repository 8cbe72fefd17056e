// The tracing library's stream of traces to the node socket: a caller records
// a traced call's fields into a ring of its own thread (no lock shared between
// threads); the flusher thread formats the records as trace texts and writes
// them. Knows nothing of MPI. Thread-safe; the rings are owned by this module.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define TRACE_VALUES 5
// The size of a record whose trace has no size pair.
#define NO_SIZE INT32_MIN

struct record;

// Writes the pairs a trace carries after its values and size (";KEY:VALUE"
// each), at most TRACE_EXTRA_CAPACITY bytes at `out`; returns their end.
// Called by the flusher.
typedef char* (*trace_format)(const struct record* record, char* out);
#define TRACE_EXTRA_CAPACITY 1536

// What a trace of one call holds besides its values: the operation, the
// keys of its pairs, in order, and what writes the pairs after them (NULL
// for none).
struct call_descriptor {
  const char* name;
  int values;
  const char* keys[TRACE_VALUES];
  trace_format format;
};

// Whole cache lines, so that the flusher reading a record never shares a line
// with the caller writing the next. `context` and the values past the
// descriptor's are the caller's own, read only by its format function.
struct record {
  _Alignas(64) uint64_t stamp;  // when it was taken, for the order between threads
  uint32_t call;   // index into the descriptors given to stream_start
  int32_t rank;
  int32_t size;
  uint32_t context;
  int64_t value[TRACE_VALUES];
  // The return address of the call: where the program made it (0: not known).
  uintptr_t site;
};
_Static_assert(sizeof(struct record) == 128, "a record is two cache lines");

// For format functions: `text` at `out`, and ";KEY:VALUE" with a decimal
// value; each returns the end.
char* put_text(char* out, const char* text);
char* put_pair(char* out, const char* key, long long value);

// Opens the node socket in `dir` and starts the flusher; the records name
// calls of `calls`. False when tracing cannot start (it never will then).
// Called once, before any other function here; registers the fork handlers
// before it takes any lock.
bool stream_start(const char* dir, const struct call_descriptor* calls);

bool stream_tracing(void);

// The calls dropped so far: made while their thread's ring was full and
// replaced by a newer call before the flusher took them, or made inside the
// thread's own recording (a signal handler's call).
uint64_t stream_dropped(void);

// A record for the calling thread's call made at `site`, or NULL when tracing has stopped or
// the thread is already between record_begin and record_end (a signal
// handler's call: it goes untraced, and is counted as dropped). The caller
// fills in size and values, then hands it on with record_end; nothing else
// may come between the two. A record makes the thread be in a call until
// record_returned, or until the thread makes a call from `frame` (the stack
// position of the caller of the call, a wrapper's CFA) or above it: that
// call is not made inside the first, so the first was left without
// returning (a longjmp out of an error handler, an exception), or until the
// thread ends. Async-signal-safe once the thread has recorded.
struct record* record_begin(uint32_t call, int32_t rank, uintptr_t site, uintptr_t frame);
void record_end(struct record* record);
// The innermost call whose record was ended returned.
void record_returned(void);

// Writes every record taken so far, waiting for the socket a second at most:
// before the program's last call returns.
void stream_send_now(void);
