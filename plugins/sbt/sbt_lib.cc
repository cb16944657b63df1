#include "plugins/sbt/sbt_lib.h"

int sbtinit(bserc* se, sbtinit_input* initin, sbtinit_output** initout) {
  return SbtInitImpl(se, initin, initout);
}

// The SBT 1.x calls are declared so that a host that looks for them finds
// them; they refuse without looking at their arguments.

int sbtopen(bserc*, char*, unsigned long, size_t, sbtobject*) { return -1; }

int sbtread(bserc*, int, char*) { return -1; }

int sbtwrite(bserc*, int, char*) { return -1; }

int sbtclose(bserc*, int, unsigned long) { return -1; }

char** sbtinfo(bserc*, char*, sbtobject*) { return nullptr; }

int sbtremove(bserc*, char*, sbtobject*) { return -1; }
