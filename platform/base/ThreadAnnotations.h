#pragma once

// Says in code which mutex or queue guards a field and what a function needs held, for clang's
// thread-safety analysis (-Wthread-safety, scripts/check-thread-safety.sh). Other compilers see
// nothing.
#if defined(__clang__)
#define QUILLORY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLORY_THREAD_ANNOTATION(x)
#endif

// A type whose objects are held: a mutex, or a serial queue ("held" = running on it).
#define CAPABILITY(name) QUILLORY_THREAD_ANNOTATION(capability(name))
// An object that holds a capability for its own lifetime (a lock guard).
#define SCOPED_CAPABILITY QUILLORY_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only while `x` is held.
#define GUARDED_BY(x) QUILLORY_THREAD_ANNOTATION(guarded_by(x))
// What the pointer (or smart pointer) points to is, the pointer itself need not be.
#define PT_GUARDED_BY(x) QUILLORY_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds these.
#define REQUIRES(...) QUILLORY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold these (the function takes them itself).
#define EXCLUDES(...) QUILLORY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#define ACQUIRE(...) QUILLORY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLORY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLORY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Returns only when the capability is held (aborts otherwise): a queue's assertCurrent.
#define ASSERT_CAPABILITY(x) QUILLORY_THREAD_ANNOTATION(assert_capability(x))

// For the rare function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUILLORY_THREAD_ANNOTATION(no_thread_safety_analysis)
