// The requests the tracing library describes (dravi/requests.c): what the
// wrappers and the formatting of traces use. Internal to the library;
// thread-safe.
#pragma once

#include <mpi.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "trace_stream.h"

#define MAX_DESCRIBED 8
// The values of a wait's record that hold its requests' numbers, the last.
#define REQUEST_VALUES 4
#define NO_REQUEST 0u               // ends a wait's list of numbers
#define UNKNOWN_REQUEST UINT32_MAX  // a request not described
#define NO_CALL UINT32_MAX
#define PEER_ALL INT32_MIN        // a collective's request waits on every member
#define PEER_UNKNOWN (INT32_MIN + 1)
#define NO_TAG INT32_MIN

struct request_facts {
  uint32_t call;  // the descriptor of the call that made it; NO_CALL: unknown
  int32_t peer, tag;
  uint32_t comm;  // its communicator's description
};

// After a traced call made `request`.
void remember_request(MPI_Request request, uint32_t call, int32_t peer, int32_t tag,
                      uint32_t comm);
// MPI_Request_free's: before the call.
void forget_freed_request(const MPI_Request* request);
// For the flusher: the description `number`, unknown facts when it was
// written over.
struct request_facts read_request(uint32_t number);

struct captured_requests {
  int count;
  uint64_t null;  // MPI_REQUEST_NULL's bits
  uint64_t* key;
  uint64_t few[MAX_DESCRIBED];
  bool thread_keys;  // `key` is the thread's buffer, taken until forget_completed
  size_t mapped;     // the length of `key`'s own mapping, 0 for none
};

void capture_requests(struct captured_requests* captured, const MPI_Request* requests,
                      int count);
// Into the record's last values.
void describe_requests(struct record* r, const struct captured_requests* captured);
// After the wait or test, once for each capture: gives back what held the
// keys.
void forget_completed(const struct captured_requests* captured, const MPI_Request* requests);
