/* ThreadSanitizer sees a lock only through the calls it intercepts, such as
 * pthread_mutex_lock. GLib's GMutex and GCond are built on the kernel's
 * futex inside an uninstrumented library, GAsyncQueue hands items over
 * under such a lock, and GStreamer frees an object when an atomic count in
 * its own code drops to zero: to the checker, every field a GMutex guards
 * (GStreamer's object lock, the plugin's reader state) and every buffer
 * passed on looks shared without synchronisation. Linked into the test
 * binary of a ThreadSanitizer build, these wrappers tell the checker what
 * each call does and then make GLib's or GStreamer's own; the binary
 * exports them, so callers in GStreamer and in the plugin bind to them
 * (GLib's calls to itself do not: tests/reliability/suppressions/tsan.supp
 * covers those). Nothing else changes: the locks are still GLib's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>
#include <stdlib.h>
#include <string.h>

/* GLib's own function of that name, found at its first call, which may
 * come from two threads at once (copied, since ISO C has no cast from
 * dlsym's pointer to a function's). */
#define GLIB_REAL(name, type)                                  \
  static type real_##name(void) {                              \
    static type found;                                         \
    type function = __atomic_load_n(&found, __ATOMIC_ACQUIRE); \
    if (function == NULL) {                                    \
      void *symbol = dlsym(RTLD_NEXT, #name);                  \
      if (symbol == NULL) abort(); /* GLib is linked in */     \
      memcpy(&function, &symbol, sizeof(function));            \
      __atomic_store_n(&found, function, __ATOMIC_RELEASE);    \
    }                                                          \
    return function;                                           \
  }

/* The GStreamer tests check for races, not for lock orders: with its locks
 * seen, GStreamer's own orders (a ring buffer's lock held while it calls the
 * element, the element's held while it takes the ring buffer apart) show as
 * cycles that its other rules keep from closing. TSAN_OPTIONS can still
 * turn the check on. */
const char *__tsan_default_options(void);
const char *__tsan_default_options(void) {
  return "detect_deadlocks=0";
}

typedef void (*MutexCall)(GMutex *);
typedef gboolean (*MutexTry)(GMutex *);
typedef void (*CondWait)(GCond *, GMutex *);
typedef gboolean (*CondWaitUntil)(GCond *, GMutex *, gint64);

GLIB_REAL(g_mutex_lock, MutexCall)
GLIB_REAL(g_mutex_unlock, MutexCall)
GLIB_REAL(g_mutex_trylock, MutexTry)
GLIB_REAL(g_mutex_clear, MutexCall)
GLIB_REAL(g_cond_wait, CondWait)
GLIB_REAL(g_cond_wait_until, CondWaitUntil)

void g_mutex_lock(GMutex *mutex) {
  __tsan_mutex_pre_lock(mutex, 0);
  real_g_mutex_lock()(mutex);
  __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean g_mutex_trylock(GMutex *mutex) {
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const gboolean locked = real_g_mutex_trylock()(mutex);
  __tsan_mutex_post_lock(mutex, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
  return locked;
}

void g_mutex_unlock(GMutex *mutex) {
  __tsan_mutex_pre_unlock(mutex, 0);
  real_g_mutex_unlock()(mutex);
  __tsan_mutex_post_unlock(mutex, 0);
}

void g_mutex_clear(GMutex *mutex) {
  __tsan_mutex_destroy(mutex, 0);
  real_g_mutex_clear()(mutex);
}

/* GRecMutex is a pthread mutex that GLib makes recursive where the checker
 * does not look (tsan.supp): said here, since its callers lock it again. */
typedef void (*RecMutexCall)(GRecMutex *);
typedef gboolean (*RecMutexTry)(GRecMutex *);
GLIB_REAL(g_rec_mutex_lock, RecMutexCall)
GLIB_REAL(g_rec_mutex_unlock, RecMutexCall)
GLIB_REAL(g_rec_mutex_trylock, RecMutexTry)
GLIB_REAL(g_rec_mutex_clear, RecMutexCall)

void g_rec_mutex_lock(GRecMutex *mutex) {
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_write_reentrant);
  real_g_rec_mutex_lock()(mutex);
  __tsan_mutex_post_lock(mutex, __tsan_mutex_write_reentrant, 0);
}

gboolean g_rec_mutex_trylock(GRecMutex *mutex) {
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_write_reentrant | __tsan_mutex_try_lock);
  const gboolean locked = real_g_rec_mutex_trylock()(mutex);
  __tsan_mutex_post_lock(mutex,
                         __tsan_mutex_write_reentrant |
                             (locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed),
                         0);
  return locked;
}

void g_rec_mutex_unlock(GRecMutex *mutex) {
  __tsan_mutex_pre_unlock(mutex, 0);
  real_g_rec_mutex_unlock()(mutex);
  __tsan_mutex_post_unlock(mutex, 0);
}

void g_rec_mutex_clear(GRecMutex *mutex) {
  __tsan_mutex_destroy(mutex, 0);
  real_g_rec_mutex_clear()(mutex);
}

/* A wait gives the mutex up and takes it again. */
void g_cond_wait(GCond *cond, GMutex *mutex) {
  __tsan_mutex_pre_unlock(mutex, 0);
  __tsan_mutex_post_unlock(mutex, 0);
  real_g_cond_wait()(cond, mutex);
  __tsan_mutex_pre_lock(mutex, 0);
  __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time) {
  __tsan_mutex_pre_unlock(mutex, 0);
  __tsan_mutex_post_unlock(mutex, 0);
  const gboolean signalled = real_g_cond_wait_until()(cond, mutex, end_time);
  __tsan_mutex_pre_lock(mutex, 0);
  __tsan_mutex_post_lock(mutex, 0, 0);
  return signalled;
}

/* A queue hands what was pushed to the thread that pops it. */
typedef void (*QueuePush)(GAsyncQueue *, gpointer);
typedef gpointer (*QueuePop)(GAsyncQueue *);
typedef gpointer (*QueueTimeoutPop)(GAsyncQueue *, guint64);
GLIB_REAL(g_async_queue_push, QueuePush)
GLIB_REAL(g_async_queue_push_front, QueuePush)
GLIB_REAL(g_async_queue_pop, QueuePop)
GLIB_REAL(g_async_queue_try_pop, QueuePop)
GLIB_REAL(g_async_queue_timeout_pop, QueueTimeoutPop)

void g_async_queue_push(GAsyncQueue *queue, gpointer data) {
  __tsan_release(queue);
  real_g_async_queue_push()(queue, data);
}
void g_async_queue_push_front(GAsyncQueue *queue, gpointer data) {
  __tsan_release(queue);
  real_g_async_queue_push_front()(queue, data);
}
gpointer g_async_queue_pop(GAsyncQueue *queue) {
  gpointer data = real_g_async_queue_pop()(queue);
  __tsan_acquire(queue);
  return data;
}
gpointer g_async_queue_try_pop(GAsyncQueue *queue) {
  gpointer data = real_g_async_queue_try_pop()(queue);
  __tsan_acquire(queue);
  return data;
}
gpointer g_async_queue_timeout_pop(GAsyncQueue *queue, guint64 timeout) {
  gpointer data = real_g_async_queue_timeout_pop()(queue, timeout);
  __tsan_acquire(queue);
  return data;
}

/* The last reference's release frees what every holder used. */
typedef void (*Unref)(gpointer);
GLIB_REAL(gst_mini_object_unref, Unref)
GLIB_REAL(g_object_unref, Unref)
void gst_mini_object_unref(gpointer object) {
  __tsan_release(object);
  __tsan_acquire(object);
  real_gst_mini_object_unref()(object);
}
void g_object_unref(gpointer object) {
  __tsan_release(object);
  __tsan_acquire(object);
  real_g_object_unref()(object);
}
