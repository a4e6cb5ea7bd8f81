// Who may change what the updater works on. The updater runs with full rights
// (SYSTEM, root), so a folder, key or lock that anybody else may change is outside
// input: it is trusted only when the machine's administrators alone may change it.
#ifndef ZELVO_PLATFORM_TRUST_H
#define ZELVO_PLATFORM_TRUST_H

#include <string>
#include <vector>

#include "platform/win32.h"

// SYSTEM, the Administrators group, TrustedInstaller, or the account the updater
// itself runs as.
bool IsAdministrator(PSID sid);

// Owned by an administrator, and no other account may add, write or delete files
// there, delete or rename it, or change its security. Links are followed.
bool IsAdminOnlyFolder(const std::string& path);

// A folder the pass may write, delete and run in with full rights: every folder from
// the root of the volume down is an administrator's and no link, junction or mounted
// folder; nobody else may remove, rename, replace or re-permission any of them (on
// POSIX a folder that others may write passes only when sticky, with the next piece
// an administrator's); and in the folder itself nobody else may add, write or change
// attributes, counting what it passes on to what is created inside. With that, no
// other account can change what the path names between the check and the use.
bool IsTrustedFolderPath(const std::string& path);

// The folders a walk judged, from the root of the volume down, each held open
// without delete sharing: none of them can be renamed, removed or replaced while the
// chain is held, so the path as it was walked keeps naming what was judged.
struct FolderChain {
  FolderChain() {}
  ~FolderChain();
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;
  void Release();
  // The last folder, or INVALID_HANDLE_VALUE when nothing is held.
  HANDLE Last() const;
  std::vector<HANDLE> held;
};

// The one walk of a path that the pass acts on. From the root of the volume, one
// piece at a time, each opened without following it and judged before the next is
// opened below it: `piece` the piece refused (or the whole path when it is no path
// below a volume's root), `reason` in words for the log. With `writeInLast` false
// every folder is judged as a folder above: rights only to add to it are harmless. A
// link, junction or mount point is followed only when an administrator made it in a
// folder that passed: its own target is read and walked the same way, from the root
// when it is absolute, from the folder it stands in when not, at most 40 links in
// all. `resolved`, when given, gets the path as it was walked, which names no link:
// the pass acts on that path. `chain`, when given, holds every folder of it for as
// long as the caller keeps it.
// `named`, when given, gets on a refusal the piece of `path` itself that the walk was
// resolving: `piece` where no administrator's link was followed, otherwise the piece
// whose link led to it.
bool JudgeFolderPath(const std::string& path, bool writeInLast, std::string& piece, const char*& reason,
                     std::string* resolved = NULL, FolderChain* chain = NULL, std::string* named = NULL);

// The rule for one folder of a walk, which `folder` holds: `top` for the root of a
// volume (also a mounted one), `last` for the folder the pass works in, `aboveRights`
// what others may do in the folder above. Fills in `others`, the rights others have
// here, or says why it is refused.
bool JudgeHeldFolder(HANDLE folder, bool top, bool last, bool writeInLast, ACCESS_MASK aboveRights,
                     ACCESS_MASK& others, const char*& reason);

// The same for a key and each key above it below HKEY_LOCAL_MACHINE: the key
// `subKey` ("SOFTWARE\\..."), opened to read through the keys that were judged, or
// NULL when it is missing or any of them is not the administrators' alone; then
// `refused`, when given, tells the second from the first. The record is read from
// the view the 32-bit installer writes, policy from the one Group Policy writes.
// Windows keeps one key or value for a name whatever its case; the stand-in's key
// folders can hold several spellings of one, and `spellings`, when given, gets what
// the walk met of them. `passedOver`: each key, spelled as it stood, that others than
// the administrators made or may change, passed over for `readInstead`, the
// administrators' own, which is the one judged and read. `twice`: the key (as
// `subKey` spells it) that the administrators spelled twice, as `first` and
// `second`, or with `value` two of its values: the key is then refused.
struct KeySpellings {
  std::vector<std::string> passedOver;
  std::vector<std::string> readInstead;
  std::string twice;
  bool value = false;
  std::string first;
  std::string second;
};
enum KeyView { kRecordView, kPolicyView };
HKEY OpenTrustedKey(const std::string& subKey, KeyView view = kRecordView, bool* refused = NULL,
                    KeySpellings* spellings = NULL);

// The same for a registry key: no other account may set values, create subkeys,
// delete it or change its security.
bool IsAdminOnlyKey(HKEY key);

// The judgement behind the two above, on a descriptor that holds the owner and the
// DACL: rights of a key when `key`, else of a folder.
bool OnlyAdministratorsMayChange(PSECURITY_DESCRIPTOR descriptor, bool key);

// A mutex whose owner is an administrator: not one that another account made first.
bool IsAdminOnlyMutex(HANDLE mutex);

// A folder that is no link, junction or mounted folder itself.
bool IsPlainFolder(const std::string& path);

// A file or folder, opened with READ_CONTROL, whose owner is an administrator.
bool IsAdminOwned(HANDLE object);


// Attributes that give what is made the security of `sddl`, one of the ZELVO_ADMIN_
// texts, whatever its folder would pass on. False when the text cannot be turned into
// a descriptor; otherwise the caller frees it with LocalFree.
bool AdminSecurityAttributes(const char* sddl, SECURITY_ATTRIBUTES& attributes);
// Two open handles of the same file or folder: the same volume and file index.
bool IsSameFile(HANDLE one, HANDLE other);
// A private namespace with `prefix` (ASCII) whose boundary holds the Administrators SID, so
// that only a member of Administrators can make it, and which only SYSTEM and
// Administrators may open: made, or opened when another process made it. NULL,
// with the last-error code, where none can be had.
HANDLE OpenAdminNamespace(const char* prefix);
// Creates a folder that only administrators may change and users may read, whatever
// the folder above it allows. Fails, with the last-error code, when the name exists.
bool CreateAdminFolder(const std::string& path);

#endif
