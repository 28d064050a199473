// The process-wide hook tables; all empty until a program installs them.
#include "thread-internal.h"

qvthread_lock_table qvthread_lock_fns_ = {0, 0, nullptr, nullptr, nullptr, nullptr};
qvthread_condition_table qvthread_cond_fns_ = {0, nullptr, nullptr, nullptr, nullptr};
unsigned long (*qvthread_id_fn_)(void) = nullptr;
int qvthread_lock_debugging_enabled_ = 0;
