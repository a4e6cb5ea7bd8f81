#include "platform/Trust.h"

#include <vector>

#include "platform/AdminSecurity.h"

namespace {

// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464, the
// TrustedInstaller service, which owns what Windows itself installs.
struct {
  BYTE revision;
  BYTE count;
  BYTE authority[6];
  DWORD subAuthority[6];
} trustedInstaller = {1, 6, {0, 0, 0, 0, 0, 5}, {80u, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u}};

// Rights that change a folder or what it holds.
const ACCESS_MASK kFolderWrite = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights that change a key or its values.
const ACCESS_MASK kKeyWrite = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER |
                              GENERIC_WRITE | GENERIC_ALL;

// No right in `writeRights` is given to anybody but the administrators. Only what
// applies to the object itself counts: an entry for what is created below it
// (inherit-only), and CREATOR OWNER, which stands for nobody until something is
// created, give nobody a right here. Denials only take rights away.
bool OnlyAdministratorsMayWrite(PACL dacl, ACCESS_MASK writeRights) {
  if (dacl == NULL) return false;  // no list at all lets everybody do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    LPVOID entry = NULL;
    if (!GetAce(dacl, i, &entry)) return false;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // An entry of another kind (for an object type, with a condition) cannot be
    // read here, so it cannot be shown to give no rights.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & writeRights) == 0) continue;
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    if (!IsAdministrator(who) && !IsWellKnownSid(who, WinCreatorOwnerSid)) return false;
  }
  return true;
}

bool OnlyAdministrators(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK writeRights) {
  PSID owner = NULL;
  BOOL ownerDefaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = NULL;
  BOOL daclDefaulted = FALSE;
  return GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) && IsAdministrator(owner) &&
         GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted) && present &&
         OnlyAdministratorsMayWrite(dacl, writeRights);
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
  return OnlyAdministrators(descriptor, key ? kKeyWrite : kFolderWrite);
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
  const bool trusted = OnlyAdministrators(descriptor, kFolderWrite);
  LocalFree(descriptor);
  return trusted;
}

bool IsAdminOnlyKey(HKEY key) {
  DWORD size = 0;
  if (RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL, &size) !=
          ERROR_INSUFFICIENT_BUFFER ||
      size == 0) {
    return false;
  }
  // DWORDs, so that the descriptor is aligned as the calls expect.
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  return RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer.data(), &size) ==
             ERROR_SUCCESS &&
         OnlyAdministrators(buffer.data(), kKeyWrite);
}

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

bool CreateAdminFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(ZELVO_ADMIN_FOLDER_SDDL, SDDL_REVISION_1, &descriptor,
                                                            NULL)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  const BOOL created = CreateDirectoryA(path.c_str(), &attributes);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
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

bool MakeAdminOnlyFolder(const std::string& path) {
  HANDLE folder = CreateFileA(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  PSECURITY_DESCRIPTOR current = NULL;
  bool trusted = GetFileInformationByHandle(folder, &information) &&
                 (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                 (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                 GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL,
                                 NULL, NULL, NULL, &current) == ERROR_SUCCESS;
  if (trusted) {
    PSID owner = NULL;
    BOOL defaulted = FALSE;
    trusted = GetSecurityDescriptorOwner(current, &owner, &defaulted) && IsAdministrator(owner);
    if (trusted && !OnlyAdministrators(current, kFolderWrite)) {
      PSECURITY_DESCRIPTOR wanted = NULL;
      BOOL present = FALSE;
      PACL dacl = NULL;
      trusted = ConvertStringSecurityDescriptorToSecurityDescriptorA(ZELVO_ADMIN_FOLDER_SDDL, SDDL_REVISION_1, &wanted,
                                                                     NULL) &&
                GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted) && present &&
                SetSecurityInfo(folder, SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL, NULL, dacl,
                                NULL) == ERROR_SUCCESS;
      if (wanted != NULL) LocalFree(wanted);
    }
  }
  if (current != NULL) LocalFree(current);
  CloseHandle(folder);
  return trusted;
}
