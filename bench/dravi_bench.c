// The cost of the interposer library per traced call: a cheap wrapped MPI
// operation in a loop on one rank, timed (MPI_Allreduce, MPI_Barrier, and
// MPI_Test polling a receive that never comes). bench/run_dravi_bench.sh runs it
// with and without libdravi.so preloaded and compares.
//
//   dravi_bench [CALLS [THREADS [PACE [ROUNDS]]]]
//
// CALLS calls per operation and thread (1000000 by default) from THREADS
// threads at once (1 by default; more run under MPI_THREAD_MULTIPLE, each on
// a communicator of its own), with PACE turns of an empty loop between two
// calls (0 by default), so that a reader of the traces can keep up, in ROUNDS
// rounds (7 by default); paced calls are timed one by one, the clock's own
// cost included.
//
// Prints per operation "OPERATION CALLS calls NS ns/call", the median of a
// few rounds (each thread's time per call, averaged over the threads; paced,
// the median call's time), so that a pause of the machine does not count;
// paced, also the iteration's time (the loop's time per call, the pace
// included): what the whole node pays for a call, the flusher and the reader
// of the traces included, since their processor time is taken from the
// program's when every processor is busy. Each round is paired with a round
// of the same calls through their PMPI_ names in the same process, which no
// tracing library wraps: "paired OPERATION call D iteration I" gives what the
// traced round took more per call and per iteration, the median over pairs
// of rounds (about 0 without the library: the measure's own spread). Then,
// with the tracing library loaded, "dropped D": the calls it counted as
// dropped; "cpu_ms T": the processor time of all the process's threads (the
// tracing library's flusher among them) over every round of both operations
// and both forms; and with the library loaded, "flusher_ns_per_call F": its
// flusher thread's time per traced call (from the scheduler's own account).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <mpi.h>
#include <pthread.h>
#include <stdbool.h>
#include <string.h>
#include <sys/resource.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define MAX_ROUNDS 301
#define MAX_THREADS 64

static long calls, pace;
static int threads, rounds;
static MPI_Comm comms[MAX_THREADS];

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// A paced call is timed with the processor's counter where there is one:
// the clock's steps (10 ns on some virtual machines) would hide the cost.
#if defined(__x86_64__)
#include <x86intrin.h>
static double ticks_per_ns;
static uint64_t ticks(void) { return __rdtsc(); }
static void calibrate(void) {
  double start_ns = now_ns();
  uint64_t start = ticks();
  struct timespec wait = {0, 200000000L};
  nanosleep(&wait, NULL);
  ticks_per_ns = (double)(ticks() - start) / (now_ns() - start_ns);
}
static double call_ns(uint64_t from, uint64_t to) { return (double)(to - from) / ticks_per_ns; }
#else
static uint64_t ticks(void) { return (uint64_t)now_ns(); }
static void calibrate(void) {}
static double call_ns(uint64_t from, uint64_t to) { return (double)(to - from); }
#endif

static void allreduce(MPI_Comm comm) {
  int in = 1, out = 0;
  MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, comm);
  if (out != 1) MPI_Abort(MPI_COMM_WORLD, 1);
}

static void barrier(MPI_Comm comm) { MPI_Barrier(comm); }

// The same operations through their PMPI_ names, which the tracing library
// does not wrap: the untraced call in the same process.
static void allreduce_untraced(MPI_Comm comm) {
  int in = 1, out = 0;
  PMPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, comm);
  if (out != 1) MPI_Abort(MPI_COMM_WORLD, 1);
}

static void barrier_untraced(MPI_Comm comm) { PMPI_Barrier(comm); }

// A polling loop: MPI_Test on a receive (from the rank itself) that no send
// ever matches, one per thread's communicator.
static MPI_Request pending[MAX_THREADS];

static MPI_Request* pending_on(MPI_Comm comm) {
  int t = 0;
  while (t < threads - 1 && comms[t] != comm) ++t;
  return &pending[t];
}

static void test(MPI_Comm comm) {
  int flag = 0;
  MPI_Test(pending_on(comm), &flag, MPI_STATUS_IGNORE);
  if (flag) MPI_Abort(MPI_COMM_WORLD, 1);
}

static void test_untraced(MPI_Comm comm) {
  int flag = 0;
  PMPI_Test(pending_on(comm), &flag, MPI_STATUS_IGNORE);
  if (flag) MPI_Abort(MPI_COMM_WORLD, 1);
}

static void (*operation)(MPI_Comm);

struct thread_run {
  MPI_Comm comm;
  float* took;  // paced: each call's time
  double ns_per_call, mean_ns, iteration_ns;
};

static int by_float(const void* a, const void* b) {
  float x = *(const float*)a, y = *(const float*)b;
  return (x > y) - (x < y);
}

// Paced calls are timed one by one, so that the time between them (which
// other load on the machine stretches) does not count; their median is the
// typical call's cost, which a thread put off the processor during a few
// calls does not move (the mean, which it does, is printed beside it).
static void* run_calls(void* data) {
  struct thread_run* run = data;
  double start = now_ns(), in_calls = 0;
  for (long i = 0; i < calls; ++i) {
    if (pace == 0) {
      operation(run->comm);
      continue;
    }
    for (volatile long turn = 0; turn < pace; ++turn) {
    }
    uint64_t before = ticks();
    operation(run->comm);
    run->took[i] = (float)call_ns(before, ticks());
    in_calls += run->took[i];
  }
  run->iteration_ns = (now_ns() - start) / (double)calls;
  run->mean_ns = pace == 0 ? run->iteration_ns : in_calls / (double)calls;
  run->ns_per_call = run->mean_ns;
  if (pace > 0) {
    qsort(run->took, (size_t)calls, sizeof run->took[0], by_float);
    run->ns_per_call = run->took[calls / 2];
  }
  return NULL;
}

static float* took[MAX_THREADS];

// One round of every thread's calls: the time per call and the mean,
// averaged over the threads.
static void one_round(double* ns_per_call, double* mean_ns, double* iteration_ns) {
  struct thread_run runs[MAX_THREADS];
  pthread_t ids[MAX_THREADS];
  for (int t = 0; t < threads; ++t) {
    runs[t].comm = comms[t];
    runs[t].took = took[t];
    if (threads == 1) break;
    if (pthread_create(&ids[t], NULL, run_calls, &runs[t]) != 0) MPI_Abort(MPI_COMM_WORLD, 3);
  }
  if (threads == 1) run_calls(&runs[0]);
  *ns_per_call = *mean_ns = *iteration_ns = 0;
  for (int t = 0; t < threads; ++t) {
    if (threads > 1) pthread_join(ids[t], NULL);
    *ns_per_call += runs[t].ns_per_call / threads;
    *mean_ns += runs[t].mean_ns / threads;
    *iteration_ns += runs[t].iteration_ns / threads;
  }
}

static double cpu_ns(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return ((double)usage.ru_utime.tv_sec + (double)usage.ru_stime.tv_sec) * 1e9 +
         ((double)usage.ru_utime.tv_usec + (double)usage.ru_stime.tv_usec) * 1e3;
}

// The processor time of this process's thread named `name`, in ns; -1 when
// there is none.
static double thread_ns(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  double ns = -1;
  char path[300], comm[32];
  for (struct dirent* task; ns < 0 && (task = readdir(tasks)) != NULL;) {
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
    FILE* file = fopen(path, "r");
    if (file == NULL) continue;
    bool found = fgets(comm, sizeof comm, file) != NULL && strncmp(comm, name, strlen(name)) == 0;
    fclose(file);
    snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", task->d_name);
    if (found && (file = fopen(path, "r")) != NULL) {
      if (fscanf(file, "%lf", &ns) != 1) ns = -1;
      fclose(file);
    }
  }
  closedir(tasks);
  return ns;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int n) {
  qsort(values, (size_t)n, sizeof values[0], by_value);
  return values[n / 2];
}

// The median over pairs of rounds of the two rounds' mean: in one of the two
// the traced form went first, so that what the first of two turns gains or
// loses (four threads on two processors, say) cancels out.
static double paired_median(const double* added) {
  double pairs[MAX_ROUNDS / 2];
  int n = rounds / 2;
  if (n == 0) return added[0];
  for (int i = 0; i < n; ++i) pairs[i] = (added[2 * i] + added[2 * i + 1]) / 2;
  return median(pairs, n);
}

// `rounds` rounds of the operation, each beside a round of its untraced form
// (which goes first alternates), so that what moves the machine's speed from
// one minute to the next moves both alike: the paired difference is what the
// library adds to a call and to an iteration.
static void measure(const char* name, void (*call)(MPI_Comm), void (*untraced)(MPI_Comm)) {
  double per_call[MAX_ROUNDS], mean[MAX_ROUNDS], iteration[MAX_ROUNDS];
  double added_call[MAX_ROUNDS], added_iteration[MAX_ROUNDS];
  for (int round = 0; round < rounds; ++round) {
    double plain_call, plain_mean, plain_iteration;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        operation = call;
        one_round(&per_call[round], &mean[round], &iteration[round]);
      } else {
        operation = untraced;
        one_round(&plain_call, &plain_mean, &plain_iteration);
      }
    }
    added_call[round] = per_call[round] - plain_call;
    added_iteration[round] = iteration[round] - plain_iteration;
  }
  if (pace == 0) {
    printf("%s %ld calls %.1f ns/call\n", name, calls, median(per_call, rounds));
  } else {
    printf("%s %ld calls %.1f ns/call (median call; mean %.1f; iteration %.1f)\n", name, calls,
           median(per_call, rounds), median(mean, rounds), median(iteration, rounds));
  }
  printf("paired %s call %+.1f iteration %+.1f\n", name, paired_median(added_call),
         paired_median(added_iteration));
}

int main(int argc, char** argv) {
  calls = argc > 1 ? atol(argv[1]) : 1000000;
  threads = argc > 2 ? atoi(argv[2]) : 1;
  pace = argc > 3 ? atol(argv[3]) : 0;
  rounds = argc > 4 ? atoi(argv[4]) : 7;
  int provided = 0, size = 0;
  MPI_Init_thread(&argc, &argv, threads > 1 ? MPI_THREAD_MULTIPLE : MPI_THREAD_SINGLE,
                  &provided);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 1 || calls <= 0 || threads < 1 || threads > MAX_THREADS || pace < 0 ||
      rounds < 1 || rounds > MAX_ROUNDS ||
      (threads > 1 && provided != MPI_THREAD_MULTIPLE)) {
    fprintf(stderr, "usage: one rank, dravi_bench [CALLS > 0 [THREADS 1..%d [PACE >= 0 [ROUNDS 1..%d]]]]\n",
            MAX_THREADS, MAX_ROUNDS);
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  if (pace > 0) calibrate();
  for (int t = 0; t < threads; ++t) {
    MPI_Comm_dup(MPI_COMM_WORLD, &comms[t]);
    MPI_Irecv(NULL, 0, MPI_INT, 0, 99, comms[t], &pending[t]);
    if (pace > 0 && (took[t] = malloc((size_t)calls * sizeof(float))) == NULL) {
      MPI_Abort(MPI_COMM_WORLD, 4);
    }
  }
  double cpu_before = cpu_ns(), flusher_before = thread_ns("dravi-flush");
  measure("MPI_Allreduce", allreduce, allreduce_untraced);
  measure("MPI_Barrier", barrier, barrier_untraced);
  measure("MPI_Test", test, test_untraced);
  const double made = 3.0 * rounds * (double)calls * threads;
  double cpu_ms = (cpu_ns() - cpu_before) / 1e6;
  double flusher_per_call = (thread_ns("dravi-flush") - flusher_before) / made;
  for (int t = 0; t < threads; ++t) {
    PMPI_Cancel(&pending[t]);
    PMPI_Wait(&pending[t], MPI_STATUS_IGNORE);
    MPI_Comm_free(&comms[t]);
    free(took[t]);
  }
  MPI_Finalize();
  unsigned long long (*dropped)(void) =
      (unsigned long long (*)(void))dlsym(RTLD_DEFAULT, "dravi_dropped_traces");
  if (dropped != NULL) printf("dropped %llu\n", dropped());
  printf("cpu_ms %.1f\n", cpu_ms);
  if (flusher_before >= 0) printf("flusher_ns_per_call %.1f\n", flusher_per_call);
  return 0;
}
