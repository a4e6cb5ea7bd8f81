// Owners and rights in Windows' terms, made from POSIX owners and modes, so that the
// updater judges who may change a folder, a key or its lock with the same code on
// both systems. A descriptor here is a block of our own layout: a header with the
// offsets of the owner's SID and of the ACL, then the two. The updater only ever
// reaches into it through the calls below, as on Windows.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/AdminSecurity.h"
#include "platform/posix/internal.h"
#include "platform/posix/registry_key.h"

namespace {

const DWORD kMagic = 0x5a534431u;  // "ZSD1"

struct Header {
  DWORD magic;
  DWORD size;
  DWORD ownerOffset;  // 0: no owner asked for
  DWORD daclOffset;   // 0: no DACL asked for
};

// A SID as Windows lays it out: revision 1, the count of sub-authorities, the
// 48-bit identifier authority (big-endian), then the sub-authorities.
std::vector<BYTE> Sid(BYTE authority, std::vector<DWORD> subAuthorities) {
  std::vector<BYTE> sid(8 + 4 * subAuthorities.size(), 0);
  sid[0] = 1;
  sid[1] = static_cast<BYTE>(subAuthorities.size());
  sid[7] = authority;
  for (std::size_t i = 0; i < subAuthorities.size(); ++i) std::memcpy(&sid[8 + 4 * i], &subAuthorities[i], 4);
  return sid;
}

std::vector<BYTE> SystemSid() { return Sid(5, {18}); }
std::vector<BYTE> UserSid(uid_t uid) {
  // Root and the account the updater runs as stand for the machine's administrators.
  return uid == 0 || uid == geteuid() ? SystemSid() : Sid(22, {1, static_cast<DWORD>(uid)});
}
std::vector<BYTE> GroupSid(gid_t gid) { return Sid(22, {2, static_cast<DWORD>(gid)}); }
std::vector<BYTE> EveryoneSid() { return Sid(1, {0}); }

std::size_t SidLength(const void* sid) { return 8 + 4 * static_cast<const BYTE*>(sid)[1]; }

struct Ace {
  std::vector<BYTE> sid;
  ACCESS_MASK mask;
  BYTE flags = 0;
};

// The rights that a write bit gives on each kind of object.
const ACCESS_MASK kFolderWrite = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_EA |
                                 FILE_WRITE_ATTRIBUTES;
const ACCESS_MASK kFolderRead = 0x1200a9u;
const ACCESS_MASK kKeyWrite = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
const ACCESS_MASK kKeyRead = KEY_READ;

// The entries that a POSIX owner and mode give: the owner may always change the
// security, as chmod lets it; group and others get what their bits allow.
void AddEntries(const struct stat& info, ACCESS_MASK write, ACCESS_MASK read, std::vector<Ace>& aces) {
  ACCESS_MASK owner = READ_CONTROL | WRITE_DAC | WRITE_OWNER;
  if (info.st_mode & S_IRUSR) owner |= read;
  if (info.st_mode & S_IWUSR) owner |= write;
  aces.push_back({UserSid(info.st_uid), owner});
  // In a sticky folder others may add entries but remove or rename only their own.
  const ACCESS_MASK othersWrite = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 ? write & ~FILE_DELETE_CHILD : write;
  ACCESS_MASK group = 0;
  if (info.st_mode & S_IRGRP) group |= read;
  if (info.st_mode & S_IWGRP) group |= othersWrite;
  if (group != 0) aces.push_back({GroupSid(info.st_gid), group});
  ACCESS_MASK others = 0;
  if (info.st_mode & S_IROTH) others |= read;
  if (info.st_mode & S_IWOTH) others |= othersWrite;
  if (others != 0) aces.push_back({EveryoneSid(), others});
}

// The descriptor's bytes: header, owner, ACL.
std::vector<BYTE> Build(SECURITY_INFORMATION wanted, const std::vector<BYTE>& owner, const std::vector<Ace>& aces) {
  std::vector<BYTE> block(sizeof(Header), 0);
  Header header{kMagic, 0, 0, 0};
  if (wanted & OWNER_SECURITY_INFORMATION) {
    header.ownerOffset = static_cast<DWORD>(block.size());
    block.insert(block.end(), owner.begin(), owner.end());
  }
  if (wanted & DACL_SECURITY_INFORMATION) {
    header.daclOffset = static_cast<DWORD>(block.size());
    ACL acl{};
    acl.AclRevision = 2;
    acl.AceCount = static_cast<WORD>(aces.size());
    std::vector<BYTE> body;
    for (const Ace& ace : aces) {
      ACCESS_ALLOWED_ACE entry{};
      entry.Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
      entry.Header.AceFlags = ace.flags;
      entry.Header.AceSize = static_cast<WORD>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + ace.sid.size());
      entry.Mask = ace.mask;
      const BYTE* bytes = reinterpret_cast<const BYTE*>(&entry);
      body.insert(body.end(), bytes, bytes + offsetof(ACCESS_ALLOWED_ACE, SidStart));
      body.insert(body.end(), ace.sid.begin(), ace.sid.end());
    }
    acl.AclSize = static_cast<WORD>(sizeof acl + body.size());
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&acl);
    block.insert(block.end(), bytes, bytes + sizeof acl);
    block.insert(block.end(), body.begin(), body.end());
  }
  header.size = static_cast<DWORD>(block.size());
  std::memcpy(block.data(), &header, sizeof header);
  return block;
}

// A block the caller frees with LocalFree, with the pointers it asked for.
DWORD Hand(const std::vector<BYTE>& block, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
  BYTE* memory = static_cast<BYTE*>(std::malloc(block.size()));
  if (memory == nullptr) return 8;  // ERROR_NOT_ENOUGH_MEMORY
  std::memcpy(memory, block.data(), block.size());
  Header header;
  std::memcpy(&header, memory, sizeof header);
  if (owner != nullptr) *owner = header.ownerOffset != 0 ? memory + header.ownerOffset : nullptr;
  if (dacl != nullptr) *dacl = header.daclOffset != 0 ? reinterpret_cast<PACL>(memory + header.daclOffset) : nullptr;
  *descriptor = memory;
  return ERROR_SUCCESS;
}

bool ReadHeader(PSECURITY_DESCRIPTOR descriptor, Header& header) {
  if (descriptor == nullptr) return false;
  std::memcpy(&header, descriptor, sizeof header);
  return header.magic == kMagic;
}

const SECURITY_INFORMATION kKnownInformation = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

}  // namespace

namespace {

// The entries of a POSIX ACL kept as the extended attribute `name` of the folder
// `readable` holds, as the kernel keeps it: a version, then a tag, permissions and id
// per entry. Only entries that let another user or group write count: the owner's
// own is already in the mode, and a mask limits what the named ones get. A default
// ACL's entries apply to what is created inside, so they are entries for what
// inherits (CREATOR OWNER's, the creator's own, gives nobody a right). False when the
// list cannot be read, which counts as a list that gives everybody everything.
bool AddAclEntries(int readable, const char* name, const struct stat& info, ACCESS_MASK write, std::vector<Ace>& aces) {
  const bool inherited = std::strcmp(name, "system.posix_acl_default") == 0;
  std::vector<BYTE> list(4 + 8 * 64);
  ssize_t length = fgetxattr(readable, name, list.data(), list.size());
  if (length == -1 && errno == ERANGE) {
    const ssize_t needed = fgetxattr(readable, name, nullptr, 0);
    if (needed > 0) {
      list.resize(static_cast<std::size_t>(needed));
      length = fgetxattr(readable, name, list.data(), list.size());
    }
  }
  if (length == -1) return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
  const std::size_t count = length >= 4 ? (static_cast<std::size_t>(length) - 4) / 8 : 0;
  std::uint32_t version = 0;
  if (length >= 4) std::memcpy(&version, list.data(), 4);
  if (version != 2 || static_cast<std::size_t>(length) != 4 + 8 * count) return false;
  const std::uint16_t kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  const std::uint16_t kWrite = 2;
  std::uint16_t mask = 7;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t tag = 0;
    std::memcpy(&tag, &list[4 + 8 * i], 2);
    if (tag == kMask) std::memcpy(&mask, &list[4 + 8 * i + 2], 2);
  }
  const BYTE flags = inherited ? static_cast<BYTE>(INHERIT_ONLY_ACE) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
    std::memcpy(&tag, &list[4 + 8 * i], 2);
    std::memcpy(&permissions, &list[4 + 8 * i + 2], 2);
    std::memcpy(&id, &list[4 + 8 * i + 4], 4);
    const bool masked = tag == kUser || tag == kGroup || tag == kGroupObject;
    if ((permissions & (masked ? mask : 7) & kWrite) == 0) continue;
    if (tag == kUser && !zelvo_posix::IsAdministratorId(id)) {
      aces.push_back({Sid(22, {1, id}), write, flags});
    } else if (tag == kGroup) {
      aces.push_back({GroupSid(id), write, flags});
    } else if (inherited && tag == kGroupObject) {
      aces.push_back({GroupSid(info.st_gid), write, flags});
    } else if (inherited && tag == kOther) {
      aces.push_back({EveryoneSid(), write, flags});
    }
  }
  return true;
}

// A file's or folder's descriptor from its POSIX owner, mode and, for a folder, its
// ACLs, read from `folder` (a descriptor that holds it, -1 when there is none).
DWORD FileSecurity(const struct stat& info, int folder, SECURITY_INFORMATION wanted, PSID* owner, PACL* dacl,
                   PSECURITY_DESCRIPTOR* descriptor) {
  std::vector<Ace> aces;
  if (S_ISDIR(info.st_mode)) {
    AddEntries(info, kFolderWrite, kFolderRead, aces);
    if ((wanted & DACL_SECURITY_INFORMATION) != 0) {
      // Extended attributes are read from a descriptor that may read them: one that
      // only holds the folder may not.
      const int readable = folder == -1 ? -1 : openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool read = readable != -1 &&
                        AddAclEntries(readable, "system.posix_acl_access", info, kFolderWrite, aces) &&
                        AddAclEntries(readable, "system.posix_acl_default", info, kFolderWrite, aces);
      if (readable != -1) close(readable);
      if (!read) aces.push_back({EveryoneSid(), GENERIC_ALL, 0});
    }
  } else {
    AddEntries(info, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES, kFolderRead, aces);
  }
  return Hand(Build(wanted, UserSid(info.st_uid), aces), owner, dacl, descriptor);
}

}  // namespace

DWORD GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (name == nullptr || type != SE_FILE_OBJECT || wanted == 0 || (wanted & ~kKnownInformation) != 0 ||
      group != nullptr || sacl != nullptr || descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string rest;
  const int at = zelvo_posix::HeldFolderFor(name, rest);
  const int folder = openat(at, rest.c_str(), O_PATH | O_CLOEXEC);
  struct stat info {};
  if (folder == -1 || fstat(folder, &info) != 0) {
    const int error = errno;
    if (folder != -1) close(folder);
    return zelvo_posix::ErrorFromErrno(error);
  }
  const DWORD result = FileSecurity(info, folder, wanted, owner, dacl, descriptor);
  close(folder);
  return result;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (group != nullptr || sacl != nullptr || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if (zelvo_posix::LiveHandle(handle) == nullptr) return ERROR_INVALID_HANDLE;
  if (type == SE_FILE_OBJECT) {
    const int file = zelvo_posix::FileDescriptor(handle);
    if (file == -1 || wanted == 0 || (wanted & ~kKnownInformation) != 0) return ERROR_INVALID_PARAMETER;
    struct stat info {};
    if (fstat(file, &info) != 0) return zelvo_posix::ErrorFromErrno(errno);
    return FileSecurity(info, file, wanted, owner, dacl, descriptor);
  }
  const int file = zelvo_posix::MutexDescriptor(handle);
  if (file == -1 || type != SE_KERNEL_OBJECT || wanted != OWNER_SECURITY_INFORMATION || dacl != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  struct stat info {};
  if (fstat(file, &info) != 0) return zelvo_posix::ErrorFromErrno(errno);
  return Hand(Build(wanted, UserSid(info.st_uid), {}), owner, nullptr, descriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group, PACL dacl,
                      PACL sacl) {
  if (zelvo_posix::LiveHandle(handle) == nullptr) return ERROR_INVALID_HANDLE;
  const int folder = zelvo_posix::FileDescriptor(handle);
  struct stat info {};
  if (folder == -1 || type != SE_FILE_OBJECT ||
      what != (DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION) || owner != nullptr ||
      group != nullptr || sacl != nullptr || dacl == nullptr ||
      std::strcmp(reinterpret_cast<const char*>(dacl), ZELVO_ADMIN_FOLDER_SDDL) != 0 || fstat(folder, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Only a descriptor that may change the folder does: not one merely held.
  const int flags = fcntl(folder, F_GETFL);
  if (flags == -1 || (flags & O_PATH) != 0) return ERROR_ACCESS_DENIED;
  return fchmod(folder, 0755) == 0 ? ERROR_SUCCESS : zelvo_posix::ErrorFromErrno(errno);
}

LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION wanted, PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE || wanted == 0 || (wanted & ~kKnownInformation) != 0 ||
      size == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  struct stat info {};
  if (fstat(key->descriptor, &info) != 0) return ERROR_ACCESS_DENIED;
  std::vector<Ace> aces;
  AddEntries(info, kKeyWrite, kKeyRead, aces);
  // Whoever may write the folder above may rename or remove this one, as whoever
  // holds DELETE on a key may; a sticky folder lets them touch only their own.
  const int above = openat(key->descriptor, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat aboveInfo {};
  if (above != -1 && fstat(above, &aboveInfo) == 0 && (aboveInfo.st_mode & S_ISVTX) == 0) {
    if (aboveInfo.st_mode & S_IWGRP) aces.push_back({GroupSid(aboveInfo.st_gid), DELETE});
    if (aboveInfo.st_mode & S_IWOTH) aces.push_back({EveryoneSid(), DELETE});
  }
  if (above != -1) close(above);
  // Each value is a file of its own: whoever may write one may set that value.
  // A descriptor of its own: a duplicate would share, and use up, the key's place.
  const int listing = openat(key->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* values = listing == -1 ? nullptr : fdopendir(listing);
  if (values == nullptr) {
    if (listing != -1) close(listing);
    return ERROR_ACCESS_DENIED;
  }
  while (const dirent* entry = readdir(values)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat value {};
    if (fstatat(key->descriptor, entry->d_name, &value, 0) != 0 || S_ISDIR(value.st_mode)) continue;
    // Its owner may always make it writable; group and others by their write bits.
    aces.push_back({UserSid(value.st_uid), KEY_SET_VALUE});
    if (value.st_mode & S_IWGRP) aces.push_back({GroupSid(value.st_gid), KEY_SET_VALUE});
    if (value.st_mode & S_IWOTH) aces.push_back({EveryoneSid(), KEY_SET_VALUE});
  }
  closedir(values);
  const std::vector<BYTE> block = Build(wanted, UserSid(info.st_uid), aces);
  if (descriptor == nullptr || *size < block.size()) {
    *size = static_cast<DWORD>(block.size());
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(descriptor, block.data(), block.size());
  *size = static_cast<DWORD>(block.size());
  return ERROR_SUCCESS;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) {
  Header header;
  if (!ReadHeader(descriptor, header) || owner == nullptr || defaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *owner = header.ownerOffset != 0 ? static_cast<BYTE*>(descriptor) + header.ownerOffset : nullptr;
  *defaulted = FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl, BOOL* defaulted) {
  // What ConvertStringSecurityDescriptorToSecurityDescriptorA made for a folder: its
  // DACL is the text itself, which only SetSecurityInfo takes.
  if (descriptor != nullptr && present != nullptr && dacl != nullptr && defaulted != nullptr &&
      std::strcmp(static_cast<const char*>(descriptor), ZELVO_ADMIN_FOLDER_SDDL) == 0) {
    *present = TRUE;
    *dacl = static_cast<PACL>(descriptor);
    *defaulted = FALSE;
    return TRUE;
  }
  Header header;
  if (!ReadHeader(descriptor, header) || present == nullptr || dacl == nullptr || defaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *present = header.daclOffset != 0;
  *dacl = header.daclOffset != 0 ? reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + header.daclOffset) : nullptr;
  *defaulted = FALSE;
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, at, sizeof header);
    at += header.AceSize;
  }
  *ace = at;
  return TRUE;
}

namespace zelvo_posix {

bool IsOfferedSecurity(const SECURITY_ATTRIBUTES* attributes, const char* sddl) {
  return attributes == nullptr ||
         (attributes->nLength == sizeof *attributes && !attributes->bInheritHandle &&
          (attributes->lpSecurityDescriptor == nullptr ||
           std::strcmp(static_cast<const char*>(attributes->lpSecurityDescriptor), sddl) == 0));
}

}  // namespace zelvo_posix

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size) {
  if ((type != WinLocalSystemSid && type != WinBuiltinAdministratorsSid) || domain != nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<BYTE> known = type == WinLocalSystemSid ? SystemSid() : Sid(5, {32, 544});
  if (sid == nullptr || *size < known.size()) {
    *size = static_cast<DWORD>(known.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, known.data(), known.size());
  *size = static_cast<DWORD>(known.size());
  return TRUE;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  if (sid == nullptr) return FALSE;
  std::vector<BYTE> known;
  switch (type) {
    case WinWorldSid:
      known = EveryoneSid();
      break;
    case WinCreatorOwnerSid:
      known = Sid(3, {0});
      break;
    case WinLocalSystemSid:
      known = SystemSid();
      break;
    case WinBuiltinAdministratorsSid:
      known = Sid(5, {32, 544});
      break;
    default:
      return FALSE;
  }
  return SidLength(sid) == known.size() && std::memcmp(sid, known.data(), known.size()) == 0;
}

BOOL EqualSid(PSID first, PSID second) {
  if (first == nullptr || second == nullptr) return FALSE;
  return SidLength(first) == SidLength(second) && std::memcmp(first, second, SidLength(first)) == 0;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor,
                                                          std::uint32_t* size) {
  // The stand-in's objects take the text itself: what it means is fixed by the
  // stand-in's folders (mode 0755) and its lock (in a folder of root's).
  if (text == nullptr || revision != SDDL_REVISION_1 || descriptor == nullptr ||
      (std::strcmp(text, ZELVO_ADMIN_FOLDER_SDDL) != 0 && std::strcmp(text, ZELVO_ADMIN_MUTEX_SDDL) != 0 &&
       std::strcmp(text, ZELVO_ADMIN_FILE_SDDL) != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  if (copy == nullptr) {
    SetLastError(8);
    return FALSE;
  }
  std::memcpy(copy, text, length);
  *descriptor = copy;
  if (size != nullptr) *size = static_cast<std::uint32_t>(length);
  return TRUE;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

namespace {

struct TokenObject : zelvo_posix::HandleObject {};

// The pseudo-handle of the current process, as Windows has it: never closed.
const std::intptr_t kCurrentProcess = -1;

}  // namespace

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kCurrentProcess); }

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (process != GetCurrentProcess() || access != TOKEN_QUERY || token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = new TokenObject();
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                         LPDWORD returned) {
  if (zelvo_posix::LiveHandle(token) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (zelvo_posix::LiveAs<TokenObject>(token) == nullptr || returned == nullptr ||
      (kind != TokenUser && kind != TokenOwner)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<BYTE> sid = UserSid(geteuid());
  const std::size_t head = kind == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
  const std::size_t needed = head + sid.size();
  *returned = static_cast<DWORD>(needed);
  if (information == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE* block = static_cast<BYTE*>(information);
  std::memcpy(block + head, sid.data(), sid.size());
  if (kind == TokenUser) {
    TOKEN_USER user{{block + head, 0}};
    std::memcpy(block, &user, sizeof user);
  } else {
    TOKEN_OWNER owner{block + head};
    std::memcpy(block, &owner, sizeof owner);
  }
  return TRUE;
}
