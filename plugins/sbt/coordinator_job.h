// The coordinator job of a catalog-mode session. The first catalog-mode
// sbtbackup starts one externally triggered backup job on the cluster's
// coordinator (QuorvelConnector) and learns the name of a snapshot view;
// from then on the session's data-view accessor works in that snapshot
// view, so every piece of the session and the mount path of every catalog
// record it writes name it. Each piece closed with its catalog record is
// reported to the job, and sbtend ends the job with the session's outcome.
// With sbt_disable_externally_triggered_backup no job is started: pieces go
// to the live data view and their metadata markers under sbt_metadata_dir.
//
// All three steps run on the session's thread; the connector's own worker
// keeps the job alive meanwhile and reads nothing of the context. A
// connector is kept in the context only once its job has started, so a
// failed start is tried again at the next sbtbackup and sbtend never ends a
// job that did not start.

#ifndef PLUGINS_SBT_COORDINATOR_JOB_H_
#define PLUGINS_SBT_COORDINATOR_JOB_H_

#include <cstdint>
#include <string>

#include "plugins/base/error.h"
#include "plugins/sbt/sbt_context.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// sbtbackup's coordinator step, in catalog mode: with a job running it only
// hands the connector the session's database name (the tag of its later
// requests); with the job disabled it points the session's metadata
// markers at sbt_metadata_dir; otherwise it starts the job and switches the
// data-view accessor to the snapshot view. A data view whose mount path is
// not "<host>:/<view>" or a job that cannot be started fails with kInvalid
// after storing the refusal (7501).
Error MaybeConnectToQuorvel(SbtCtx* ctx);

// sbtclose2's report of piece `name`, after its catalog record was
// written: "Wrote file <name>" and, when the host name is known,
// " from <host>", at the session's sbt_quorvel_verbose_for_file_close. No
// job, nothing; a failed report is ignored.
void ReportClosedPiece(SbtCtx* ctx, const std::string& name);

// At sbtend: ends the session's job, if one started (whatever its number,
// 0 included), with the session's outcome: `error_code` and `error_msg` as
// sbtend found them (a code other than 0 or end of file makes it a failed
// backup, and only a failed backup's end carries the text). A failure is
// traced only.
void EndCoordinatorJobAtSessionEnd(SbtCtx* ctx, uint64_t error_code,
                                   const std::string& error_msg);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_COORDINATOR_JOB_H_
