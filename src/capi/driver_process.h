#pragma once
// For the driver's tests: runs the built driver program (QOX_DRIVER_PATH) as
// a child with standard input from /dev/null and collects what it prints.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qox_driver_test {

struct DriverRun {
  int status = -1;
  std::string output;
};

// `home`: HOME of the child (unset: the test's own). `withStandardError`:
// standard error is collected too, else it stays the test's.
inline DriverRun RunDriver(std::vector<std::string> args, const std::optional<std::filesystem::path>& home = {},
                           bool withStandardError = false) {
  DriverRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (withStandardError) ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    if (home) ::setenv("HOME", home->c_str(), 1);
    args.insert(args.begin(), QOX_DRIVER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qox_driver_test
