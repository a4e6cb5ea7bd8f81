// Folders held open, their attributes and their creation, as Windows offers them.
// A held folder is a descriptor opened without following the last piece; a link,
// and the root of a mount, is reported as a reparse point, as Windows reports a
// junction and a mounted folder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "platform/AdminSecurity.h"
#include "platform/ReparseData.h"
#include "platform/posix/internal.h"

namespace {

// Folders held without delete sharing, by the names they were opened by. On Windows
// such a folder cannot be renamed or removed while it is held, so its name goes on
// naming it; here the name is looked up through the held descriptor instead, so that
// whatever is renamed meanwhile, a name below a held folder reaches what was held.
struct HeldName {
  std::string path;
  int descriptor;
  const void* owner;
};
std::vector<HeldName> heldNames;

struct FolderObject : zelvo_posix::HandleObject {
  explicit FolderObject(int fd, DWORD attributes) : descriptor(fd), attributes(attributes) {}
  ~FolderObject() override {
    for (std::size_t i = heldNames.size(); i > 0; --i) {
      if (heldNames[i - 1].owner == this) heldNames.erase(heldNames.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
    if (descriptor != -1) close(descriptor);
  }
  int descriptor;
  DWORD attributes;
};

// The attributes of what has the (unfollowed) `mode`, found as `name` in `folder`.
DWORD AttributesOf(int folder, const char* name, mode_t mode) {
  DWORD attributes = 0;
  if (S_ISLNK(mode)) {
    struct stat target {};
    attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(mode)) {
    attributes = FILE_ATTRIBUTE_DIRECTORY;
    struct stat self {};
    struct stat root {};
    // The root of the file system stands for a volume's root, which is no reparse point.
    const bool top = fstatat(folder, name, &self, AT_SYMLINK_NOFOLLOW) == 0 && stat("/", &root) == 0 &&
                     self.st_dev == root.st_dev && self.st_ino == root.st_ino;
    if (!top && zelvo_posix::IsMountRoot(folder, name)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  } else {
    attributes = FILE_ATTRIBUTE_ARCHIVE;
  }
  if ((mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

}  // namespace

namespace zelvo_posix {

int HeldFolderFor(const char* name, std::string& rest) {
  rest = name == nullptr ? "" : name;
  if (name == nullptr || name[0] != '/') return AT_FDCWD;
  const std::size_t length = std::strlen(name);
  const HeldName* best = nullptr;
  for (const HeldName& held : heldNames) {
    const std::size_t size = held.path.size();
    if (size > length || std::strncmp(name, held.path.c_str(), size) != 0) continue;
    if (size < length && name[size] != '/' && held.path != "/") continue;
    if (best == nullptr || size > best->path.size()) best = &held;
  }
  if (best == nullptr) return AT_FDCWD;
  std::size_t at = best->path.size();
  while (at < length && name[at] == '/') ++at;
  rest = at < length ? std::string(name + at) : std::string(".");
  return best->descriptor;
}

int FileDescriptor(HANDLE handle) {
  auto* file = zelvo_posix::LiveAs<FolderObject>(handle);
  return file == nullptr ? -1 : file->descriptor;
}

bool IsMountRoot(int folder, const char* name, const struct statx* known) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  struct statx taken {};
  if (known == nullptr && statx(folder, name, flags, STATX_TYPE, &taken) == 0) known = &taken;
  if (known != nullptr && (known->stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (known->stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // A kernel that does not tell: another device than the folder it stands in.
  struct stat self {};
  struct stat parent {};
  const std::string up = *name == '\0' ? std::string("..") : std::string(name) + "/..";
  return fstatat(folder, name, &self, flags & ~AT_NO_AUTOMOUNT) == 0 && fstatat(folder, up.c_str(), &parent, 0) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace zelvo_posix

namespace {

bool IsFileSystemRoot(int folder) {
  struct stat self {};
  struct stat root {};
  return fstat(folder, &self) == 0 && stat("/", &root) == 0 && self.st_dev == root.st_dev && self.st_ino == root.st_ino;
}

// A file opened to append or to read (`mode`): never through a link, and never
// waiting on a FIFO, so that whatever stands at the name cannot make the call hang.
// To append, a FIFO without a reader fails at the open; to read (or to read and
// write), one opens at once and would hold the first read, so it fails here.
HANDLE OpenExistingFile(LPCSTR name, int mode) {
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(name, rest);
  const int descriptor = openat(at, rest.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info {};
  const bool opened = descriptor != -1 && fstat(descriptor, &info) == 0;
  if (!opened || (mode != (O_WRONLY | O_APPEND) && S_ISFIFO(info.st_mode))) {
    const int error = opened ? EACCES : errno;
    if (descriptor != -1) close(descriptor);
    SetLastError(zelvo_posix::ErrorFromErrno(error));
    return INVALID_HANDLE_VALUE;
  }
  // Reads and writes wait as a file's do.
  fcntl(descriptor, F_SETFL, mode);
  DWORD attributes = S_ISDIR(info.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                     : S_ISREG(info.st_mode) ? FILE_ATTRIBUTE_ARCHIVE
                                             : 0;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return new FolderObject(descriptor, attributes);
}

// A new file that only its owner may open; whatever stands at the name, a link
// included, makes it fail.
HANDLE CreateAdminFile(LPCSTR name) {
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(name, rest);
  const int descriptor = openat(at, rest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor == -1) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  fchmod(descriptor, 0600);
  return new FolderObject(descriptor, FILE_ATTRIBUTE_ARCHIVE);
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
  const DWORD known = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const bool folder = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool unfollowed = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  const bool hold = folder && access != 0 && (access & ~(FILE_LIST_DIRECTORY | READ_CONTROL)) == 0;
  const bool secure = folder && unfollowed && access == (READ_CONTROL | WRITE_DAC);
  const bool append = !folder && unfollowed && access == (FILE_APPEND_DATA | READ_CONTROL);
  const bool read = !folder && unfollowed && access == GENERIC_READ && shareMode == FILE_SHARE_READ;
  const bool update =
      !folder && unfollowed && access == (GENERIC_READ | GENERIC_WRITE) && shareMode == FILE_SHARE_READ;
  const bool create = access == (GENERIC_READ | GENERIC_WRITE) && disposition == CREATE_NEW &&
                      flags == FILE_ATTRIBUTE_NORMAL && attributes != nullptr &&
                      attributes->lpSecurityDescriptor != nullptr &&
                      zelvo_posix::IsOfferedSecurity(attributes, ZELVO_ADMIN_FILE_SDDL);
  if (name != nullptr && *name != '\0' && create && (shareMode & ~FILE_SHARE_READ) == 0 && templateFile == nullptr) {
    return CreateAdminFile(name);
  }
  if (name == nullptr || *name == '\0' || !(hold || secure || append || read || update) ||
      (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0 || attributes != nullptr ||
      disposition != OPEN_EXISTING || (flags & ~known) != 0 || templateFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (append) return OpenExistingFile(name, O_WRONLY | O_APPEND);
  if (read) return OpenExistingFile(name, O_RDONLY);
  if (update) return OpenExistingFile(name, O_RDWR);
  const bool follow = !unfollowed;
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(name, rest);
  // Changing the security needs a descriptor that can: a folder's own, not a path's.
  const int descriptor = secure ? openat(at, rest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                : openat(at, rest.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (descriptor == -1) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // The attributes of what was opened: a folder's from its own descriptor, a
  // link's (whose target decides) in the folder it stands in.
  struct statx opened {};
  if (statx(descriptor, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE, &opened) !=
      0) {
    const int error = errno;
    close(descriptor);
    SetLastError(zelvo_posix::ErrorFromErrno(error));
    return INVALID_HANDLE_VALUE;
  }
  DWORD found = 0;
  if (S_ISLNK(opened.stx_mode)) {
    std::string text(rest);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string::size_type cut = text.rfind('/');
    const std::string parent = cut == std::string::npos ? "." : (cut == 0 ? "/" : text.substr(0, cut));
    const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
    const int folder = openat(at, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1) {
      const int error = errno;
      close(descriptor);
      SetLastError(zelvo_posix::ErrorFromErrno(error));
      return INVALID_HANDLE_VALUE;
    }
    found = AttributesOf(folder, last.c_str(), opened.stx_mode);
    close(folder);
  } else {
    found = S_ISDIR(opened.stx_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // The root of the file system stands for a volume's root, which is no reparse point.
    if (S_ISDIR(opened.stx_mode) && !follow && !IsFileSystemRoot(descriptor) &&
        zelvo_posix::IsMountRoot(descriptor, "", &opened)) {
      found |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if ((opened.stx_mode & S_IWUSR) == 0) found |= FILE_ATTRIBUTE_READONLY;
  }
  FolderObject* object = new FolderObject(descriptor, found);
  if (hold && S_ISDIR(opened.stx_mode) && (shareMode & FILE_SHARE_DELETE) == 0 && name[0] == '/') {
    std::string path(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    heldNames.push_back(HeldName{path, descriptor, object});
  }
  return object;
}

DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size, DWORD flags) {
  auto* folder = dynamic_cast<FolderObject*>(static_cast<zelvo_posix::HandleObject*>(file));
  if (folder == nullptr || flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) || (path == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The kernel's own name of what the descriptor holds, every link resolved.
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(folder->descriptor);
  const ssize_t length = readlink(link.c_str(), name, sizeof name);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (static_cast<DWORD>(length) >= size) return static_cast<DWORD>(length) + 1;
  std::memcpy(path, name, static_cast<std::size_t>(length));
  path[length] = '\0';
  return static_cast<DWORD>(length);
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  auto* folder = zelvo_posix::LiveAs<FolderObject>(file);
  if (zelvo_posix::LiveHandle(file) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct stat info {};
  if (folder == nullptr || information == nullptr || fstat(folder->descriptor, &info) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(information, 0, sizeof *information);
  information->dwFileAttributes = folder->attributes;
  information->dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
  information->nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(static_cast<std::uint64_t>(info.st_ino) >> 32);
  information->nFileIndexLow = static_cast<DWORD>(info.st_ino);
  information->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(info.st_size) >> 32);
  information->nFileSizeLow = static_cast<DWORD>(info.st_size);
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options) {
  auto* file = zelvo_posix::LiveAs<FolderObject>(source);
  if (zelvo_posix::LiveHandle(source) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (file == nullptr || target == nullptr || sourceProcess != GetCurrentProcess() ||
      targetProcess != GetCurrentProcess() || access != 0 || inherit || options != DUPLICATE_SAME_ACCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int descriptor = fcntl(file->descriptor, F_DUPFD_CLOEXEC, 0);
  if (descriptor == -1) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return FALSE;
  }
  *target = new FolderObject(descriptor, file->attributes);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPVOID overlapped) {
  auto* file = zelvo_posix::LiveAs<FolderObject>(device);
  if (zelvo_posix::LiveHandle(device) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (file == nullptr || code != FSCTL_GET_REPARSE_POINT || in != nullptr || inSize != 0 || out == nullptr ||
      returned == nullptr || overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx info {};
  if (statx(file->descriptor, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) != 0) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return FALSE;
  }
  std::vector<WCHAR> name;
  DWORD tag = kReparseTagSymbolicLink;
  DWORD flags = 0;
  if (S_ISLNK(info.stx_mode)) {
    // The link's own text, read from the handle that holds it: never by its name again.
    char target[4096];
    const ssize_t length = readlinkat(file->descriptor, "", target, sizeof target - 1);
    if (length <= 0) {
      SetLastError(length == 0 ? ERROR_NOT_A_REPARSE_POINT : zelvo_posix::ErrorFromErrno(errno));
      return FALSE;
    }
    target[length] = '\0';
    if (target[0] != '/') flags = kSymbolicLinkRelative;
    const int needed = MultiByteToWideChar(CP_UTF8, 0, target, -1, nullptr, 0);
    name.resize(static_cast<std::size_t>(needed > 0 ? needed : 1));
    if (needed <= 0 || MultiByteToWideChar(CP_UTF8, 0, target, -1, name.data(), needed) != needed) {
      SetLastError(ERROR_NOT_A_REPARSE_POINT);
      return FALSE;
    }
    name.pop_back();
  } else if (S_ISDIR(info.stx_mode) && !IsFileSystemRoot(file->descriptor) &&
             zelvo_posix::IsMountRoot(file->descriptor, "", &info)) {
    tag = kReparseTagMountPoint;
    const wchar_t volume[] = L"\\??\\Volume{00000000-0000-0000-0000-000000000000}\\";
    name.assign(volume, volume + sizeof volume / sizeof volume[0] - 1);
  } else {
    SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return FALSE;
  }
  // The name twice, as substitute and as print name, as Windows keeps a link's.
  const std::size_t bytes = name.size() * sizeof(WCHAR);
  const std::size_t head =
      tag == kReparseTagSymbolicLink ? offsetof(ZelvoReparseData, link.names) : offsetof(ZelvoReparseData, mount.names);
  const std::size_t total = head + 2 * bytes;
  if (total > outSize || bytes > 0x7FFF) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memset(out, 0, total);
  ZelvoReparseData* data = static_cast<ZelvoReparseData*>(out);
  data->tag = tag;
  data->dataLength = static_cast<WORD>(total - offsetof(ZelvoReparseData, substituteOffset));
  data->substituteOffset = 0;
  data->substituteLength = static_cast<WORD>(bytes);
  data->printOffset = static_cast<WORD>(bytes);
  data->printLength = static_cast<WORD>(bytes);
  BYTE* names = static_cast<BYTE*>(out) + head;
  if (tag == kReparseTagSymbolicLink) data->link.flags = flags;
  std::memcpy(names, name.data(), bytes);
  std::memcpy(names + bytes, name.data(), bytes);
  *returned = static_cast<DWORD>(total);
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  struct stat info {};
  const int descriptor = zelvo_posix::FileDescriptor(file);
  if (descriptor == -1 || fstat(descriptor, &info) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(info.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

int _open_osfhandle(std::intptr_t handle, int flags) {
  auto* file = zelvo_posix::LiveAs<FolderObject>(reinterpret_cast<HANDLE>(handle));
  if (file == nullptr || (flags & ~_O_APPEND) != 0) {
    errno = EBADF;
    return -1;
  }
  const int descriptor = file->descriptor;
  file->descriptor = -1;
  delete file;
  return descriptor;
}

DWORD GetFileAttributesA(LPCSTR name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(name, rest);
  struct stat info {};
  if (fstatat(at, rest.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(at, rest.c_str(), info.st_mode);
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES attributes) {
  if (name == nullptr || !zelvo_posix::IsOfferedSecurity(attributes, ZELVO_ADMIN_FOLDER_SDDL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // mkdir never follows a link that stands at the name: it fails, as Windows does.
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(name, rest);
  if (mkdirat(at, rest.c_str(), 0755) != 0) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return FALSE;
  }
  // The rights asked for, as the protected DACL gives them on Windows: none that a
  // default ACL of the folder above would hand down, which would make the pass
  // refuse the folder it just made as one that others may write in.
  const int made = openat(at, rest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool own = made != -1;
  for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"}) {
    own = own && (fremovexattr(made, list) == 0 || errno == ENODATA || errno == ENOTSUP);
  }
  own = own && fchmod(made, 0755) == 0;
  const int error = errno;
  if (made != -1) close(made);
  if (!own) {
    SetLastError(zelvo_posix::ErrorFromErrno(error));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags) {
  if (existing == nullptr || newName == nullptr || *existing == '\0' || *newName == '\0' || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string from;
  std::string to;
  const int fromFolder = zelvo_posix::HeldFolderFor(existing, from);
  const int toFolder = zelvo_posix::HeldFolderFor(newName, to);
  struct stat taken {};
  if (fstatat(toFolder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (renameat(fromFolder, from.c_str(), toFolder, to.c_str()) != 0) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
