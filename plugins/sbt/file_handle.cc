#include "plugins/sbt/file_handle.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A pure destructor still runs when a derived handle is destroyed.
FileHandle::~FileHandle() = default;

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
