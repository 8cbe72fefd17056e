// Clang's thread-safety annotations: which mutex guards a member, which one a
// function needs held or takes. Clang checks them under -Wthread-safety;
// other compilers see nothing. Use them through Mutex (mutex.h).
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE__(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
#endif

// A type that is a lock, e.g. CAPABILITY("mutex").
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(capability(x))

// An RAII type that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE__(scoped_lockable)

// A member read or written only with `x` held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(guarded_by(x))

// A pointer member whose target is read or written only with `x` held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(pt_guarded_by(x))

// A function that must be called with these locks held.
#define REQUIRES(...) \
  THREAD_ANNOTATION_ATTRIBUTE__(requires_capability(__VA_ARGS__))

// A function that takes these locks (none: the object itself) and returns
// with them held.
#define ACQUIRE(...) \
  THREAD_ANNOTATION_ATTRIBUTE__(acquire_capability(__VA_ARGS__))

// A function that releases these locks (none: the object itself).
#define RELEASE(...) \
  THREAD_ANNOTATION_ATTRIBUTE__(release_capability(__VA_ARGS__))

// A function that must not be called with these locks held: it takes them.
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE__(locks_excluded(__VA_ARGS__))

// Leaves a function unchecked; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS \
  THREAD_ANNOTATION_ATTRIBUTE__(no_thread_safety_analysis)
