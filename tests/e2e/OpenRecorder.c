/* A preload library for tests: appends the path of every file or directory the process opens
 * (open, openat, fopen, opendir and their variants) to the file named by TOLA_TEST_OPEN_LOG, one
 * line each, then does the open as asked. Records the attempt, whether the path exists or not. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void Record(const char* path) {
  static int log = -2;
  if (log == -2) {
    const char* name = getenv("TOLA_TEST_OPEN_LOG");
    /* The raw call, so the log's own open is neither recorded nor redirected. */
    log = name != NULL ? (int)syscall(SYS_openat, AT_FDCWD, name,
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                       : -1;
  }
  if (log < 0 || path == NULL) return;
  char line[4096];
  const size_t length = strnlen(path, sizeof line - 1);
  memcpy(line, path, length);
  line[length] = '\n';
  (void)!write(log, line, length + 1);
}

/* POSIX guarantees a function address survives the round trip through void*. */
#define NEXT(name) (__extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name))

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

/* The open calls that may take a mode after their flags. */
#define RECORDING_OPEN(name)                      \
  int name(const char* path, int flags, ...) {    \
    va_list arguments;                            \
    va_start(arguments, flags);                   \
    const mode_t mode = ModeOf(flags, arguments); \
    va_end(arguments);                            \
    Record(path);                                 \
    return NEXT(name)(path, flags, mode);         \
  }
#define RECORDING_OPENAT(name)                                \
  int name(int directory, const char* path, int flags, ...) { \
    va_list arguments;                                        \
    va_start(arguments, flags);                               \
    const mode_t mode = ModeOf(flags, arguments);             \
    va_end(arguments);                                        \
    Record(path);                                             \
    return NEXT(name)(directory, path, flags, mode);          \
  }

RECORDING_OPEN(open)
RECORDING_OPEN(open64)
RECORDING_OPENAT(openat)
RECORDING_OPENAT(openat64)

/* What the fortified inline open calls. */
int __open_2(const char* path, int flags) {
  Record(path);
  return NEXT(open)(path, flags);
}

int __open64_2(const char* path, int flags) {
  Record(path);
  return NEXT(open64)(path, flags);
}

int __openat_2(int directory, const char* path, int flags) {
  Record(path);
  return NEXT(openat)(directory, path, flags);
}

int __openat64_2(int directory, const char* path, int flags) {
  Record(path);
  return NEXT(openat64)(directory, path, flags);
}

FILE* fopen(const char* path, const char* mode) {
  Record(path);
  return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  Record(path);
  return NEXT(fopen64)(path, mode);
}

DIR* opendir(const char* path) {
  Record(path);
  return NEXT(opendir)(path);
}
