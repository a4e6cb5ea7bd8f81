// The one walk of a path that the pass acts on: from the root of the volume, one piece
// at a time, each opened relative to the folder held before it, without following
// it, and judged (by the rules in Trust.cpp) before the next; an administrator's link
// followed where it leads. What it hands back is what it holds.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/AnsiPath.h"
#include "platform/ReparseData.h"
#include "platform/Trust.h"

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

