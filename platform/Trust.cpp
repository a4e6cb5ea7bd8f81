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
