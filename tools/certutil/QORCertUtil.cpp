// CertUtil: file digests, as the platform's fingerprint service expects.
//
//   CertUtil -hashfile PATH MD5
//
// prints "MD5 hash of PATH:" (a path longer than 960 bytes shortened in its
// middle), the digest as 32 lower-case hex digits on a line of its own, and "CertUtil: -hashfile
// command completed successfully.", then exits 0. When the file cannot be read it prints an error
// on standard error and exits 1; a wrong command line exits 2.
//
// The tool starts like md5sum: it uses the C library and libmd's MD5 only
// (no C++ library objects, no crypto library with providers to set up).
#include <errno.h>
#include <fcntl.h>
#include <md5.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read blocks of this size; a static buffer costs nothing at start.
const size_t kReadSize = 128 * 1024;
unsigned char s_buffer[kReadSize];

// Readers scan the output line by line for the digest, taking at most 1024
// bytes as one line (the rest of a longer line comes as a line of its own),
// so a heading must fit in that: a longer path is shown with its middle
// replaced by "...".
const size_t kShownPathLimit = 960;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The path as shown in the heading, written to "shown": a line break in a
// file name would start a line of its own in the output, so control
// characters are shown as "?"; a long path is shortened, at character
// boundaries, to kShownPathLimit bytes.
void Printable(const char* path, char (&shown)[kShownPathLimit + 1]) {
  size_t size = strlen(path);
  if (size <= kShownPathLimit) {
    memcpy(shown, path, size + 1);
  } else {
    size_t head = kShownPathLimit / 2 - 2;
    while (head > 0 && IsContinuationByte(path[head])) --head;
    size_t tail = size - (kShownPathLimit - head - 3);
    while (tail < size && IsContinuationByte(path[tail])) ++tail;
    memcpy(shown, path, head);
    memcpy(shown + head, "...", 3);
    memcpy(shown + head + 3, path + tail, size - tail + 1);
  }
  for (char* c = shown; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
}

// Streams the file through MD5. Returns 0, or the errno of the failing call.
int HashFile(const char* path, uint8_t (&digest)[MD5_DIGEST_LENGTH]) {
  // Only a regular file has a digest: a FIFO would hold the open until a
  // writer comes, a device such as /dev/zero would never end. O_NONBLOCK
  // keeps the open from waiting; the check is on what was opened.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int err = fstat(fd, &st) != 0    ? errno
            : S_ISDIR(st.st_mode)  ? EISDIR
            : !S_ISREG(st.st_mode) ? EINVAL
                                   : 0;
  if (err != 0) {
    close(fd);
    return err;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  MD5_CTX context;
  MD5Init(&context);
  for (;;) {
    ssize_t n = read(fd, s_buffer, kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    MD5Update(&context, s_buffer, static_cast<size_t>(n));
  }
  if (err == 0) MD5Final(digest, &context);
  close(fd);
  return err;
}

int Usage() {
  fprintf(stderr, "usage: CertUtil -hashfile PATH MD5\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("CertUtil %s\n", QOR_VERSION_TEXT);
    return 0;
  }
  if (argc != 4 || strcmp(argv[1], "-hashfile") != 0) return Usage();
  if (strcasecmp(argv[3], "MD5") != 0) {
    fprintf(stderr, "CertUtil: unsupported hash algorithm: %s\n", argv[3]);
    return 2;
  }
  const char* path = argv[2];
  char shown[kShownPathLimit + 1];
  Printable(path, shown);
  uint8_t digest[MD5_DIGEST_LENGTH];
  int err = HashFile(path, digest);
  if (err != 0) {
    fprintf(stderr, "CertUtil: -hashfile command FAILED: %s: %s\n", shown, strerror(err));
    return 1;
  }
  char hex[2 * MD5_DIGEST_LENGTH + 1];
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  printf("MD5 hash of %s:\n%s\nCertUtil: -hashfile command completed successfully.\n", shown, hex);
  return fflush(stdout) == 0 ? 0 : 1;
}
