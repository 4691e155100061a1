#define _GNU_SOURCE
/* The lookup benchmark's baseline: a keep-alive HTTP/1.1 server on a free
 * loopback port that answers every request head with the same small JSON
 * answer, one thread per connection. It prints its port, then serves until
 * it is killed. Requests carry no body. The answer says keep-alive, so that
 * an HTTP/1.0 client asking for it (ab -k) keeps its connection too. */
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
    "Connection: keep-alive\r\n\r\n"
    "{\"results\":[]}";

static void* Serve(void* arg) {
  int fd = (int)(long)arg, got = 0;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n <= 0) break;
    got += (int)n;
    char* end;
    while ((end = memmem(buffer, got, "\r\n\r\n", 4)) != NULL) {
      if (write(fd, kAnswer, sizeof kAnswer - 1) != (ssize_t)(sizeof kAnswer - 1)) goto done;
      got -= (int)(end + 4 - buffer);
      memmove(buffer, end + 4, got);
    }
    if (got == (int)sizeof buffer) break;
  }
done:
  close(fd);
  return NULL;
}

int main(void) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof at;
  if (bind(server, (struct sockaddr*)&at, sizeof at) || listen(server, 512) ||
      getsockname(server, (struct sockaddr*)&at, &size))
    return 1;
  printf("%d\n", ntohs(at.sin_port));
  fflush(stdout);
  for (int fd; (fd = accept(server, NULL, NULL)) >= 0;) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, Serve, (void*)(long)fd) == 0) pthread_detach(thread);
    else close(fd);
  }
  return 0;
}
