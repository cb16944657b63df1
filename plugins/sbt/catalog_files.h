// catalog_files: the catalog records of a catalog view and the pieces they
// point to, built on a storage accessor's public file operations. A catalog
// record is a small text file (catalog_record.h) named like the piece it
// describes; it names the data view that holds the piece.
// RemoteBridgeStorage's GetMetadata, WriteMetadataFile and FindFiles (on a
// catalog accessor) are these functions; see remote_bridge_storage.h for
// what each returns. Blocking; called on the accessor's calling thread.

#ifndef PLUGINS_SBT_CATALOG_FILES_H_
#define PLUGINS_SBT_CATALOG_FILES_H_

#include <memory>
#include <string>

#include "plugins/base/error.h"
#include "plugins/sbt/sbt_metadata.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RemoteBridgeStorage;

// Reads the catalog record `file_name` of `accessor`'s view into
// *sbt_metadata_proto (catalog_record.h): opens the file, checks its size,
// reads it whole and parses and checks the record. Returns kNoError; the
// open's failure (kNotFound for a missing file); kNotFound for an empty
// file (its backup has not finished); kInvalid for a file too large, text
// that is not a record, or a record without a valid mount path; a read
// failure; or kIOError when the file ends early. Blocks until done.
Error ReadCatalogRecordFile(
    RemoteBridgeStorage* accessor, const std::string& file_name,
    const std::shared_ptr<SbtMetadataProto>& sbt_metadata_proto);

// Writes `sbt_metadata_proto` as the text of the existing catalog file
// `file_name` of `accessor`'s view: looks it up, prints the record, writes
// it and closes the file (the bytes are sent when it is closed). Returns
// the lookup's failure, kInvalid "Unable to parse protobuf for file <name>"
// when the record cannot be printed, or kIOError when the write or the
// close failed. Blocks until done.
Error WriteCatalogRecordFile(RemoteBridgeStorage* accessor,
                             const std::string& file_name,
                             const SbtMetadataProto& sbt_metadata_proto);

// Whether the piece `file_name`, whose catalog record the catalog accessor
// holds, exists in the data view the record names: the record's failure
// (ReadCatalogRecordFile, or no data accessor for it), or the data view's
// lookup failure: kNotFound "Unable to find file <name> in mount path
// <path>, error: <text>" when it answered that the file is missing (then
// *missing_in_data_view, when given, becomes true), else the failure with
// its own type. kNoError at once on a data accessor.
Error LookupFileInDataView(RemoteBridgeStorage* accessor,
                           const std::string& file_name,
                           bool* missing_in_data_view);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CATALOG_FILES_H_
