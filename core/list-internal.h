// Intrusive doubly linked lists. The element embeds its link; the list
// never allocates. Two shapes, matching the records that use them:
//   TailQueue: head {first, address of the last element's next pointer};
//              O(1) append at the tail (active queues, chains of work).
//   List:      head {first}; O(1) insert at the head and unlink anywhere.
// Both links keep "prev" as the address of the pointer that points at the
// element, so unlinking needs neither the head nor a special first case.
// The link is named by a pointer to a member of T or, for a link nested in
// a union member (which no member pointer can reach), by a function
// T * -> Link<T> & that finds it.
#ifndef CORVANE_CORE_LIST_INTERNAL_H_
#define CORVANE_CORE_LIST_INTERNAL_H_

#include <cstddef>
#include <type_traits>

namespace qv {

template <class T>
struct Link {
    T *next;
    T **prev;
};

template <class T, auto L>
inline Link<T> &link_of(T *e)
{
    if constexpr (std::is_member_object_pointer_v<decltype(L)>)
        return e->*L;
    else
        return L(e);
}

template <class T, auto L>
struct TailQueue {
    T *first;
    T **last;  // address of the last element's next pointer, or of first

    static Link<T> &link(T *e) { return link_of<T, L>(e); }

    void init()
    {
        first = nullptr;
        last = &first;
    }
    bool empty() const { return first == nullptr; }
    static T *next(T *e) { return link(e).next; }

    void push_back(T *e)
    {
        link(e).next = nullptr;
        link(e).prev = last;
        *last = e;
        last = &link(e).next;
    }
    void push_front(T *e)
    {
        link(e).next = first;
        if (first)
            link(first).prev = &link(e).next;
        else
            last = &link(e).next;
        first = e;
        link(e).prev = &first;
    }
    void insert_after(T *pos, T *e)
    {
        link(e).next = link(pos).next;
        if (link(e).next)
            link(link(e).next).prev = &link(e).next;
        else
            last = &link(e).next;
        link(pos).next = e;
        link(e).prev = &link(pos).next;
    }
    void remove(T *e)
    {
        if (link(e).next)
            link(link(e).next).prev = link(e).prev;
        else
            last = link(e).prev;
        *link(e).prev = link(e).next;
    }

    // Walking backwards: a prev (or last) points at some next pointer (or at
    // first); in a link and in the head alike, the word after that one holds
    // the address of the pointer to their owner, so one step there and one
    // dereference lead to the element before. NULL before the first.
    static T *prev(T *e) { return *word_after(link(e).prev); }
    T *back() { return *word_after(last); }

private:
    static T **word_after(T **pp)
    {
        static_assert(offsetof(Link<T>, prev) == sizeof(T *));
        static_assert(offsetof(TailQueue, last) == sizeof(T *));
        return *reinterpret_cast<T ***>(reinterpret_cast<char *>(pp) + sizeof(T *));
    }
};

template <class T, auto L>
struct List {
    T *first;

    static Link<T> &link(T *e) { return link_of<T, L>(e); }

    void init() { first = nullptr; }
    bool empty() const { return first == nullptr; }
    static T *next(T *e) { return link(e).next; }

    void push_front(T *e)
    {
        link(e).next = first;
        if (first)
            link(first).prev = &link(e).next;
        first = e;
        link(e).prev = &first;
    }
    static void insert_after(T *pos, T *e)
    {
        link(e).next = link(pos).next;
        if (link(e).next)
            link(link(e).next).prev = &link(e).next;
        link(pos).next = e;
        link(e).prev = &link(pos).next;
    }
    static void remove(T *e)
    {
        if (link(e).next)
            link(link(e).next).prev = link(e).prev;
        *link(e).prev = link(e).next;
    }
};

}  // namespace qv

#endif
