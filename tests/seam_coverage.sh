#!/usr/bin/env bash
# The adversary's seam sees every file-system call that the stand-in and the updater
# make: a call on a path or a folder that the linker does not hand to the seam would
# be a window no adversarial pass ever looks into. Each such function that the
# updater's objects call must be among the wrapped ones. So must each that the static
# libraries linked into the updater (libcrypto, the C++ runtime) bring in, but for
# those left out below, each with the reason no pass can be steered through it.
#   seam_coverage.sh CORE-ARCHIVE LINKED-UPDATER WRAPPED-CALLS...
set -uo pipefail
archive=$1
linked=$2
shift 2
wrapped=" $* "
# The C library's calls that name a path (a local socket's address among them), or act
# on a folder or file by its descriptor in a way another process can race (not fstat,
# which only reads).
calls="open open64 openat openat64 openat2 creat creat64 stat stat64 lstat lstat64 fstatat fstatat64 statx
  __xstat __lxstat __fxstatat readlink readlinkat rename renameat renameat2 unlink unlinkat mkdir mkdirat
  mkfifo mkfifoat mknod mknodat rmdir chdir fchdir opendir fdopendir readdir readdir64 scandir scandirat
  chmod fchmod fchmodat lchmod chown fchown fchownat lchown link linkat symlink symlinkat access faccessat
  euidaccess eaccess truncate truncate64 utime utimes utimensat futimesat lutimes realpath canonicalize_file_name
  fopen fopen64 freopen freopen64 posix_spawn posix_spawnp execve execv execvp execvpe execl execlp execle
  fexecve setxattr lsetxattr getxattr lgetxattr removexattr lremovexattr listxattr llistxattr
  name_to_handle_at open_by_handle_at nftw ftw glob syscall connect bind sendto sendmsg"
used=$(nm -u "$archive" 2>/dev/null | awk '{print $NF}' | sed 's/@.*//' | sort -u)
[ -n "$used" ] || { echo "FAILED: nm read no symbols from $archive"; exit 1; }
failures=0
for call in $calls; do
  if grep -qx "$call" <<<"$used" && [[ "$wrapped" != *" $call "* ]]; then
    echo "FAILED: the updater calls $call, which the seam does not see"
    failures=$((failures + 1))
  fi
done
# The linked program's imports from the C library: the archive's and the static
# libraries'. The linker wraps a static library's references as it wraps ours, so a
# wrapped call is seen wherever it comes from.
declare -A left_out=(
  [syscall]="the C++ runtime's futex for static initialization and libcrypto's getrandom and secure heap: no path, no file"
  [bind]="libcrypto's BIO sockets and AF_ALG engine: the pass makes no socket through libcrypto"
)
imported=$(nm -D --undefined-only "$linked" 2>/dev/null | awk '{print $NF}' | sed 's/@.*//' | sort -u)
[ -n "$imported" ] || { echo "FAILED: nm read no imports from $linked"; exit 1; }
for call in $calls; do
  grep -qx "$call" <<<"$imported" || continue
  [[ "$wrapped" == *" $call "* ]] && continue
  if [ -n "${left_out[$call]:-}" ]; then
    echo "left out: $call, from a static library: ${left_out[$call]}"
  else
    echo "FAILED: the linked updater calls $call (from a static library), which the seam does not see"
    failures=$((failures + 1))
  fi
done
# A wrapped name that the code never calls is harmless; one the list lost is not.
seen=0
for call in $wrapped; do grep -qx "$call" <<<"$used" && seen=$((seen + 1)); done
[ "$seen" -gt 0 ] || { echo "FAILED: none of the wrapped calls is called: the list or the archive is wrong"; exit 1; }
[ "$failures" -eq 0 ] && echo "every file-system call of the updater's objects goes through the seam ($seen of them called)"
exit $((failures > 0))
