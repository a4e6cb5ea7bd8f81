#ifndef ZELVO_LOG_LOGFOLDER_H
#define ZELVO_LOG_LOGFOLDER_H

#include <string>

// The folder the log file lives in, resolved (and created if need be) by the first
// call and returned unchanged ever after, even when it could not be created.
const std::string& GetLogFolder();

#endif
