#include "platform/posix/confine.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <seccomp.h>

namespace zelvo_child {

namespace {

// The account with no files of its own and no rights: nobody, nogroup.
const uid_t kNobody = 65534;
const gid_t kNoGroup = 65534;
// The resolver's sockets and the files it reads, a few at a time.
const rlim_t kDescriptors = 32;

bool SetLimit(int resource, rlim_t soft, rlim_t hard) {
  const struct rlimit limit = {soft, hard};
  return setrlimit(resource, &limit) == 0;
}

bool ReadAll(void* target, std::size_t size) {
  auto* p = static_cast<char*>(target);
  while (size > 0) {
    const ssize_t got = read(0, p, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One argument's test, every field given: the library's SCMP_A macros leave the
// second datum out where the test has one.
scmp_arg_cmp Compare(unsigned argument, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp compare;
  compare.arg = argument;
  compare.op = op;
  compare.datum_a = a;
  compare.datum_b = b;
  return compare;
}

}  // namespace

// Rights first: from here on the process is nobody, can never become anyone else
// (no set-user-ID program raises it), and holds no descriptor of the updater's.
bool DropRights(const char* name, rlim_t addressSpace, rlim_t cpuSeconds) {
  // Started through /proc/self/fd, it would be listed as a number.
  if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) return false;
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) return false;
  if (setgroups(0, nullptr) != 0) return false;
  if (setresgid(kNoGroup, kNoGroup, kNoGroup) != 0) return false;
  if (setresuid(kNobody, kNobody, kNobody) != 0) return false;
  // What was dropped must stay dropped: a failed setresuid above would have ended
  // here, but a kernel that left a saved id behind must not pass either.
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0 || real != kNobody || effective != kNobody || saved != kNobody) {
    return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  if (chdir("/") != 0) return false;
  return SetLimit(RLIMIT_FSIZE, 0, 0) && SetLimit(RLIMIT_CORE, 0, 0) && SetLimit(RLIMIT_NPROC, 0, 0) &&
         SetLimit(RLIMIT_NOFILE, kDescriptors, kDescriptors) && SetLimit(RLIMIT_AS, addressSpace, addressSpace) &&
         SetLimit(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1);
}

// The system calls a child may make: an allow-list, everything else fails with
// EPERM. What an engine needs is memory; what the resolver (a PAC's dnsResolve,
// Kerberos finding its KDC) and a library's configuration need is files read
// (hosts, nsswitch.conf, resolv.conf, krb5.conf and its plugin folders) and a UDP
// or TCP socket to a name server or a KDC. Nothing that writes, creates, removes or renames
// a file, changes an owner or mode, starts a program or a process, or listens.
bool Confine() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  bool ok = true;
  auto allow = [&](int call) { ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0; };
  for (int call : {
           // memory
           SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
           SCMP_SYS(madvise),
           // descriptors it holds: the pipes, the resolver's files and sockets
           SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
           SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(lseek),
           SCMP_SYS(fcntl), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6),
           SCMP_SYS(getdents64), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
           SCMP_SYS(readlinkat), SCMP_SYS(getcwd),
           // the resolver's sockets, once made (see socket below)
           SCMP_SYS(connect), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg), SCMP_SYS(recvfrom),
           SCMP_SYS(recvmsg), SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(setsockopt),
           SCMP_SYS(getsockopt),
           // time, identity, the host name (myIpAddress), randomness for query ids
           SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(nanosleep),
           SCMP_SYS(clock_nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
           SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(uname), SCMP_SYS(getrandom), SCMP_SYS(futex),
           SCMP_SYS(sched_yield),
           // signals and the end
           SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
           SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    allow(call);
  }
  // Files only for reading: any flag that writes, creates, truncates or appends is
  // refused (RLIMIT_FSIZE 0 and nobody's rights stand behind it too).
  const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, Compare(2, SCMP_CMP_MASKED_EQ, writing, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, Compare(1, SCMP_CMP_MASKED_EQ, writing, 0)) == 0;
  // FIONREAD on the resolver's socket, and nothing else ioctl can do.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, Compare(1, SCMP_CMP_EQ, FIONREAD)) == 0;
  // Sockets to name servers: IPv4 or IPv6, datagram or stream. No local sockets
  // (the machine's daemons), no netlink, no raw ones; the resolver does without.
  const scmp_datum_t kind = 0xF;  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
  for (scmp_datum_t family : {AF_INET, AF_INET6}) {
    for (scmp_datum_t type : {SOCK_DGRAM, SOCK_STREAM}) {
      ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 2, Compare(0, SCMP_CMP_EQ, family),
                                  Compare(1, SCMP_CMP_MASKED_EQ, kind, type)) == 0;
    }
  }
  // abort() signals the process itself, and no other.
  const scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, Compare(0, SCMP_CMP_EQ, self)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, Compare(0, SCMP_CMP_EQ, self)) == 0;
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

bool ReadField(std::string& field, std::uint32_t limit) {
  std::uint32_t length = 0;
  if (!ReadAll(&length, sizeof length) || length > limit) return false;
  field.resize(length);
  return length == 0 || ReadAll(&field[0], length);
}

bool WriteAll(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t put = write(1, p, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}


}  // namespace zelvo_child
