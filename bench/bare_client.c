/* The least a client can do for one reading, as a reference for `ostrak
 * read inputs`: connect, send the options record and a read-inputs request,
 * read the 12-byte input-state answer, close. Each record is one write, as
 * the protocol has it. No checks beyond the needed.
 *   bare_client PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const unsigned char options[] = {0, 0, 0, 0, 0xF0, 0x01, 0x10, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const unsigned char request[] = {0, 0, 0, 0, 0x01, 0, 0x08, 0}; /* read inputs */
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  if (send(fd, options, sizeof options, 0) != (ssize_t)sizeof options) return 1;
  if (send(fd, request, sizeof request, 0) != (ssize_t)sizeof request) return 1;
  unsigned char answer[12];
  size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) return 1;
    got += (size_t)n;
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  printf("input0=%d input1=%d\n", answer[10] & 1, (answer[10] >> 1) & 1);
  return 0;
}
