// Helpers of the tests that run on Windows (or under Wine): temporary folders,
// files, child processes and the registry record, all through Windows itself.
#ifndef ZELVO_TESTS_WINDOWS_WINDOWSTESTSUPPORT_H
#define ZELVO_TESTS_WINDOWS_WINDOWSTESTSUPPORT_H

#include <map>
#include <string>
#include <vector>

namespace wintest {

// A fresh folder below the user's temporary folder, removed with everything in it
// (read-only and hidden entries included) on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "\\" + relative; }

 private:
  std::string path_;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Creates the folder and every missing folder above it.
void MakeFolders(const std::string& path);
// Removes the folder and its contents, clearing attributes that would stop it.
void RemoveTree(const std::string& path);

// The folder that holds the running test program and its helpers.
std::string ProgramFolder();
std::string Quote(const std::string& text);

// A value of kUnset removes the variable from the child's environment.
extern const char* const kUnset;
using Environment = std::map<std::string, std::string>;

struct Result {
  unsigned long exitCode = 0xFFFFFFFFul;
  std::string output;  // standard output and standard error, as bytes
  bool timedOut = false;
  bool started = false;
};

// Starts a command line (with CreateProcessA) with the environment changed as
// given, waits for it and collects its output.
Result Run(const std::string& commandLine, const Environment& changes = Environment(),
           unsigned long timeoutMs = 60000);

// The product's registry record, through Windows' own reg.exe.
const char kRecordKey[] = "HKLM\\SOFTWARE\\Kestrine\\Zelvo\\2.0";
void RegAdd(const std::string& key, const std::string& value, const std::string& type, const std::string& data);
void RegAddKey(const std::string& key);
void RegDeleteTree(const std::string& key);

// The entries of a log file, one line each: "[level]message", the time line left
// out and line breaks inside a message kept as "\n".
std::string LogMessages(const std::string& logBytes);

}  // namespace wintest

#endif
