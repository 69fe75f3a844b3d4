/* cvd-clock-step.so: preloaded into one child process, it makes that
 * process see the system clock step back. CLOCK_REALTIME reads
 * CVD_CLOCK_STEP_S seconds ahead until CVD_CLOCK_STEP_AT seconds after the
 * process started, then the true time. The player library's timed waits,
 * which take an absolute CLOCK_REALTIME deadline, are carried out in short
 * monotonic slices against the clock the process sees, so a wait under way
 * at the step lasts as much longer as it would on a machine whose clock was
 * set back. Other callers' timed waits are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int (*realClockGettime)(clockid_t, struct timespec*);
static int (*realTimedwait)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
static double stepAt = -1.0;
static double stepSeconds = 0.0;
static double startedAt = 0.0;

static double seconds(const struct timespec* t) { return (double)t->tv_sec + (double)t->tv_nsec / 1e9; }

static void toTimespec(double value, struct timespec* t) {
  t->tv_sec = (time_t)value;
  t->tv_nsec = (long)((value - (double)t->tv_sec) * 1e9);
}

static double monotonicNow(void) {
  struct timespec t;
  realClockGettime(CLOCK_MONOTONIC, &t);
  return seconds(&t);
}

static void setUp(void) {
  if (realClockGettime) return;
  realClockGettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  realTimedwait = (int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*))dlvsym(
      RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
  const char* at = getenv("CVD_CLOCK_STEP_AT");
  const char* size = getenv("CVD_CLOCK_STEP_S");
  stepAt = at ? atof(at) : -1.0;
  stepSeconds = size ? atof(size) : 0.0;
  startedAt = monotonicNow();
}

int clock_gettime(clockid_t id, struct timespec* t) {
  setUp();
  const int rc = realClockGettime(id, t);
  if (rc == 0 && id == CLOCK_REALTIME && stepAt >= 0.0 && monotonicNow() - startedAt < stepAt)
    toTimespec(seconds(t) + stepSeconds, t);
  return rc;
}

static int calledFromPlayerLibrary(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libmpv");
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  setUp();
  if (!calledFromPlayerLibrary(__builtin_return_address(0))) return realTimedwait(cond, mutex, deadline);
  const double until = seconds(deadline);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double left = until - seconds(&now);
    if (left <= 0.0) return ETIMEDOUT;
    if (left > 0.02) left = 0.02;
    struct timespec slice;
    toTimespec(monotonicNow() + left, &slice);
    const int rc = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &slice);
    if (rc != ETIMEDOUT) return rc;
  }
}
