// Thread-safety attributes that clang's -Wthread-safety checks.
//
// A member says which lock guards it (NY_GUARDED_BY(mu_)), a function which
// locks it needs held or must not hold (NY_REQUIRES, NY_EXCLUDES), and the
// lock types say what they acquire and release. clang checks every access at
// compile time; under a compiler without the attributes (g++) the macros are
// empty and the code means the same. The annotated lock types are in
// platform/sync/mutex.h.
//
// Thread safety: compile-time only; nothing here exists at run time.
#pragma once

#if defined(__clang__)
#define NY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NY_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define NY_CAPABILITY(name) NY_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define NY_SCOPED_CAPABILITY NY_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the lock held.
#define NY_GUARDED_BY(mu) NY_THREAD_ANNOTATION(guarded_by(mu))
// A pointer member whose pointee is read and written only with the lock held.
#define NY_PT_GUARDED_BY(mu) NY_THREAD_ANNOTATION(pt_guarded_by(mu))
// Lock order: this lock is taken before / after the others.
#define NY_ACQUIRED_BEFORE(...) NY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NY_ACQUIRED_AFTER(...) NY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock (exclusively / at least shared).
#define NY_REQUIRES(...) NY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NY_REQUIRES_SHARED(...) NY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define NY_EXCLUDES(...) NY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / releases the lock (exclusively or shared).
#define NY_ACQUIRE(...) NY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NY_ACQUIRE_SHARED(...) NY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define NY_RELEASE(...) NY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NY_RELEASE_SHARED(...) NY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NY_RELEASE_GENERIC(...) NY_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define NY_TRY_ACQUIRE(...) NY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define NY_ASSERT_CAPABILITY(x) NY_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define NY_RETURN_CAPABILITY(x) NY_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked (say why beside it).
#define NY_NO_THREAD_SAFETY_ANALYSIS NY_THREAD_ANNOTATION(no_thread_safety_analysis)
