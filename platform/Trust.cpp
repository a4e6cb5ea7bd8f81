#include "platform/Trust.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/AdminSecurity.h"
#include "platform/AnsiPath.h"
#include "platform/ReparseData.h"
#ifndef _WIN32
#include "platform/posix/registry_key.h"
#endif

namespace {

// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464, the
// TrustedInstaller service, which owns what Windows itself installs.
struct {
  BYTE revision;
  BYTE count;
  BYTE authority[6];
  DWORD subAuthority[6];
} trustedInstaller = {1, 6, {0, 0, 0, 0, 0, 5}, {80u, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u}};

// Rights that change a folder or what it holds. Writing attributes or extended
// attributes is enough to make an empty folder a mount point.
const ACCESS_MASK kFolderWrite = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_EA |
                                 FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights on a folder of the path that let its holder remove, rename, replace or
// re-permission it; FILE_DELETE_CHILD on its parent does the same.
const ACCESS_MASK kReplace = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
// Rights that change a key or its values.
// The installer writes the record into the 32-bit view of the registry, which a
// 32-bit process sees by itself on 64-bit Windows. Any other build has to ask for
// that view, or it would read the 64-bit one and find no record.
const REGSAM kKeyAccess = sizeof(void*) == 4 ? KEY_READ : (KEY_READ | KEY_WOW64_32KEY);
// Rights on a key above the record that let their holder take it away or change who
// may: deleting (renaming is deleting and making anew), re-permissioning, owning.
const ACCESS_MASK kKeyReplace = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
const ACCESS_MASK kKeyWrite = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER |
                              GENERIC_WRITE | GENERIC_ALL;

// The rights that anybody but the administrators is given. CREATOR OWNER stands for
// nobody until something is created, and then for its creator, who is judged there.
// An entry only for what is created inside (inherit-only) counts when `inherited`:
// in a folder the pass writes in, it applies to what the pass makes there. Denials
// are not subtracted: an allowed right counts.
ACCESS_MASK OthersRights(PACL dacl, bool inherited) {
  const ACCESS_MASK all = 0xFFFFFFFFu;
  if (dacl == NULL) return all;  // no list at all lets everybody do everything
  ACCESS_MASK rights = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID entry = NULL;
    if (!GetAce(dacl, i, &entry)) return all;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 && !inherited) continue;
    // An entry of another kind (for an object type, with a condition) cannot be
    // read here, so it cannot be shown to give no rights.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return all;
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    if (IsAdministrator(who) || IsWellKnownSid(who, WinCreatorOwnerSid)) continue;
    ACCESS_MASK mask = allowed->Mask;
    if ((mask & GENERIC_ALL) != 0) mask = all;
    if ((mask & GENERIC_WRITE) != 0) mask |= FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
    rights |= mask;
  }
  return rights;
}

bool OwnedByAdministrator(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = NULL;
  BOOL defaulted = FALSE;
  return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && IsAdministrator(owner);
}

PACL DaclOf(PSECURITY_DESCRIPTOR descriptor, bool& present) {
  BOOL hasDacl = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = NULL;
  present = GetSecurityDescriptorDacl(descriptor, &hasDacl, &dacl, &defaulted) && hasDacl;
  return dacl;
}

// Owned by an administrator, and nobody else has a right in `writeRights`; for a
// folder, what it passes on to what is created inside counts too.
bool OnlyAdministrators(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK writeRights, bool folder) {
  bool present = false;
  PACL dacl = DaclOf(descriptor, present);
  return OwnedByAdministrator(descriptor) && present && (OthersRights(dacl, folder) & writeRights) == 0;
}

// The account the updater runs as, the user and the owner it gives what it creates:
// what they own or may change is the updater's own doing. As SYSTEM that is SYSTEM;
// run by hand it is whoever ran it.
bool IsOwnAccount(PSID sid) {
  static std::vector<DWORD> user;
  static std::vector<DWORD> owner;
  static bool read = false;
  if (!read) {
    read = true;
    HANDLE token = NULL;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      for (int kind = 0; kind < 2; ++kind) {
        std::vector<DWORD>& block = kind == 0 ? user : owner;
        DWORD size = 0;
        const TOKEN_INFORMATION_CLASS which = kind == 0 ? TokenUser : TokenOwner;
        GetTokenInformation(token, which, NULL, 0, &size);
        block.assign(size / sizeof(DWORD) + 1, 0);
        if (!GetTokenInformation(token, which, block.data(), static_cast<DWORD>(block.size() * sizeof(DWORD)), &size)) {
          block.clear();
        }
      }
      CloseHandle(token);
    }
  }
  PSID userSid = user.empty() ? NULL : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  PSID ownerSid = owner.empty() ? NULL : reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
  return (userSid != NULL && EqualSid(sid, userSid)) || (ownerSid != NULL && EqualSid(sid, ownerSid));
}

}  // namespace

bool OnlyAdministratorsMayChange(PSECURITY_DESCRIPTOR descriptor, bool key) {
  return OnlyAdministrators(descriptor, key ? kKeyWrite : kFolderWrite, !key);
}

bool IsAdministrator(PSID sid) {
  return sid != NULL && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                         EqualSid(sid, &trustedInstaller) || IsOwnAccount(sid));
}

bool IsAdminOnlyFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL,
                            NULL, NULL, NULL, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = OnlyAdministrators(descriptor, kFolderWrite, true);
  LocalFree(descriptor);
  return trusted;
}

namespace {

// Owned by an administrator, and nobody else has a right in `rights` on the key.
bool KeyOnlyAdministratorsMay(HKEY key, ACCESS_MASK rights) {
  // DWORDs, so that the descriptor is aligned as the calls expect. Room for the usual
  // descriptor at the first call; a larger one is asked for again with its size.
  std::vector<DWORD> buffer(256);
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  LONG result = RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer.data(), &size);
  if (result == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    buffer.resize(size / sizeof(DWORD) + 1);
    size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    result = RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer.data(), &size);
  }
  return result == ERROR_SUCCESS && OnlyAdministrators(buffer.data(), rights, false);
}

// A key opened as itself that is a registry link: its target is its value
// "SymbolicLinkValue", of the type REG_LINK.
bool IsKeyLink(HKEY key) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  return RegQueryValueExA(key, "SymbolicLinkValue", NULL, &type, NULL, &size) == ERROR_SUCCESS && type == REG_LINK;
}

}  // namespace

bool IsAdminOnlyKey(HKEY key) { return KeyOnlyAdministratorsMay(key, kKeyWrite); }

bool IsAdminOnlyMutex(HANDLE mutex) {
  PSID owner = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = IsAdministrator(owner);
  LocalFree(descriptor);
  return trusted;
}

bool IsPlainFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool AdminSecurityAttributes(const char* sddl, SECURITY_ATTRIBUTES& attributes) {
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = NULL;
  attributes.bInheritHandle = FALSE;
  return ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &attributes.lpSecurityDescriptor,
                                                              NULL) != FALSE;
}

bool IsSameFile(HANDLE one, HANDLE other) {
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  return GetFileInformationByHandle(one, &first) && GetFileInformationByHandle(other, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

HANDLE OpenAdminNamespace(const char* prefix) {
  // The wide calls: some Windows look-alikes (Wine) have only those. The prefix is ASCII.
  const std::wstring wide(prefix, prefix + std::strlen(prefix));
  HANDLE boundary = CreateBoundaryDescriptorW(wide.c_str(), 0);
  if (boundary == NULL) return NULL;
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  SECURITY_ATTRIBUTES attributes;
  HANDLE space = NULL;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &size) &&
      AddSIDToBoundaryDescriptor(&boundary, administrators) &&
      AdminSecurityAttributes(ZELVO_ADMIN_MUTEX_SDDL, attributes)) {
    // One that another process made is opened; one whose last holder ended between
    // the two calls is gone, and is made again.
    for (int attempt = 0; attempt < 3 && space == NULL; ++attempt) {
      space = CreatePrivateNamespaceW(&attributes, boundary, wide.c_str());
      if (space == NULL && GetLastError() != ERROR_ALREADY_EXISTS) break;
      if (space == NULL) space = OpenPrivateNamespaceW(boundary, wide.c_str());
    }
    const DWORD error = GetLastError();
    LocalFree(attributes.lpSecurityDescriptor);
    SetLastError(error);
  }
  DeleteBoundaryDescriptor(boundary);
  return space;
}

bool CreateAdminFolder(const std::string& path) {
  SECURITY_ATTRIBUTES attributes;
  if (!AdminSecurityAttributes(ZELVO_ADMIN_FOLDER_SDDL, attributes)) return false;
  const BOOL created = CreateDirectoryA(path.c_str(), &attributes);
  const DWORD error = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  SetLastError(error);
  return created != FALSE;
}

bool IsAdminOwned(HANDLE object) {
  PSID owner = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = IsAdministrator(owner);
  LocalFree(descriptor);
  return trusted;
}

namespace {

// Where a folder's name leads, every link, junction and mount on the way resolved, as
// the volume names it: "C:\\..." on Windows, "/..." on POSIX. False when it cannot be
// had; `network` when it is a network path.
bool FinalPath(HANDLE folder, std::string& target, bool& network) {
  network = false;
  char buffer[1024];
  const DWORD length =
      GetFinalPathNameByHandleA(folder, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof buffer) return false;
  target.assign(buffer, length);
#ifdef _WIN32
  if (target.compare(0, 8, "\\\\?\\UNC\\") == 0 || (target.compare(0, 2, "\\\\") == 0 && target.compare(0, 4, "\\\\?\\") != 0)) {
    network = true;
    return false;
  }
  if (target.compare(0, 4, "\\\\?\\") == 0) target.erase(0, 4);
  // The root of a volume keeps its separator; no other folder ends in one.
  if (target.size() > 3 && FindLastPathSeparator(target) == target.size() - 1) target.pop_back();
#endif
  return true;
}

const int kMostLinks = 40;

// The length of the root of the volume that `path` starts with: "C:\\" on Windows,
// "/" on POSIX; 0 when it starts with none.
std::string::size_type RootLength(const std::string& path) {
#ifdef _WIN32
  const char drive = path.empty() ? '\0' : path[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  return path.size() >= 3 && letter && path[1] == ':' && IsPathSeparator(path[2]) ? 3 : 0;
#else
  return !path.empty() && path[0] == '/' ? 1 : 0;
#endif
}

// The pieces of `path` after its root, in order.
// With `ends`, where each piece ends in `path`.
void SplitPieces(const std::string& path, std::string::size_type at, std::vector<std::string>& pieces,
                 std::vector<std::string::size_type>* ends = NULL) {
  while (at <= path.size()) {
    std::string::size_type end = FindPathSeparator(path, at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      pieces.push_back(path.substr(at, end - at));
      if (ends != NULL) ends->push_back(end);
    }
    at = end + 1;
  }
}

// What a link, junction or mount point holds, read from the handle that holds it:
// `target` as written, relative to the folder it stands in when `relative`; empty
// for a mounted volume, whose root the folder is. On a system that hands out no
// reparse data for what the name says is a link (Wine, for a POSIX link), where the
// handle ended up instead, every link resolved. False, with `reason`, when it cannot
// be told.
bool ReadLinkTarget(HANDLE link, std::string& target, bool& relative, const char*& reason) {
  target.clear();
  relative = false;
  reason = NULL;
  const char* const kNowhere = "a link that leads to no folder";
  std::vector<DWORD> buffer(kMostReparseData / sizeof(DWORD));
  DWORD got = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, NULL, 0, buffer.data(), kMostReparseData, &got, NULL)) {
    if (GetLastError() != ERROR_NOT_A_REPARSE_POINT) {
      reason = "its link cannot be read";
      return false;
    }
    bool network = false;
    if (!FinalPath(link, target, network)) {
      reason = network ? "a network path" : kNowhere;
      return false;
    }
    return true;
  }
  const ZelvoReparseData* data = reinterpret_cast<const ZelvoReparseData*>(buffer.data());
  const bool symbolic = data->tag == kReparseTagSymbolicLink;
  if (!symbolic && data->tag != kReparseTagMountPoint) {
    reason = "a reparse point of another kind than a link or a mount point";
    return false;
  }
  const BYTE* names = reinterpret_cast<const BYTE*>(symbolic ? data->link.names : data->mount.names);
  const std::size_t head = static_cast<std::size_t>(names - reinterpret_cast<const BYTE*>(data));
  if (head + data->substituteOffset + data->substituteLength > got || data->substituteLength % sizeof(WCHAR) != 0) {
    reason = "its link cannot be read";
    return false;
  }
  const WCHAR* name = reinterpret_cast<const WCHAR*>(names + data->substituteOffset);
  const int count = static_cast<int>(data->substituteLength / sizeof(WCHAR));
  relative = symbolic && (data->link.flags & kSymbolicLinkRelative) != 0;
  std::string text;
  if (count > 0) {
    const int length = WideCharToMultiByte(CP_ACP, 0, name, count, NULL, 0, NULL, NULL);
    text.assign(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length <= 0 || WideCharToMultiByte(CP_ACP, 0, name, count, &text[0], length, NULL, NULL) != length) {
      reason = "a link whose target cannot be written in the system's code page";
      return false;
    }
  }
  if (relative) {
    target = text;
    if (target.empty()) reason = kNowhere;
    return !target.empty();
  }
  // The object manager's names: "\??\C:\..." for a drive, "\??\UNC\..." for a share,
  // "\??\Volume{...}\" for a volume mounted here.
  if (text.compare(0, 4, "\\??\\") == 0) text.erase(0, 4);
  if (text.compare(0, 4, "UNC\\") == 0) {
    reason = "a network path";
    return false;
  }
  if (text.compare(0, 7, "Volume{") == 0 && !symbolic) return true;  // mounted: the target stays empty
  if (RootLength(text) == 0) {
    reason = kNowhere;
    return false;
  }
  target = text;
  return true;
}

// One folder held by the walk, with the rights that others have on it.
struct HeldFolder {
  HANDLE handle;
  ACCESS_MASK others;
};

void Release(std::vector<HeldFolder>& held, std::size_t keep = 0) {
  while (held.size() > keep) {
    CloseHandle(held.back().handle);
    held.pop_back();
  }
}

// The path's text with one more piece.
std::string Below(const std::string& folder, const std::string& name) {
  return FindLastPathSeparator(folder) == folder.size() - 1 ? folder + name : folder + kPathSeparator + name;
}

// Judges the folder that `folder` holds, found as `name` below the held folders, as
// the rule has it. `top` for the root of a volume (also a mounted one), `last` for the
// folder the pass works in. Fills in `others`, or says why not.
bool JudgeHeldFolder(HANDLE folder, bool top, bool last, bool writeInLast, ACCESS_MASK aboveRights,
                     ACCESS_MASK& others, const char*& reason) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  PACL dacl = NULL;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL, NULL,
                      &dacl, NULL, &descriptor) != ERROR_SUCCESS) {
    reason = "its security cannot be read";
    return false;
  }
  bool present = false;
  DaclOf(descriptor, present);
  ACCESS_MASK rights = present ? OthersRights(dacl, false) : 0xFFFFFFFFu;
  // The root of a volume cannot be deleted or renamed: its DELETE right is no right to
  // replace it.
  if (top) rights &= ~static_cast<ACCESS_MASK>(DELETE);
  bool trusted = false;
  // A right only to add files or folders to a folder above is harmless there: what
  // another account adds cannot take the place of what is already there.
  if (!OwnedByAdministrator(descriptor)) {
    reason = "owned by another account";
  } else if ((rights & kReplace) != 0 || (aboveRights & FILE_DELETE_CHILD) != 0) {
    reason = "another account may remove, rename or re-permission it";
  } else if (last && writeInLast && !(present && (OthersRights(dacl, true) & kFolderWrite) == 0)) {
    reason = "another account may write in it";
  } else {
    trusted = true;
  }
  others = rights;
  LocalFree(descriptor);
  return trusted;
}

// Opens `name` below the held folders, not following it, held so that it cannot be
// renamed or removed while the walk or the pass uses it.
HANDLE OpenPiece(const std::string& name, bool follow) {
  return CreateFileA(name.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), NULL);
}

// The attributes of what `handle` holds, found by `name`: a reparse point when
// either says so (Wine opens a POSIX link to a folder as the folder). Elsewhere the
// handle, opened without following, already tells, and a second look by name would
// only cost every piece of every walk more calls.
DWORD AttributesOf(HANDLE handle, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return INVALID_FILE_ATTRIBUTES;
  DWORD attributes = information.dwFileAttributes;
#ifdef _WIN32
  const DWORD named = GetFileAttributesA(name.c_str());
  if (named != INVALID_FILE_ATTRIBUTES) attributes |= named & FILE_ATTRIBUTE_REPARSE_POINT;
#else
  (void)name;
#endif
  return attributes;
}

}  // namespace

FolderChain::~FolderChain() { Release(); }

void FolderChain::Release() {
  for (std::size_t i = held.size(); i > 0; --i) CloseHandle(held[i - 1]);
  held.clear();
}

HANDLE FolderChain::Last() const { return held.empty() ? INVALID_HANDLE_VALUE : held.back(); }

bool JudgeFolderPath(const std::string& path, bool writeInLast, std::string& piece, const char*& reason,
                     std::string* resolved, FolderChain* chain, std::string* named) {
  if (chain != NULL) chain->Release();
  piece = path;
  if (named != NULL) *named = path;
  reason = "not a folder below the root of a volume";
  std::string::size_type rootLength = RootLength(path);
  if (rootLength == 0) return false;
  std::string current = path.substr(0, rootLength);
  // What is still to walk, the next piece last, and for each where the piece of
  // `path` ends that it comes from: itself, or the link whose target it is part of.
  std::vector<std::string> pieces;
  std::vector<std::string::size_type> origins;
  SplitPieces(path, rootLength, pieces, &origins);
  std::reverse(pieces.begin(), pieces.end());
  std::reverse(origins.begin(), origins.end());
  std::string::size_type origin = rootLength;
  // The piece of `path` that the walk stands in, for a refusal.
  auto nameUpTo = [&path, named](std::string::size_type end) {
    if (named != NULL) *named = path.substr(0, end);
  };
  std::vector<HeldFolder> held;
  int links = 0;
  // The root of a volume, held and judged before anything below it.
  bool rootPending = true;
  for (;;) {
    if (rootPending) {
      rootPending = false;
      Release(held);
      piece = current;
      nameUpTo(origin);
      HANDLE root = OpenPiece(current, false);
      if (root == INVALID_HANDLE_VALUE) {
        reason = "cannot be opened";
        return false;
      }
      ACCESS_MASK others = 0;
      const bool trusted = JudgeHeldFolder(root, true, pieces.empty(), writeInLast, 0, others, reason);
      held.push_back(HeldFolder{root, others});
      if (!trusted) {
        Release(held);
        return false;
      }
    }
    if (pieces.empty()) break;
    const std::string name = pieces.back();
    pieces.pop_back();
    origin = origins.back();
    origins.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Back to the folder the walk came from, never up through a name.
      if (held.size() > 1) {
        Release(held, held.size() - 1);
        const std::string::size_type cut = FindLastPathSeparator(current);
        current = cut < rootLength ? current.substr(0, rootLength) : current.substr(0, cut);
      }
      continue;
    }
    const std::string next = Below(current, name);
    piece = next;
    nameUpTo(origin);
    HANDLE handle = OpenPiece(next, false);
    const DWORD attributes = handle == INVALID_HANDLE_VALUE ? INVALID_FILE_ATTRIBUTES : AttributesOf(handle, next);
    // A link is judged as a link whatever it leads to: one to a file, or to nowhere,
    // ends in a piece that is no folder when its target is walked.
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
      reason = "not a folder";
      Release(held);
      return false;
    }
    bool mounted = false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link, junction or mount point is followed when an administrator made it in
      // a folder that lets nobody else replace it: where it leads is then walked the
      // same way, from its root or from the folder it stands in. Anybody else's could
      // lead anywhere.
      std::string target;
      bool relative = false;
      const char* refusal = NULL;
      if (!IsAdminOwned(handle)) {
        refusal = "a link, junction or mount point that another account made";
      } else if ((held.back().others & FILE_DELETE_CHILD) != 0) {
        refusal = "another account may remove, rename or re-permission it";
      } else if (!ReadLinkTarget(handle, target, relative, refusal)) {
        // `refusal` says why.
      } else if (!target.empty() && ++links > kMostLinks) {
        refusal = "more than 40 links";
      }
      if (refusal != NULL) {
        reason = refusal;
        CloseHandle(handle);
        Release(held);
        return false;
      }
      if (!target.empty() && !IsSamePathText(target, next)) {
        CloseHandle(handle);
        std::vector<std::string> more;
        std::string::size_type from = 0;
        if (!relative) {
          rootLength = RootLength(target);
          current = target.substr(0, rootLength);
          from = rootLength;
          rootPending = true;
        }
        SplitPieces(target, from, more);
        pieces.insert(pieces.end(), more.rbegin(), more.rend());
        origins.insert(origins.end(), more.size(), origin);
        continue;
      }
      // A mounted folder: the root of the volume mounted there is judged as a root.
      CloseHandle(handle);
      handle = OpenPiece(next, true);
      mounted = true;
      if (handle == INVALID_HANDLE_VALUE) {
        reason = "cannot be opened";
        Release(held);
        return false;
      }
    }
    ACCESS_MASK others = 0;
    const bool trusted =
        JudgeHeldFolder(handle, mounted, pieces.empty(), writeInLast, held.back().others, others, reason);
    held.push_back(HeldFolder{handle, others});
    if (!trusted) {
      Release(held);
      return false;
    }
    current = next;
  }
  if (resolved != NULL) *resolved = current;
  if (chain != NULL) {
    for (const HeldFolder& folder : held) chain->held.push_back(folder.handle);
    held.clear();
  } else {
    Release(held);
  }
  return true;
}

bool IsTrustedFolderPath(const std::string& path) {
  std::string piece;
  const char* reason = NULL;
  return JudgeFolderPath(path, true, piece, reason);
}

HKEY OpenTrustedKey(const std::string& subKey, KeyView view, bool* refused, KeySpellings* spellings) {
  if (refused != NULL) *refused = false;
  KeySpellings met;
  // The keys as they stand, for naming a spelling passed over beside them.
  std::string walked;
  // Group Policy writes machine policy into the 64-bit view on 64-bit Windows; a
  // 32-bit process asks for that view (32-bit Windows ignores the flag).
  const REGSAM access = view == kPolicyView ? (KEY_READ | KEY_WOW64_64KEY) : kKeyAccess;
  // Each key is opened below the one above it, just judged: one lookup a key, and
  // what is judged next, the key itself included, is found through what was judged.
  HKEY above = HKEY_LOCAL_MACHINE;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = subKey.find('\\', start);
    if (end == std::string::npos) end = subKey.size();
    HKEY key = NULL;
    // A key above the record is judged as a folder above is: values or keys that
    // another account adds there cannot take the record's place; only deleting,
    // renaming or re-permissioning it could. The record's own key is nobody's but
    // the administrators'.
    // Each key is opened as itself, never through a registry link: whoever may add
    // keys beside it could otherwise make another product's key stand for this one,
    // and the security judged would be that key's, not that of the one found here.
    const bool record = end == subKey.size();
    const LONG opened =
        RegOpenKeyExA(above, subKey.substr(start, end - start).c_str(), REG_OPTION_OPEN_LINK, access, &key);
    bool trusted =
        opened == ERROR_SUCCESS && !IsKeyLink(key) && KeyOnlyAdministratorsMay(key, record ? kKeyWrite : kKeyReplace);
    if (above != HKEY_LOCAL_MACHINE) RegCloseKey(above);
#ifndef _WIN32
    // Where the key's name stood in more than one spelling: which one an exact
    // spelling picked would let another account hide the administrators' key behind
    // one of its own.
    const zelvo_posix::NameSpellings& found = zelvo_posix::LastKeySpellings();
    const std::string prefix = walked.empty() ? walked : walked + "\\";
    for (const std::string& other : found.passedOver) {
      met.passedOver.push_back(prefix + other);
      met.readInstead.push_back(prefix + found.opened);
    }
    walked = prefix + (found.opened.empty() ? subKey.substr(start, end - start) : found.opened);
    if (!found.first.empty()) {
      met.twice = subKey.substr(0, end);
      met.first = found.first;
      met.second = found.second;
    } else if (trusted && record && zelvo_posix::ValueSpelledTwice(key, met.first, met.second)) {
      met.twice = subKey;
      met.value = true;
      trusted = false;
    }
#endif
    if (!trusted) {
      if (spellings != NULL) *spellings = met;
      // A key that is there but not the administrators' alone, or that this account
      // may not even read, is refused; one that is not there is only missing.
      if (refused != NULL) *refused = opened == ERROR_SUCCESS || opened == ERROR_ACCESS_DENIED;
      if (key != NULL) RegCloseKey(key);
      return NULL;
    }
    if (end == subKey.size()) {
      if (spellings != NULL) *spellings = met;
      return key;
    }
    above = key;
    start = end + 1;
  }
}
