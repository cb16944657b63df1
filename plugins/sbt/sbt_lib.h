// The names a host resolves in the library: sbtinit, which returns the
// function table of the SBT 2.0 calls (plugins/sbt/sbt_lib_impl.h), and the
// SBT 1.x calls, which exist only to refuse: they touch nothing, not even
// the error record they receive.

#ifndef PLUGINS_SBT_SBT_LIB_H_
#define PLUGINS_SBT_SBT_LIB_H_

#include <stddef.h>

#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_lib_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// See SbtInitImpl.
SBT_EXPORT int sbtinit(bserc* se, sbtinit_input* initin,
                       sbtinit_output** initout);

// SBT 1.x: always -1 (sbtinfo: always null).
SBT_EXPORT int sbtopen(bserc* brse, char* backup_file_name, unsigned long mode,
                       size_t block_size, sbtobject* file_info);
SBT_EXPORT int sbtread(bserc* brse, int th, char* buf);
SBT_EXPORT int sbtwrite(bserc* brse, int th, char* buf);
SBT_EXPORT int sbtclose(bserc* brse, int th, unsigned long flags);
SBT_EXPORT char** sbtinfo(bserc* brse, char* backup_file_name,
                          sbtobject* file_info);
SBT_EXPORT int sbtremove(bserc* brse, char* backup_file_name,
                         sbtobject* file_info);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLUGINS_SBT_SBT_LIB_H_
