#include "WindowsTestSupport.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace wintest {

const char* const kUnset = "\x01unset";

namespace {

std::string TempRoot() {
  char buffer[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathA(sizeof buffer, buffer);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
  std::string root(buffer, length);
  if (!root.empty() && root.back() == '\\') root.pop_back();
  return root;
}

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return _stricmp(a.c_str(), b.c_str()) < 0; }
};

}  // namespace

TempFolder::TempFolder() {
  static unsigned counter = 0;
  const std::string root = TempRoot();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = root + "\\zelvo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(counter++);
    if (CreateDirectoryA(candidate.c_str(), NULL)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempFolder::~TempFolder() { RemoveTree(path_); }

std::string ReadBytes(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == NULL) return std::string();
  std::string bytes;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == NULL) throw std::runtime_error("cannot write " + path);
  const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !whole) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void MakeFolders(const std::string& path) {
  for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1)) {
    CreateDirectoryA(path.substr(0, at).c_str(), NULL);
  }
  CreateDirectoryA(path.c_str(), NULL);
}

namespace {

// By the long-path form, which takes each name as it is written: a name that ends in
// a blank or a dot (" .." is the folder itself by its plain name) is reached only so.
void RemoveTreeAsWritten(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") RemoveTreeAsWritten(path + L"\\" + name);
      } while (FindNextFileW(listing, &entry));
      FindClose(listing);
    }
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

}  // namespace

void RemoveTree(const std::string& path) {
  // The whole tree by its names as they are written; a drive path in the long-path
  // form, which takes them so.
  wchar_t wide[MAX_PATH * 2] = {0};
  if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH * 2) == 0) return;
  const bool drive = path.size() > 2 && path[1] == ':';
  RemoveTreeAsWritten((drive ? std::wstring(L"\\\\?\\") : std::wstring()) + wide);
}

std::string ProgramFolder() {
  char buffer[MAX_PATH + 1] = {0};
  GetModuleFileNameA(NULL, buffer, MAX_PATH);
  std::string path = buffer;
  return path.substr(0, path.rfind('\\'));
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

Result Run(const std::string& commandLine, const Environment& changes, unsigned long timeoutMs) {
  std::map<std::string, std::string, NoCaseLess> variables;
  std::vector<std::string> driveEntries;  // the "=C:=C:\..." entries, kept as they are
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
      const std::string text = entry;
      const std::size_t equals = text.find('=', 1);
      if (text[0] == '=' || equals == std::string::npos) {
        driveEntries.push_back(text);
      } else {
        variables[text.substr(0, equals)] = text.substr(equals + 1);
      }
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto& change : changes) {
    if (change.second == kUnset) {
      variables.erase(change.first);
    } else {
      variables[change.first] = change.second;
    }
  }
  std::string environment;
  for (const std::string& entry : driveEntries) environment += entry + '\0';
  for (const auto& variable : variables) environment += variable.first + "=" + variable.second + '\0';
  environment += '\0';

  // The child's output goes to a file of its own: a pipe would wait for every
  // process that inherited it.
  char tempFile[MAX_PATH + 1] = {0};
  GetTempFileNameA(TempRoot().c_str(), "zo", 0, tempFile);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE output = CreateFileA(tempFile, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);

  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');

  Result result;
  result.started = CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, &environment[0], NULL, &startup,
                                  &process) != FALSE;
  CloseHandle(output);
  if (result.started) {
    if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
      result.timedOut = true;
      TerminateProcess(process.hProcess, 255);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  result.output = ReadBytes(tempFile);
  DeleteFileA(tempFile);
  return result;
}

namespace {

// The record lives where a 32-bit installer puts it, in the 32-bit view, whichever
// build of the tests writes it.
void Reg(const std::string& arguments) {
  const Result result = Run("reg.exe " + arguments + " /reg:32");
  if (!result.started || result.exitCode != 0) throw std::runtime_error("reg.exe " + arguments + ": " + result.output);
}

}  // namespace

void RegAdd(const std::string& key, const std::string& value, const std::string& type, const std::string& data) {
  Reg("add " + Quote(key) + " /v " + Quote(value) + " /t " + type + " /d " + Quote(data) + " /f");
}

void RegAddKey(const std::string& key) { Reg("add " + Quote(key) + " /f"); }

void RegDeleteTree(const std::string& key) {
  // Absent already is as good as deleted.
  Run("reg.exe delete " + Quote(key) + " /f /reg:32");
}

std::string LogMessages(const std::string& log) {
  static const std::regex header(R"(\[(.)\]\w{3} \d\d:\d\d:\d\d \d{4}-\d\d-\d\d\r\n)");
  std::string messages;
  std::vector<std::pair<std::size_t, std::size_t>> starts;
  std::vector<std::string> levels;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), header); it != std::sregex_iterator(); ++it) {
    starts.emplace_back(static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->length()));
    levels.push_back((*it)[1]);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t body = starts[i].first + starts[i].second;
    const std::size_t next = i + 1 < starts.size() ? starts[i + 1].first : log.size();
    std::string text = log.substr(body, next - body);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    messages += "[" + levels[i] + "]" + std::regex_replace(text, std::regex("\r\n"), "\n") + "\n";
  }
  return messages;
}

}  // namespace wintest
