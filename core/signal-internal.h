// Signal events: what the I/O backends and the loop call on the signal
// handling of a base. One base per process owns the handlers at a time.
#ifndef CORVANE_CORE_SIGNAL_INTERNAL_H_
#define CORVANE_CORE_SIGNAL_INTERNAL_H_

#include "event-internal.h"

// The "signal" table: the signal map's add and del; nothing else.
extern const event_backend_ops qvsigops;

// Makes the base's signal pipe and its internal read event and installs the
// "signal" table; 0. A pipe that cannot be made ends the process.
int qvsig_init_(event_base *base);
// Undoes qvsig_init_ and every registration of the base: restores the saved
// actions, gives up ownership, closes the pipe.
void qvsig_dealloc_(event_base *base);
// Makes base the one that receives signals (a loop starts on it).
void qvsig_set_base_(event_base *base);

// Installs handler for sig, saving the action it replaces unless one is
// already saved for sig; 0 or -1.
int qvsig_set_handler_(event_base *base, int sig, void (*handler)(int));
// Puts back the action saved for sig; 0 or -1.
int qvsig_restore_handler_(event_base *base, int sig);

// Creates or converts the lock of the owner globals (Couldn't allocate is
// warned); 0 or -1.
int qvsig_global_setup_locks_(int enable_locks);
// Frees that lock.
void qvsig_free_globals_();

#endif
