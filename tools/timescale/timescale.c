/* Runs the clocks of a process faster by one factor, and shortens its waits by the
 * same factor, so that Wine (wineserver and the Windows programs it runs) can be
 * tested through waits of minutes in seconds. Loaded with LD_PRELOAD into every
 * process of one Wine prefix; built for i386 and for x86_64.
 *
 *   ZELVO_TIME_SCALE  the factor, for example 100 (unset, or below 1: no change)
 *   ZELVO_TIME_BASE   the real time, in whole seconds since 1970, from which the
 *                     clocks run faster (unset: when the library was loaded)
 *
 * Every process of a prefix must be given the same base: wineserver and its clients
 * compare their clocks, and a wait may be given as an absolute time.
 *
 * A clock reads base + (now - base) * factor. The monotonic clocks have no common
 * base of their own, so each process takes as theirs the monotonic time at which the
 * real-time clock read the base.
 *
 * libfaketime does this for programs built with 32-bit time, but an i386 Wine built
 * with 64-bit time calls __clock_gettime64, __select64 and the like, which it does
 * not replace. Both forms are replaced here: the plain names and, on i386, their
 * 64-bit-time forms. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))
#define NS 1000000000LL

/* The kernel's 64-bit-time structures, whatever the width of time_t here. */
struct ts64 {
  int64_t sec;
  int64_t nsec;
};
struct tv64 {
  int64_t sec;
  int64_t usec;
};

static double factor = 1.0;
static int active;
/* The base of each clock, in nanoseconds, indexed by clock id (REALTIME 0,
 * MONOTONIC 1, MONOTONIC_RAW 4, REALTIME_COARSE 5, MONOTONIC_COARSE 6, BOOTTIME 7). */
#define CLOCKS 8
static int64_t base[CLOCKS];
static int scaled[CLOCKS];

/* On x86_64 the plain names take the same structures as the 64-bit-time forms. */
static int (*real_clock_gettime)(clockid_t, struct ts64*);
static int (*real_clock_nanosleep)(clockid_t, int, const struct ts64*, struct ts64*);
static int (*real_ppoll)(struct pollfd*, nfds_t, const struct ts64*, const sigset_t*);
static int (*real_select)(int, fd_set*, fd_set*, fd_set*, struct tv64*);
#if defined(__i386__)
#define GETTIME_NAME "__clock_gettime64"
#define NANOSLEEP_NAME "__clock_nanosleep_time64"
#define PPOLL_NAME "__ppoll64"
#define SELECT_NAME "__select64"
#else
#define GETTIME_NAME "clock_gettime"
#define NANOSLEEP_NAME "clock_nanosleep"
#define PPOLL_NAME "ppoll"
#define SELECT_NAME "select"
#endif
static int (*real_epoll_wait)(int, struct epoll_event*, int, int);
static int (*real_epoll_pwait)(int, struct epoll_event*, int, int, const sigset_t*);
static int (*real_kill)(pid_t, int);

static int64_t read_real(clockid_t clock) {
  struct ts64 now;
  if (real_clock_gettime(clock, &now) != 0) return -1;
  return now.sec * NS + now.nsec;
}

__attribute__((constructor)) static void start(void) {
  real_clock_gettime = dlsym(RTLD_NEXT, GETTIME_NAME);
  real_clock_nanosleep = dlsym(RTLD_NEXT, NANOSLEEP_NAME);
  real_ppoll = dlsym(RTLD_NEXT, PPOLL_NAME);
  real_select = dlsym(RTLD_NEXT, SELECT_NAME);
  real_epoll_wait = dlsym(RTLD_NEXT, "epoll_wait");
  real_epoll_pwait = dlsym(RTLD_NEXT, "epoll_pwait");
  real_kill = dlsym(RTLD_NEXT, "kill");
  if (!real_clock_gettime || !real_clock_nanosleep || !real_ppoll || !real_select || !real_epoll_wait ||
      !real_epoll_pwait || !real_kill) {
    return;
  }
  const char* text = getenv("ZELVO_TIME_SCALE");
  if (text == NULL || strtod(text, NULL) < 1.0) return;
  factor = strtod(text, NULL);

  const int64_t realtime = read_real(CLOCK_REALTIME);
  const char* base_text = getenv("ZELVO_TIME_BASE");
  const int64_t real_base = base_text != NULL ? strtoll(base_text, NULL, 10) * NS : realtime;
  const clockid_t clocks[] = {CLOCK_REALTIME,        CLOCK_MONOTONIC,        CLOCK_MONOTONIC_RAW,
                              CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME};
  for (unsigned i = 0; i < sizeof clocks / sizeof clocks[0]; ++i) {
    const int64_t now = clocks[i] == CLOCK_REALTIME ? realtime : read_real(clocks[i]);
    if (now < 0) continue;
    base[clocks[i]] = clocks[i] == CLOCK_REALTIME || clocks[i] == CLOCK_REALTIME_COARSE
                          ? real_base
                          : now - (realtime - real_base);
    scaled[clocks[i]] = 1;
  }
  active = 1;
}

static int is_scaled(clockid_t clock) { return active && clock >= 0 && clock < CLOCKS && scaled[clock]; }

static int64_t faster(clockid_t clock, int64_t real) {
  return base[clock] + (int64_t)((double)(real - base[clock]) * factor);
}

/* A real time from a faked one, for an absolute wait. */
static int64_t slower(clockid_t clock, int64_t faked) {
  return base[clock] + (int64_t)((double)(faked - base[clock]) / factor);
}

/* A faked span in real nanoseconds, rounded up: a wait never ends early. */
static int64_t shorter(int64_t span) {
  if (span <= 0) return span;
  const int64_t real = (int64_t)((double)span / factor);
  return real < 1 ? 1 : real + 1;
}

static int64_t longer(int64_t span) { return (int64_t)((double)span * factor); }

static int shorter_ms(int timeout) {
  if (!active || timeout <= 0) return timeout;
  const int64_t real = (shorter((int64_t)timeout * 1000000) + 999999) / 1000000;
  return (int)real;
}

/* ---- clocks ------------------------------------------------------------------- */

static int gettime(clockid_t clock, int64_t* sec, int64_t* nsec) {
  const int64_t real = read_real(clock);
  if (real < 0) return -1;
  const int64_t value = is_scaled(clock) ? faster(clock, real) : real;
  *sec = value / NS;
  *nsec = value % NS;
  return 0;
}

EXPORT int clock_gettime(clockid_t clock, struct timespec* out) {
  int64_t sec, nsec;
  if (gettime(clock, &sec, &nsec) != 0) return -1;
  out->tv_sec = (time_t)sec;
  out->tv_nsec = (long)nsec;
  return 0;
}

EXPORT int gettimeofday(struct timeval* out, void* zone) {
  (void)zone;
  int64_t sec, nsec;
  if (gettime(CLOCK_REALTIME, &sec, &nsec) != 0) return -1;
  out->tv_sec = (time_t)sec;
  out->tv_usec = (suseconds_t)(nsec / 1000);
  return 0;
}

EXPORT time_t time(time_t* out) {
  int64_t sec, nsec;
  if (gettime(CLOCK_REALTIME, &sec, &nsec) != 0) return (time_t)-1;
  if (out != NULL) *out = (time_t)sec;
  return (time_t)sec;
}

#if defined(__i386__)
EXPORT int __clock_gettime64(clockid_t clock, struct ts64* out) {
  return gettime(clock, &out->sec, &out->nsec);
}

EXPORT int __gettimeofday64(struct tv64* out, void* zone) {
  (void)zone;
  int64_t nsec;
  if (out == NULL) return 0;
  if (gettime(CLOCK_REALTIME, &out->sec, &nsec) != 0) return -1;
  out->usec = nsec / 1000;
  return 0;
}

EXPORT int64_t __time64(int64_t* out) {
  int64_t sec, nsec;
  if (gettime(CLOCK_REALTIME, &sec, &nsec) != 0) return -1;
  if (out != NULL) *out = sec;
  return sec;
}
#endif

/* ---- waits -------------------------------------------------------------------- */

/* A sleep of a faked span (relative) or until a faked time (absolute), in real time
 * through the real clock_nanosleep. The remaining span, when asked for, is faked. */
static int sleep_ns(clockid_t clock, int flags, int64_t value, int64_t* remaining) {
  int64_t real;
  if (!active) {
    real = value;
  } else if (flags & TIMER_ABSTIME) {
    real = is_scaled(clock) ? slower(clock, value) : value;
  } else {
    real = shorter(value);
  }
  struct ts64 request = {real / NS, real % NS}, left = {0, 0};
  const int result = real_clock_nanosleep(clock, flags, &request, &left);
  if (remaining != NULL) {
    const int64_t rest = left.sec * NS + left.nsec;
    *remaining = active ? longer(rest) : rest;
  }
  return result;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
  int64_t rest = 0;
  const int result =
      sleep_ns(clock, flags, (int64_t)request->tv_sec * NS + request->tv_nsec, remaining ? &rest : NULL);
  if (remaining != NULL && result == EINTR && !(flags & TIMER_ABSTIME)) {
    remaining->tv_sec = (time_t)(rest / NS);
    remaining->tv_nsec = (long)(rest % NS);
  }
  return result;
}

EXPORT int nanosleep(const struct timespec* request, struct timespec* remaining) {
  const int result = clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
  if (result == 0) return 0;
  errno = result;
  return -1;
}

#if defined(__i386__)
EXPORT int __clock_nanosleep_time64(clockid_t clock, int flags, const struct ts64* request, struct ts64* remaining) {
  int64_t rest = 0;
  const int result = sleep_ns(clock, flags, request->sec * NS + request->nsec, remaining ? &rest : NULL);
  if (remaining != NULL && result == EINTR && !(flags & TIMER_ABSTIME)) {
    remaining->sec = rest / NS;
    remaining->nsec = rest % NS;
  }
  return result;
}

EXPORT int __nanosleep64(const struct ts64* request, struct ts64* remaining) {
  const int result = __clock_nanosleep_time64(CLOCK_MONOTONIC, 0, request, remaining);
  if (result == 0) return 0;
  errno = result;
  return -1;
}
#endif

static int ppoll_ns(struct pollfd* fds, nfds_t count, const int64_t* timeout, const sigset_t* mask) {
  if (timeout == NULL) return real_ppoll(fds, count, NULL, mask);
  const int64_t real = active ? shorter(*timeout) : *timeout;
  const struct ts64 span = {real / NS, real % NS};
  return real_ppoll(fds, count, &span, mask);
}

EXPORT int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (timeout < 0) return ppoll_ns(fds, count, NULL, NULL);
  const int64_t span = (int64_t)timeout * 1000000;
  return ppoll_ns(fds, count, &span, NULL);
}

EXPORT int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  if (timeout == NULL) return ppoll_ns(fds, count, NULL, mask);
  const int64_t span = (int64_t)timeout->tv_sec * NS + timeout->tv_nsec;
  return ppoll_ns(fds, count, &span, mask);
}

#if defined(__i386__)
EXPORT int __ppoll64(struct pollfd* fds, nfds_t count, const struct ts64* timeout, const sigset_t* mask) {
  if (timeout == NULL) return ppoll_ns(fds, count, NULL, mask);
  const int64_t span = timeout->sec * NS + timeout->nsec;
  return ppoll_ns(fds, count, &span, mask);
}
#endif

/* select counts its time-out down to what is left, as Linux does; what is left is
 * given back in faked time. */
static int select_us(int count, fd_set* in, fd_set* out, fd_set* error, int64_t* timeout) {
  struct tv64 span, *pointer = NULL;
  if (timeout != NULL) {
    const int64_t real = active ? (shorter(*timeout * 1000) + 999) / 1000 : *timeout;
    span.sec = real / 1000000;
    span.usec = real % 1000000;
    pointer = &span;
  }
  const int result = real_select(count, in, out, error, pointer);
  if (timeout != NULL) {
    const int64_t left = span.sec * 1000000 + span.usec;
    *timeout = active ? longer(left * 1000) / 1000 : left;
  }
  return result;
}

EXPORT int select(int count, fd_set* in, fd_set* out, fd_set* error, struct timeval* timeout) {
  if (timeout == NULL) return select_us(count, in, out, error, NULL);
  int64_t span = (int64_t)timeout->tv_sec * 1000000 + timeout->tv_usec;
  const int result = select_us(count, in, out, error, &span);
  timeout->tv_sec = (time_t)(span / 1000000);
  timeout->tv_usec = (suseconds_t)(span % 1000000);
  return result;
}

#if defined(__i386__)
EXPORT int __select64(int count, fd_set* in, fd_set* out, fd_set* error, struct tv64* timeout) {
  if (timeout == NULL) return select_us(count, in, out, error, NULL);
  int64_t span = timeout->sec * 1000000 + timeout->usec;
  const int result = select_us(count, in, out, error, &span);
  timeout->sec = span / 1000000;
  timeout->usec = span % 1000000;
  return result;
}
#endif

EXPORT int epoll_wait(int fd, struct epoll_event* events, int most, int timeout) {
  return real_epoll_wait(fd, events, most, shorter_ms(timeout));
}

EXPORT int epoll_pwait(int fd, struct epoll_event* events, int most, int timeout, const sigset_t* mask) {
  return real_epoll_pwait(fd, events, most, shorter_ms(timeout), mask);
}

/* ---- the end of another process ------------------------------------------------ */

/* wineserver kills a process that is still there a second after its last thread
 * ended. That second is on the sped-up clock: 10 ms at x100, less than a process
 * run through qemu's emulator takes to unwind its C runtime and leave, and the
 * process then ends with 137 instead of its exit code. The grace is given in real
 * time instead, in a thread of its own, so that the server goes on meanwhile: what
 * a process does after its last thread is no wait of the program's, but the
 * machine's work. A process that is still there after it is killed as before. */
#define GRACE_NS (10 * NS)
#define GRACE_STEP_NS (5 * 1000000LL)

/* Reads the start of /proc/PID/NAME into `text`, as a string; 0 once the process is gone. */
static int read_proc(pid_t pid, const char* name, char* text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t length = read(fd, text, size - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  return 1;
}

/* The start time of a process, from /proc/PID/stat, or 0 once it is gone: a number
 * that also tells it apart from a later process of the same id. A process whose
 * first thread has ended shows as a zombie while its other threads still run: only
 * a zombie with no thread left is gone. */
static unsigned long long start_time(pid_t pid) {
  char text[2048];
  if (!read_proc(pid, "stat", text, sizeof text)) return 0;
  /* The name, in parentheses, may hold blanks: the fields are counted after it. */
  const char* field = strrchr(text, ')');
  if (field == NULL || field[1] != ' ') return 0;
  const char state = field[2];
  /* The blank before field i, from the state (3) to the start time (22): stopping
   * one short reads field 21, which Linux keeps at 0, and every kill went through. */
  for (int i = 3; i <= 22 && field != NULL; ++i) field = strchr(field + 1, ' ');
  const unsigned long long started = field != NULL ? strtoull(field + 1, NULL, 10) : 0;
  if (state != 'Z' && state != 'X') return started;
  if (!read_proc(pid, "status", text, sizeof text)) return 0;
  const char* threads = strstr(text, "\nThreads:");
  return threads != NULL && strtol(threads + 9, NULL, 10) > 1 ? started : 0;
}

struct doomed {
  pid_t pid;
  unsigned long long started;
};

static void* kill_after_grace(void* argument) {
  const struct doomed process = *(struct doomed*)argument;
  free(argument);
  const struct ts64 step = {0, GRACE_STEP_NS};
  for (int64_t waited = 0; waited < GRACE_NS; waited += GRACE_STEP_NS) {
    if (start_time(process.pid) != process.started) return NULL;
    real_clock_nanosleep(CLOCK_MONOTONIC, 0, &step, NULL);
  }
  if (start_time(process.pid) == process.started) real_kill(process.pid, SIGKILL);
  return NULL;
}

EXPORT int kill(pid_t pid, int signal) {
  if (!active || signal != SIGKILL || pid <= 0 || pid == getpid()) return real_kill(pid, signal);
  const unsigned long long started = start_time(pid);
  struct doomed* process = started != 0 ? malloc(sizeof *process) : NULL;
  if (process == NULL) return real_kill(pid, signal);
  process->pid = pid;
  process->started = started;
  /* The thread takes no signal: the server's handlers stay with its own thread. */
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, kill_after_grace, process);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  if (created != 0) {
    free(process);
    return real_kill(pid, signal);
  }
  return 0;
}
