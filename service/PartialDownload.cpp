#include "service/PartialDownload.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/LogWriter.h"
#include "platform/Trust.h"

const char kPartialSuffix[] = ".part";

namespace {

// The record follows the data, so that the data can grow in place: its lines, then
// a footer of fixed length that says how long the lines are.
const char kRecordHead[] = "\nzelvo-partial-download 1\n";
const char kFooterTag[] = "zelvo-partial ";
const std::size_t kFooterDigits = 10;
const std::size_t kFooterLength = sizeof kFooterTag - 1 + kFooterDigits + 1;
// A record is a few hundred bytes; a longer one was not written by a pass.
const std::size_t kMostRecord = 8192;
// The most the digest check can count, as for any download.
const unsigned long kMostLength = 2147483647ul;

// Text a header may carry and a record line may hold: printable ASCII, no line break.
bool IsPlainText(const std::string& text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool ParseCount(const std::string& text, unsigned long& value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long parsed = std::strtoull(text.c_str(), NULL, 10);
  if (parsed > kMostLength) return false;
  value = static_cast<unsigned long>(parsed);
  return true;
}

// The record's lines, "name value", in the order they were written; false when any
// is missing, out of order or unreadable.
bool ParseRecord(const std::string& record, PartialDownload& partial) {
  const std::size_t head = sizeof kRecordHead - 1;
  if (record.compare(0, head, kRecordHead) != 0) return false;
  const char* const names[] = {"url", "md5", "length", "received", "validator"};
  std::string values[5];
  std::size_t at = head;
  for (int i = 0; i < 5; ++i) {
    const std::size_t end = record.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = record.substr(at, end - at);
    const std::size_t nameLength = std::strlen(names[i]);
    if (line.compare(0, nameLength, names[i]) != 0 || line.size() <= nameLength + 1 || line[nameLength] != ' ') {
      return false;
    }
    values[i] = line.substr(nameLength + 1);
    at = end + 1;
  }
  if (at != record.size()) return false;
  partial.url = values[0];
  partial.md5 = values[1];
  partial.validator = values[4];
  return IsPlainText(partial.url, 4096) && IsPlainText(partial.md5, 64) && IsPlainText(partial.validator, 512) &&
         ParseCount(values[2], partial.length) && ParseCount(values[3], partial.received) && partial.received > 0 &&
         partial.received < partial.length;
}

// Nobody but the administrators could have written it, or changed who may.
bool IsAdministratorsFile(HANDLE file) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL, NULL, NULL,
                      NULL, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = OnlyAdministratorsMayChange(descriptor, false);
  LocalFree(descriptor);
  return trusted;
}

// Reads `size` bytes at `offset` of the held file through a stream of its own.
bool ReadAt(HANDLE file, unsigned long offset, std::size_t size, std::string& text) {
  HANDLE copy = NULL;
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(copy), 0);
  if (descriptor == -1) {
    CloseHandle(copy);
    return false;
  }
  std::FILE* stream = _fdopen(descriptor, "rb");
  if (stream == NULL) {
    _close(descriptor);
    return false;
  }
  text.assign(size, '\0');
  const bool read = std::fseek(stream, static_cast<long>(offset), SEEK_SET) == 0 &&
                    std::fread(&text[0], 1, size, stream) == size;
  std::fclose(stream);
  return read;
}

}  // namespace

std::string ResumeValidator(const std::string& etag, const std::string& lastModified) {
  if (!etag.empty()) {
    const bool strong = etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' &&
                        etag.find('"', 1) == etag.size() - 1;
    return strong && IsPlainText(etag, 512) ? etag : std::string();
  }
  return IsPlainText(lastModified, 512) ? lastModified : std::string();
}

HANDLE OpenPartialDownload(const std::string& path, PartialDownload& partial) {
  partial = PartialDownload();
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return INVALID_HANDLE_VALUE;
  // A link is never followed, whoever made it: the pass makes none there.
  const bool plain = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  HANDLE file = plain ? CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, NULL)
                      : INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION information;
  const char* refused = NULL;
  if (!plain) {
    refused = "it is not a plain file";
  } else if (file == INVALID_HANDLE_VALUE) {
    refused = "it cannot be opened as a file";
  } else if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
             (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    refused = "it is not a plain file";
  } else if (!IsAdministratorsFile(file)) {
    refused = "others than the administrators could have written it";
  } else {
    const unsigned long size = information.nFileSizeLow;
    std::string footer;
    std::string record;
    std::size_t recordLength = 0;
    if (information.nFileSizeHigh == 0 && size > kFooterLength && size <= kMostLength &&
        ReadAt(file, size - kFooterLength, kFooterLength, footer) &&
        footer.compare(0, sizeof kFooterTag - 1, kFooterTag) == 0 && footer.back() == '\n') {
      const std::string digits = footer.substr(sizeof kFooterTag - 1, kFooterDigits);
      if (digits.find_first_not_of("0123456789") == std::string::npos) recordLength = std::strtoul(digits.c_str(), NULL, 10);
    }
    if (recordLength == 0 || recordLength > kMostRecord || recordLength + kFooterLength >= size ||
        !ReadAt(file, size - kFooterLength - recordLength, recordLength, record) || !ParseRecord(record, partial) ||
        partial.received != size - kFooterLength - recordLength) {
      refused = "its record of the download cannot be read";
    }
  }
  if (refused == NULL) return file;
  WriteLog(3, "Partial download %s removed: %s.", path.c_str(), refused);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  partial = PartialDownload();
  return INVALID_HANDLE_VALUE;
}

bool AppendPartialRecord(std::FILE* file, const PartialDownload& partial) {
  // Only what reads back as it was written: a line break in the offer's url would
  // end its line early.
  if (!IsPlainText(partial.url, 4096) || !IsPlainText(partial.md5, 64) || !IsPlainText(partial.validator, 512)) {
    return false;
  }
  const std::string record = std::string(kRecordHead) + "url " + partial.url + "\nmd5 " + partial.md5 + "\nlength " +
                             std::to_string(partial.length) + "\nreceived " + std::to_string(partial.received) +
                             "\nvalidator " + partial.validator + "\n";
  std::string digits = std::to_string(record.size());
  digits.insert(0, kFooterDigits - digits.size(), '0');
  const std::string footer = std::string(kFooterTag) + digits + "\n";
  return std::fseek(file, 0, SEEK_END) == 0 && std::fwrite(record.data(), 1, record.size(), file) == record.size() &&
         std::fwrite(footer.data(), 1, footer.size(), file) == footer.size() && std::fflush(file) == 0;
}
