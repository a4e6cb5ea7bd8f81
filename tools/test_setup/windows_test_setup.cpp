// Stands in for the product's installer in the Windows tests, as zelvo-test-setup
// does on POSIX. Started as "<folder>\ZelvoSetup.exe /verysilent", it installs into
// <folder>: it writes the record's "Path" and "Version" and makes the version
// folder. What it does is chosen by the environment it inherits:
//   ZELVO_TEST_SETUP_VERSION  the version it installs (default 2.1.0.0)
//   ZELVO_TEST_SETUP_FOLDER   "no": write the record but make no version folder
//   ZELVO_TEST_SETUP_EXIT     its exit code (default 0)
//   ZELVO_TEST_SETUP_SLEEP    seconds it runs before installing
//   ZELVO_TEST_SETUP_WAIT_FOR a file: it runs until the file is there, then installs
//   ZELVO_TEST_SETUP_RECORD   a file that gets its raw command line, one line per
//                             argument, and "done"
// The record is written where a 32-bit installer writes it: in the 32-bit registry
// view, whichever build this is.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Variable(const char* name, const char* fallback) {
  char buffer[1024];
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return length == 0 || length >= sizeof buffer ? fallback : std::string(buffer, length);
}

void Record(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  if (std::FILE* out = std::fopen(file.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), out);
    std::fclose(out);
  }
}

bool SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  char self[MAX_PATH + 1] = {0};
  GetModuleFileNameA(NULL, self, MAX_PATH);
  std::string folder = self;
  folder = folder.substr(0, folder.rfind('\\'));
  const std::string version = Variable("ZELVO_TEST_SETUP_VERSION", "2.1.0.0");
  const std::string record = Variable("ZELVO_TEST_SETUP_RECORD", "");

  // What the updater passed, before the runtime split it: the blanks count.
  Record(record, std::string("command line [") + GetCommandLineA() + "]");
  for (int i = 1; i < argc; ++i) Record(record, std::string("argument [") + argv[i] + "]");
  const std::string sleep = Variable("ZELVO_TEST_SETUP_SLEEP", "");
  if (!sleep.empty()) Sleep(static_cast<DWORD>(std::atoi(sleep.c_str())) * 1000u);
  // For a test that must see something happen while a setup runs, however long that
  // takes on a slow machine: the test makes the file once it has seen it.
  const std::string gate = Variable("ZELVO_TEST_SETUP_WAIT_FOR", "");
  while (!gate.empty() && GetFileAttributesA(gate.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(1000);

  HKEY key = NULL;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrine\\Zelvo\\2.0", 0, NULL, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, NULL,
                      &key,
                      NULL) != ERROR_SUCCESS) {
    return 90;
  }
  const bool written = SetText(key, "Path", folder + "\\" + version) && SetText(key, "Version", version);
  RegCloseKey(key);
  if (!written) return 91;
  if (Variable("ZELVO_TEST_SETUP_FOLDER", "yes") != "no") CreateDirectoryA((folder + "\\" + version).c_str(), NULL);

  Record(record, "done");
  return std::atoi(Variable("ZELVO_TEST_SETUP_EXIT", "0").c_str());
}
