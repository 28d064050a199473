// The descriptor and signal maps, and the change list.
//
// The maps count, per descriptor, the added events that want each
// direction, and call the backend only when a direction goes from no
// interested event to one or back: many events on one socket cost the
// kernel nothing extra.
#include <climits>
#include <cstring>

#include "event-internal.h"
#include "log-internal.h"

namespace {

// A descriptor's entry; the backend's fdinfo_len bytes follow it.
struct qvmap_io {
    event_io_list events;  // newest first
    // An event wanting both reading and writing is counted in two of these counters, so their sum
    // can exceed the length of the list.
    uint16_t nread;
    uint16_t nwrite;
    uint16_t nclose;
};

// A signal's entry; the signal table's fdinfo_len bytes follow it.
struct qvmap_signal {
    // Signals need no counters: there is only one thing to watch, so whether the list is empty
    // tells when to call the backend.
    event_signal_list events;
};

constexpr short kIoEvents = QV_READ | QV_WRITE | QV_CLOSED;
constexpr int kMaxSignal = 64;
// The largest value the uint16_t counters of an entry can hold.
constexpr uint16_t kMaxEventsPerDirection = 0xffff;

template <class Entry>
void *entry_fdinfo(Entry *entry)
{
    // Valid only because slot_entry_or_make allocates the entry and the backend bytes as one
    // block.
    return entry + 1;
}

// Grows the slot array so that slot exists; 0 or -1 (map unchanged).
int qvmap_make_space(qvmap_table *map, int slot, int msize)
{
    if (map->n_slots > slot)
        return 0;
    // Keeps the doubling below from overflowing: with slot at most INT_MAX / 2, n stops at 2^30 at
    // the latest.
    if (slot > INT_MAX / 2)
        return -1;
    // Doubling keeps reallocations rare as descriptors climb. For slot 100 in an empty map, n goes
    // 32, 64, 128.
    int n = map->n_slots ? map->n_slots : 32;
    while (n <= slot)
        n <<= 1;
    if (n > INT_MAX / msize)
        return -1;
    auto *slots = static_cast<void **>(event_mm_realloc_(map->slots, static_cast<size_t>(n) * msize));
    if (!slots)
        return -1;
    // The grown tail must be NULL, because lookups take any non-NULL slot for a made entry.
    // Growing from 32 to 128 slots clears the last 96.
    memset(&slots[map->n_slots], 0, static_cast<size_t>(n - map->n_slots) * msize);
    map->n_slots = n;
    map->slots = slots;
    return 0;
}

template <class Entry>
Entry *slot_entry(const qvmap_table *map, int slot)
{
    // A negative or not yet covered slot looks the same as one without an entry, so callers need a
    // single NULL test.
    if (slot < 0 || slot >= map->n_slots)
        return nullptr;
    return static_cast<Entry *>(map->slots[slot]);
}

// The entry of slot, made (zero-filled, with fdinfo_len backend bytes)
// when missing; the map must already cover slot.
template <class Entry>
Entry *slot_entry_or_make(qvmap_table *map, int slot, int fdinfo_len)
{
    auto *entry = static_cast<Entry *>(map->slots[slot]);
    if (entry)
        return entry;
    // The zero fill gives counters of 0 and, for a change-list backend, an idxplus1 of 0, meaning
    // no pending change. The entry stays in the map even if the add that made it fails later.
    entry = static_cast<Entry *>(event_mm_calloc_(1, sizeof(Entry) + fdinfo_len));
    if (!entry)
        return nullptr;
    entry->events.init();
    map->slots[slot] = entry;
    return entry;
}

// Calls fn(slot, entry) for each made entry in ascending order; the first
// non-zero result stops the walk and is returned.
template <class Entry, class Fn>
int for_each_entry(const qvmap_table *map, Fn fn)
{
    // The bound and the array are read again on each step, so fn may grow the map. Entries are
    // separate allocations and do not move when the array does.
    for (int i = 0; i < map->n_slots; ++i) {
        auto *entry = static_cast<Entry *>(map->slots[i]);
        if (!entry)
            continue;
        if (int r = fn(i, entry))
            return r;
    }
    return 0;
}

template <class Entry>
void clear_map(qvmap_table *map)
{
    for (int i = 0; i < map->n_slots; ++i)
        event_mm_free_(map->slots[i]);
    event_mm_free_(map->slots);
    map->slots = nullptr;
    map->n_slots = 0;
}

// Derived from the counters, so add and del must call it before storing new counts if they are to
// tell the backend the previous state.
short watched_directions(const qvmap_io *ctx)
{
    short bits = 0;
    if (ctx->nread)
        bits |= QV_READ;
    if (ctx->nwrite)
        bits |= QV_WRITE;
    if (ctx->nclose)
        bits |= QV_CLOSED;
    return bits;
}

}  // namespace

void qvmap_io_init_(qvmap_table *io)
{
    // With zero slots each lookup yields NULL, and the array is first allocated by
    // qvmap_make_space.
    io->slots = nullptr;
    io->n_slots = 0;
}

void qvmap_signal_init_(qvmap_table *sigmap)
{
    qvmap_io_init_(sigmap);
}

void qvmap_io_clear_(qvmap_table *io)
{
    clear_map<qvmap_io>(io);
}

void qvmap_signal_clear_(qvmap_table *sigmap)
{
    clear_map<qvmap_signal>(sigmap);
}

void *qvmap_io_get_fdinfo_(qvmap_table *io, qvutil_socket_t fd)
{
    qvmap_io *ctx = slot_entry<qvmap_io>(io, fd);
    return ctx ? entry_fdinfo(ctx) : nullptr;
}

// ---- Descriptors --------------------------------------------------------------

int qvmap_io_add_(event_base *base, qvutil_socket_t fd, event *ev)
{
    const event_backend_ops *evsel = base->backend_ops;
    QV_ASSERT(fd == ev->qv_fd);
    // A negative descriptor has no slot and no backend involvement. The event still goes on a list
    // of its own so that walking and deleting all events can reach it.
    if (fd < 0) {
        base->unmapped_io.push_front(ev);
        return 0;
    }
    if (qvmap_make_space(&base->io, fd, sizeof(qvmap_io *)) == -1)
        return -1;
    auto *ctx = slot_entry_or_make<qvmap_io>(&base->io, fd, evsel->fdinfo_len);
    if (!ctx)
        return -1;

    short old = watched_directions(ctx);
    short added = 0;
    // The counts are worked out in int copies and stored only once the backend has accepted, so a
    // failed add leaves the entry's counts and list as they were. The wider type also lets 65535 +
    // 1 show up as 65536 instead of wrapping to 0.
    int nread = ctx->nread, nwrite = ctx->nwrite, nclose = ctx->nclose;
    // Only a step from 0 to 1 is news to the backend. With one reader present, adding an event for
    // reading and writing gives nread 2 and nwrite 1, so old is QV_READ and added is QV_WRITE
    // alone.
    if ((ev->qv_events & QV_READ) && ++nread == 1)
        added |= QV_READ;
    if ((ev->qv_events & QV_WRITE) && ++nwrite == 1)
        added |= QV_WRITE;
    if ((ev->qv_events & QV_CLOSED) && ++nclose == 1)
        added |= QV_CLOSED;
    if (nread > kMaxEventsPerDirection || nwrite > kMaxEventsPerDirection ||
        nclose > kMaxEventsPerDirection) {
        event_warnx("Too many events reading or writing on fd %d", fd);
        return -1;
    }
    int retval = 0;
    if (added) {
        // The edge-trigger flag comes from this event alone, and it reaches the backend only when
        // the event brings a new direction.
        if (evsel->add(base, fd, old, (ev->qv_events & QV_ET) | added, entry_fdinfo(ctx)) == -1)
            return -1;
        retval = 1;
    }
    ctx->nread = static_cast<uint16_t>(nread);
    ctx->nwrite = static_cast<uint16_t>(nwrite);
    ctx->nclose = static_cast<uint16_t>(nclose);
    ctx->events.push_front(ev);
    return retval;
}

int qvmap_io_del_(event_base *base, qvutil_socket_t fd, event *ev)
{
    if (fd < 0) {
        // Removal works through the event's own links and needs no list head, so the unmapped list
        // is not named here.
        event_io_list::remove(ev);
        return 0;
    }
    QV_ASSERT(fd == ev->qv_fd);
    auto *ctx = slot_entry<qvmap_io>(&base->io, fd);
    if (!ctx)
        return -1;

    // Taken before the counts drop, so old still includes the directions about to be removed. With
    // two readers and one writer, deleting an event that wants both leaves nread 1 and nwrite 0:
    // old is QV_READ | QV_WRITE and removed is QV_WRITE.
    short old = watched_directions(ctx);
    short removed = 0;
    int nread = ctx->nread, nwrite = ctx->nwrite, nclose = ctx->nclose;
    if (ev->qv_events & QV_READ) {
        if (--nread == 0)
            removed |= QV_READ;
        // A negative count means the event was never counted in this direction, for example
        // because its qv_events changed while it was linked.
        QV_ASSERT(nread >= 0);
    }
    if (ev->qv_events & QV_WRITE) {
        if (--nwrite == 0)
            removed |= QV_WRITE;
        QV_ASSERT(nwrite >= 0);
    }
    if (ev->qv_events & QV_CLOSED) {
        if (--nclose == 0)
            removed |= QV_CLOSED;
        QV_ASSERT(nclose >= 0);
    }
    int retval = 0;
    if (removed) {
        // The event goes away even when the backend refuses: it no longer
        // counts, whatever the kernel still watches.
        if (base->backend_ops->del(base, fd, old, (ev->qv_events & QV_ET) | removed,
                                   entry_fdinfo(ctx)) == -1)
            retval = -1;
        else
            retval = 1;
    }
    ctx->nread = static_cast<uint16_t>(nread);
    ctx->nwrite = static_cast<uint16_t>(nwrite);
    ctx->nclose = static_cast<uint16_t>(nclose);
    event_io_list::remove(ev);
    return retval;
}

void qvmap_io_active_(event_base *base, qvutil_socket_t fd, short events)
{
    auto *ctx = slot_entry<qvmap_io>(&base->io, fd);
    if (!ctx)
        return;
    // The next link is read after the activation, so activating an event must leave it linked in
    // this list.
    for (event *ev = ctx->events.first; ev; ev = event_io_list::next(ev)) {
        // QV_ET is masked out of the test because it is no direction: otherwise an edge-triggered
        // event that wants only writing would fire on a read. For QV_READ | QV_ET delivered, an
        // event wanting QV_READ | QV_WRITE is activated with QV_READ.
        if (ev->qv_events & (events & ~QV_ET))
            event_active_nolock_(ev, ev->qv_events & events, 1);
    }
}

// ---- Signals ----------------------------------------------------------------------

int qvmap_signal_add_(event_base *base, int sig, event *ev)
{
    const event_backend_ops *evsigsel = base->signal_backend_ops;
    // Signal 64 is still accepted and 65 is refused, which also limits the table to 128 slots.
    if (sig < 0 || sig > kMaxSignal)
        return -1;
    if (qvmap_make_space(&base->sigmap, sig, sizeof(qvmap_signal *)) == -1)
        return -1;
    auto *ctx = slot_entry_or_make<qvmap_signal>(&base->sigmap, sig, evsigsel->fdinfo_len);
    if (!ctx)
        return -1;
    // Only the first event of a signal reaches the backend. It is linked after the backend agrees,
    // so a refusal leaves the list empty and the next add tries again.
    if (ctx->events.empty() && evsigsel->add(base, ev->qv_fd, 0, QV_SIGNAL, nullptr) == -1)
        return -1;
    ctx->events.push_front(ev);
    return 1;
}

int qvmap_signal_del_(event_base *base, int sig, event *ev)
{
    auto *ctx = slot_entry<qvmap_signal>(&base->sigmap, sig);
    if (!ctx)
        return -1;
    // Unlinking comes first so that the empty test below asks whether this was the last event. If
    // the backend then refuses, the result is -1 but the event is gone all the same.
    event_signal_list::remove(ev);
    if (ctx->events.empty() &&
        base->signal_backend_ops->del(base, ev->qv_fd, 0, QV_SIGNAL, nullptr) == -1)
        return -1;
    return 1;
}

void qvmap_signal_active_(event_base *base, int sig, int ncalls)
{
    auto *ctx = slot_entry<qvmap_signal>(&base->sigmap, sig);
    if (!ctx)
        return;
    for (event *ev = ctx->events.first; ev; ev = event_signal_list::next(ev))
        event_active_nolock_(ev, QV_SIGNAL, static_cast<short>(ncalls));
}

// ---- Walking the maps ---------------------------------------------------------------

int qvmap_reinit_(event_base *base)
{
    const event_backend_ops *evsel = base->backend_ops;
    int result = 0;
    for_each_entry<qvmap_io>(&base->io, [&](int fd, qvmap_io *ctx) {
        // Whatever the old backend kept here means nothing to the new one. This also wipes
        // change-list indexes, so a change list still holding changes would no longer match its
        // entries.
        memset(entry_fdinfo(ctx), 0, evsel->fdinfo_len);
        short events = watched_directions(ctx);
        // A non-zero direction count guarantees a first event. The newest event's edge-trigger
        // flag decides for the whole descriptor.
        if (events && (ctx->events.first->qv_events & QV_ET))
            events |= QV_ET;
        // The old directions are 0 because a fresh backend watches nothing yet.
        if (evsel->add(base, fd, 0, events, entry_fdinfo(ctx)) == -1)
            result = -1;
        // Returning 0 even after a failure keeps the walk going, so the remaining descriptors are
        // still registered; the failure is remembered in result.
        return 0;
    });
    // Signals are left unregistered when a descriptor failed.
    if (result == -1)
        return -1;
    for_each_entry<qvmap_signal>(&base->sigmap, [&](int sig, qvmap_signal *ctx) {
        if (!ctx->events.empty() &&
            base->signal_backend_ops->add(base, sig, 0, QV_SIGNAL, nullptr) == -1)
            result = -1;
        return 0;
    });
    return result;
}

template <class List, class Entry>
static void delete_each(const qvmap_table *map)
{
    for_each_entry<Entry>(map, [](int, Entry *ctx) {
        event *next;
        for (event *ev = ctx->events.first; ev; ev = next) {
            // Fetched before event_del, which unlinks ev and would leave its link unusable for
            // stepping on.
            next = List::next(ev);
            event_del(ev);
        }
        return 0;
    });
}

void qvmap_delete_all_(event_base *base)
{
    delete_each<event_signal_list, qvmap_signal>(&base->sigmap);
    delete_each<event_io_list, qvmap_io>(&base->io);
    event *ev;
    // Takes the head afresh each time, so the loop ends only because event_del unlinks the event.
    while ((ev = base->unmapped_io.first))
        event_del(ev);
}

int qvmap_foreach_event_(event_base *base, int (*fn)(event_base *, event *, void *), void *arg)
{
    // The next link is read after fn returns, so fn must not unlink or free the event it is given.
    auto visit = [&](auto &events) {
        for (event *ev = events.first; ev; ev = std::remove_reference_t<decltype(events)>::next(ev))
            if (int r = fn(base, ev, arg))
                return r;
        return 0;
    };
    if (int r = for_each_entry<qvmap_io>(&base->io,
                                         [&](int, qvmap_io *ctx) { return visit(ctx->events); }))
        return r;
    // Events with a negative descriptor are visited between the mapped descriptors and the
    // signals.
    if (int r = visit(base->unmapped_io))
        return r;
    return for_each_entry<qvmap_signal>(&base->sigmap,
                                        [&](int, qvmap_signal *ctx) { return visit(ctx->events); });
}

// ---- Consistency -------------------------------------------------------------------

static void check_io_entry(int fd, qvmap_io *ctx)
{
    check_list_links(ctx->events, "nextp == elm1->qv_io_next.prev", nullptr);
    int nread = 0, nwrite = 0, nclose = 0;
    for (event *ev = ctx->events.first; ev; ev = event_io_list::next(ev)) {
        QV_ASSERT(ev->qvcb_flags & QVLIST_INSERTED);
        QV_ASSERT(ev->qv_fd == fd);
        QV_ASSERT(!(ev->qv_events & QV_SIGNAL));
        QV_ASSERT(ev->qv_events & kIoEvents);
        nread += (ev->qv_events & QV_READ) != 0;
        nwrite += (ev->qv_events & QV_WRITE) != 0;
        nclose += (ev->qv_events & QV_CLOSED) != 0;
    }
    // Recounting from the list proves the stored counters, on which the decision to call the
    // backend rests.
    QV_ASSERT(nread == ctx->nread);
    QV_ASSERT(nwrite == ctx->nwrite);
    QV_ASSERT(nclose == ctx->nclose);
}

static void check_signal_entry(int sig, qvmap_signal *ctx)
{
    check_list_links(ctx->events, "nextp == elm1->qv_signal_next.prev", nullptr);
    for (event *ev = ctx->events.first; ev; ev = event_signal_list::next(ev)) {
        QV_ASSERT(ev->qvcb_flags & QVLIST_INSERTED);
        QV_ASSERT(ev->qv_fd == sig);
        QV_ASSERT(ev->qv_events & QV_SIGNAL);
        QV_ASSERT(!(ev->qv_events & kIoEvents));
    }
}

static event_changelist_fdinfo *event_change_get_fdinfo(event_base *base,
                                                        const event_change *change)
{
    return static_cast<event_changelist_fdinfo *>(qvmap_io_get_fdinfo_(&base->io, change->fd));
}

static void event_changelist_assert_ok(event_base *base)
{
    const event_changelist *changelist = &base->changelist;
    QV_ASSERT(changelist->changes_size >= changelist->n_changes);
    for (int i = 0; i < changelist->n_changes; ++i) {
        const event_change *c = &changelist->changes[i];
        QV_ASSERT(c->fd >= 0);
        event_changelist_fdinfo *f = event_change_get_fdinfo(base, c);
        QV_ASSERT(f);
        // Together with the walk below this checks both ways: each change is pointed to by its
        // descriptor's entry, and each non-zero index leads to a change for that same descriptor.
        QV_ASSERT(f->idxplus1 == i + 1);
    }
    for_each_entry<qvmap_io>(&base->io, [&](int fd, qvmap_io *ctx) {
        auto *f = static_cast<event_changelist_fdinfo *>(entry_fdinfo(ctx));
        if (f->idxplus1) {
            QV_ASSERT(f->idxplus1 <= changelist->n_changes);
            QV_ASSERT(changelist->changes[f->idxplus1 - 1].fd == fd);
        }
        return 0;
    });
}

void qvmap_check_integrity_(event_base *base)
{
    for_each_entry<qvmap_io>(&base->io, [](int fd, qvmap_io *ctx) {
        check_io_entry(fd, ctx);
        return 0;
    });
    for_each_entry<qvmap_signal>(&base->sigmap, [](int sig, qvmap_signal *ctx) {
        check_signal_entry(sig, ctx);
        return 0;
    });
    // The backend bytes hold change-list indexes only when the backend batches; another backend
    // may keep something else there, so they cannot be checked in general.
    if (base->backend_ops->add == event_changelist_add_)
        event_changelist_assert_ok(base);
}

// ---- The change list ------------------------------------------------------------------

void event_changelist_init_(event_changelist *changelist)
{
    changelist->changes = nullptr;
    changelist->n_changes = 0;
    changelist->changes_size = 0;
}

void event_changelist_free_memory_(event_changelist *changelist)
{
    event_mm_free_(changelist->changes);
    // Leaves the list empty and usable again. Indexes stored in the descriptor entries are not
    // touched; event_changelist_remove_all_ is what resets those.
    event_changelist_init_(changelist);
}

static int event_changelist_grow(event_changelist *changelist)
{
    int n = changelist->changes_size ? changelist->changes_size * 2 : 64;
    // Each accepted size passes this limit, so the next doubling cannot overflow an int.
    if (n > INT_MAX / static_cast<int>(sizeof(event_change)))
        return -1;
    // The array may move here, which is why descriptors remember an index instead of a pointer and
    // why a change pointer must not be kept across calls.
    auto *changes = static_cast<event_change *>(
        event_mm_realloc_(changelist->changes, static_cast<size_t>(n) * sizeof(event_change)));
    if (!changes)
        return -1;
    changelist->changes = changes;
    changelist->changes_size = n;
    return 0;
}

// The change of fd in this batch, made with the directions already watched
// when the batch touches fd for the first time; NULL when out of memory.
static event_change *event_changelist_get_or_construct(event_changelist *changelist,
                                                       qvutil_socket_t fd, short old_events,
                                                       event_changelist_fdinfo *fdinfo)
{
    // A later call in the same batch reuses the change and ignores its old_events argument, so the
    // recorded state stays the one from before the batch.
    if (fdinfo->idxplus1) {
        event_change *change = &changelist->changes[fdinfo->idxplus1 - 1];
        QV_ASSERT(change->fd == fd);
        return change;
    }
    QV_ASSERT(changelist->n_changes <= changelist->changes_size);
    if (changelist->n_changes == changelist->changes_size && event_changelist_grow(changelist) < 0)
        return nullptr;
    int idx = changelist->n_changes++;
    event_change *change = &changelist->changes[idx];
    // Stored plus one so that zero-filled bytes mean no change: the first change, at index 0, is
    // recorded as 1.
    fdinfo->idxplus1 = idx + 1;
    memset(change, 0, sizeof(*change));
    change->fd = fd;
    change->old_events = static_cast<uint16_t>(old_events);
    return change;
}

int event_changelist_add_(event_base *base, qvutil_socket_t fd, short old, short events,
                          void *fdinfo)
{
    event_change *change = event_changelist_get_or_construct(
        &base->changelist, fd, old, static_cast<event_changelist_fdinfo *>(fdinfo));
    if (!change)
        return -1;
    // Replaces any earlier operation for the direction, so the last call in a batch wins: a delete
    // followed by an add leaves only the add. Directions not named in events keep what they had.
    auto add = static_cast<uint8_t>(QV_CHANGE_ADD | (events & (QV_ET | QV_PERSIST | QV_SIGNAL)));
    if (events & (QV_READ | QV_SIGNAL))
        change->read_change = add;
    if (events & QV_WRITE)
        change->write_change = add;
    if (events & QV_CLOSED)
        change->close_change = add;
    return 0;
}

// A delete of a direction the batch itself added cancels that add, so the
// kernel never hears of either.
static uint8_t delete_change(const event_change *change, short direction, uint8_t del)
{
    // If old_events lacks QV_WRITE, an add then a delete of writing ends with write_change 0. If
    // it has QV_WRITE, the delete is recorded. The change itself stays in the list even when its
    // bytes are all 0.
    return (change->old_events & direction) ? del : 0;
}

int event_changelist_del_(event_base *base, qvutil_socket_t fd, short old, short events,
                          void *fdinfo)
{
    event_change *change = event_changelist_get_or_construct(
        &base->changelist, fd, old, static_cast<event_changelist_fdinfo *>(fdinfo));
    if (!change)
        return -1;
    auto del = static_cast<uint8_t>(QV_CHANGE_DEL | (events & QV_ET));
    if (events & (QV_READ | QV_SIGNAL))
        change->read_change = delete_change(change, QV_READ, del);
    if (events & QV_WRITE)
        change->write_change = delete_change(change, QV_WRITE, del);
    if (events & QV_CLOSED)
        change->close_change = delete_change(change, QV_CLOSED, del);
    return 0;
}

void event_changelist_remove_all_(event_changelist *changelist, event_base *base)
{
    for (int i = 0; i < changelist->n_changes; ++i) {
        event_changelist_fdinfo *fdinfo = event_change_get_fdinfo(base, &changelist->changes[i]);
        QV_ASSERT(fdinfo->idxplus1 == i + 1);
        // Must happen for each change before the count is reset: a leftover index would make the
        // next batch take another descriptor's change, or a dead one, for this descriptor's.
        fdinfo->idxplus1 = 0;
    }
    changelist->n_changes = 0;
}
