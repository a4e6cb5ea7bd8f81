#ifndef ZELVO_LOG_LOGFOLDER_H
#define ZELVO_LOG_LOGFOLDER_H

#include <string>

// The folder the log file lives in, resolved (and created if need be) by the first
// call and returned unchanged ever after, even when it could not be created. Empty
// when the folder it ended on may be changed by others than the administrators:
// then there is no log file.
const std::string& GetLogFolder();

// The log folder exists now and still only administrators may change it and the
// folders on the way to it.
bool IsLogFolderTrusted();

#endif
