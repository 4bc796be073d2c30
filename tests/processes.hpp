#pragma once

// Running the project's programs as a user runs them: output, exit status and standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace primesearch::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

struct Finished {
  int status = 0;
  std::string out;
  std::string err;

  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

inline std::string readAll(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The whole of a file's bytes; empty when it cannot be read.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline int temporaryFile() {
  char name[] = "/tmp/primesearch-test-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  return fd;
}

[[noreturn]] inline void execute(const std::string& program,
                                 const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Runs the program to its end with standard output to `stdoutPath`, or captured when empty.
inline Finished run(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& stdoutPath = "") {
  const int out = stdoutPath.empty() ? temporaryFile() : open(stdoutPath.c_str(), O_WRONLY);
  const int err = temporaryFile();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execute(program, arguments);
  }
  Finished finished;
  waitpid(child, &finished.status, 0);
  if (stdoutPath.empty()) {
    finished.out = readAll(out);
  }
  finished.err = readAll(err);
  close(out);
  close(err);
  return finished;
}

// Waits for the child for at most `seconds`, so that a test never hangs the suite, and kills it
// when they pass. Returns whether it ended by itself.
inline bool waitWithin(pid_t child, int seconds, int& status) {
  for (int waited = 0; waited <= seconds * 10; ++waited) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return true;
    }
    usleep(100'000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// Waits until the file open as `fd` holds something, for at most `seconds`.
inline void waitForOutput(int fd, int seconds) {
  for (int waited = 0; waited < seconds * 10 && lseek(fd, 0, SEEK_END) == 0; ++waited) {
    usleep(100'000);
  }
}

}  // namespace primesearch::testing
