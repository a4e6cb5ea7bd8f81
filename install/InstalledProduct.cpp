#include "install/InstalledProduct.h"

#include <algorithm>
#include <cstring>

#include "log/LogWriter.h"
#include "log/OutcomeEvent.h"
#include "platform/AnsiPath.h"
#include "platform/Trust.h"
#include "platform/win32.h"
#include "updater/Updater.h"

namespace {
const char kRecordKey[] = "SOFTWARE\\Kestrine\\Zelvo\\2.0";
}  // namespace

bool QueryText(HKEY key, const char* name, std::string& text) {
  char buffer[128];
  std::memset(buffer, 0, sizeof buffer);
  DWORD type = 0;
  DWORD size = sizeof buffer;
  if (RegQueryValueExA(key, name, NULL, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS ||
      std::memchr(buffer, 0, sizeof buffer) == NULL) {
    return false;
  }
  text = buffer;
  return true;
}

void WriteSpelledTwice(const KeySpellings& spellings) {
  if (spellings.twice.empty()) return;
  if (spellings.value) {
    WriteLog(3, "Key %s holds a value spelled twice: %s and %s.", LogText(spellings.twice, false).c_str(),
             LogText(spellings.first).c_str(), LogText(spellings.second).c_str());
  } else {
    WriteLog(3, "Key %s is spelled twice: %s and %s.", LogText(spellings.twice, false).c_str(),
             LogText(spellings.first).c_str(), LogText(spellings.second).c_str());
  }
}

bool IsLocalInstallFolder(const std::string& folder) {
  std::string::size_type at = 0;
#ifdef _WIN32
  // A drive letter and its root; "\\server", "\\?\", "\??\" and a drive-relative
  // "C:folder" are not.
  const char drive = folder.empty() ? '\0' : folder[0];
  if (folder.size() < 3 || !((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || folder[1] != ':') {
    return false;
  }
  at = 2;
#endif
  if (at >= folder.size() || !IsPathSeparator(folder[at])) return false;
  int pieces = 0;
  while (at < folder.size()) {
    std::string::size_type end = FindPathSeparator(folder, at + 1);
    if (end == std::string::npos) end = folder.size();
    const std::string piece = folder.substr(at + 1, end - at - 1);
    if (piece.empty() || piece == "." || piece == "..") return false;
#ifdef _WIN32
    // A stream name, or a trailing dot or blank that Windows drops, would name
    // something else than the text says.
    if (piece.find(':') != std::string::npos || piece.back() == '.' || piece.back() == ' ') return false;
#endif
    ++pieces;
    at = end;
  }
  return pieces > 0;
}

bool IsUsableInstallFolder(const std::string& folder, std::string& resolved, FolderChain* chain) {
  resolved.clear();
  if (!IsLocalInstallFolder(folder)) {
    const bool network = folder.size() > 1 && IsPathSeparator(folder[0]) && IsPathSeparator(folder[1]);
    WriteRefusal(folder, folder, network ? "a network path" : "not a local folder below the root of a volume");
    return false;
  }
  std::string piece;
  std::string named;
  const char* reason = NULL;
  if (!JudgeFolderPath(folder, true, piece, reason, &resolved, chain, &named)) {
    // Behind an administrator's link the piece of the record's path is named, and
    // where its link led says which folder it was.
    if (IsSamePathText(named, piece)) {
      WriteRefusal(folder, piece, reason);
    } else {
      WriteRefusal(folder, named, (std::string(reason) + ", at " + LogText(piece, false) + " behind its link").c_str());
    }
    return false;
  }
  return true;
}

bool IsSameFolderName(const std::string& name, const std::string& other) { return IsSamePathText(name, other); }

bool IsPlainChildName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t at = 0; at < name.size(); at += AnsiCharLength(name, at)) {
    if (name[at] == '\\' || name[at] == '/') return false;
  }
#ifdef _WIN32
  // A character the ANSI listing could not show comes back as "?"; "*" and ":" are
  // wildcard and stream syntax. None of them can stand in a real name.
  if (name.find_first_of(":?*") != std::string::npos) return false;
#endif
  // CON, NUL, COM1, LPT1 and the rest, with any extension: Windows opens the device.
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* device : devices) {
    if (base == device) return false;
  }
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0)) {
    const unsigned char digit = static_cast<unsigned char>(base[3]);
    // Digits, and the superscripts one, two and three of the Western code page.
    if ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) return false;
  }
  return true;
}

const char* OffPiece(const std::string& path, std::string& piece) {
  // A "." or ".." piece, or one that Windows shortens by its trailing blanks or dots,
  // names another folder than the text reads: perhaps the installed version itself,
  // which the clean-up would then empty. A control character (a stray line end left
  // in the value) is in no name Windows has.
  for (std::string::size_type start = 0; start <= path.size();) {
    std::string::size_type end = FindPathSeparator(path, start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    piece = path.substr(0, end);
    if (name == "." || name == "..") return "a . or .. piece";
    if (!name.empty() && (name.back() == ' ' || name.back() == '.')) return "a piece that ends in a blank or a dot";
    for (const char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a control character in a piece";
    }
    start = end + 1;
  }
  piece.clear();
  return NULL;
}

bool SplitInstalledPath(const std::string& path, const std::string& version, std::string& productFolder,
                        std::string& recordedFolder, const char*& unproven) {
  productFolder.clear();
  recordedFolder.clear();
  unproven = NULL;
  // The end of the last character that is no separator, and the start of the piece
  // it ends.
  std::string::size_type end = 0;
  for (std::string::size_type at = 0; at < path.size();) {
    const std::string::size_type length = AnsiCharLength(path, at);
    if (length > 1 || !IsPathSeparator(path[at])) end = at + length;
    at += length;
  }
  const bool trailing = end < path.size();
  const std::string::size_type separator = FindLastPathSeparator(path, end);
  const std::string::size_type cut = separator == std::string::npos ? 0 : separator + 1;
  const std::string last = path.substr(cut, end - cut);
  std::string piece;
  const char* off = OffPiece(path, piece);
  // Only the version's own folder may be off and still leave the product's folder
  // plain: the update goes there, and only the clean-up is stopped.
  const bool lastIsVersionFolder = cut > 0 && !(trailing && !IsSameFolderName(last, version));
  // A last piece of nothing but stray characters ("P\\V\\ ", "P\\.") leaves no name
  // to go by at all.
  std::string::size_type named = last.size();
  while (named > 0 && (last[named - 1] == ' ' || last[named - 1] == '.' ||
                       static_cast<unsigned char>(last[named - 1]) < 0x20 || last[named - 1] == 0x7F)) {
    --named;
  }
  if (off != NULL && (!lastIsVersionFolder || piece.size() < cut || named == 0 || path.size() > end)) return false;
  if (!lastIsVersionFolder) {
    // "C:\Apps\Product\": the product's folder itself, with the version's folder below.
    productFolder = path.substr(0, end);
    if (cut > 0) recordedFolder = version;
  } else {
    productFolder = path.substr(0, cut - 1);
    if (off != NULL) {
      unproven = off;
    } else if (!IsSameFolderName(last, version)) {
      unproven = "not the installed version's own folder, so nothing is cleaned";
    } else {
      recordedFolder = last;
    }
  }
  return true;
}

bool Updater::ReadInstalledProduct() {
  // The record says where SYSTEM downloads and runs a program and what it deletes:
  // a key that anybody but the administrators may change is no record of theirs.
  // The keys above count too: whoever may change one could put another key in the
  // record's place.
  KeySpellings spellings;
  HKEY key = OpenTrustedKey(kRecordKey, kRecordView, NULL, &spellings);
  for (std::size_t i = 0; i < spellings.passedOver.size(); ++i) {
    WriteLog(3, "Key %s ignored beside %s: others than the administrators may change it.",
             LogText(spellings.passedOver[i], false).c_str(), LogText(spellings.readInstead[i], false).c_str());
  }
  WriteSpelledTwice(spellings);
  if (key == NULL) {
    WriteLog(3, "%s", "Open Zelvo Reg failed for read.");
    SetOutcome(kEventRecordOrPath, std::string("The record of Zelvo, HKEY_LOCAL_MACHINE\\") + kRecordKey +
                                       ", is not there or others than the administrators may change it.");
    return false;
  }

  std::string path;
  if (!QueryText(key, "Path", path)) {
    WriteLog(3, "%s", "read installed path from Reg failed.");
    SetOutcome(kEventRecordOrPath, "The record of Zelvo holds no \"Path\" that can be read.");
    RegCloseKey(key);
    return false;
  }

  // An empty "Path" names no folder at all: without an entry of its own the log
  // would not tell it from a record that is not there.
  if (path.empty()) {
    WriteLog(3, "%s", "read installed path from Reg failed: it is empty.");
    SetOutcome(kEventRecordOrPath, "The record of Zelvo holds an empty \"Path\".");
  }
  // Where the version could not be read, "Path" is still cut as far as it goes
  // without it.
  std::string version;
  const bool versionRead = QueryText(key, "Version", version);
  RegCloseKey(key);
  const bool usable = SplitInstalledPath(path, version, installedPath, installedFolderName, cleanUpRefusal);
  recordedPath = path;
  if (!usable) {
    std::string piece;
    const char* reason = OffPiece(path, piece);
    WriteRefusal(path, piece, reason != NULL ? reason : "no folder");
    SetOutcome(kEventRecordOrPath, "The record of Zelvo names a path that is refused: " + LastRefusal());
  }
  const bool separated = FindPathSeparator(path) != std::string::npos;
  if (!usable || separated) installFolder = installedPath;
  if (!versionRead) {
    WriteLog(3, "%s", "read version from Reg failed.");
    SetOutcome(kEventRecordOrPath, "The record of Zelvo holds no \"Version\" that can be read.");
    return false;
  }
  installedVersion = version;

  return !installedPath.empty() && !installedVersion.empty();
}
