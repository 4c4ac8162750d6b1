// Flags of the base runtime and the toolkit layer: CPU binding and thread
// stacks (read by base/thread and base/cpu_util) and the toolkit option
// parser's help switch.
#include <string>

#include "base/flags_lite.h"

DEFINE_bool(bind_cpu, false, "if true, call setaffinity");
DEFINE_string(shared_cores, "", "the shared cpus, split by ,");
DEFINE_int32(default_thread_stacksize, 2097152, "default stack size for thread");
DEFINE_bool(kaldi_help, false, "If true, print kaldi option info then exit.");
