/* The physical floor of a warm no-op: connect to a loopback TCP port, send
 * one byte, read one byte back, exit. `floor_tcp serve PORTFILE` runs the
 * server that answers at once (it writes its port to PORTFILE and serves
 * until killed); `floor_tcp ping PORT` is the measured client. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int serve(const char* port_file) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, len) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
    perror("floor_tcp serve");
    return 1;
  }
  FILE* out = fopen(port_file, "w");
  if (out == NULL) {
    perror(port_file);
    return 1;
  }
  fprintf(out, "%d", ntohs(addr.sin_port));
  fclose(out);
  for (;;) {
    int conn = accept(listener, NULL, NULL);
    if (conn < 0) continue;
    char byte;
    if (read(conn, &byte, 1) == 1) {
      ssize_t ignored = write(conn, &byte, 1);
      (void)ignored;
    }
    close(conn);
  }
}

static int ping(int port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((unsigned short)port);
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char byte = 'p';
  if (connect(sock, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      write(sock, &byte, 1) != 1 || read(sock, &byte, 1) != 1) {
    perror("floor_tcp ping");
    return 1;
  }
  close(sock);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 3 && strcmp(argv[1], "ping") == 0) return ping(atoi(argv[2]));
  fprintf(stderr, "usage: floor_tcp serve PORTFILE | floor_tcp ping PORT\n");
  return 2;
}
