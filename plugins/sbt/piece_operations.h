// The bodies of the session's piece calls: sbtbackup, sbtwrite2,
// sbtclose2, sbtrestore, sbtread2, sbtinfo2 and sbtremove2, and the close
// of a piece left open at sbtend. The entry points (sbt_lib_impl.h) run
// their checks first; each function here runs after them on a ready
// session, on the session's thread, and returns 0 or -1 after storing the
// failure for sbterror. Catalog mode (the session holds catalog views)
// takes the roads of catalog_steps.h.
//
// The open piece lives in the context: `file_handle` and `file_accessor`
// (set by a successful open, dropped by the close whatever its outcome) and
// `piece_state`.

#ifndef PLUGINS_SBT_PIECE_OPERATIONS_H_
#define PLUGINS_SBT_PIECE_OPERATIONS_H_

#include <stddef.h>

#include <string>

#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_context.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Largest block size sbtbackup and sbtrestore accept. The block size is kept
// in 32 bits, and a restore holds a whole block in memory; hosts use a few
// MiB at most.
inline constexpr size_t kMaxBlockSize = size_t{1} << 30;

// sbtbackup: checks the block size (1 to kMaxBlockSize), records the piece
// (name, block size, copy number, database name and id from `file_info`),
// runs the catalog steps in catalog mode, then opens the new piece in the
// data view (7503 when it exists). A refusal after the block-size check
// leaves the piece's facts recorded and no piece open.
int BackupPiece(SbtCtx* ctx, const char* backup_file_name,
                const sbtobject* file_info, size_t block_size,
                unsigned int copy_number);

// sbtwrite2: writes one block of the piece's block size from `buf`, which
// is copied once (the host may reuse it when the call returns). A failed
// write fails the piece (NoteFailedWrite).
int WriteBlock(SbtCtx* ctx, const void* buf);

// Marks the open backup piece as failed by an sbtwrite2 that returned -1
// because of `failure` (the first failure of the piece is kept): whatever
// the cause, a parent process that changed, a bad argument or the write
// itself, the piece misses a block, so its close fails naming that failure
// and gives the piece no name. Nothing when no backup piece is open.
void NoteFailedWrite(SbtCtx* ctx, const std::string& failure);

// sbtclose2: closes the open piece and forgets it whatever the outcome. A
// backup piece that fails to close is removed: 7503 when another backup of
// its name closed first (of backups of one name exactly one gets its data
// under the name), 7501 for any other failure, and 7501 naming the failure
// when an sbtwrite2 of the piece failed (NoteFailedWrite). In catalog mode
// the piece's data file, metadata marker and catalog file (with its
// record) get their names together (CloseCatalogPiece), or none does and
// the piece's files are removed; a piece with its record is reported to
// the session's coordinator job.
int ClosePiece(SbtCtx* ctx);

// sbtrestore: checks the block size and opens piece `backup_file_name` for
// reading, through the data view or, in catalog mode, through the data view
// its catalog record names (7502 when it does not exist).
int RestorePiece(SbtCtx* ctx, const char* backup_file_name, size_t block_size);

// sbtread2: reads the next whole block into `buf`; 7504 at the end of the
// piece. A failed or short read is sticky until sbtclose2.
int ReadBlock(SbtCtx* ctx, void* buf);

// sbtinfo2: looks the null-terminated names up and hands the host a list
// (owned by the context until the next sbtinfo2 or sbtend) with each found
// piece's attributes or a not-found item. Only a piece the service reports
// as not existing is missing; any other failure fails the call.
int ListPieces(SbtCtx* ctx, unsigned long flags, char** backup_file_name_list,
               sbtbfinfo** backup_file_info);

// sbtremove2: removes the null-terminated pieces, each one tried; a piece
// that does not exist is no failure, a catalog view that does not exist is
// (CheckRemovedCatalogViews).
int RemovePieces(SbtCtx* ctx, char** backup_file_name_list);

// At sbtend: a restored piece still open is closed; a backup piece still
// open was never completed by the host, so it is not closed (which would
// give it the piece's name) but removed once its writes have drained, with
// its catalog file in catalog mode. Failures go to the trace log only.
// True when it dropped a backup piece: the session's backup failed.
bool CloseFileAtSessionEnd(SbtCtx* ctx);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PIECE_OPERATIONS_H_
