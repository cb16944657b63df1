/* A peer written against the system ONC RPC library only, for the SunRPC
 * client and server tests.
 *
 *   sunrpc_interop_peer serve PROGRAM SECONDS
 *     Serves PROGRAM version 1 (procedure 1: the result is the argument
 *     plus one) on 127.0.0.1, prints "port N" on a line, and exits after
 *     SECONDS.
 *   sunrpc_interop_peer call PORT PROGRAM
 *     Calls the server on 127.0.0.1:PORT and prints one line per case:
 *       "call RESULT"              PROGRAM v1 proc 1 with 41
 *       "unavail STATUS"           PROGRAM+2 (not registered)
 *       "mismatch STATUS LOW HIGH" PROGRAM+1 v2 (1 and 3 registered)
 *     STATUS is the library's clnt_stat number.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void AddOne(struct svc_req* req, SVCXPRT* xprt) {
  uint32_t arg = 0;
  uint32_t result;
  if (req->rq_proc != 1 ||
      !svc_getargs(xprt, (xdrproc_t)xdr_u_int32_t, (caddr_t)&arg)) {
    svcerr_decode(xprt);
    return;
  }
  result = arg + 1;
  svc_sendreply(xprt, (xdrproc_t)xdr_u_int32_t, (caddr_t)&result);
}

static int Serve(unsigned long program, int seconds) {
  struct sockaddr_in addr;
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  SVCXPRT* xprt;
  socklen_t len;
  time_t end;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || bind(sock, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
    perror("bind");
    return 1;
  }
  if (listen(sock, 16) != 0) {
    perror("listen");
    return 1;
  }
  xprt = svctcp_create(sock, 0, 0);
  if (xprt == NULL || !svc_register(xprt, program, 1, AddOne, 0)) {
    fprintf(stderr, "cannot serve\n");
    return 1;
  }
  len = sizeof(addr);
  if (getsockname(sock, (struct sockaddr*)&addr, &len) != 0) {
    perror("getsockname");
    return 1;
  }
  printf("port %u\n", (unsigned)ntohs(addr.sin_port));
  fflush(stdout);
  end = time(NULL) + seconds;
  while (time(NULL) < end) {
    int n = svc_max_pollfd;
    struct pollfd* fds = calloc(n > 0 ? n : 1, sizeof(*fds));
    int ready;
    memcpy(fds, svc_pollfd, n * sizeof(*fds));
    ready = poll(fds, n, 100);
    if (ready > 0) svc_getreq_poll(fds, ready);
    free(fds);
  }
  return 0;
}

/* One call of procedure 1 with 41 on a fresh connection; *err gets the
 * library's error details. -1 when no connection could be made. */
static int CallOnce(struct sockaddr_in* addr, unsigned long program,
                    unsigned long version, uint32_t* result,
                    struct rpc_err* err) {
  struct timeval timeout = {10, 0};
  uint32_t arg = 41;
  int sock = RPC_ANYSOCK;
  enum clnt_stat stat;
  CLIENT* clnt = clnttcp_create(addr, program, version, &sock, 0, 0);
  if (clnt == NULL) return -1;
  stat = clnt_call(clnt, 1, (xdrproc_t)xdr_u_int32_t, (caddr_t)&arg,
                   (xdrproc_t)xdr_u_int32_t, (caddr_t)result, timeout);
  clnt_geterr(clnt, err);
  clnt_destroy(clnt);
  return (int)stat;
}

static int Call(unsigned port, unsigned long program) {
  struct sockaddr_in addr;
  struct rpc_err err;
  uint32_t result = 0;
  int stat;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);

  stat = CallOnce(&addr, program, 1, &result, &err);
  printf("call %d %u\n", stat, (unsigned)result);
  stat = CallOnce(&addr, program + 2, 1, &result, &err);
  printf("unavail %d\n", stat);
  stat = CallOnce(&addr, program + 1, 2, &result, &err);
  printf("mismatch %d %lu %lu\n", stat, (unsigned long)err.re_vers.low,
         (unsigned long)err.re_vers.high);
  fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "serve") == 0) {
    return Serve(strtoul(argv[2], NULL, 0), atoi(argv[3]));
  }
  if (argc == 4 && strcmp(argv[1], "call") == 0) {
    return Call((unsigned)atoi(argv[2]), strtoul(argv[3], NULL, 0));
  }
  fprintf(stderr, "usage: %s serve PROGRAM SECONDS | call PORT PROGRAM\n",
          argv[0]);
  return 2;
}
