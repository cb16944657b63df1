// Records that the SBT 2.0 host and this library exchange, the function
// table the library hands to the host, and the numbers both sides agree on
// (list item types, error codes). Their layout is fixed by the host
// interface (a type word followed by a value pointer, as the host's C code
// declares them), so they are plain C structs in the global namespace and
// this header is usable from C (C11) and C++.
//
// Every list of such items ends with a terminating item, whose type each
// list names below.

#ifndef PLUGINS_SBT_SBT_API_TYPES_H_
#define PLUGINS_SBT_SBT_API_TYPES_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Type of the item that terminates the sbtinit2 input and output lists and
// the sbtinfo2 result list.
#define SBT_LIST_END 9999UL

// Failure codes that sbterror reports.
#define SBT_ERROR_GENERAL 7501UL          // any failure not listed below
#define SBT_ERROR_NOT_FOUND 7502UL        // piece to restore missing
#define SBT_ERROR_EXISTS 7503UL           // piece to back up exists
#define SBT_ERROR_END_OF_FILE 7504UL      // no byte left to read

// Item types of the sbtinit output list.
#define SBT_INITOUT_END 1UL            // end of the list, value null
#define SBT_INITOUT_SIGNALS 2UL        // sbtsiginit* (never returned here)
#define SBT_INITOUT_MAX_SIZE_MIB 3UL   // unsigned long* (never returned here)
#define SBT_INITOUT_API_VERSION 4UL    // unsigned long*: 0x200 is SBT 2.0
#define SBT_INITOUT_DESCRIPTION 5UL    // char*: the library's description
#define SBT_INITOUT_FUNCTIONS 6UL      // sbt_mms_fptr*
#define SBT_INITOUT_CTX_SIZE 7UL       // unsigned long*: session buffer size
#define SBT_INITOUT_MMS_VERSION 8UL    // unsigned long*: one byte per part

// Item types of the sbtinit2 input list (ends with SBT_LIST_END).
#define SBT_INIT2IN_ALLOCATED_BUFFERS 4UL  // refused
#define SBT_INIT2IN_SHARED_BUFFERS 5UL     // refused
#define SBT_INIT2IN_PARMS 6UL              // char*: the SBT parameter text
#define SBT_INIT2IN_TRACE_FILE 7UL         // char*: path of the trace file

// Item types of the sbtbackup object list.
#define SBT_OBJECT_DB_NAME 2UL    // char*
#define SBT_OBJECT_DB_ID 3UL      // 64-bit database id*
#define SBT_OBJECT_FILE_TYPE 5UL  // 64-bit file type* (2: archived logs)
#define SBT_OBJECT_END 32UL

// Item types of the sbtinfo2 result list (ends with SBT_LIST_END).
#define SBT_BFINFO_NAME 1UL
#define SBT_BFINFO_METHOD 2UL
#define SBT_BFINFO_CREATION_TIME 3UL
#define SBT_BFINFO_EXPIRY_TIME 4UL
#define SBT_BFINFO_LABEL 5UL
#define SBT_BFINFO_SHARE 6UL
#define SBT_BFINFO_ORDER 7UL
#define SBT_BFINFO_NOT_FOUND 8UL
#define SBT_BFINFO_REMOTE 10UL

// Error record that sbtinit receives; only bsercerrno is written.
typedef struct bserc {
  int32_t bsercoer;
  int32_t bsercerrno;
} bserc;

// One item of the input list of sbtinit (the library ignores the list).
typedef struct sbtinit_input {
  unsigned long i_flag;
  void* i_thing;
} sbtinit_input;

// One item of the output list of sbtinit.
typedef struct sbtinit_output {
  unsigned long o_flag;
  void* o_thing;
} sbtinit_output;

// One item of the input list of sbtinit2.
typedef struct sbtinit2_input {
  unsigned long sbtinit2_input_type;
  void* sbtinit2_input_value;
} sbtinit2_input;

// One item of the output list of sbtinit2.
typedef struct sbtinit2_output {
  unsigned long sbtinit2_output_type;
  void* sbtinit2_output_value;
} sbtinit2_output;

// One item of the object list of sbtbackup.
typedef struct sbtobject {
  unsigned long o_flag;
  void* o_thing;
} sbtobject;

// One item of the list that sbtinfo2 returns about backup pieces.
typedef struct sbtbfinfo {
  unsigned long sbtbfinfo_type;
  void* sbtbfinfo_value;
} sbtbfinfo;

// Lists and handle of the buffer functions, which this library does not
// offer; declared for completeness of the host interface.
typedef struct sbtbufinfo_input {
  unsigned long sbtbufinfo_input_type;
  void* sbtbufinfo_input_value;
} sbtbufinfo_input;

typedef struct sbtbufinfo_output {
  unsigned long sbtbufinfo_output_type;
  void* sbtbufinfo_output_value;
} sbtbufinfo_output;

typedef struct sbtbufhandle {
  size_t sbtbufhandle_len;
  char sbtbufhandle_data[1];
} sbtbufhandle;

// A signal handler that a host installs when sbtinit returns one (this
// library never does).
typedef struct sbtsiginit {
  int sig;
  void (*sigfunc)(int);
} sbtsiginit;

// The values that the attribute items of sbtinfo2 point to.
typedef struct sbt_info2_flags {
  int32_t method_stream;
  int32_t share_multiple;
  int32_t order_random;
  int32_t remote_offsite;
} sbt_info2_flags;

// Signatures of the SBT 2.0 calls, as the table holds them.
typedef int (*sbt_backup_fn)(void* ctx, unsigned long flags,
                             char* backup_file_name, sbtobject* file_info,
                             size_t block_size, size_t max_size,
                             unsigned int copy_number, unsigned int media_pool);
typedef int (*sbt_close2_fn)(void* ctx, unsigned long flags);
typedef int (*sbt_command_fn)(void* ctx, unsigned long flags, char* command);
typedef int (*sbt_end_fn)(void* ctx, unsigned long flags);
typedef int (*sbt_error_fn)(void* ctx, unsigned long flags,
                            unsigned long* error_code,
                            char** error_text_native, char** error_text_utf8);
typedef int (*sbt_info2_fn)(void* ctx, unsigned long flags,
                            char** backup_file_name_list,
                            sbtbfinfo** backup_file_info);
typedef int (*sbt_init2_fn)(void* ctx, unsigned long flags,
                            sbtinit2_input* initin, sbtinit2_output** initout);
typedef int (*sbt_read2_fn)(void* ctx, unsigned long flags, void* buf);
typedef int (*sbt_remove2_fn)(void* ctx, unsigned long flags,
                              char** backup_file_name_list);
typedef int (*sbt_restore_fn)(void* ctx, unsigned long flags,
                              char* backup_file_name, size_t block_size);
typedef int (*sbt_write2_fn)(void* ctx, unsigned long flags, void* buf);
// The slots of calls this library does not offer; always null.
typedef int (*sbt_unoffered_fn)(void);

// The function table that sbtinit returns. The first eleven slots are the
// SBT 2.0 calls; the proxy-copy and buffer calls after them are not offered
// and stay null.
typedef struct sbt_mms_fptr {
  sbt_backup_fn sbt_mms_fptr_sbtbackup;
  sbt_close2_fn sbt_mms_fptr_sbtclose2;
  sbt_command_fn sbt_mms_fptr_sbtcommand;
  sbt_end_fn sbt_mms_fptr_sbtend;
  sbt_error_fn sbt_mms_fptr_sbterror;
  sbt_info2_fn sbt_mms_fptr_sbtinfo2;
  sbt_init2_fn sbt_mms_fptr_sbtinit2;
  sbt_read2_fn sbt_mms_fptr_sbtread2;
  sbt_remove2_fn sbt_mms_fptr_sbtremove2;
  sbt_restore_fn sbt_mms_fptr_sbtrestore;
  sbt_write2_fn sbt_mms_fptr_sbtwrite2;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcbackup;
  sbt_unoffered_fn sbt_mms_fptr_sbtpccancel;
  sbt_unoffered_fn sbt_mms_fptr_sbtpccommit;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcend;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcquerybackup;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcqueryrestore;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcrestore;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcstart;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcstatus;
  sbt_unoffered_fn sbt_mms_fptr_sbtpcvalidate;
  sbt_unoffered_fn sbt_mms_fptr_sbtgetbuf;
  sbt_unoffered_fn sbt_mms_fptr_sbtrelbuf;
  sbt_unoffered_fn sbt_mms_fptr_sbtmapbuf;
  sbt_unoffered_fn sbt_mms_fptr_sbtbufinfo;
} sbt_mms_fptr;

// Signature of sbtinit, the one name a host resolves.
typedef int (*sbt_init_fn)(bserc* se, sbtinit_input* initin,
                           sbtinit_output** initout);

#ifdef __cplusplus
}  // extern "C"
#define SBT_API_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
#define SBT_API_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif

// The host reads these records through its own declarations: a changed size
// or offset would make it read garbage. Checked for x86-64 (LP64).
#if defined(__x86_64__)
SBT_API_STATIC_ASSERT(sizeof(bserc) == 8 && offsetof(bserc, bsercerrno) == 4,
                      "bserc layout");
#define SBT_API_ASSERT_ITEM(type, value_member)                              \
  SBT_API_STATIC_ASSERT(sizeof(type) == 16 && offsetof(type, value_member) == 8, \
                        #type " layout")
SBT_API_ASSERT_ITEM(sbtinit_input, i_thing);
SBT_API_ASSERT_ITEM(sbtinit_output, o_thing);
SBT_API_ASSERT_ITEM(sbtinit2_input, sbtinit2_input_value);
SBT_API_ASSERT_ITEM(sbtinit2_output, sbtinit2_output_value);
SBT_API_ASSERT_ITEM(sbtobject, o_thing);
SBT_API_ASSERT_ITEM(sbtbfinfo, sbtbfinfo_value);
SBT_API_ASSERT_ITEM(sbtbufinfo_input, sbtbufinfo_input_value);
SBT_API_ASSERT_ITEM(sbtbufinfo_output, sbtbufinfo_output_value);
#undef SBT_API_ASSERT_ITEM
SBT_API_STATIC_ASSERT(sizeof(sbtbufhandle) == 16 &&
                          offsetof(sbtbufhandle, sbtbufhandle_data) == 8,
                      "sbtbufhandle layout");
SBT_API_STATIC_ASSERT(sizeof(sbtsiginit) == 16 &&
                          offsetof(sbtsiginit, sigfunc) == 8,
                      "sbtsiginit layout");
SBT_API_STATIC_ASSERT(sizeof(sbt_info2_flags) == 16 &&
                          offsetof(sbt_info2_flags, remote_offsite) == 12,
                      "sbt_info2_flags layout");
SBT_API_STATIC_ASSERT(sizeof(sbt_mms_fptr) == 25 * 8 &&
                          offsetof(sbt_mms_fptr, sbt_mms_fptr_sbtwrite2) ==
                              10 * 8 &&
                          offsetof(sbt_mms_fptr, sbt_mms_fptr_sbtbufinfo) ==
                              24 * 8,
                      "sbt_mms_fptr layout");
#endif

#endif  // PLUGINS_SBT_SBT_API_TYPES_H_
