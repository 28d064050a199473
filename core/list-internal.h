// Intrusive doubly linked lists. The element embeds its link; the list
// never allocates. Two shapes, matching the records that use them:
//   TailQueue: head {first, address of the last element's next pointer};
//              O(1) append at the tail (active queues, chains of work).
//   List:      head {first}; O(1) insert at the head and unlink anywhere.
// Both links keep "prev" as the address of the pointer that points at the
// element, so unlinking needs neither the head nor a special first case.
#ifndef CORVANE_CORE_LIST_INTERNAL_H_
#define CORVANE_CORE_LIST_INTERNAL_H_

namespace qv {

template <class T>
struct Link {
    T *next;
    T **prev;
};

template <class T, Link<T> T::*L>
struct TailQueue {
    T *first;
    T **last;  // address of the last element's next pointer, or of first

    void init()
    {
        first = nullptr;
        last = &first;
    }
    bool empty() const { return first == nullptr; }
    static T *next(T *e) { return (e->*L).next; }

    void push_back(T *e)
    {
        (e->*L).next = nullptr;
        (e->*L).prev = last;
        *last = e;
        last = &(e->*L).next;
    }
    void push_front(T *e)
    {
        (e->*L).next = first;
        if (first)
            (first->*L).prev = &(e->*L).next;
        else
            last = &(e->*L).next;
        first = e;
        (e->*L).prev = &first;
    }
    void insert_after(T *pos, T *e)
    {
        (e->*L).next = (pos->*L).next;
        if ((e->*L).next)
            ((e->*L).next->*L).prev = &(e->*L).next;
        else
            last = &(e->*L).next;
        (pos->*L).next = e;
        (e->*L).prev = &(pos->*L).next;
    }
    void remove(T *e)
    {
        if ((e->*L).next)
            ((e->*L).next->*L).prev = (e->*L).prev;
        else
            last = (e->*L).prev;
        *(e->*L).prev = (e->*L).next;
    }
};

template <class T, Link<T> T::*L>
struct List {
    T *first;

    void init() { first = nullptr; }
    bool empty() const { return first == nullptr; }
    static T *next(T *e) { return (e->*L).next; }

    void push_front(T *e)
    {
        (e->*L).next = first;
        if (first)
            (first->*L).prev = &(e->*L).next;
        first = e;
        (e->*L).prev = &first;
    }
    static void insert_after(T *pos, T *e)
    {
        (e->*L).next = (pos->*L).next;
        if ((e->*L).next)
            ((e->*L).next->*L).prev = &(e->*L).next;
        (pos->*L).next = e;
        (e->*L).prev = &(pos->*L).next;
    }
    static void remove(T *e)
    {
        if ((e->*L).next)
            ((e->*L).next->*L).prev = (e->*L).prev;
        *(e->*L).prev = (e->*L).next;
    }
};

}  // namespace qv

#endif
