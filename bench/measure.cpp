// measure: runs one program and reports its wall time, CPU time and peak
// resident memory, like GNU time's "%e %U %S %M" but to the microsecond:
// the benchmark's 1 MiB downloads take a few milliseconds.
//
//   measure [--timeout SECONDS] RESULT_FILE PROGRAM [ARGS...]
//
// RESULT_FILE gets one line "wall_s user_s sys_s maxrss_kib". The exit code
// is the program's (128 + signal when it was killed, 124 on the time-out).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t timedOut = 0;

void OnAlarm(int) { timedOut = 1; }

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  unsigned timeout = 0;
  if (argc > 2 && std::strcmp(argv[1], "--timeout") == 0) {
    timeout = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    first = 3;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: measure [--timeout SECONDS] RESULT_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* resultPath = argv[first];
  char** program = argv + first + 1;

  // No SA_RESTART: the alarm must interrupt wait4.
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);

  const double start = Now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (child == 0) {
    execvp(program[0], program);
    std::fprintf(stderr, "measure: cannot run %s: %s\n", program[0], std::strerror(errno));
    _exit(127);
  }
  if (timeout > 0) alarm(timeout);

  int status = 0;
  rusage usage{};
  for (;;) {
    if (wait4(child, &status, 0, &usage) == child) break;
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 2;
    }
    if (timedOut) kill(child, SIGKILL);
  }
  const double wall = Now() - start;

  FILE* out = std::fopen(resultPath, "w");
  if (!out) {
    std::perror("measure: result file");
    return 2;
  }
  // ru_maxrss is in KiB on Linux.
  std::fprintf(out, "%.6f %.6f %.6f %ld\n", wall, Seconds(usage.ru_utime),
               Seconds(usage.ru_stime), usage.ru_maxrss);
  std::fclose(out);

  if (timedOut) {
    std::fprintf(stderr, "measure: %s ran past %u s and was killed\n", program[0], timeout);
    return 124;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
