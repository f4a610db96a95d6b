#pragma once
// Who may touch what, said in the types: clang's thread-safety analysis
// (-Wthread-safety, on in the clang build) checks every GUARDED_BY member
// against the locks held where it is used. Other compilers ignore them.

#if defined(__clang__)
#define KESTRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESTRO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRO_THREAD_ANNOTATION(no_thread_safety_analysis)
