// Records that the SBT 2.0 host and this library exchange. Their layout is
// fixed by the host interface (a type word followed by a value pointer, as
// the host's C code declares them), so they are plain C structs in the
// global namespace and this header is usable from C.
//
// Every list of such items ends with an item whose type is SBT_LIST_END.

#ifndef PLUGINS_SBT_SBT_API_TYPES_H_
#define PLUGINS_SBT_SBT_API_TYPES_H_

#include <stddef.h>

// Type of the item that terminates a list.
#define SBT_LIST_END 9999UL

// One item of the list that sbtinfo2 returns about a backup piece.
typedef struct sbtbfinfo {
  unsigned long sbtbfinfo_type;
  void* sbtbfinfo_value;
} sbtbfinfo;

// One item of the output list of sbtinit2.
typedef struct sbtinit2_output {
  unsigned long sbtinit2_output_type;
  void* sbtinit2_output_value;
} sbtinit2_output;

#ifdef __cplusplus
// The host reads these records through its own declarations: a changed size
// or offset would make it read garbage.
static_assert(sizeof(sbtbfinfo) == 2 * sizeof(void*), "sbtbfinfo layout");
static_assert(offsetof(sbtbfinfo, sbtbfinfo_value) == sizeof(unsigned long),
              "sbtbfinfo layout");
static_assert(sizeof(sbtinit2_output) == 2 * sizeof(void*),
              "sbtinit2_output layout");
static_assert(offsetof(sbtinit2_output, sbtinit2_output_value) ==
                  sizeof(unsigned long),
              "sbtinit2_output layout");
#endif

#endif  // PLUGINS_SBT_SBT_API_TYPES_H_
