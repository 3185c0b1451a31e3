#pragma once
// Clang's thread-safety annotations (-Wthread-safety): what a lock guards, and what a
// function needs held. Other compilers see nothing; the analysis is only as good as the
// annotations, so every field under a lock says which.

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// On a field: read or written only with the lock held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// On a function: callers hold the lock, and it is held again when the function returns.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: it takes the lock (and returns with it held), or releases it.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: callers must not hold the lock, since it takes it.
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
