// The MSI's custom actions for the scheduled task, as a DLL in the MSI's Binary
// table: no script engine, which Windows Installer does not bring and policy or
// endpoint protection may block. Windows Installer calls them deferred and without
// impersonation, so they run as SYSTEM inside the installation's transaction; each
// reads "task definition|exe" from its CustomActionData.
//
// The definition is installed beside the exe as it was built and is never changed:
// a repair must find it as the installation left it. What is registered is a copy in
// memory, with the folder the exe was really installed in written into <Command>,
// quoted (the path has blanks, and unquoted its first word could name another
// program). It goes to the Task Scheduler through its COM interface, which replaces a
// task of the same name, so that there is only ever one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <msi.h>
#include <sddl.h>
#include <msiquery.h>
#include <oleauto.h>
#include <taskschd.h>

#include <string>
#include <vector>

#include "platform/Trust.h"

namespace {

const wchar_t kFolder[] = L"\\Kestrine";
const wchar_t kTaskName[] = L"Zelvo Updater";

// One message of `kind` to the installation, its text as given (never read as a
// format of Windows Installer's own).
void Message(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  const MSIHANDLE record = MsiCreateRecord(1);
  if (record == 0) return;
  MsiRecordSetStringW(record, 0, L"[1]");
  MsiRecordSetStringW(record, 1, text.c_str());
  MsiProcessMessage(install, kind, record);
  MsiCloseHandle(record);
}

// Into the installation's log (msiexec /l*v), the only place anyone will look.
void Say(MSIHANDLE install, const std::wstring& text) {
  Message(install, INSTALLMESSAGE_INFO, L"Zelvo Updater task: " + text);
}

std::wstring Hex(HRESULT result) {
  wchar_t text[16];
  wsprintfW(text, L"0x%08lX", static_cast<unsigned long>(result));
  return text;
}

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  DWORD length = 0;
  wchar_t none[1] = {0};
  if (MsiGetPropertyW(install, name, none, &length) != ERROR_MORE_DATA) return std::wstring();
  std::vector<wchar_t> data(length + 1);
  length = static_cast<DWORD>(data.size());
  if (MsiGetPropertyW(install, name, data.data(), &length) != ERROR_SUCCESS) return std::wstring();
  return std::wstring(data.data(), length);
}

bool Paths(MSIHANDLE install, std::wstring& definition, std::wstring& exe) {
  const std::wstring text = Property(install, L"CustomActionData");
  const std::size_t bar = text.find(L'|');
  if (bar == std::wstring::npos) return false;
  definition = text.substr(0, bar);
  exe = text.substr(bar + 1);
  return !definition.empty() && !exe.empty() && exe.find(L'"') == std::wstring::npos;
}

std::wstring EscapeXml(const std::wstring& text) {
  std::wstring escaped;
  for (wchar_t c : text) {
    if (c == L'&') {
      escaped += L"&amp;";
    } else if (c == L'<') {
      escaped += L"&lt;";
    } else if (c == L'>') {
      escaped += L"&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The installed definition (UTF-8, as built) with the exe's quoted path as its
// command; empty when it cannot be read or has no command.
std::wstring Definition(MSIHANDLE install, const std::wstring& file, const std::wstring& exe) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (handle == INVALID_HANDLE_VALUE) {
    Say(install, L"cannot open " + file);
    return std::wstring();
  }
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, NULL) && got > 0 && bytes.size() < (1u << 20)) {
    bytes.append(buffer, got);
  }
  CloseHandle(handle);
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                         NULL, 0);
  if (length <= 0) {
    Say(install, L"not UTF-8: " + file);
    return std::wstring();
  }
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), &text[0], length);
  // The element, not the mention of it in the comment above it: nothing but text
  // stands between its tags.
  std::size_t start = text.find(L"<Command>");
  std::size_t end = std::wstring::npos;
  for (; start != std::wstring::npos; start = text.find(L"<Command>", start + 1)) {
    end = text.find(L"</Command>", start);
    if (end != std::wstring::npos && text.find(L'<', start + 1) == end) break;
  }
  if (start == std::wstring::npos) {
    Say(install, L"no <Command> in " + file);
    return std::wstring();
  }
  text.replace(start, end - start, L"<Command>\"" + EscapeXml(exe) + L"\"");
  // The text handed over is UTF-16, and says so as Windows' own task definitions do.
  const std::size_t declared = text.find(L"encoding=\"UTF-8\"");
  if (declared != std::wstring::npos && declared < text.find(L"?>")) text.replace(declared, 16, L"encoding=\"UTF-16\"");
  return text;
}

// The Task Scheduler's folder for the task, made when `create` asks for it.
HRESULT OpenFolder(ITaskService** service, ITaskFolder** folder, bool create) {
  HRESULT result = CoCreateInstance(CLSID_TaskScheduler, NULL, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                    reinterpret_cast<void**>(service));
  VARIANT empty;
  VariantInit(&empty);
  if (SUCCEEDED(result)) result = (*service)->Connect(empty, empty, empty, empty);
  BSTR path = SysAllocString(kFolder);
  if (SUCCEEDED(result)) {
    result = (*service)->GetFolder(path, folder);
    if (FAILED(result) && create) {
      ITaskFolder* root = NULL;
      BSTR top = SysAllocString(L"\\");
      result = (*service)->GetFolder(top, &root);
      // Only administrators and SYSTEM may change what is in it.
      VARIANT sddl;
      VariantInit(&sddl);
      sddl.vt = VT_BSTR;
      sddl.bstrVal = SysAllocString(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;AU)");
      if (SUCCEEDED(result)) result = root->CreateFolder(path, sddl, folder);
      VariantClear(&sddl);
      SysFreeString(top);
      if (root != NULL) root->Release();
    }
  }
  SysFreeString(path);
  return result;
}

// With COM set up for this call alone; the action's thread may have it or not.
template <typename Work>
UINT WithCom(MSIHANDLE install, Work work) {
  const HRESULT initialized = CoInitializeEx(NULL, COINIT_MULTITHREADED);
  if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE) {
    Say(install, L"COM cannot be used, " + Hex(initialized));
    return ERROR_INSTALL_FAILURE;
  }
  const UINT result = work();
  if (SUCCEEDED(initialized)) CoUninitialize();
  return result;
}

UINT Register(MSIHANDLE install) {
  std::wstring file;
  std::wstring exe;
  if (!Paths(install, file, exe)) {
    Say(install, L"no usable CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring xml = Definition(install, file, exe);
  if (xml.empty()) return ERROR_INSTALL_FAILURE;
  return WithCom(install, [&]() -> UINT {
    ITaskService* service = NULL;
    ITaskFolder* folder = NULL;
    HRESULT result = OpenFolder(&service, &folder, true);
    if (SUCCEEDED(result)) {
      BSTR name = SysAllocString(kTaskName);
      BSTR text = SysAllocString(xml.c_str());
      VARIANT empty;
      VariantInit(&empty);
      IRegisteredTask* task = NULL;
      // The principal (SYSTEM) is the definition's own.
      result = folder->RegisterTask(name, text, TASK_CREATE_OR_UPDATE, empty, empty, TASK_LOGON_NONE, empty, &task);
      if (task != NULL) task->Release();
      SysFreeString(text);
      SysFreeString(name);
    }
    if (folder != NULL) folder->Release();
    if (service != NULL) service->Release();
    const std::wstring command = L"<Command>\"" + EscapeXml(exe) + L"\"</Command>";
    Say(install, (SUCCEEDED(result) ? L"registered " : L"registering failed, " + Hex(result) + L", for ") + command);
    return SUCCEEDED(result) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
  });
}

// A task that an administrator deleted already must not stop a removal; it is only
// said in the log. The folder goes when nothing else is in it.
UINT Unregister(MSIHANDLE install) {
  return WithCom(install, [&]() -> UINT {
    ITaskService* service = NULL;
    ITaskFolder* folder = NULL;
    HRESULT result = OpenFolder(&service, &folder, false);
    if (SUCCEEDED(result)) {
      BSTR name = SysAllocString(kTaskName);
      result = folder->DeleteTask(name, 0);
      SysFreeString(name);
      ITaskFolderCollection* folders = NULL;
      IRegisteredTaskCollection* tasks = NULL;
      LONG folderCount = 1;
      LONG taskCount = 1;
      if (SUCCEEDED(folder->GetFolders(0, &folders)) && folders != NULL) folders->get_Count(&folderCount);
      if (SUCCEEDED(folder->GetTasks(TASK_ENUM_HIDDEN, &tasks)) && tasks != NULL) tasks->get_Count(&taskCount);
      if (folders != NULL) folders->Release();
      if (tasks != NULL) tasks->Release();
      if (folderCount == 0 && taskCount == 0) {
        ITaskFolder* root = NULL;
        BSTR top = SysAllocString(L"\\");
        BSTR path = SysAllocString(L"Kestrine");
        if (SUCCEEDED(service->GetFolder(top, &root))) {
          root->DeleteFolder(path, 0);
          root->Release();
        }
        SysFreeString(path);
        SysFreeString(top);
      }
    }
    if (folder != NULL) folder->Release();
    if (service != NULL) service->Release();
    Say(install, SUCCEEDED(result) ? L"unregistered" : L"nothing to unregister, " + Hex(result));
    return ERROR_SUCCESS;
  });
}

// The shared folders of the log's chain (ProgramData\Kestrine and its Vantor) are
// made when missing and otherwise left as they are: other Kestrine software keeps its
// own rights there. One that the updater would not take as an administrator's keeps
// its log out of the folders below it; the installation's log says so, for an
// administrator to take it back. Deferred and as SYSTEM, as the updater runs, with
// "Kestrine folder|Vantor folder" as its data.
bool IsOwnUser(PSID sid) {
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, NULL, 0, &size);
  std::vector<DWORD> block(size / sizeof(DWORD) + 1, 0);
  const bool same = GetTokenInformation(token, TokenUser, block.data(), static_cast<DWORD>(block.size() * sizeof(DWORD)),
                                        &size) &&
                    EqualSid(sid, reinterpret_cast<TOKEN_USER*>(block.data())->User.Sid);
  CloseHandle(token);
  return same;
}

UINT CheckShared(MSIHANDLE install) {
  std::wstring rest = Property(install, L"CustomActionData");
  while (!rest.empty()) {
    const std::size_t bar = rest.find(L'|');
    std::wstring folder = rest.substr(0, bar);
    rest = bar == std::wstring::npos ? std::wstring() : rest.substr(bar + 1);
    while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    if (folder.empty() || GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                              &descriptor) != ERROR_SUCCESS) {
      continue;
    }
    const bool administrators = owner != NULL && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                                  IsWellKnownSid(owner, WinLocalSystemSid) || IsOwnUser(owner));
    LocalFree(descriptor);
    if (administrators) continue;
    Message(install, INSTALLMESSAGE_INFO,
            L"Zelvo Updater: the shared folder " + folder +
                L" is owned by another account than the administrators. It is left as it is, and the updater "
                L"writes no log below it until an administrator takes it back.");
  }
  return ERROR_SUCCESS;
}


std::vector<std::wstring> Split(const std::wstring& list) {
  std::vector<std::wstring> folders;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t bar = list.find(L'|', start);
    if (bar == std::wstring::npos) bar = list.size();
    if (bar > start) folders.push_back(list.substr(start, bar - start));
    start = bar + 1;
  }
  return folders;
}

// The folders above the installation folder that this installation is about to make
// (none of them is there yet), with those an earlier release made, which an upgrade
// took over: the removal takes each away again when it is empty. Immediate, once the
// folders are resolved; the list goes into the registry with the product.
UINT RememberMade(MSIHANDLE install) {
  std::vector<std::wstring> made = Split(Property(install, L"CreatedFoldersAbove"));
  std::wstring folder = Property(install, L"INSTALLDIR");
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  for (;;) {
    const std::size_t cut = folder.rfind(L'\\');
    // Never the root of a volume ("C:\\") or a share's.
    if (cut == std::wstring::npos || cut < 3) break;
    folder.resize(cut);
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    bool known = false;
    for (const std::wstring& one : made) known = known || lstrcmpiW(one.c_str(), folder.c_str()) == 0;
    if (!known) made.push_back(folder);
  }
  std::wstring list;
  for (const std::wstring& one : made) list += (list.empty() ? L"" : L"|") + one;
  MsiSetPropertyW(install, L"CreatedFoldersAbove", list.c_str());
  return ERROR_SUCCESS;
}

// At the removal, after the product's own folders are gone: each folder above that the
// installation made, deepest first, if it is empty; one that holds anything stays.
UINT RemoveMade(MSIHANDLE install) {
  std::vector<std::wstring> made = Split(Property(install, L"CustomActionData"));
  for (std::size_t i = 0; i < made.size(); ++i) {
    for (std::size_t j = i + 1; j < made.size(); ++j) {
      if (made[j].size() > made[i].size()) made[i].swap(made[j]);
    }
  }
  for (const std::wstring& folder : made) {
    if (RemoveDirectoryW(folder.c_str())) Say(install, L"removed the empty folder " + folder);
  }
  return ERROR_SUCCESS;
}

// Fails the installation, with its reason in the log and in the UI.
UINT Refuse(MSIHANDLE install, const std::wstring& text) {
  Message(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  return ERROR_INSTALL_FAILURE;
}

std::wstring Wide(const std::string& text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, NULL, 0);
  if (length <= 0) return std::wstring();
  std::vector<wchar_t> wide(static_cast<std::size_t>(length));
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
  return std::wstring(wide.data());
}

// Before any file is installed, as SYSTEM, the way the updater judges the folder it
// runs the setup from: INSTALLDIR and every folder above it, from the root of the
// volume, must be the administrators' alone (the deepest one that is there yet, when
// the installation makes the rest). A first installation also needs the folder empty:
// a file already there would be kept by Windows Installer's versioning rules and run
// as SYSTEM. Data: "INSTALLDIR|fresh" or "INSTALLDIR|".
UINT JudgeInstall(MSIHANDLE install) {
  const std::wstring data = Property(install, L"CustomActionData");
  const std::size_t bar = data.rfind(L'|');
  std::wstring folder = data.substr(0, bar);
  const bool fresh = bar != std::wstring::npos && data.substr(bar + 1) == L"fresh";
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  const std::wstring named = L"Zelvo Updater cannot be installed in " + folder + L": ";
  // The folder as the updater reads paths: in the system's code page.
  std::vector<char> ansi(folder.size() * 4 + 1, '\0');
  BOOL lost = FALSE;
  if (folder.empty() ||
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, folder.c_str(), -1, ansi.data(), static_cast<int>(ansi.size()),
                          NULL, &lost) == 0 ||
      lost) {
    return Refuse(install, named + L"its name cannot be written in the system's code page.");
  }
  std::string existing = ansi.data();
  // The root of the volume ("C:\\") stands for itself when nothing below it is there.
  while (existing.size() > 3 && GetFileAttributesA(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const std::size_t cut = existing.rfind('\\');
    existing.resize(cut == std::string::npos || cut < 3 ? 3 : cut);
  }
  std::string piece;
  const char* reason = NULL;
  std::string named2;
  if (!JudgeFolderPath(existing, existing == ansi.data(), piece, reason, NULL, NULL, &named2)) {
    return Refuse(install, named + L"the folder " + Wide(named2) + L" is refused: " + Wide(reason) + L".");
  }
  if (fresh && existing == ansi.data()) {
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
      std::wstring first;
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") first = name;
      } while (first.empty() && FindNextFileW(listing, &found));
      FindClose(listing);
      if (!first.empty()) {
        return Refuse(install, named + L"it already holds files that this product did not install (" + first + L").");
      }
    }
  }
  Say(install, L"installation folder judged: " + folder);
  return ERROR_SUCCESS;
}

// The folders above the installation folder that the installation made would inherit
// what the volume's root passes down (on a data volume, Modify for Authenticated
// Users): anybody could rename them away and rebuild the path, and the updater would
// refuse the folder. They get the security the updater gives its own folders, as
// INSTALLDIR does. Deferred, as SYSTEM, once the folders are made.
UINT LockMade(MSIHANDLE install) {
  PSECURITY_DESCRIPTOR wanted = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &wanted, NULL)) {
    return Refuse(install, L"Zelvo Updater: the security of its folders cannot be made.");
  }
  PSID owner = NULL;
  PACL dacl = NULL;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  GetSecurityDescriptorOwner(wanted, &owner, &defaulted);
  GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  UINT result = ERROR_SUCCESS;
  for (const std::wstring& folder : Split(Property(install, L"CustomActionData"))) {
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::vector<wchar_t> name(folder.begin(), folder.end());
    name.push_back(L'\0');
    const DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                  PROTECTED_DACL_SECURITY_INFORMATION,
                                              owner, NULL, dacl, NULL);
    if (error != ERROR_SUCCESS) {
      result = Refuse(install, L"Zelvo Updater: the folder " + folder + L", which the installation made, cannot be "
                                   L"locked for the administrators, error " + std::to_wstring(error) + L".");
      break;
    }
    Say(install, L"locked the folder " + folder);
  }
  LocalFree(wanted);
  return result;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall LockCreatedFolders(MSIHANDLE install) { return LockMade(install); }
extern "C" __declspec(dllexport) UINT __stdcall JudgeInstallFolder(MSIHANDLE install) { return JudgeInstall(install); }
extern "C" __declspec(dllexport) UINT __stdcall CheckSharedFolders(MSIHANDLE install) { return CheckShared(install); }
extern "C" __declspec(dllexport) UINT __stdcall RememberCreatedFolders(MSIHANDLE install) {
  return RememberMade(install);
}
extern "C" __declspec(dllexport) UINT __stdcall RemoveCreatedFolders(MSIHANDLE install) { return RemoveMade(install); }
extern "C" __declspec(dllexport) UINT __stdcall RegisterTask(MSIHANDLE install) { return Register(install); }
extern "C" __declspec(dllexport) UINT __stdcall UnregisterTask(MSIHANDLE install) { return Unregister(install); }
