#include "service/HttpTransport.h"

#include <cstring>

const wchar_t AgentName[] = L"WinHTTP  Zelvo/1.0";

wchar_t* Utf8ToWide(const char*) {
  wchar_t* wide = new wchar_t[1];
  wide[0] = L'\0';
  return wide;
}

bool HttpGet(const std::string&, const std::string&, std::string&) { return false; }
bool HttpPost(const std::string&, const std::string&, const std::string&) { return false; }
bool HttpDownloadToFile(const std::string&, const std::string&, const std::string&) { return false; }
bool SplitDownloadUrl(const std::string&, std::string&, std::string&) { return false; }
