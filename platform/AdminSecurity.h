// The security that the updater gives what it creates for itself, in the platform's
// own descriptor language: only SYSTEM and the Administrators may change it.
#ifndef ZELVO_PLATFORM_ADMINSECURITY_H
#define ZELVO_PLATFORM_ADMINSECURITY_H

// A folder: SYSTEM and Administrators full control, the machine's users read and
// list. Protected, so that nothing inherited from a folder above adds a right.
#define ZELVO_ADMIN_FOLDER_SDDL "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
// A file the pass downloads and runs: only SYSTEM and Administrators may open it at
// all, so no user can write it, or hold it open against its deletion.
#define ZELVO_ADMIN_FILE_SDDL "D:P(A;;FA;;;SY)(A;;FA;;;BA)"
// The pass's mutex: only SYSTEM and Administrators may open it at all.
#define ZELVO_ADMIN_MUTEX_SDDL "D:P(A;;GA;;;SY)(A;;GA;;;BA)"

#endif
