/*
 * Reads, writes and looks up catalog records using only the accessor's public file operations.
 * ReadCatalogRecordFile opens the file, takes its size from the opened handle, has
 * CheckCatalogFileSize vet that size, then reads the whole file in chunks no larger than the read
 * pipeline's read size and hands the text to ParseCatalogRecord. WriteCatalogRecordFile looks up
 * an existing handle, prints the record with PrintCatalogRecord, writes it in one call and closes
 * the handle. LookupFileInDataView reads the record with ReadCatalogRecordFile and asks the data
 * accessor it names whether the piece is there.
 */
#include "plugins/sbt/catalog_files.h"

#include <algorithm>
#include <utility>

#include "open_util/base/string_util.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/read_ahead.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

Error ReadCatalogRecordFile(
    RemoteBridgeStorage* accessor, const std::string& file_name,
    const std::shared_ptr<SbtMetadataProto>& sbt_metadata_proto) {
  // A null destination is refused before any storage call is made.
  if (sbt_metadata_proto == nullptr) {
    return Error(ErrorProto::kInvalid, "GetMetadata: no place for the record");
  }
  FileHandle::Ptr opened;
  Error result = accessor->OpenForRead(file_name, &opened);
  if (!result.Ok()) {
    // A missing file is traced as info and any other open failure as an error; either way the
    // open's own error is returned unchanged.
    if (result.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_INFO(
          "GetMetadata: file %s does not exist or cannot be accessed, "
          "error: %s",
          file_name.c_str(), result.ToString().c_str());
    } else {
      SBT_ACCESSOR_TRACE_ERROR("GetMetadata: unable to open file %s, error: %s",
                               file_name.c_str(), result.ToString().c_str());
    }
    return result;
  }
  // The size is the one the handle holds from the open; the read loop below fetches exactly this
  // many bytes.
  const uint64_t size = AsBridgeFileHandle(opened)->read_state().file_size();
  // Checked before anything is read: the size comes from storage.
  result = CheckCatalogFileSize(file_name, size);
  if (!result.Ok()) {
    // An empty file comes back as kNotFound (no record yet) and is traced as info, like a missing
    // file; a size over the limit is traced as an error.
    if (result.type() == ErrorProto::kNotFound) {
      SBT_ACCESSOR_TRACE_INFO("GetMetadata: %s", result.error_msg().c_str());
    } else {
      SBT_ACCESSOR_TRACE_ERROR("GetMetadata: %s", result.error_msg().c_str());
    }
    return result;
  }

  ReadPipelineSettings settings;
  // The bytes asked per read come from the accessor's options; if they cannot be loaded, nothing
  // is read.
  result = LoadReadPipelineSettings(accessor->options(), &settings);
  if (!result.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  // After the size check, size is at most kMaxCatalogRecordBytes (64 KiB), so the buffer stays
  // small and the casts to int64_t and int32_t below stay in range.
  std::string text(size, '\0');
  int64_t got = 0;
  while (got < static_cast<int64_t>(size)) {
    // Each request is the smaller of the read size and the bytes still missing: a 40-byte record
    // with a 16-byte read size asks 16, 16, then 8.
    const int32_t ask = static_cast<int32_t>(
        std::min<int64_t>(settings.read_size_bytes, size - got));
    int32_t read = 0;
    result = accessor->ReadFile(opened, &text[got], ask, &read);
    // A successful read that returns fewer bytes than asked ends the read with kIOError; without
    // this, a read of 0 bytes would never advance `got` and the loop would not end.
    if (result.Ok() && read < ask) {
      // The file became shorter after its size was taken.
      result = Error(ErrorProto::kIOError,
                     StringPrintf("GetMetadata: file %s ended after %ld of "
                                  "%lu bytes",
                                  file_name.c_str(), got + read, size));
    }
    if (!result.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("GetMetadata: unable to read file %s",
                               file_name.c_str());
      return result;
    }
    got += read;
  }

  SBT_ACCESSOR_TRACE_DEBUG("GetMetadata: metadata for file %s\n%s",
                           file_name.c_str(), text.c_str());
  ZeroCopyBuffer text_buffer;
  text_buffer.Append(text);
  // The parser also checks the record's mount path, so an Ok result means the record is usable for
  // a data-view lookup.
  result = ParseCatalogRecord(file_name, text_buffer, sbt_metadata_proto.get());
  if (!result.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR(
        "Metadata: unable to parse protobuf from metadata:\n%s",
        text.c_str());
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  return Error();
}

Error WriteCatalogRecordFile(RemoteBridgeStorage* accessor,
                             const std::string& file_name,
                             const SbtMetadataProto& sbt_metadata_proto) {
  FileHandle::Ptr handle;
  // The file must already exist: a missing one returns the lookup's error (kNotFound in the
  // tests), and nothing is created.
  Error result = accessor->LookupFileHandle(file_name, false, &handle);
  if (!result.Ok()) return result;
  // The printed text is held through a shared pointer because that is how WriteToFile takes it.
  auto text = std::make_shared<ZeroCopyBuffer>();
  result = PrintCatalogRecord(file_name, sbt_metadata_proto, text.get());
  if (!result.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", result.error_msg().c_str());
    return result;
  }
  // Protobuf's text form escapes the values it shows: it goes in as it is.
  const std::string record_text = sbt_metadata_proto.ShortDebugString();
  SBT_ACCESSOR_TRACE_INFO("sbt_metadata_proto: %s", OwnText(record_text));
  const int64_t size = text->size();
  int32_t written = 0;
  result = accessor->WriteToFile(handle, text, &written);
  // A write that reports fewer bytes than the printed text counts as a failure even when its
  // result is Ok.
  if (!result.Ok() || written != size) {
    const Error failed(
        ErrorProto::kIOError,
        StringPrintf("WriteMetadataFile: Error in writing to file %s,"
                     "          error: %s",
                     file_name.c_str(), result.ToString().c_str()));
    SBT_ACCESSOR_TRACE_ERROR("%s", failed.error_msg().c_str());
    return failed;
  }
  // The close is where the bytes are sent, so a close failure means the record may not have
  // reached storage.
  result = accessor->CloseFile(handle, /*read_only=*/false);
  if (!result.Ok()) {
    const Error failed(
        ErrorProto::kIOError,
        StringPrintf("WriteMetadataFile: Error in closing file %s,"
                     "          error: %s",
                     file_name.c_str(), result.ToString().c_str()));
    SBT_ACCESSOR_TRACE_ERROR("%s", failed.error_msg().c_str());
    return failed;
  }
  return Error();
}

Error LookupFileInDataView(RemoteBridgeStorage* accessor,
                           const std::string& file_name,
                           bool* missing_in_data_view) {
  // A data accessor has no record to follow, so it answers kNoError without any storage call.
  if (!accessor->IsCatalogView()) return Error();
  auto record = std::make_shared<SbtMetadataProto>();
  Error result = ReadCatalogRecordFile(accessor, file_name, record);
  if (!result.Ok()) return result;
  // On failure GetDataAccessor returns null and leaves its error in `result`, which is returned as
  // it is.
  RemoteBridgeStorage::Ptr data_accessor =
      accessor->GetDataAccessor(*record, &result);
  if (data_accessor == nullptr) return result;
  FileHandle::Ptr data_file;
  result = data_accessor->LookupFileHandle(file_name, false, &data_file);
  if (result.Ok()) return result;
  const std::string text =
      "Unable to find file " + file_name + " in mount path " +
      record->mount_path() + ", error: " + result.ToString();
  SBT_ACCESSOR_TRACE_ERROR("%s", text.c_str());
  // Only a kNotFound answer from the data view sets the flag; other failures keep their own type
  // but carry the same message.
  if (result.type() == ErrorProto::kNotFound) {
    if (missing_in_data_view != nullptr) *missing_in_data_view = true;
    return Error(ErrorProto::kNotFound, text);
  }
  return Error(result.type(), text);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
