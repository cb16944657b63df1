// Fuzz target: the bytes of a catalog file, which come from storage, through
// ParseCatalogRecord; a record it accepts must print, and its print must
// read back as the same record.

#include <cstddef>
#include <cstdint>

#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/sbt_metadata.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talvenor::plugins::sbt::ParseCatalogRecord;
  using talvenor::plugins::sbt::PrintCatalogRecord;
  if (!talvenor::plugins::sbt::CheckCatalogFileSize("piece", size).Ok()) {
    return 0;
  }
  talvenor::ZeroCopyBuffer text;
  text.Append(data, static_cast<int64_t>(size));
  talvenor::plugins::sbt::SbtMetadataProto record;
  if (!ParseCatalogRecord("piece", text, &record).Ok()) return 0;
  talvenor::ZeroCopyBuffer printed;
  if (!PrintCatalogRecord("piece", record, &printed).Ok()) __builtin_trap();
  talvenor::plugins::sbt::SbtMetadataProto reread;
  if (!ParseCatalogRecord("piece", printed, &reread).Ok() ||
      reread.SerializeAsString() != record.SerializeAsString()) {
    __builtin_trap();
  }
  return 0;
}
