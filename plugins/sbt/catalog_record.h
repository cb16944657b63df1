// The catalog record of a backup piece as a catalog accessor reads and
// writes it: one SbtMetadataProto in protobuf text format in a file of a
// catalog view, named like the piece. The record's `mount_path` names the
// data view that holds the piece's data.
//
// Records come from storage, so everything in them is outside input: the
// file's size is checked before it is read, the text must parse, and the
// mount path must be a well-formed mount path before any lookup is made on
// it. An empty catalog file is a normal state: a backup in progress creates
// it empty and fills it when the piece is closed; it reads as "no record
// yet" (kNotFound), never as a broken record.
//
// Stateless; any thread may call these.

#ifndef PLUGINS_SBT_CATALOG_RECORD_H_
#define PLUGINS_SBT_CATALOG_RECORD_H_

#include <cstdint>
#include <string>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/sbt_metadata.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Largest catalog file read. A record is a few hundred bytes.
constexpr uint64_t kMaxCatalogRecordBytes = uint64_t{64} << 10;

// Checks the size the service reports for the catalog file `file_name`
// before it is read: 0 is kNotFound (the piece's backup has not finished),
// more than kMaxCatalogRecordBytes is kInvalid; otherwise kNoError.
Error CheckCatalogFileSize(const std::string& file_name, uint64_t size);

// Parses the whole of `text`, the content of the catalog file `file_name`,
// into *record (cleared first) and checks it with CheckCatalogRecord. Text
// that does not parse is kInvalid "Unable to parse the catalog record
// <file_name>: " and where the parser stopped, as ParseTextProto gives it.
Error ParseCatalogRecord(const std::string& file_name,
                         const ZeroCopyBuffer& text, SbtMetadataProto* record);

// kInvalid when the record's `mount_path` is missing, empty or not a mount
// path "host:/view[/dir...]" the accessor accepts.
Error CheckCatalogRecord(const std::string& file_name,
                         const SbtMetadataProto& record);

// Appends the text form of `record` to `out`; kInvalid "Unable to parse
// protobuf for file <file_name>" when the printer fails. The text of a
// record whose `major_version` is set (its first field) begins with
// kCatalogRecordFirstByte.
Error PrintCatalogRecord(const std::string& file_name,
                         const SbtMetadataProto& record, ZeroCopyBuffer* out);

// The first byte of every record written ("major_version: ..."): a catalog
// file is known to begin with it before its record is.
inline constexpr unsigned char kCatalogRecordFirstByte = 'm';

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_CATALOG_RECORD_H_
