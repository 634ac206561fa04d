/* Stands in for systemd's notification socket in the tests: binds a datagram socket at the path
   given and prints each message it receives on a line of its own, until it is killed. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof(address)) != 0) return 1;
  char message[4096];
  for (;;) {
    ssize_t n = recv(fd, message, sizeof(message) - 1, 0);
    if (n < 0) return 1;
    message[n] = '\0';
    printf("%s\n", message);
    fflush(stdout);
  }
}
