// A download that stopped partway, kept beside the setup file so that the next pass
// offered the same release asks the download host only for the rest: a large setup
// on a slow or flaky link then arrives in the end, and nobody pays for its bytes
// twice.
#ifndef ZELVO_SERVICE_PARTIALDOWNLOAD_H
#define ZELVO_SERVICE_PARTIALDOWNLOAD_H

#include <cstdio>
#include <string>

#include "platform/win32.h"

// The name of the kept file, beside the setup file in the installation folder.
extern const char kPartialSuffix[];

// What resuming needs besides the bytes: which release they are of, and what the
// download host said of the whole file.
struct PartialDownload {
  std::string url;
  std::string md5;
  unsigned long length = 0;    // of the whole file, as the host announced it
  unsigned long received = 0;  // the bytes kept, from the first on
  // The host's strong ETag, quotes and all, else its Last-Modified: what If-Range
  // sends back, so that the host sends the rest only of the very same file.
  std::string validator;
};

// The validator an answer offers for resuming: its ETag unless that is weak, else
// (with no ETag) its Last-Modified; empty when there is none. A weak ETag or a
// value that is no plain header text gives none.
std::string ResumeValidator(const std::string& etag, const std::string& lastModified);

// Opens the kept file at `path` to read and write it, never through a link: only a
// plain file that nobody but the administrators could have written, with a record
// that reads whole and agrees with the file's length. INVALID_HANDLE_VALUE when
// nothing is there, or anything else is: then nothing of it can be resumed, and the
// caller deletes the name. What was found and refused is logged.
HANDLE OpenPartialDownload(const std::string& path, PartialDownload& partial);

// Appends the record to the `file` that holds `partial.received` bytes of data.
bool AppendPartialRecord(std::FILE* file, const PartialDownload& partial);

#endif
