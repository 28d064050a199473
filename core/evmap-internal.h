// The descriptor and signal maps between events and the kernel backends,
// and the change list through which a backend may batch its changes.
//
// Every operation runs with the base lock held. Results of add and del:
// -1 failure, 0 the backend was not called, 1 the backend was called (the
// caller then wakes a loop that runs in another thread).
#ifndef CORVANE_CORE_EVMAP_INTERNAL_H_
#define CORVANE_CORE_EVMAP_INTERNAL_H_

#include <cstdint>

#include "corvane/util.h"

struct event;
struct event_base;

// Slots indexed by descriptor or signal number, each NULL or an entry that
// lives until the base is freed.
struct qvmap_table {
    void **slots;
    int n_slots;
};

// Change operations in the low two bits of a change byte.
inline constexpr uint8_t QV_CHANGE_ADD = 0x1;
inline constexpr uint8_t QV_CHANGE_DEL = 0x2;

// One descriptor's changes of the current batch.
struct event_change {
    qvutil_socket_t fd;
    uint16_t old_events;  // directions the backend watched when the batch began
    uint8_t read_change;
    uint8_t write_change;
    uint8_t close_change;
};

struct event_changelist {
    event_change *changes;
    int n_changes;
    int changes_size;
};

// The per-descriptor bytes of the change list (and of poll): the index of
// the descriptor's change (or pollfd) plus one; 0 for none.
struct event_changelist_fdinfo {
    int idxplus1;
};

void qvmap_io_init_(qvmap_table *io);
void qvmap_signal_init_(qvmap_table *sigmap);
void qvmap_io_clear_(qvmap_table *io);
void qvmap_signal_clear_(qvmap_table *sigmap);

int qvmap_io_add_(event_base *base, qvutil_socket_t fd, event *ev);
int qvmap_io_del_(event_base *base, qvutil_socket_t fd, event *ev);
// Activates the events of fd that asked for any of the delivered flags,
// each with the flags it asked for; QV_ET in events reaches only the events
// that asked for it.
void qvmap_io_active_(event_base *base, qvutil_socket_t fd, short events);
// The backend's bytes of fd's entry, or NULL when fd has none.
void *qvmap_io_get_fdinfo_(qvmap_table *io, qvutil_socket_t fd);

int qvmap_signal_add_(event_base *base, int sig, event *ev);
int qvmap_signal_del_(event_base *base, int sig, event *ev);
void qvmap_signal_active_(event_base *base, int sig, int ncalls);

// Registers everything again with a freshly created backend; 0 or -1.
int qvmap_reinit_(event_base *base);
// Deletes every event of every signal, then of every descriptor.
void qvmap_delete_all_(event_base *base);
// Calls fn for every mapped event, descriptors in ascending order, then
// signals; the first non-zero result stops the walk and is returned.
int qvmap_foreach_event_(event_base *base, int (*fn)(event_base *, event *, void *), void *arg);
// Fatal assertions unless the maps and the change list are consistent.
void qvmap_check_integrity_(event_base *base);

void event_changelist_init_(event_changelist *changelist);
// The add and del of a backend that batches: record the change; 0 or -1.
int event_changelist_add_(event_base *base, qvutil_socket_t fd, short old, short events,
                          void *fdinfo);
int event_changelist_del_(event_base *base, qvutil_socket_t fd, short old, short events,
                          void *fdinfo);
// After the backend applied the batch: empties it, keeping the array.
void event_changelist_remove_all_(event_changelist *changelist, event_base *base);
void event_changelist_free_memory_(event_changelist *changelist);

#endif
