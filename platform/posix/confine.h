// What every confined child of the stand-in does first: give up every right before
// it reads a byte of what it is handed (see child.cpp for the parent's side).
#ifndef ZELVO_PLATFORM_POSIX_CONFINE_H
#define ZELVO_PLATFORM_POSIX_CONFINE_H

#include <cstdint>
#include <string>
#include <sys/resource.h>

namespace zelvo_child {

// From here on the process is nobody (65534, nogroup, no other groups), can never
// become anyone else, holds no descriptor but its three standard ones, works in
// "/", may write no file, start no process and dump no core, and has `addressSpace`
// bytes of memory and `cpuSeconds` of CPU. False when any of it did not take.
bool DropRights(const char* name, rlim_t addressSpace, rlim_t cpuSeconds);

// The system call filter: memory, the descriptors it holds, files only for
// reading, and IPv4 or IPv6 sockets for a name server or a KDC.
bool Confine();

// The standard input's fields, as AppendChildField of the stand-in wrote them.
bool ReadField(std::string& field, std::uint32_t limit);
// The whole text onto the standard output.
bool WriteAll(const std::string& text);

}  // namespace zelvo_child

#endif
