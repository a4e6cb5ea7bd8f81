// CreateProcessA of the stand-in: what the child receives, and what it refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/internal.h"
#include "platform/win32.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

class Process : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELVO_PROBE_OUT", (dir / "probe.txt").c_str(), 1); }
  void TearDown() override { unsetenv("ZELVO_PROBE_OUT"); }

  // Starts the command line, waits for the child and returns what it wrote.
  std::string Run(const std::string& commandLine) {
    std::remove((dir / "probe.txt").c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = commandLine;
    EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << commandLine << ": error " << GetLastError();
    if (process.hProcess == nullptr) return std::string();
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(process.hThread));
    EXPECT_TRUE(CloseHandle(process.hProcess));
    return ReadFile(dir / "probe.txt");
  }

  static std::string Arguments(const std::string& probeOutput) {
    std::string arguments;
    std::size_t start = 0;
    while (start < probeOutput.size()) {
      const std::size_t end = probeOutput.find('\n', start);
      const std::string line = probeOutput.substr(start, end - start);
      if (line.rfind("argument ", 0) == 0) arguments += line.substr(9);
      start = end + 1;
    }
    return arguments;
  }

  // A copy of the probe at path, with the given mode.
  void PlaceProbe(const std::string& path, mode_t mode) {
    WriteFile(path, ReadFile(ZELVO_PROCESS_PROBE_BINARY));
    chmod(path.c_str(), mode);
  }

  TempDir dir;
};

TEST_F(Process, ChildReceivesTheArgumentsAsWindowsSplitsThem) {
  const std::string probe = dir / "probe";
  const std::string spaced = dir / "Program Files/Zelvo Setup.exe";
  MakeDirs(dir / "Program Files");
  PlaceProbe(probe, 0755);
  PlaceProbe(spaced, 0755);
  struct {
    std::string line;
    std::string arguments;  // each as [..]
  } cases[] = {
      {"\"" + probe + "\"  /verysilent", "[/verysilent]"},
      {"\"" + spaced + "\"  /verysilent", "[/verysilent]"},
      {probe + " a  b\t c", "[a][b][c]"},
      {"\"" + probe + "\"", ""},
      {"\"" + probe + "\"   ", ""},
      {probe + " \"two words\" x\\\"y a\\\\\"b c\" \"\"", "[two words][x\"y][a\\b c][]"},
      {probe + " a\\\\b \"in \"\"quotes\"\"\" \\\\server\\share", "[a\\\\b][in \"quotes\"][\\\\server\\share]"},
      {probe + " $HOME;echo `id` >x", "[$HOME;echo][`id`][>x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Arguments(Run(c.line)), c.arguments);
  }
  EXPECT_FALSE(Exists(dir / "x")) << "a shell ran the command line";
}

// The log file, sockets and every other descriptor of ours stay ours.
TEST_F(Process, ChildGetsOnlyTheStandardDescriptorsOurFolderAndEnvironment) {
  const std::string probe = dir / "probe";
  PlaceProbe(probe, 0755);
  const int plain = open((dir / "held.txt").c_str(), O_CREAT | O_WRONLY, 0644);  // no O_CLOEXEC
  ASSERT_GE(plain, 3);
  const std::string output = Run("\"" + probe + "\"  /verysilent");
  close(plain);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The probe found ZELVO_PROBE_OUT, so it has our environment.
  EXPECT_EQ(output, "argument [/verysilent]\nfd 0\nfd 1\nfd 2\ncwd " + std::string(cwd) + "\n");
}

TEST_F(Process, ProgramWithoutItsExecuteBitGetsTheOwnersBitAndRuns) {
  const std::string probe = dir / "ZelvoSetup.exe";
  PlaceProbe(probe, 0644);
  EXPECT_EQ(Arguments(Run("\"" + probe + "\"  /verysilent")), "[/verysilent]");
  struct stat info {};
  ASSERT_EQ(stat(probe.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0744u);
}

TEST_F(Process, ProgramThatCannotStartFailsTheCallAndLeavesNoChild) {
  MakeDirs(dir / "folder");
  WriteFile(dir / "text.exe", "this is no program\n");
  WriteFile(dir / "empty.exe", "");
  struct {
    std::string line;
    DWORD error;
  } cases[] = {
      {"\"" + dir / "missing.exe" + "\"  /verysilent", ERROR_FILE_NOT_FOUND},
      {"\"" + dir / "no-folder/setup.exe" + "\"  /verysilent", ERROR_FILE_NOT_FOUND},
      {"\"\"  /verysilent", ERROR_FILE_NOT_FOUND},
      {"\"" + dir / "folder" + "\"  /verysilent", ERROR_ACCESS_DENIED},
      {"\"" + dir / "text.exe" + "\"  /verysilent", ERROR_BAD_EXE_FORMAT},
      {"\"" + dir / "empty.exe" + "\"  /verysilent", ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = c.line;
    SetLastError(0);
    EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &process));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(process.hProcess, nullptr);
    EXPECT_EQ(process.hThread, nullptr);
    // Nothing half-started: no child of ours, running or ended.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(Process, WaitReapsAChildKilledBySignal) {
  const std::string script = dir / "crash.sh";
  WriteFile(script, "#!/bin/sh\nkill -s SEGV $$\n");
  chmod(script.c_str(), 0755);
  std::string line = "\"" + script + "\"  /verysilent";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
