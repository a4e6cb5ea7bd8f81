// The event log as the systemd journal: each event one datagram of the journal's
// native protocol, sent to its socket.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/internal.h"

namespace {

struct EventSource : zelvo_posix::HandleObject {
  EventSource() : folder(-1), socket(-1) {}
  ~EventSource() override {
    if (socket != -1) close(socket);
    if (folder != -1) close(folder);
  }
  // The journal's folder as it was judged, and a socket to send through.
  int folder;
  int socket;
};

// NAME=value, or where the value holds a line end, NAME, its length as 64 bits
// little-endian and the value: the only form the journal reads for such a value.
void AppendField(std::string& entry, const char* name, const std::string& value) {
  entry += name;
  if (value.find('\n') == std::string::npos) {
    entry += '=';
    entry += value;
  } else {
    entry += '\n';
    std::uint64_t length = value.size();
    for (int byte = 0; byte < 8; ++byte, length >>= 8) entry += static_cast<char>(length & 0xFF);
    entry += value;
  }
  entry += '\n';
}

const char* PriorityOf(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE) return "3";
  if (type == EVENTLOG_WARNING_TYPE) return "4";
  return "6";
}

// Connects `socket` to the one named "socket" in the held `folder`. Linux has no
// connectat, and a name through /proc/self/fd needs a /proc, which a chroot or a
// confined unit may lack. So the held folder is made the current one for the one
// connect, and the short name is looked up in the very folder that was judged,
// whatever was renamed above it; the folder the process stood in is taken back at
// once. The pass writes its event on its only thread, after the clean-up's walk,
// so no other lookup by a relative name can fall in between. A datagram socket
// keeps its peer from then on: nothing is looked up by name when the entry goes.
bool ConnectInFolder(int socket, int folder) {
  const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here == -1) return false;
  bool connected = false;
  if (fchdir(folder) == 0) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "socket");
    connected = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Back where the pass stood, or no event: the stand-in changes nothing else
    // of the process.
    if (fchdir(here) != 0) connected = false;
  }
  close(here);
  return connected;
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR sourceName) {
  if (server != nullptr || sourceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  EventSource* source = new EventSource;
  // The folder as root's alone, every folder above it judged, and the socket in it
  // root's too: the pass's outcome goes to the machine's journal, never to a listener
  // that another user put in its place. Its name is then reached through the held
  // folder, so a rename above cannot redirect it.
  source->folder = zelvo_posix::OpenJudgedFolder(zelvo_posix::SystemRoot() + "/run/systemd/journal", true);
  struct stat info {};
  if (source->folder != -1 && fstatat(source->folder, "socket", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(info.st_mode) && zelvo_posix::IsAdministratorId(info.st_uid)) {
    source->socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A journal that does not take the entry within a second loses it: the pass
    // never waits on it longer.
    const timeval limit{1, 0};
    if (source->socket != -1) setsockopt(source->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (source->socket != -1 && !ConnectInFolder(source->socket, source->folder)) {
      close(source->socket);
      source->socket = -1;
    }
  }
  return source;
}

BOOL ReportEventA(HANDLE source, WORD type, WORD, DWORD eventId, PSID, WORD count, DWORD dataSize, LPCSTR* strings,
                  LPVOID) {
  EventSource* events = zelvo_posix::LiveAs<EventSource>(source);
  if (events == nullptr || (count > 0 && strings == nullptr) || dataSize != 0) {
    SetLastError(events == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (events->socket == -1) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::string entry;
  AppendField(entry, "MESSAGE", count > 0 && strings[0] != nullptr ? strings[0] : "");
  AppendField(entry, "PRIORITY", PriorityOf(type));
  AppendField(entry, "SYSLOG_IDENTIFIER", "zelvo-updater");
  AppendField(entry, "ZELVO_EVENT_ID", std::to_string(eventId & 0xFFFFu));

  const ssize_t sent = send(events->socket, entry.data(), entry.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(entry.size())) {
    SetLastError(zelvo_posix::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
  EventSource* events = zelvo_posix::LiveAs<EventSource>(source);
  if (events == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete events;
  return TRUE;
}
