// The SBT 2.0 calls of the library: sbtinit's body and the eleven calls of
// the function table it returns (sbtinit2 ... sbtend), each exported under
// its plain C name. Hosts reach them only through sbtinit and the table;
// the table's slots point at these functions.
//
// Every session call checks its context before it does anything (null
// buffer, a buffer that holds no context, a call from another process than
// the one that built the session, a session whose sbtinit2 was refused, and
// the call's own state checks) and reports a failure by returning -1 with a
// code (7501 general, 7502 piece to restore missing, 7503 piece to back up
// exists, 7504 end of file) and a message in the context, which the host
// fetches with sbterror. Messages begin with the call's name, with these
// exceptions: sbtinit2's refusals of the option combinations, of the
// configuration file and of the accessors begin "sbt_init2:", and some
// texts of the catalog steps and of sbtremove2 name the step or the
// problem instead ("CreateMetadataFile: ...", "Unable to get metadata of
// file: ...", "Error in removing files, ..."). One longer than 160 bytes
// is shortened for the host (session_error.h): what the trace keeps for it
// goes first, then what still does not fit is cut at 159 bytes (at a UTF-8
// character boundary), and a newline ends it. Each failure is also written
// to the SBT trace log, whole.
//
// A buffer that holds no context (zero-filled, or after sbtend) keeps a
// refusal as a byte naming one of a few fixed texts, so no context member
// is ever written in it; sbterror returns that text with code 7501.
//
// A copy of the library that found its names taken in the process when it
// was loaded (copy_refusal.h) runs no session: sbtinit hands out the list
// and table as always, sbtinit2 and every other session call return -1
// (storing and tracing nothing), sbterror gives the copy's refusal with
// code 7501 for any buffer, and sbtend and sbtcommand return 0.
//
// A context is used by one host thread at a time; different sessions may
// run in different threads of one process.

#ifndef PLUGINS_SBT_SBT_LIB_IMPL_H_
#define PLUGINS_SBT_SBT_LIB_IMPL_H_

#include <stddef.h>

#include "plugins/sbt/sbt_api_types.h"

// Marks a function as part of the library's exported interface.
#define SBT_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// sbtinit: fills the function table and the output list once per process
// and stores the list's address in *initout. Returns 0, or -1 when
// `initout` is null. `se->bsercerrno` is set to 0 when `se` is not null;
// `initin` is not read.
SBT_EXPORT int SbtInitImpl(bserc* se, sbtinit_input* initin,
                           sbtinit_output** initout);

// sbtinit2: sets up a session on the host's zero-filled buffer of the size
// sbtinit reported. Returns 0 with *initout set, or -1 with the failure
// stored in the context.
// REQUIRES: `ctx` is such a buffer, no session set up in it yet.
SBT_EXPORT int SbtInit2Impl(void* ctx, unsigned long flags,
                            sbtinit2_input* initin, sbtinit2_output** initout);
// sbtbackup: opens the piece `backup_file_name` for writing, in blocks of
// `block_size` bytes. Returns 0, or -1 with the failure stored (7503 when
// the piece exists).
// REQUIRES: a session set up by sbtinit2 with no piece open.
SBT_EXPORT int SbtBackupImpl(void* ctx, unsigned long flags,
                             char* backup_file_name, sbtobject* file_info,
                             size_t block_size, size_t max_size,
                             unsigned int copy_number, unsigned int media_pool);
// sbtwrite2: hands the next block (the piece's block size, from `buf`) to
// the piece open for writing. Returns 0, or -1 with the failure stored.
// REQUIRES: a piece opened by sbtbackup.
SBT_EXPORT int SbtWrite2Impl(void* ctx, unsigned long flags, void* buf);
// sbtclose2: ends the use of the open piece; a written piece is written
// whole and only then gets its name. Returns 0, or -1 with the failure
// stored (7503 when the name was taken or claimed meanwhile).
// REQUIRES: a piece opened by sbtbackup or sbtrestore.
SBT_EXPORT int SbtClose2Impl(void* ctx, unsigned long flags);
// sbtrestore: opens the piece `backup_file_name` for reading, in blocks of
// `block_size` bytes. Returns 0, or -1 with the failure stored (7502 when
// the piece is missing).
// REQUIRES: a session set up by sbtinit2 with no piece open.
SBT_EXPORT int SbtRestoreImpl(void* ctx, unsigned long flags,
                              char* backup_file_name, size_t block_size);
// sbtread2: copies the next block of the piece open for reading into
// `buf`. Returns 0, or -1 with the failure stored (7504 at the end of the
// piece).
// REQUIRES: a piece opened by sbtrestore.
SBT_EXPORT int SbtRead2Impl(void* ctx, unsigned long flags, void* buf);
// sbtinfo2: looks up the pieces named by the null-terminated
// `backup_file_name_list` and describes them in *backup_file_info.
// Returns 0, or -1 with the failure stored.
// REQUIRES: a session set up by sbtinit2.
SBT_EXPORT int SbtInfo2Impl(void* ctx, unsigned long flags,
                            char** backup_file_name_list,
                            sbtbfinfo** backup_file_info);
// sbtremove2: removes the pieces named by the null-terminated
// `backup_file_name_list`, each under its name's claim. Returns 0, or -1
// with the failure stored.
// REQUIRES: a session set up by sbtinit2.
SBT_EXPORT int SbtRemove2Impl(void* ctx, unsigned long flags,
                              char** backup_file_name_list);
// Ignores its arguments and returns 0.
SBT_EXPORT int SbtCommandImpl(void* ctx, unsigned long flags, char* command);
// The stored failure: 0 with the outputs set, or -1 (writing nothing) when
// none is stored or `ctx`, `error_code` or `error_text_native` is null. The
// text stays valid until the session's next call or its end.
SBT_EXPORT int SbtErrorImpl(void* ctx, unsigned long flags,
                            unsigned long* error_code,
                            char** error_text_native, char** error_text_utf8);
// Ends the session: 0; -1 for a null buffer or a session already ended. In
// a process other than the one that built the session it returns 0 and
// touches nothing.
SBT_EXPORT int SbtEndImpl(void* ctx, unsigned long flags);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLUGINS_SBT_SBT_LIB_IMPL_H_
