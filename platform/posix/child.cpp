// The stand-in's confined children (zelvo-pac, zelvo-negotiate): code from the
// network and libraries that read files by name run in a process that gave up
// every right, never in the updater, which runs as root. The child program is
// found where the updater is installed, judged as opened and started through what
// was opened; what it is told goes through a pipe, what it answers is bounded, and
// a child that does not answer in time is killed and reaped.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The child program, opened once and judged as opened: a regular file of the
// administrator's that no one else may change, in a folder that no one else may
// change, beside this program (a build tree) or in its libexec folder (installed).
int OpenChildProgram(const char* name) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  std::string folder(self);
  folder = folder.substr(0, folder.rfind('/'));
  for (const std::string& candidate : {folder, folder + "/../libexec/zelvo-updater"}) {
    const int judged = zelvo_posix::OpenJudgedFolder(candidate, true);
    if (judged == -1) continue;
    const int program = openat(judged, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(judged);
    if (program == -1) continue;
    struct stat info {};
    if (fstat(program, &info) == 0 && S_ISREG(info.st_mode) && zelvo_posix::IsAdministratorId(info.st_uid) &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (info.st_mode & S_IXUSR) != 0) {
      return program;
    }
    close(program);
  }
  return -1;
}

// A descriptor moved above the standard three and the one the program is held at,
// so that no dup2 of the spawn's overwrites another of them.
int Above(int descriptor) {
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
  close(descriptor);
  return moved;
}

// The descriptors of one run of the child, closed however it ends; each stays
// where it was added, so that what Add returned can be changed and closed early.
struct Descriptors {
  int all[5] = {-1, -1, -1, -1, -1};
  std::size_t count = 0;
  ~Descriptors() {
    for (int descriptor : all) {
      if (descriptor >= 0) close(descriptor);
    }
  }
  int& Add(int descriptor) {
    all[count] = descriptor;
    return all[count++];
  }
};

void CloseNow(int& descriptor) {
  if (descriptor >= 0) close(descriptor);
  descriptor = -1;
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1000));
}

// Writing to a child that has gone raises SIGPIPE, which would end the updater:
// blocked on this thread while it talks to the child, and one raised by that
// talk taken back before the mask is restored.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHeld() {
    if (raised && !wasPending_) {
      const struct timespec now = {0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  bool raised = false;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace

namespace zelvo_posix {

void StartWithFreshSignals(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void AppendChildField(std::string& input, const std::string& field) {
  const std::uint32_t length = static_cast<std::uint32_t>(field.size());
  input.append(reinterpret_cast<const char*>(&length), sizeof length);
  input += field;
}

ChildOutcome RunConfinedChild(const char* name, const std::string& message, const std::vector<std::string>& variables,
                              Clock::duration wallLimit, std::size_t maxAnswer, std::string& answer) {
  answer.clear();
  Descriptors held;
  int& program = held.Add(OpenChildProgram(name));
  if (program == -1) return ChildOutcome::kNoChild;
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return ChildOutcome::kNoChild;
  int& childInput = held.Add(Above(toChild[0]));
  int& input = held.Add(Above(toChild[1]));
  if (pipe2(fromChild, O_CLOEXEC) != 0) return ChildOutcome::kNoChild;
  int& output = held.Add(Above(fromChild[0]));
  int& childOutput = held.Add(Above(fromChild[1]));
  program = Above(program);
  if (program == -1 || childInput == -1 || input == -1 || output == -1 || childOutput == -1 ||
      fcntl(input, F_SETFL, O_NONBLOCK) != 0 || fcntl(output, F_SETFL, O_NONBLOCK) != 0) {
    return ChildOutcome::kNoChild;
  }

  // Started through the descriptor that was judged, never by its name again: the
  // kernel's link to the open file is the path. Its error output is the read end
  // of its input, where nothing can be written.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput, 0);
  posix_spawn_file_actions_adddup2(&actions, childOutput, 1);
  posix_spawn_file_actions_adddup2(&actions, childInput, 2);
  posix_spawn_file_actions_adddup2(&actions, program, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  StartWithFreshSignals(attributes);
  std::string programName(name);
  char* argv[] = {&programName[0], nullptr};
  // Nothing of the updater's environment but what the caller names: the resolver
  // would take a file to read from it (HOSTALIASES), or other name servers.
  std::vector<std::string> kept(variables);
  std::vector<char*> environment;
  for (std::string& variable : kept) environment.push_back(&variable[0]);
  environment.push_back(nullptr);
  pid_t pid = 0;
  const Clock::time_point deadline = Clock::now() + wallLimit;
  const int spawned = posix_spawn(&pid, "/proc/self/fd/3", &actions, &attributes, argv, environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  CloseNow(childInput);
  CloseNow(childOutput);
  CloseNow(program);
  if (spawned != 0) return ChildOutcome::kNoChild;

  std::size_t sent = 0;
  bool overflow = false;
  {
    PipeSignalHeld signalHeld;
    while (output != -1 && Clock::now() < deadline) {
      struct pollfd watch[2] = {{output, POLLIN, 0}, {input, POLLOUT, 0}};
      const nfds_t count = input != -1 ? 2 : 1;
      const int ready = poll(watch, count, MillisecondsUntil(deadline));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (count == 2 && watch[1].revents != 0) {
        const ssize_t put = write(input, message.data() + sent, message.size() - sent);
        if (put > 0) sent += static_cast<std::size_t>(put);
        if (put < 0 && errno == EPIPE) signalHeld.raised = true;
        // All sent, or the child stopped reading: its end of the input is closed.
        if (sent == message.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) CloseNow(input);
      }
      if (watch[0].revents != 0) {
        char piece[4096];
        const ssize_t got = read(output, piece, sizeof piece);
        if (got > 0) {
          answer.append(piece, static_cast<std::size_t>(got));
          if (answer.size() > maxAnswer) {
            overflow = true;
            break;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          CloseNow(output);
        }
      }
    }
    CloseNow(input);
  }
  const bool answered = output == -1 && !overflow;
  CloseNow(output);

  // The child has answered and ends now, or it is past its time.
  int status = 0;
  pid_t ended = 0;
  while (answered && (ended = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // Reaped by someone else (SIGCHLD ignored): its pid is no longer ours to signal.
  if (ended == -1 && errno == ECHILD) return ChildOutcome::kNoAnswer;
  if (ended <= 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return ChildOutcome::kNoAnswer;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty()) return ChildOutcome::kNoAnswer;
  return ChildOutcome::kAnswered;
}

}  // namespace zelvo_posix

