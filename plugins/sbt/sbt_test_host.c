/* A minimal SBT host, written in C as database hosts are, for tests: it
   loads the library with dlopen, resolves sbtinit, and runs the commands
   given as arguments against one session buffer, printing one line per
   call: "<call> <result>", then " | <code> <text>" from sbterror (its text
   with newlines shown as "\n") or " | none" when sbterror reports nothing.

   Usage: plugins_sbt_test_host LIBRARY COMMAND...
   Commands (the argument follows the first blank):
     init                 sbtinit; prints the output list
     load PATH            loads the library at PATH too (dlopen, as at the
                          start) and makes it the one the commands after it
                          call: sbtinit, quietly, then a new zero-filled
                          session buffer; prints "load copy <n>", where n
                          counts the distinct libraries this process
                          loaded, in order (1: the one given first, so
                          "load copy 1" means the loader handed back that
                          one), or "load failed: <dlerror>"
     sbt1                 the SBT 1.x calls with null arguments
     trace PATH           trace file item (7) of the next init2 calls
     init2 [PARMS]        sbtinit2 with items 7 (if set), 6 (if PARMS), 9999
     init2-raw TYPE       sbtinit2 with the one item TYPE (null value), 9999
     init2-null-list      sbtinit2 with a null input list
     init2-misaligned     sbtinit2 on a buffer one byte off its alignment
     backup NAME | backup-null | write | write-null | close
     restore NAME | read | info NAME | info-null | remove NAME | command
     end | end-fork       sbtend with flags 0 | 1
     error                sbterror alone
     null-ctx             every session call with a null context
     fresh                a new zero-filled session buffer
     setenv NAME=VALUE    sets an environment variable
     alarm SECS           ends this process (or the child it runs in) with
                          SIGALRM after SECS seconds, so that a call that
                          blocks cannot hang the test; prints nothing
     touch FILE           creates FILE (empty), after flushing what was
                          printed so far, so that a test sees how far the
                          script got; prints nothing unless it fails
     wait-file FILE       waits until FILE exists (polling every 10 ms),
                          so that a test can pause the script and let it
                          go on; bound it with alarm; prints nothing
     max-resident         prints "max resident <KiB>": the largest resident
                          size this process has had so far (getrusage)
     heap-in-use          prints "heap in use <bytes>": the heap memory this
                          process has allocated and not freed, as the
                          allocator counts it (mallinfo2); freed memory the
                          allocator keeps does not count
     fork                 the commands up to "join" run in a child process,
                          whose lines start with "child: "; the parent
                          waits for it and prints "child exited <code>"
                          or "child killed by signal <n>". The child ends
                          with _exit(0) at "join": nothing of the process
                          runs after its commands
     exit                 ends this process with exit(0), as a return from
                          main does: the exit handlers and static
                          destructors of the process and the library run;
                          prints nothing
     stand-in-parent      forks: the commands after it run in the child,
                          whose parent is this process until "lose-parent"
                          (or the child's end) ends it; prints nothing
     lose-parent          ends the stand-in parent and waits until this
                          process has another one (the nearest subreaper,
                          or init), as a host whose parent exits has;
                          prints "parent changed"
     limit-files [N]      lets this process open N more descriptors than
                          it holds now (the soft RLIMIT_NOFILE leaves N
                          numbers free below it); without N puts back the
                          limit the first limit-files found; prints
                          nothing unless it fails
     limit-memory [N]     lets this process map N more bytes than it maps
                          now (the soft RLIMIT_AS, "ulimit -v", set to its
                          mapped size plus N); without N puts back the
                          limit the first limit-memory found; prints
                          nothing unless it fails
     limit-threads [N]    lets this process start N more threads than it
                          has now, as the soft RLIMIT_NPROC ("ulimit -u")
                          of a user does: run as root, which the limit
                          does not hold, it first becomes a user of its
                          own (uid and gid 2000000000 plus its process
                          id, which no other process has) for good, so
                          the files it opens from then on must allow
                          that user; without N the soft limit is raised
                          to the hard one again; prints nothing unless it
                          fails
   Sessions at once:
     burst N ROOM BLOCKS PARMS
                          runs N sessions at once, one per thread of this
                          process, each with a buffer of its own: sbtinit2
                          (trace item if set, PARMS), a backup of BLOCKS
                          blocks of the piece block size as
                          "burst<b>-<i>" (b counts the bursts, i the
                          sessions), its restore compared block by block,
                          sbtend. The threads are started first; then, when
                          ROOM is not "-", the thread limit is set as by
                          "limit-threads ROOM"; then the sessions begin.
                          Prints, once all have ended, a line per session
                          in order: "burst<b>-<i>: ok", or its first failed
                          call as "<call> -1 | <code> <text>", or
                          "read mismatch at block <n>"
   Piece commands (whole pieces of a known content):
     piece-block-size N   block size of the piece commands (default 512;
                          read with strtoull, so "-1" is the huge size a
                          negative host value becomes)
     piece-file-type N    object item 5 of piece-backup (0: no item)
     piece-db-name [NAME] database name (item 2) of piece-backup (default
                          "stdb"; no NAME: empty)
     piece-backup NAME    sbtbackup with items 2, 3, 5 (if set)
     piece-write COUNT SEED [FIRST]
                          COUNT sbtwrite2 of blocks FIRST.. of content SEED;
                          prints "wrote <n> of <COUNT>", then the failing
                          call's line if one failed
     piece-restore NAME   sbtrestore with the block size
     piece-read SEED [MAX] [FIRST]
                          sbtread2 until one fails (or MAX blocks), each
                          compared with block FIRST.. (default 0) of content
                          SEED; prints "read <n> mismatched <m>", then the
                          failing call's line
     piece-info NAME...   sbtinfo2 of the names; prints the list's items
     piece-remove NAME... sbtremove2 of the names

   A host that does something of its own first (library_user_host.cc)
   compiles this file with SBT_TEST_HOST_WITHOUT_MAIN and then calls
   RunTestHostCommands with arguments as above. */

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins/sbt/sbt_api_types.h"

static sbt_mms_fptr* table;
static unsigned long ctx_size;
static unsigned char* ctx_storage; /* ctx_size + 16 bytes, 16-aligned */
static void* ctx;
static const char* trace_path;
static const char* line_prefix = "";

#if defined(__SANITIZE_ADDRESS__)
/* The process main runs in; a child forked by "fork" differs. */
static pid_t host_process;

/* LeakSanitizer's check at exit cannot run in a child forked from this
   process once the library has started threads in it: it still counts the
   parent's threads, cannot stop them and fails. A child that ends with
   "exit" skips it; the host's own check runs. */
int __lsan_is_turned_off(void) {
  return host_process != 0 && getpid() != host_process;
}
#endif

/* The child's end of the pipe that keeps the stand-in parent waiting, and
   that parent's id; -1 and 0 while there is none. */
static int stand_in_pipe = -1;
static pid_t stand_in_parent = 0;

/* Forks; the parent waits until the child closes the pipe (or ends), then
   ends without running anything of the process; the child goes on. */
static void StandInParent(void) {
  int fds[2];
  if (pipe(fds) != 0) {
    printf("%sstand-in-parent: no pipe\n", line_prefix);
    return;
  }
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    printf("%sstand-in-parent: no fork\n", line_prefix);
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (child > 0) {
    char byte;
    close(fds[1]);
    while (read(fds[0], &byte, 1) < 0) {
    }
    _exit(0);
  }
  close(fds[0]);
  stand_in_pipe = fds[1];
  stand_in_parent = getppid();
#if defined(__SANITIZE_ADDRESS__)
  /* This process is the host from now on: its leak check runs. */
  host_process = getpid();
#endif
}

static void LoseParent(void) {
  if (stand_in_pipe < 0) {
    printf("%slose-parent: no stand-in parent\n", line_prefix);
    return;
  }
  close(stand_in_pipe);
  stand_in_pipe = -1;
  while (getppid() == stand_in_parent) usleep(1000);
  printf("%sparent changed\n", line_prefix);
}

/* The soft descriptor limit before the first limit-files; 0 until then. */
static rlim_t saved_file_limit;

/* The limit-files command. */
static void LimitFiles(const char* arg) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    printf("%slimit-files failed\n", line_prefix);
    return;
  }
  if (saved_file_limit == 0) saved_file_limit = limit.rlim_cur;
  if (*arg == '\0') {
    limit.rlim_cur = saved_file_limit;
  } else {
    /* The limit below which N descriptor numbers are free. */
    unsigned long free = 0;
    unsigned long wanted = strtoul(arg, NULL, 10);
    rlim_t below = 0;
    for (; free < wanted; ++below) {
      if (fcntl((int)below, F_GETFD) < 0 && errno == EBADF) ++free;
    }
    limit.rlim_cur = below;
  }
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    printf("%slimit-files failed\n", line_prefix);
  }
}

/* The threads of this process, as /proc/self/status counts them; -1 when
   it cannot be read. */
static long ThreadsOfThisProcess(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return -1;
  char line[256];
  long threads = -1;
  while (fgets(line, sizeof(line), status) != NULL) {
    if (strncmp(line, "Threads:", 8) == 0) threads = strtol(line + 8, NULL, 10);
  }
  fclose(status);
  return threads;
}

static void* NoWork(void* arg) { return arg; }

/* The limit-threads command. */
static void LimitThreads(const char* arg) {
  /* ThreadSanitizer's runtime starts a thread of its own at a process's
     first thread start: one started and ended here first keeps it out of
     the room given. */
  pthread_t first;
  if (pthread_create(&first, NULL, NoWork, NULL) != 0 ||
      pthread_join(first, NULL) != 0) {
    printf("%slimit-threads failed: no thread\n", line_prefix);
    return;
  }
  if (geteuid() == 0) {
    /* The limit counts the threads of the process's user: a user no other
       process has makes that count this process's own. */
    const unsigned id = 2000000000u + (unsigned)getpid();
    if (setgroups(0, NULL) != 0 || setgid((gid_t)id) != 0 ||
        setuid((uid_t)id) != 0) {
      printf("%slimit-threads failed: no user of its own\n", line_prefix);
      return;
    }
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) {
    printf("%slimit-threads failed\n", line_prefix);
    return;
  }
  if (*arg == '\0') {
    limit.rlim_cur = limit.rlim_max;
  } else {
    const long threads = ThreadsOfThisProcess();
    if (threads < 0) {
      printf("%slimit-threads failed: no thread count\n", line_prefix);
      return;
    }
    limit.rlim_cur = (rlim_t)threads + strtoul(arg, NULL, 10);
  }
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    printf("%slimit-threads failed\n", line_prefix);
  }
}

/* The soft address-space limit before the first limit-memory; 0 until
   then. */
static rlim_t saved_memory_limit;

/* The limit-memory command. */
static void LimitMemory(const char* arg) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) {
    printf("%slimit-memory failed\n", line_prefix);
    return;
  }
  if (saved_memory_limit == 0) saved_memory_limit = limit.rlim_cur;
  if (*arg == '\0') {
    limit.rlim_cur = saved_memory_limit;
  } else {
    /* The first number of /proc/self/statm: the pages mapped now. */
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == NULL || fscanf(statm, "%lu", &pages) != 1) {
      if (statm != NULL) fclose(statm);
      printf("%slimit-memory failed: no mapped size\n", line_prefix);
      return;
    }
    fclose(statm);
    limit.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) +
                     (rlim_t)strtoull(arg, NULL, 10);
    if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  }
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    printf("%slimit-memory failed\n", line_prefix);
  }
}

static void Fresh(void) {
  free(ctx_storage);
  ctx_storage = aligned_alloc(16, ((ctx_size + 16) + 15) / 16 * 16);
  memset(ctx_storage, 0, ctx_size + 16);
  ctx = ctx_storage;
}

/* Prints what sbterror reports for `buffer`. */
static void PrintError(void* buffer) {
  unsigned long code = 0;
  char* native = NULL;
  char* utf8 = (char*)"unset";
  if (table->sbt_mms_fptr_sbterror(buffer, 0, &code, &native, &utf8) != 0) {
    printf(" | none\n");
    return;
  }
  printf(" | %lu ", code);
  for (const char* p = native; *p != '\0'; ++p) {
    if (*p == '\n') {
      printf("\\n");
    } else {
      putchar(*p);
    }
  }
  printf("%s\n", utf8 == NULL ? "" : " (utf8 set)");
}

static void Report(const char* call, int result, void* buffer) {
  printf("%s%s %d", line_prefix, call, result);
  if (buffer == NULL) {
    printf("\n");
  } else {
    PrintError(buffer);
  }
}

static int Init(void* library, int print) {
  sbt_init_fn init = (sbt_init_fn)dlsym(library, "sbtinit");
  if (init == NULL) {
    printf("no sbtinit\n");
    return -1;
  }
  bserc se = {-7, -7};
  sbtinit_output* out = NULL;
  int result = init(&se, NULL, &out);
  if (result != 0 || out == NULL) {
    printf("sbtinit %d\n", result);
    return -1;
  }
  if (print) {
    printf("sbtinit %d bsercoer=%d bsercerrno=%d list=%p\n", result,
           se.bsercoer, se.bsercerrno, (void*)out);
  }
  for (sbtinit_output* item = out; item->o_flag != SBT_INITOUT_END; ++item) {
    switch (item->o_flag) {
      case SBT_INITOUT_DESCRIPTION:
        if (print) printf("description %s\n", (const char*)item->o_thing);
        break;
      case SBT_INITOUT_MMS_VERSION:
        if (print) printf("mms 0x%lx\n", *(unsigned long*)item->o_thing);
        break;
      case SBT_INITOUT_API_VERSION:
        if (print) printf("api 0x%lx\n", *(unsigned long*)item->o_thing);
        break;
      case SBT_INITOUT_CTX_SIZE:
        ctx_size = *(unsigned long*)item->o_thing;
        if (print) printf("ctx_size %s\n", ctx_size > 0 ? "set" : "0");
        break;
      case SBT_INITOUT_FUNCTIONS: {
        table = (sbt_mms_fptr*)item->o_thing;
        if (print) {
          int filled = 0;
          int null_after = 0;
          void** slots = (void**)table;
          for (int i = 0; i < 25; ++i) {
            if (i < 11 && slots[i] != NULL) ++filled;
            if (i >= 11 && slots[i] == NULL) ++null_after;
          }
          printf("table %d filled %d null\n", filled, null_after);
        }
        break;
      }
      default:
        printf("unexpected item %lu\n", item->o_flag);
        break;
    }
  }
  return 0;
}

static void Init2(sbtinit2_input* list) {
  sbtinit2_output* out = NULL;
  int result = table->sbt_mms_fptr_sbtinit2(ctx, 0, list, &out);
  Report("sbtinit2", result, ctx);
  if (result == 0) {
    printf("%sinit2 output %lu\n", line_prefix,
           out == NULL ? 0UL : out->sbtinit2_output_type);
  }
}

static void NullCtx(void) {
  char name[] = "piece";
  char* names[] = {name, NULL};
  sbtbfinfo* info = NULL;
  sbtinit2_input end = {SBT_LIST_END, NULL};
  unsigned long code = 0;
  char* text = NULL;
  Report("sbtinit2", table->sbt_mms_fptr_sbtinit2(NULL, 0, &end, NULL), NULL);
  Report("sbtbackup",
         table->sbt_mms_fptr_sbtbackup(NULL, 0, name, NULL, 512, 0, 0, 0),
         NULL);
  Report("sbtwrite2", table->sbt_mms_fptr_sbtwrite2(NULL, 0, name), NULL);
  Report("sbtclose2", table->sbt_mms_fptr_sbtclose2(NULL, 0), NULL);
  Report("sbtrestore", table->sbt_mms_fptr_sbtrestore(NULL, 0, name, 512),
         NULL);
  Report("sbtread2", table->sbt_mms_fptr_sbtread2(NULL, 0, name), NULL);
  Report("sbtinfo2", table->sbt_mms_fptr_sbtinfo2(NULL, 0, names, &info),
         NULL);
  Report("sbtremove2", table->sbt_mms_fptr_sbtremove2(NULL, 0, names), NULL);
  Report("sbtcommand", table->sbt_mms_fptr_sbtcommand(NULL, 0, name), NULL);
  Report("sbterror",
         table->sbt_mms_fptr_sbterror(NULL, 0, &code, &text, NULL), NULL);
  Report("sbtend", table->sbt_mms_fptr_sbtend(NULL, 0), NULL);
}

static void Sbt1(void* library) {
  static const char* const kNames[] = {"sbtopen",  "sbtread",  "sbtwrite",
                                       "sbtclose", "sbtremove"};
  for (int i = 0; i < 5; ++i) {
    void* symbol = dlsym(library, kNames[i]);
    if (symbol == NULL) {
      printf("%s missing\n", kNames[i]);
      continue;
    }
    int result = 0;
    switch (i) {
      case 0:
        result = ((int (*)(bserc*, char*, unsigned long, size_t,
                           sbtobject*))symbol)(NULL, NULL, 0, 0, NULL);
        break;
      case 1:
      case 2:
        result = ((int (*)(bserc*, int, char*))symbol)(NULL, 0, NULL);
        break;
      case 3:
        result = ((int (*)(bserc*, int, unsigned long))symbol)(NULL, 0, 0);
        break;
      default:
        result = ((int (*)(bserc*, char*, sbtobject*))symbol)(NULL, NULL,
                                                             NULL);
        break;
    }
    printf("%s %d\n", kNames[i], result);
  }
  void* info = dlsym(library, "sbtinfo");
  printf("sbtinfo %s\n",
         info == NULL ? "missing"
         : ((char** (*)(bserc*, char*, sbtobject*))info)(NULL, NULL, NULL) ==
                 NULL
             ? "null"
             : "set");
}

/* ---- Piece commands: whole backup pieces with a known content. ---- */

/* Block size of the piece commands (piece-backup, piece-restore, ...). */
static size_t piece_block_size = 512;
/* File type object item of piece-backup (0: no item). */
static unsigned long long piece_file_type = 0;
/* Database name object item of piece-backup. */
static char piece_db_name[256] = "stdb";

/* Byte `j` of block `index` of the content made from `seed`: a xorshift
   stream per block, so pieces with the same seed hold the same bytes and
   any shifted or stale block is seen. */
static void FillBlock(unsigned char* block, size_t size, unsigned long seed,
                      unsigned long index) {
  uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ULL ^ (index + 1) * 0xBF58476D1CE4E5B9ULL;
  for (size_t j = 0; j < size; j += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    size_t n = size - j < 8 ? size - j : 8;
    memcpy(block + j, &x, n);
  }
}

static unsigned char* AllocBlock(void) {
  unsigned char* block = malloc(piece_block_size == 0 ? 1 : piece_block_size);
  if (block == NULL) {
    printf("out of memory\n");
    exit(1);
  }
  return block;
}

/* Splits `arg` at blanks into at most `max` words; returns the count. */
static int Words(char* arg, char** words, int max) {
  int n = 0;
  for (char* w = strtok(arg, " "); w != NULL && n < max; w = strtok(NULL, " ")) {
    words[n++] = w;
  }
  words[n] = NULL;
  return n;
}

/* Prints the sbtinfo2 list item by item. */
static void PrintInfoList(sbtbfinfo* info, char** names) {
  for (sbtbfinfo* item = info;; ++item) {
    printf("%s  item %lu", line_prefix, item->sbtbfinfo_type);
    switch (item->sbtbfinfo_type) {
      case SBT_BFINFO_NAME: {
        int same = 0;
        for (char** name = names; *name != NULL; ++name) {
          same |= *name == (char*)item->sbtbfinfo_value;
        }
        printf(" %s%s", (const char*)item->sbtbfinfo_value,
               same ? "" : " (not the host's pointer)");
        break;
      }
      case SBT_BFINFO_METHOD:
      case SBT_BFINFO_SHARE:
      case SBT_BFINFO_ORDER:
      case SBT_BFINFO_REMOTE:
        printf(" %d", *(const int32_t*)item->sbtbfinfo_value);
        break;
      case SBT_BFINFO_LABEL:
        printf(" %s", (const char*)item->sbtbfinfo_value);
        break;
      default:
        printf(" %s", item->sbtbfinfo_value == NULL ? "null" : "set");
        break;
    }
    printf("\n");
    if (item->sbtbfinfo_type == SBT_LIST_END) break;
  }
}

/* Runs a piece command; returns 0 when `command` is none. */
static int RunPieceCommand(const char* command, const char* arg) {
  char args[4096];
  snprintf(args, sizeof(args), "%s", arg);
  char* words[64];
  int n = Words(args, words, 63);
  if (strcmp(command, "piece-block-size") == 0) {
    /* Through strtoull, so that "-1" gives the huge size_t a host with a
       negative int would pass. */
    piece_block_size = (size_t)strtoull(arg, NULL, 10);
  } else if (strcmp(command, "piece-file-type") == 0) {
    piece_file_type = strtoull(arg, NULL, 10);
  } else if (strcmp(command, "piece-db-name") == 0) {
    snprintf(piece_db_name, sizeof(piece_db_name), "%s", arg);
  } else if (strcmp(command, "piece-backup") == 0) {
    char* db_name = piece_db_name;
    uint64_t db_id = 1234;
    uint64_t file_type = piece_file_type;
    sbtobject objects[] = {{SBT_OBJECT_DB_NAME, db_name},
                           {SBT_OBJECT_DB_ID, &db_id},
                           {SBT_OBJECT_FILE_TYPE, &file_type},
                           {SBT_OBJECT_END, NULL}};
    if (piece_file_type == 0) objects[2] = objects[3];
    Report("sbtbackup",
           table->sbt_mms_fptr_sbtbackup(ctx, 0, n > 0 ? words[0] : (char*)"",
                                         objects, piece_block_size, 0, 1, 0),
           ctx);
  } else if (strcmp(command, "piece-write") == 0) {
    /* piece-write COUNT SEED [FIRST]: blocks FIRST.. of the content. */
    unsigned long count = n > 0 ? strtoul(words[0], NULL, 10) : 0;
    unsigned long seed = n > 1 ? strtoul(words[1], NULL, 10) : 0;
    unsigned long first = n > 2 ? strtoul(words[2], NULL, 10) : 0;
    unsigned char* block = AllocBlock();
    unsigned long written = 0;
    int result = 0;
    for (; written < count; ++written) {
      FillBlock(block, piece_block_size, seed, first + written);
      result = table->sbt_mms_fptr_sbtwrite2(ctx, 0, block);
      if (result != 0) break;
    }
    printf("%swrote %lu of %lu\n", line_prefix, written, count);
    if (result != 0) Report("sbtwrite2", result, ctx);
    free(block);
  } else if (strcmp(command, "piece-restore") == 0) {
    Report("sbtrestore",
           table->sbt_mms_fptr_sbtrestore(ctx, 0, n > 0 ? words[0] : (char*)"",
                                          piece_block_size),
           ctx);
  } else if (strcmp(command, "piece-read") == 0) {
    /* piece-read SEED [MAX] [FIRST]: reads until a read fails (or MAX blocks
       were read), compares every block with the content from block FIRST
       on, prints the count and the failing read. Each buffer starts filled with 0xEE, so bytes the
       library did not write are seen. */
    unsigned long seed = n > 0 ? strtoul(words[0], NULL, 10) : 0;
    unsigned long max = n > 1 ? strtoul(words[1], NULL, 10) : (unsigned long)-1;
    unsigned long first = n > 2 ? strtoul(words[2], NULL, 10) : 0;
    unsigned char* block = AllocBlock();
    unsigned char* expected = AllocBlock();
    unsigned long read = 0;
    unsigned long mismatched = 0;
    int result = 0;
    for (; read < max; ++read) {
      memset(block, 0xEE, piece_block_size);
      result = table->sbt_mms_fptr_sbtread2(ctx, 0, block);
      if (result != 0) break;
      FillBlock(expected, piece_block_size, seed, first + read);
      if (memcmp(block, expected, piece_block_size) != 0) ++mismatched;
    }
    printf("%sread %lu mismatched %lu\n", line_prefix, read, mismatched);
    if (result != 0) Report("sbtread2", result, ctx);
    free(block);
    free(expected);
  } else if (strcmp(command, "piece-info") == 0) {
    sbtbfinfo* info = NULL;
    int result = table->sbt_mms_fptr_sbtinfo2(ctx, 0, words, &info);
    Report("sbtinfo2", result, ctx);
    if (result == 0 && info != NULL) PrintInfoList(info, words);
  } else if (strcmp(command, "piece-remove") == 0) {
    Report("sbtremove2", table->sbt_mms_fptr_sbtremove2(ctx, 0, words), ctx);
  } else {
    return 0;
  }
  return 1;
}

/* ---- burst: sessions at once. ---- */

/* One session of a burst. */
struct BurstSession {
  pthread_t thread;
  unsigned long index;
  const char* parms;
  unsigned long blocks;
  char name[64];
  char outcome[1024];
};

static pthread_mutex_t burst_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t burst_cv = PTHREAD_COND_INITIALIZER;
/* Set while the sessions of the current burst may begin. */
static int burst_go;
/* Bursts run so far, which names their pieces apart. */
static int burst_count;

/* Records the failure of `call` (its result `result`) on `buffer` as the
   session's outcome; returns -1 when the call failed, else 0. */
static int BurstCall(struct BurstSession* session, void* buffer,
                     const char* call, int result) {
  if (result == 0) return 0;
  unsigned long code = 0;
  char* native = NULL;
  char* utf8 = NULL;
  int at = snprintf(session->outcome, sizeof(session->outcome), "%s %d",
                    call, result);
  if (table->sbt_mms_fptr_sbterror(buffer, 0, &code, &native, &utf8) != 0 ||
      native == NULL) {
    snprintf(session->outcome + at, sizeof(session->outcome) - at,
             " | none");
    return -1;
  }
  at += snprintf(session->outcome + at, sizeof(session->outcome) - at,
                 " | %lu ", code);
  for (const char* p = native;
       *p != '\0' && at + 3 < (int)sizeof(session->outcome); ++p) {
    if (*p == '\n') {
      session->outcome[at++] = '\\';
      session->outcome[at++] = 'n';
    } else {
      session->outcome[at++] = *p;
    }
  }
  session->outcome[at] = '\0';
  return -1;
}

/* The backup and restore of one burst session, on `buffer`, once
   sbtinit2 has set it up; -1 after recording the failure. */
static int BurstPiece(struct BurstSession* session, void* buffer,
                      unsigned char* block, unsigned char* expected) {
  char db_name[] = "stdb";
  sbtobject objects[] = {{SBT_OBJECT_DB_NAME, db_name},
                         {SBT_OBJECT_END, NULL}};
  if (BurstCall(session, buffer, "sbtbackup",
                table->sbt_mms_fptr_sbtbackup(buffer, 0, session->name,
                                              objects, piece_block_size, 0,
                                              0, 0)) != 0) {
    return -1;
  }
  for (unsigned long i = 0; i < session->blocks; ++i) {
    FillBlock(block, piece_block_size, session->index, i);
    if (BurstCall(session, buffer, "sbtwrite2",
                  table->sbt_mms_fptr_sbtwrite2(buffer, 0, block)) != 0) {
      return -1;
    }
  }
  if (BurstCall(session, buffer, "sbtclose2",
                table->sbt_mms_fptr_sbtclose2(buffer, 0)) != 0 ||
      BurstCall(session, buffer, "sbtrestore",
                table->sbt_mms_fptr_sbtrestore(buffer, 0, session->name,
                                               piece_block_size)) != 0) {
    return -1;
  }
  for (unsigned long i = 0; i < session->blocks; ++i) {
    if (BurstCall(session, buffer, "sbtread2",
                  table->sbt_mms_fptr_sbtread2(buffer, 0, block)) != 0) {
      return -1;
    }
    FillBlock(expected, piece_block_size, session->index, i);
    if (memcmp(block, expected, piece_block_size) != 0) {
      snprintf(session->outcome, sizeof(session->outcome),
               "read mismatch at block %lu", i);
      return -1;
    }
  }
  return BurstCall(session, buffer, "sbtclose2",
                   table->sbt_mms_fptr_sbtclose2(buffer, 0));
}

static void* BurstSessionMain(void* arg) {
  struct BurstSession* session = (struct BurstSession*)arg;
  pthread_mutex_lock(&burst_mu);
  while (!burst_go) pthread_cond_wait(&burst_cv, &burst_mu);
  pthread_mutex_unlock(&burst_mu);
  void* buffer = aligned_alloc(16, ((ctx_size + 16) + 15) / 16 * 16);
  unsigned char* block = malloc(piece_block_size == 0 ? 1 : piece_block_size);
  unsigned char* expected =
      malloc(piece_block_size == 0 ? 1 : piece_block_size);
  if (buffer == NULL || block == NULL || expected == NULL) {
    snprintf(session->outcome, sizeof(session->outcome), "out of memory");
  } else {
    memset(buffer, 0, ctx_size + 16);
    sbtinit2_input list[3];
    int n = 0;
    if (trace_path != NULL) {
      list[n].sbtinit2_input_type = SBT_INIT2IN_TRACE_FILE;
      list[n++].sbtinit2_input_value = (void*)trace_path;
    }
    list[n].sbtinit2_input_type = SBT_INIT2IN_PARMS;
    list[n++].sbtinit2_input_value = (void*)session->parms;
    list[n].sbtinit2_input_type = SBT_LIST_END;
    list[n].sbtinit2_input_value = NULL;
    sbtinit2_output* out = NULL;
    if (BurstCall(session, buffer, "sbtinit2",
                  table->sbt_mms_fptr_sbtinit2(buffer, 0, list, &out)) ==
            0 &&
        BurstPiece(session, buffer, block, expected) == 0) {
      snprintf(session->outcome, sizeof(session->outcome), "ok");
    }
    /* Ends the session whatever failed: a failed one too must return. */
    table->sbt_mms_fptr_sbtend(buffer, 0);
  }
  free(expected);
  free(block);
  free(buffer);
  return NULL;
}

/* The burst command. */
static void Burst(const char* arg) {
  char args[4096];
  snprintf(args, sizeof(args), "%s", arg);
  char* words[5];
  if (Words(args, words, 4) != 4) {
    printf("%sburst: expected N ROOM BLOCKS PARMS\n", line_prefix);
    return;
  }
  const unsigned long count = strtoul(words[0], NULL, 10);
  struct BurstSession* sessions = calloc(count, sizeof(*sessions));
  if (count == 0 || sessions == NULL) {
    printf("%sburst: no sessions\n", line_prefix);
    free(sessions);
    return;
  }
  ++burst_count;
  burst_go = 0;
  unsigned long started = 0;
  for (; started < count; ++started) {
    struct BurstSession* session = &sessions[started];
    session->index = started;
    session->parms = words[3];
    session->blocks = strtoul(words[2], NULL, 10);
    snprintf(session->name, sizeof(session->name), "burst%d-%lu",
             burst_count, started);
    snprintf(session->outcome, sizeof(session->outcome), "not run");
    if (pthread_create(&session->thread, NULL, BurstSessionMain, session) !=
        0) {
      printf("%sburst: no thread\n", line_prefix);
      break;
    }
  }
  if (strcmp(words[1], "-") != 0) LimitThreads(words[1]);
  pthread_mutex_lock(&burst_mu);
  burst_go = 1;
  pthread_cond_broadcast(&burst_cv);
  pthread_mutex_unlock(&burst_mu);
  for (unsigned long i = 0; i < started; ++i) {
    pthread_join(sessions[i].thread, NULL);
  }
  for (unsigned long i = 0; i < started; ++i) {
    printf("%s%s: %s\n", line_prefix, sessions[i].name,
           sessions[i].outcome);
  }
  free(sessions);
}

/* Runs one command; `arg` is the text after the first blank, or "". */
static void Run(void* library, const char* command, const char* arg) {
  char block[512];
  memset(block, 'b', sizeof(block));
  char name_storage[256];
  snprintf(name_storage, sizeof(name_storage), "%s", arg);
  char* name = name_storage;
  char* names[] = {name, NULL};
  char db_name[] = "stdb";
  sbtobject objects[] = {{SBT_OBJECT_DB_NAME, db_name},
                         {SBT_OBJECT_END, NULL}};
  if (strcmp(command, "init") == 0) {
    Init(library, 1);
  } else if (strcmp(command, "sbt1") == 0) {
    Sbt1(library);
  } else if (strcmp(command, "trace") == 0) {
    trace_path = arg;
  } else if (strcmp(command, "init2") == 0) {
    sbtinit2_input list[3];
    int n = 0;
    if (trace_path != NULL) {
      list[n].sbtinit2_input_type = SBT_INIT2IN_TRACE_FILE;
      list[n++].sbtinit2_input_value = (void*)trace_path;
    }
    if (*arg != '\0') {
      list[n].sbtinit2_input_type = SBT_INIT2IN_PARMS;
      list[n++].sbtinit2_input_value = (void*)arg;
    }
    list[n].sbtinit2_input_type = SBT_LIST_END;
    list[n].sbtinit2_input_value = NULL;
    Init2(list);
  } else if (strcmp(command, "init2-raw") == 0) {
    sbtinit2_input list[2] = {{strtoul(arg, NULL, 10), NULL},
                              {SBT_LIST_END, NULL}};
    Init2(list);
  } else if (strcmp(command, "init2-null-list") == 0) {
    Init2(NULL);
  } else if (strcmp(command, "init2-misaligned") == 0) {
    sbtinit2_input end = {SBT_LIST_END, NULL};
    void* off = ctx_storage + 1;
    Report("sbtinit2", table->sbt_mms_fptr_sbtinit2(off, 0, &end, NULL), off);
  } else if (strcmp(command, "backup") == 0) {
    Report("sbtbackup",
           table->sbt_mms_fptr_sbtbackup(ctx, 0, name, objects, sizeof(block),
                                         0, 0, 0),
           ctx);
  } else if (strcmp(command, "backup-null") == 0) {
    Report("sbtbackup",
           table->sbt_mms_fptr_sbtbackup(ctx, 0, NULL, NULL, sizeof(block), 0,
                                         0, 0),
           ctx);
  } else if (strcmp(command, "write") == 0) {
    Report("sbtwrite2", table->sbt_mms_fptr_sbtwrite2(ctx, 0, block), ctx);
  } else if (strcmp(command, "write-null") == 0) {
    Report("sbtwrite2", table->sbt_mms_fptr_sbtwrite2(ctx, 0, NULL), ctx);
  } else if (strcmp(command, "close") == 0) {
    Report("sbtclose2", table->sbt_mms_fptr_sbtclose2(ctx, 0), ctx);
  } else if (strcmp(command, "restore") == 0) {
    Report("sbtrestore",
           table->sbt_mms_fptr_sbtrestore(ctx, 0, name, sizeof(block)), ctx);
  } else if (strcmp(command, "read") == 0) {
    Report("sbtread2", table->sbt_mms_fptr_sbtread2(ctx, 0, block), ctx);
  } else if (strcmp(command, "info") == 0) {
    sbtbfinfo* info = NULL;
    Report("sbtinfo2", table->sbt_mms_fptr_sbtinfo2(ctx, 0, names, &info),
           ctx);
  } else if (strcmp(command, "info-null") == 0) {
    Report("sbtinfo2", table->sbt_mms_fptr_sbtinfo2(ctx, 0, NULL, NULL), ctx);
  } else if (strcmp(command, "remove") == 0) {
    Report("sbtremove2", table->sbt_mms_fptr_sbtremove2(ctx, 0, names), ctx);
  } else if (strcmp(command, "command") == 0) {
    Report("sbtcommand", table->sbt_mms_fptr_sbtcommand(ctx, 0, name), ctx);
  } else if (strcmp(command, "end") == 0) {
    Report("sbtend", table->sbt_mms_fptr_sbtend(ctx, 0), ctx);
  } else if (strcmp(command, "end-fork") == 0) {
    Report("sbtend", table->sbt_mms_fptr_sbtend(ctx, 1), ctx);
  } else if (strcmp(command, "error") == 0) {
    printf("%ssbterror", line_prefix);
    PrintError(ctx);
  } else if (strcmp(command, "null-ctx") == 0) {
    NullCtx();
  } else if (strcmp(command, "fresh") == 0) {
    Fresh();
  } else if (strcmp(command, "setenv") == 0) {
    char assignment[1024];
    snprintf(assignment, sizeof(assignment), "%s", arg);
    char* eq = strchr(assignment, '=');
    if (eq != NULL) {
      *eq = '\0';
      setenv(assignment, eq + 1, 1);
    }
  } else if (strcmp(command, "alarm") == 0) {
    alarm((unsigned)strtoul(arg, NULL, 10));
  } else if (strcmp(command, "touch") == 0) {
    fflush(stdout);
    FILE* file = fopen(arg, "w");
    if (file == NULL || fclose(file) != 0) {
      printf("%stouch %s failed\n", line_prefix, arg);
    }
  } else if (strcmp(command, "wait-file") == 0) {
    while (access(arg, F_OK) != 0) usleep(10000);
  } else if (strcmp(command, "stand-in-parent") == 0) {
    StandInParent();
  } else if (strcmp(command, "lose-parent") == 0) {
    LoseParent();
  } else if (strcmp(command, "exit") == 0) {
    fflush(stdout);
    exit(0);
  } else if (strcmp(command, "limit-files") == 0) {
    LimitFiles(arg);
  } else if (strcmp(command, "limit-threads") == 0) {
    LimitThreads(arg);
  } else if (strcmp(command, "limit-memory") == 0) {
    LimitMemory(arg);
  } else if (strcmp(command, "burst") == 0) {
    Burst(arg);
  } else if (strcmp(command, "max-resident") == 0) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("%smax resident %ld\n", line_prefix, usage.ru_maxrss);
  } else if (strcmp(command, "heap-in-use") == 0) {
    struct mallinfo2 info = mallinfo2();
    printf("%sheap in use %zu\n", line_prefix, info.uordblks + info.hblkhd);
  } else if (!RunPieceCommand(command, arg)) {
    printf("unknown command %s\n", command);
  }
}

/* The libraries this process loaded, in the order it first got each. */
static void* loaded[16];
static int loaded_count;

/* The number (from 1) of the library `handle` names among those loaded. */
static int CopyNumber(void* handle) {
  for (int i = 0; i < loaded_count; ++i) {
    if (loaded[i] == handle) return i + 1;
  }
  if (loaded_count < (int)(sizeof(loaded) / sizeof(loaded[0]))) {
    loaded[loaded_count++] = handle;
  }
  return loaded_count;
}

/* The load command; returns the library the commands call from now on. */
static void* Load(void* library, const char* path) {
  void* other = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (other == NULL) {
    printf("%sload failed: %s\n", line_prefix, dlerror());
    return library;
  }
  printf("%sload copy %d\n", line_prefix, CopyNumber(other));
  table = NULL;
  if (Init(other, 0) == 0) Fresh();
  return other;
}

int RunTestHostCommands(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  host_process = getpid();
#endif
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY COMMAND...\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("dlopen failed: %s\n", dlerror());
    return 1;
  }
  CopyNumber(library);
  /* Every command after the first "init" needs the table; load it quietly
     when the script does not start with "init". */
  int first = 2;
  if (argc > 2 && strcmp(argv[2], "init") != 0 && strcmp(argv[2], "sbt1") != 0) {
    if (Init(library, 0) != 0) return 1;
    Fresh();
  }
  for (int i = first; i < argc; ++i) {
    char command[64];
    const char* blank = strchr(argv[i], ' ');
    size_t length = blank == NULL ? strlen(argv[i]) : (size_t)(blank - argv[i]);
    if (length >= sizeof(command)) length = sizeof(command) - 1;
    memcpy(command, argv[i], length);
    command[length] = '\0';
    const char* arg = blank == NULL ? "" : blank + 1;
    if (strcmp(command, "init") == 0 && table == NULL) {
      Init(library, 1);
      Fresh();
      continue;
    }
    if (strcmp(command, "load") == 0) {
      library = Load(library, arg);
      continue;
    }
    if (strcmp(command, "fork") == 0) {
      fflush(stdout);
      pid_t child = fork();
      if (child == 0) {
        line_prefix = "child: ";
        for (++i; i < argc && strcmp(argv[i], "join") != 0; ++i) {
          const char* b = strchr(argv[i], ' ');
          size_t l = b == NULL ? strlen(argv[i]) : (size_t)(b - argv[i]);
          if (l >= sizeof(command)) l = sizeof(command) - 1;
          memcpy(command, argv[i], l);
          command[l] = '\0';
          Run(library, command, b == NULL ? "" : b + 1);
        }
        fflush(stdout);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      if (WIFSIGNALED(status)) {
        printf("child killed by signal %d\n", WTERMSIG(status));
      } else {
        printf("child exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
      while (i < argc && strcmp(argv[i], "join") != 0) ++i;
      continue;
    }
    Run(library, command, arg);
  }
  fflush(stdout);
  free(ctx_storage);
  ctx_storage = NULL;
  return 0;
}

#ifndef SBT_TEST_HOST_WITHOUT_MAIN
int main(int argc, char** argv) { return RunTestHostCommands(argc, argv); }
#endif
