// Who may change a folder or a key, judged on the descriptors Windows itself gives
// Program Files, HKLM\SOFTWARE and a folder made below C:\, and on the updater's own.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include "platform/AdminSecurity.h"
#include "platform/Trust.h"

namespace {

#define TI "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

struct DescriptorCase {
  const char* name;
  const char* sddl;
  bool key;
  bool trusted;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class Descriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, OnlyAdministratorsMayChange) {
  const DescriptorCase& c = GetParam();
  PSECURITY_DESCRIPTOR descriptor = NULL;
  SECURITY_DESCRIPTOR noDacl;
  BYTE system[SECURITY_MAX_SID_SIZE];
  if (c.sddl == nullptr) {
    // No DACL at all lets everybody do everything. Made by hand: SDDL readers differ
    // on what "NO_ACCESS_CONTROL" gives.
    DWORD size = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, NULL, system, &size));
    ASSERT_TRUE(InitializeSecurityDescriptor(&noDacl, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&noDacl, system, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&noDacl, TRUE, NULL, FALSE));
    EXPECT_EQ(OnlyAdministratorsMayChange(&noDacl, c.key), c.trusted);
    return;
  }
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &descriptor, NULL))
      << GetLastError();
  EXPECT_EQ(OnlyAdministratorsMayChange(descriptor, c.key), c.trusted);
  LocalFree(descriptor);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Descriptors,
    ::testing::Values(
        // TrustedInstaller owns it; CREATOR OWNER and the write rights of SYSTEM and
        // Administrators apply to what is made below; users and app packages read.
        DescriptorCase{"ProgramFiles",
                       "O:" TI "G:" TI "D:PAI(A;;FA;;;" TI ")(A;CIIO;GA;;;" TI ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
                       "(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
                       "(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)"
                       "(A;OICIIO;GXGR;;;S-1-15-2-2)",
                       false, true},
        // What a folder made below C:\ inherits: Authenticated Users may modify.
        DescriptorCase{"FolderBelowTheDriveRoot",
                       "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
                       "(A;OICIIOID;SDGXGWGR;;;AU)",
                       false, false},
        DescriptorCase{"UsersMayAddFiles", "O:SYD:P(A;;FA;;;SY)(A;;0x2;;;BU)", false, false},
        // What the folder passes on to what is made inside counts: the pass makes its
        // files there. So do attributes, with which an empty folder becomes a mount point.
        DescriptorCase{"UsersOwnEveryFileMadeInside", "O:SYD:P(A;;FA;;;SY)(A;OIIO;FA;;;BU)", false, false},
        DescriptorCase{"UsersOwnEveryFolderMadeInside", "O:SYD:P(A;;FA;;;SY)(A;CIIO;FA;;;BU)", false, false},
        DescriptorCase{"UsersMayWriteAttributes", "O:SYD:P(A;;FA;;;SY)(A;;0x100;;;BU)", false, false},
        DescriptorCase{"UsersMayWriteExtendedAttributes", "O:SYD:P(A;;FA;;;SY)(A;;0x10;;;BU)", false, false},
        DescriptorCase{"CreatorOwnerOfWhatIsMadeInside", "O:SYD:P(A;;FA;;;SY)(A;OICIIO;FA;;;CO)", false, true},
        DescriptorCase{"UsersMayDeleteChildren", "O:SYD:P(A;;FA;;;SY)(A;;0x40;;;BU)", false, false},
        DescriptorCase{"EveryoneMayChangeTheSecurity", "O:SYD:P(A;;FA;;;SY)(A;;WD;;;WD)", false, false},
        DescriptorCase{"OwnedByAUser", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)", false, false},
        DescriptorCase{"NoDaclAtAll", nullptr, false, false},
        DescriptorCase{"DenialsGiveNothing", "O:BAD:P(A;;FA;;;SY)(D;;FA;;;BU)", false, true},
        DescriptorCase{"TheUpdatersOwnFolders", "O:BA" ZELVO_ADMIN_FOLDER_SDDL, false, true},
        // HKLM\SOFTWARE as Windows sets it up.
        DescriptorCase{"SoftwareKey", "O:BAG:SYD:PAI(A;CI;KR;;;BU)(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CIIO;KA;;;CO)(A;CI;KR;;;AC)",
                       true, true},
        DescriptorCase{"UsersMaySetValues", "O:BAD:P(A;CI;KA;;;BA)(A;CI;0x2;;;BU)", true, false},
        DescriptorCase{"UsersMayCreateSubkeys", "O:BAD:P(A;CI;KA;;;BA)(A;CI;0x4;;;BU)", true, false},
        DescriptorCase{"KeyOwnedByAUser", "O:S-1-5-21-1-2-3-1001D:P(A;CI;KA;;;BA)", true, false}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

DWORD WINAPI TryToTake(LPVOID mutex) { return WaitForSingleObject(static_cast<HANDLE>(mutex), 0); }

// What another thread, standing for another pass, gets when it tries to take `mutex`:
// a mutex belongs to a thread.
DWORD TakenByAnotherThread(HANDLE mutex) {
  DWORD result = 0;
  HANDLE other = CreateThread(NULL, 0, TryToTake, mutex, 0, NULL);
  WaitForSingleObject(other, INFINITE);
  GetExitCodeThread(other, &result);
  CloseHandle(other);
  return result;
}

// The pass's mutex is made once per machine: a second one of the same name is the
// first, and while one process holds it nobody else takes it.
TEST(PassMutex, SecondOpenIsTheSameAndFindsItHeld) {
  // Made as the pass makes it: only SYSTEM and Administrators may open it.
  PSECURITY_DESCRIPTOR descriptor = NULL;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorA(ZELVO_ADMIN_MUTEX_SDDL, SDDL_REVISION_1, &descriptor, NULL));
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  HANDLE first = CreateMutexA(&attributes, FALSE, "Global\\Kestrine.Zelvo.2.0.Updater.Test");
  LocalFree(descriptor);
  ASSERT_NE(first, (HANDLE)NULL);
  EXPECT_TRUE(IsAdminOnlyMutex(first));
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  HANDLE second = CreateMutexA(NULL, FALSE, "Global\\Kestrine.Zelvo.2.0.Updater.Test");
  ASSERT_NE(second, (HANDLE)NULL);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(TakenByAnotherThread(second), static_cast<DWORD>(WAIT_TIMEOUT));
  ReleaseMutex(first);
  CloseHandle(second);
  CloseHandle(first);
}

// The pass's mutex lives in the administrators' namespace: a mutex that someone made
// and holds under the global name is another object, and a second process opens the
// namespace the first one made.
TEST(PassMutex, AdministratorsNamespaceKeepsItApartFromTheGlobalName) {
  HANDLE probe = CreateBoundaryDescriptorW(L"Kestrine.Zelvo.Probe", 0);
  if (probe == NULL) GTEST_SKIP() << "no boundary descriptors here (Wine's is a stub): the pass falls back to Global";
  DeleteBoundaryDescriptor(probe);
  HANDLE squatted = CreateMutexA(NULL, TRUE, "Global\\Kestrine.Zelvo.Test.Updater");
  ASSERT_NE(squatted, (HANDLE)NULL);
  HANDLE made = OpenAdminNamespace("Kestrine.Zelvo.Test");
  ASSERT_NE(made, (HANDLE)NULL) << GetLastError();
  HANDLE opened = OpenAdminNamespace("Kestrine.Zelvo.Test");
  ASSERT_NE(opened, (HANDLE)NULL) << GetLastError();
  SetLastError(0);
  HANDLE first = CreateMutexA(NULL, FALSE, "Kestrine.Zelvo.Test\\Kestrine.Zelvo.Test.Updater");
  ASSERT_NE(first, (HANDLE)NULL);
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  HANDLE second = CreateMutexA(NULL, FALSE, "Kestrine.Zelvo.Test\\Kestrine.Zelvo.Test.Updater");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(TakenByAnotherThread(second), static_cast<DWORD>(WAIT_TIMEOUT));
  ReleaseMutex(first);
  CloseHandle(second);
  CloseHandle(first);
  ClosePrivateNamespace(opened, 0);
  ClosePrivateNamespace(made, 0);
  ReleaseMutex(squatted);
  CloseHandle(squatted);
}

// The updater's own folders are new ones: an existing name fails, with its code.
TEST(AdminFolder, CreatesANewFolderOnly) {
  char temp[MAX_PATH + 1] = {0};
  GetTempPathA(sizeof temp, temp);
  const std::string folder = std::string(temp) + "zelvo-admin-folder-test";
  RemoveDirectoryA(folder.c_str());
  ASSERT_TRUE(CreateAdminFolder(folder));
  EXPECT_TRUE(IsPlainFolder(folder));
  EXPECT_FALSE(CreateAdminFolder(folder));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  RemoveDirectoryA(folder.c_str());
}

}  // namespace
