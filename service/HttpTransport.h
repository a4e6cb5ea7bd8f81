#ifndef ZELVO_SERVICE_HTTPTRANSPORT_H
#define ZELVO_SERVICE_HTTPTRANSPORT_H

#include <string>

#include "platform/win32.h"

// The user agent of every HTTP session (two blanks, as the service expects).
extern const wchar_t AgentName[];

// A host name and nothing else: letters, digits, '-', '.' and '_'.
bool IsPlainHost(const std::string& host);

// Newly allocated wide copy of UTF-8 text; the caller frees it with delete[].
wchar_t* Utf8ToWide(const char* text);

// What an answer's status line and headers said, for a caller that acts on them.
struct HttpAnswerHead {
  DWORD status = 0;
  std::string retryAfter;  // the Retry-After header's text, empty when none
};

// GET of host:80 + objectName; the whole answer body goes into body, and, when
// `head` is given, its status and headers into it.
bool HttpGet(const std::string& host, const std::string& objectName, std::string& body,
             HttpAnswerHead* head = nullptr);
// POST without a body of path + query; the answer is only logged.
bool HttpPost(const std::string& host, const std::string& path, const std::string& query);
// The release a download fetches, as the service offered it.
struct DownloadOffer {
  std::string url;
  std::string md5;
};

// GET streamed into localPath; true when the body was read to its end. With an
// offer, a download that stops partway is kept beside localPath (its name and
// kPartialSuffix), and a kept one of the same offer is resumed where it stopped.
bool HttpDownloadToFile(const std::string& host, const std::string& objectName, const std::string& localPath,
                        const DownloadOffer* offer = nullptr);
// Splits "scheme://host/path...exe" into host and object path.
bool SplitDownloadUrl(const std::string& url, std::string& host, std::string& objectPath);

#endif
