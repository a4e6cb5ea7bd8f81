// The machine registry as a folder tree: a key is a folder below
// $ZELVO_SYSROOT/etc/registry/HKEY_LOCAL_MACHINE, a value is a file in it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/internal.h"
#include "platform/posix/registry_key.h"

namespace {

LONG ErrorOfOpen(int error) { return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND; }

// Whether what stands at a name is the administrators' alone: theirs, and (but for a
// link, whose own mode means nothing) writable by nobody else, or a sticky folder,
// in which others may add keys but not take any away.
bool IsAdministrators(const struct stat& info) {
  return zelvo_posix::IsAdministratorId(info.st_uid) &&
         (S_ISLNK(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
          (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0));
}

// Finds name in the open folder without regard to ASCII case, as the registry
// matches key and value names: for a value anything but a folder (a key), for a key
// anything but a plain file (a value), unless nothing else stands there. Windows
// holds one key or value for a name; here a folder that others may add to can hold
// another spelling beside the administrators', and what an exact spelling was would
// decide which one counts: another's is passed over for the administrators' own,
// and two of theirs are refused, neither being the one. Where only others'
// spellings stand, one is found, to be judged as any key of theirs.
LONG FindEntry(int folder, const std::string& name, bool key, std::string& found,
               zelvo_posix::NameSpellings& spellings) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return ERROR_FILE_NOT_FOUND;
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing == -1 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    if (listing != -1) close(listing);
    return ErrorOfOpen(error);
  }
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
  // A plain file beside a key is a value, as a key and a value may share a name; it
  // is found at a key's name only where nothing else stands there, as no key.
  std::vector<std::string> values;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) != 0) continue;
    struct stat info {};
    if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || (!key && S_ISDIR(info.st_mode))) continue;
    if (key && S_ISREG(info.st_mode)) {
      values.push_back(entry->d_name);
    } else {
      (IsAdministrators(info) ? ours : theirs).push_back(entry->d_name);
    }
  }
  closedir(dir);
  // In one order whatever the folder's, so that the same folder gives the same answer.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::sort(values.begin(), values.end());
  if (ours.empty() && theirs.empty()) theirs.swap(values);
  if (ours.size() > 1) {
    spellings.first = ours[0];
    spellings.second = ours[1];
    return ERROR_ACCESS_DENIED;
  }
  if (ours.size() == 1) {
    found = ours[0];
    spellings.passedOver.insert(spellings.passedOver.end(), theirs.begin(), theirs.end());
    return ERROR_SUCCESS;
  }
  if (theirs.empty()) return ERROR_FILE_NOT_FOUND;
  found = std::find(theirs.begin(), theirs.end(), name) != theirs.end() ? name : theirs[0];
  return ERROR_SUCCESS;
}

thread_local zelvo_posix::NameSpellings lastKeySpellings;

}  // namespace

namespace zelvo_posix {

bool IsAdministratorId(uid_t uid) { return uid == 0 || uid == geteuid(); }

const NameSpellings& LastKeySpellings() { return lastKeySpellings; }

bool ValueSpelledTwice(HKEY key, std::string& first, std::string& second) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return false;
  const int listing = openat(key->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing == -1 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing != -1) close(listing);
    return false;
  }
  std::vector<std::string> values;
  while (dirent* entry = readdir(dir)) {
    struct stat info {};
    if (fstatat(key->descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
      values.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(values.begin(), values.end(), [](const std::string& one, const std::string& other) {
    const int folded = strcasecmp(one.c_str(), other.c_str());
    return folded != 0 ? folded < 0 : one < other;
  });
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (strcasecmp(values[i - 1].c_str(), values[i].c_str()) == 0) {
      first = values[i - 1];
      second = values[i];
      return true;
    }
  }
  return false;
}

// A folder of the machine's own (the hive, the store of trusted roots), opened from
// the root of the file system one folder at a time, each judged on the way as
// Windows' own needs no judging: owned by an administrator, and, when others
// may write it, sticky (so they cannot remove or rename what is root's in it). A link
// of an administrator's is followed (at most 40), and where it leads is judged the
// same way from the root or the folder it stands in; anybody else's is refused. A
// folder anybody else could steer could put another record in the machine's place.
// -1 with errno EACCES when refused.
int OpenJudgedFolder(const std::string& path, bool ownLast) {
  std::vector<int> trail;
  auto drop = [&trail](int error) {
    for (int descriptor : trail) close(descriptor);
    errno = error;
    return -1;
  };
  auto judged = [](const struct stat& info) {
    return S_ISDIR(info.st_mode) && IsAdministratorId(info.st_uid) &&
           ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
  };
  std::vector<std::string> pieces;
  auto split = [&pieces](const std::string& text, std::size_t keep) {
    std::vector<std::string> rest(pieces.begin() + static_cast<std::ptrdiff_t>(keep), pieces.end());
    pieces.clear();
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) pieces.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    pieces.insert(pieces.end(), rest.begin(), rest.end());
  };
  trail.push_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (trail.back() == -1) return drop(errno);
  struct stat root {};
  if (fstat(trail.back(), &root) != 0 || !judged(root)) return drop(EACCES);
  split(path, 0);
  int links = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    const std::string piece = pieces[i];
    if (piece == ".") {
      ++i;
      continue;
    }
    if (piece == "..") {
      // Back to the folder the walk came from, never up through a name.
      if (trail.size() > 1) {
        close(trail.back());
        trail.pop_back();
      }
      ++i;
      continue;
    }
    // The piece itself, never followed: a link is opened as the link, and what it is
    // is read from the descriptor, so that what is judged is what was opened.
    const int next = openat(trail.back(), piece.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next == -1) return drop(errno);
    struct stat info {};
    if (fstat(next, &info) != 0) {
      const int error = errno;
      close(next);
      return drop(error);
    }
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t length = readlinkat(next, "", target, sizeof target - 1);
      close(next);
      if (!IsAdministratorId(info.st_uid) || ++links > 40 || length <= 0) return drop(EACCES);
      target[length] = '\0';
      if (target[0] == '/') {
        while (trail.size() > 1) {
          close(trail.back());
          trail.pop_back();
        }
      }
      split(target, i + 1);
      i = 0;
      continue;
    }
    trail.push_back(next);
    if (!S_ISDIR(info.st_mode)) return drop(ENOTDIR);
    if (!judged(info)) return drop(EACCES);
    ++i;
  }
  struct stat last {};
  if (ownLast && (fstat(trail.back(), &last) != 0 || (last.st_mode & (S_IWGRP | S_IWOTH)) != 0)) return drop(EACCES);
  const int folder = openat(trail.back(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  drop(error);
  return folder;
}

}  // namespace zelvo_posix

// The stand-in has one view of the registry, so asking for the 32-bit one (as a
// 64-bit build does for the record) or the 64-bit one (as policy is read) reads the
// same keys.
LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result) {
  lastKeySpellings = zelvo_posix::NameSpellings();
  if (root == nullptr || subKey == nullptr || (options != 0 && options != REG_OPTION_OPEN_LINK) ||
      (access != KEY_READ && access != (KEY_READ | KEY_WOW64_32KEY) && access != (KEY_READ | KEY_WOW64_64KEY)) ||
      result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // Below an open key: from its folder as it was opened, whatever is renamed since.
  const std::string top = zelvo_posix::SystemRoot() + "/etc/registry/HKEY_LOCAL_MACHINE";
  int folder = root == HKEY_LOCAL_MACHINE ? zelvo_posix::OpenJudgedFolder(top)
                                          : openat(root->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder == -1) return errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ErrorOfOpen(errno);
  zelvo_posix::NameSpellings& spellings = lastKeySpellings;
  // No key at the path, though another's spelling stood on the way to it: whoever
  // judges the keys one at a time meets that spelling and has to say so, so the
  // path is not one to take for no key at all.
  auto missing = [&spellings](LONG error) {
    return error == ERROR_FILE_NOT_FOUND && !spellings.passedOver.empty() ? ERROR_ACCESS_DENIED : error;
  };
  std::string rest(subKey);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    const std::string piece = rest.substr(start, end - start);
    if (!piece.empty()) {
      std::string next;
      const LONG error = FindEntry(folder, piece, true, next, spellings);
      spellings.opened = next;
      // A key is opened where it was found, never through a link: whoever may add to
      // the key above could otherwise make another product's key stand for this one,
      // and its judging would look at the other key's folder instead.
      const int inner =
          error == ERROR_SUCCESS ? openat(folder, next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      const int openError = errno;
      close(folder);
      if (error != ERROR_SUCCESS) return missing(error);
      // Something that is no key (a link, a file) stands at the key's name: not a key
      // that is missing, for then whoever may put a link there could make the key
      // read as absent.
      if (inner == -1 && (openError == ELOOP || openError == ENOTDIR)) return ERROR_ACCESS_DENIED;
      if (inner == -1) return missing(openError == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorOfOpen(openError));
      folder = inner;
    }
    start = end + 1;
  }
  *result = new ZelvoRegistryKey{folder};
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE || valueName == nullptr || reserved != nullptr ||
      (data != nullptr && size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string name;
  zelvo_posix::NameSpellings spellings;
  const LONG error = FindEntry(key->descriptor, valueName, false, name, spellings);
  if (error != ERROR_SUCCESS) return error;

  // Only the size is taken from the file until the caller's buffer is known to
  // hold the value: a huge file is never read whole. Never blocks on a FIFO.
  const int file = openat(key->descriptor, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file == -1) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat info {};
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    // A FIFO or a socket stands where a value is, and is none that can be read; a
    // reader that takes it for no value at all would act as if nothing were set.
    const bool folder = S_ISDIR(info.st_mode);
    close(file);
    return folder ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  }
  std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
  // One line end goes, as an editor or a Windows tool writes it: LF or CR LF.
  char end[2] = {0, 0};
  if (length > 0 && pread(file, &end[1], 1, static_cast<off_t>(length - 1)) == 1 && end[1] == '\n') {
    --length;
    if (length > 0 && pread(file, &end[0], 1, static_cast<off_t>(length - 1)) == 1 && end[0] == '\r') --length;
  }

  // Stored like a registry string: the bytes and one NUL.
  const DWORD needed = length + 1 >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(length + 1);
  if (type != nullptr) *type = REG_SZ;
  if (data == nullptr) {
    close(file);
    if (size != nullptr) *size = needed;
    return ERROR_SUCCESS;
  }
  if (needed > *size) {
    close(file);
    *size = needed;
    return ERROR_MORE_DATA;
  }
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(file, data + done, length - done, static_cast<off_t>(done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(file);
  // The file changed under us: the value cannot be read as it stands.
  if (done != length) return ERROR_ACCESS_DENIED;
  data[length] = 0;
  *size = needed;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
  close(key->descriptor);
  delete key;
  return ERROR_SUCCESS;
}
