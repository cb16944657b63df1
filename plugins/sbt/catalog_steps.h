// The catalog-mode steps of the piece operations. A session is in catalog
// mode when it holds catalog views: a backup piece then gets a catalog
// file in the first catalog view, made empty under a temporary name at
// sbtbackup, which sbtclose2 fills with the piece's record and names like
// the piece; the data view gets a marker directory naming its catalog
// view, and each piece an empty metadata marker. A restore or an inventory
// finds pieces through the records of the catalog views; a removal takes
// the catalog files with the pieces.
//
// Every step runs on the session's thread, on a ready context, and reports
// a failure with SBT_FAIL (the stored text is the host's). Steps that
// return int give 0 or -1.

#ifndef PLUGINS_SBT_CATALOG_STEPS_H_
#define PLUGINS_SBT_CATALOG_STEPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/base/error.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/sbt_context.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Whether the session holds catalog views. The process flag
// sbt_use_catalog_view is not read: another session, or parameters without
// any catalog view, may have set it.
bool InCatalogMode(const SbtCtx* ctx);

// The data-view path of the metadata marker of piece `name`, below the
// directory of the session's database.
std::string MetadataMarkerPath(const SbtCtx* ctx, const std::string& name);

// The data-view directory of the metadata markers: sbt_metadata_dir when
// the session's backups run without the coordinator job, else
// sbt_metadata_dir_for_et.
const std::string& MetadataDir(const SbtCtx* ctx);

// Removes the catalog file that the open backup piece's sbtbackup made
// under a temporary name (when there is one), for a backup that `call`
// gives up. Best effort: the outcome goes to the trace log only.
void DiscardCatalogFile(SbtCtx* ctx, const char* call);

// sbtbackup's catalog steps for piece `name`, before the piece is opened:
// the coordinator step, the piece's catalog file made empty under a
// temporary name of its own (7503 when a catalog file has the name; a
// first catalog view that does not exist fails with "sbtbackup:
// Non-existing view: <view>"), the data view's catalog-view marker and its
// metadata directory. The names (the piece's and its metadata marker's)
// were checked before. -1 after storing the failure, with nothing left
// behind.
int StartCatalogBackup(SbtCtx* ctx, const std::string& name);

// The names a catalog-mode backup of `name` will give files: no "/" in
// the piece's name (it sits at the root of the catalog view), and a piece
// name, a database name and a metadata marker path that finished files may
// have (ValidateFinishedName). -1 after storing the refusal.
int CheckCatalogNames(SbtCtx* ctx, const std::string& name);

// sbtclose2's catalog steps for the backup piece `ctx->file_name`, whose
// data file `data_file` (written under a temporary name through `data`) is
// flushed. A catalog-mode piece has three names: its data file and its
// metadata marker in the data view, its catalog file in the first catalog
// view; for the host they are one piece. So:
//   1. the record is written into the catalog file the piece's sbtbackup
//      made under a temporary name, and the marker is made under one;
//   2. the claims of the catalog file, the data file and the marker are
//      taken, in this order, before any name changes (a live claim: 7503);
//   3. under them the data file gets its name, then the marker, then the
//      catalog file: a reader finds the record only once the piece is
//      whole;
//   4. the claims are released, except those under which a call went
//      unanswered, which stay until stale.
// A failure leaves no file of the piece under its name but those the
// stored text names (LeavingText): a name the close gave a file is removed
// again under its claim, the catalog file's first and the others only once
// it is settled gone, and the temporary files are removed. A file stays
// when its removal was refused until the send window ended or went
// unanswered (its claim then stays), when its rename could not be settled
// (it may still be carried out), or when the catalog file's name may hold,
// or still get, the record that names it. -1 after storing the failure:
// 7503 when a name is claimed or taken, 7501 otherwise.
int CloseCatalogPiece(SbtCtx* ctx,
                      const std::shared_ptr<RemoteBridgeStorage>& data,
                      const FileHandle::PtrConst& data_file);

// What a failed close left under the piece's names (outcome.left), as the
// host's text gives it behind the file's name, before the cause: empty
// when nothing stays, else " (leaving <names>: <what>[; <names>: <what>]...)",
// the names of each kind together, in their order, as `labels` names them
// (one label per name of the close, by position). <what> is, first,
// "unsettled" (the rename may still give the name the piece's file) and
// "removal unanswered" (the file may still go), each followed by
// " until <hh:mm:ss> UTC" (Outcome::unsettled_until), then "removal
// refused" (the file stays) and "kept" (the file stays for an entry that
// may name it). The trace line of the failure keeps it whole.
std::string LeavingText(const PieceNames::Outcome& outcome,
                        const std::vector<std::string>& labels);

// Stores, with code 7503, the failure of a close whose name was taken:
// claimed (`claimed`: "sbtclose2: file <name>: Claimed until
// ...") or holding another piece ("sbtclose2: file <name> already exists",
// followed by `left`, what the close's undo left under the piece's names).
// Returns -1.
int FailCloseOfTakenName(SbtCtx* ctx, const Error& error, bool claimed,
                         const std::string& left = "");

// The two searches over the catalog views ask each view once, in turn
// from the view that SbtCtx::index names when the search begins, until one
// has every piece. A view that fails them moves SbtCtx::index on to the
// next view, unless another search has moved it meanwhile; the view that
// has the pieces leaves it there, for the next search of the process.

// The accessor of the data view that holds piece `name`, as the record in
// the first catalog view searched that has one names it. Null after
// storing the failure: 7502 when every view answered that it has no record
// of the piece; else 7501 with the failure of the last view that could not
// tell, "sbtrestore: Non-existing view: <view>" for a view that does not
// exist.
std::shared_ptr<RemoteBridgeStorage> FindPieceDataAccessor(
    SbtCtx* ctx, const std::string& name);

// Marks the pieces `names` (null-terminated) found in the catalog views in
// *marks (1 found). A piece is missing only when every view answered that
// it does not have it; otherwise the search fails with the failure of the
// last view that could not tell: -1 after storing "sbtinfo2: Error in
// looking for files, error: <error>", or, for a view that does not exist,
// "sbtinfo2: Non-existing view: <view>".
int SearchCatalogViews(SbtCtx* ctx, char** names, std::vector<int32_t>* marks);

// After a removal (RemoveCatalogPieces) that succeeded: whether the catalog
// views it removed from exist (every view, or the first when the session
// has backed up a piece). The service answers a removal in a view that does
// not exist as one of a missing file, so without this a misnamed catalog
// view would look like one without the pieces. -1 after storing
// "sbtremove2: Non-existing view: <view>" (or the failure of the lookup
// that asks) for the first view that fails.
int CheckRemovedCatalogViews(SbtCtx* ctx);

// sbtremove2 in catalog mode: the pieces' catalog files and, when the
// session has backed up a piece (it knows the data view and the database),
// their data files with their metadata markers; without a backup in the
// session the catalog files go from every catalog view. A piece's names
// change together: its removal takes the claims of its catalog file, data
// file and marker first (a live claim refuses the piece, touching
// nothing), and removes the data file and the marker only once the catalog
// file is gone or never existed. Every view and name is tried; a piece
// that does not exist is no failure. -1 after storing the failures.
int RemoveCatalogPieces(SbtCtx* ctx, char** names);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CATALOG_STEPS_H_
