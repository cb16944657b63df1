/*
 * Checks catalog records that arrive from storage and prints records to be written: a reported
 * size is vetted before any read, parsed text must also name a well-formed mount path, and a
 * printing failure becomes kInvalid.
 */
#include "plugins/sbt/catalog_record.h"

#include "open_util/base/string_util.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/text_proto.h"

namespace talvenor {
namespace plugins {
namespace sbt {

Error CheckCatalogFileSize(const std::string& file_name, uint64_t size) {
  // A zero size is kNotFound, so callers treat it as a record not written yet rather than a broken
  // one.
  if (size == 0) {
    return Error(ErrorProto::kNotFound,
                 "Catalog file " + file_name +
                     " is empty: the backup of the piece has not finished");
  }
  // The limit is 64 KiB: a file of 65537 bytes is kInvalid before any byte is read.
  if (size > kMaxCatalogRecordBytes) {
    return Error(ErrorProto::kInvalid,
                 StringPrintf("Catalog file %s holds %lu bytes, more than the "
                              "%lu bytes a record may hold",
                              file_name.c_str(), size,
                              kMaxCatalogRecordBytes));
  }
  return Error();
}

Error ParseCatalogRecord(const std::string& file_name,
                         const ZeroCopyBuffer& text, SbtMetadataProto* record) {
  std::string complaint;
  if (!ParseTextProto(text, record, &complaint)) {
    return Error(ErrorProto::kInvalid, "Unable to parse the catalog record " +
                                           file_name + ": " + complaint);
  }
  // Parsing alone is not enough; the mount path must pass before the record is returned as Ok.
  return CheckCatalogRecord(file_name, *record);
}

Error CheckCatalogRecord(const std::string& file_name,
                         const SbtMetadataProto& record) {
  // An empty mount path gets its own message before ValidateMountPath sees it.
  if (record.mount_path().empty()) {
    return Error(ErrorProto::kInvalid,
                 "The catalog record " + file_name + " names no mount_path");
  }
  const Error checked = ValidateMountPath(record.mount_path());
  if (!checked.Ok()) {
    return Error(ErrorProto::kInvalid, "The catalog record " + file_name +
                                           " names an invalid mount_path: " +
                                           checked.error_msg());
  }
  return Error();
}

Error PrintCatalogRecord(const std::string& file_name,
                         const SbtMetadataProto& record, ZeroCopyBuffer* out) {
  if (!PrintTextProto(record, out)) {
    return Error(ErrorProto::kInvalid,
                 "Unable to parse protobuf for file " + file_name);
  }
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
