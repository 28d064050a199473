// Header lists: which names and values are accepted, insertion order,
// case-insensitive lookup, removal anywhere in the list, and allocation
// failures. The list is checked against a plain vector of pairs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvane/http.h"
#include "http-internal.h"
#include "support/counting_mm.h"
#include "support/guarded_text.h"
#include "support/log_capture.h"

namespace {

using qvtest::GuardedText;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each test drives a List through the qvhttp_ header calls and compares entries() with the pairs
// it expects, so that contents, order and links are checked together. The constructor initialises
// the head and the destructor clears whatever the test left, so an ASSERT that returns early still
// frees the entries. Copying is deleted because last_link points into the head itself while the
// list is empty, and a copied head would share its entries. Near the end, one test runs
// pseudo-random steps beside a vector model and another fails the allocations of one add in turn.
struct List {
    qvhttp_header_list head;
    List() { qvhttp_header_list_init_(&head); }
    ~List() { qvhttp_clear_headers(&head); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
};

// The entries front to back, after checking every link: each prev points
// at the pointer that points at its entry, and last_link at the last next.
Pairs entries(const qvhttp_header_list &head)
{
    Pairs out;
    qvhttp_header *const *expected_prev = &head.first;
    // With an empty list the loop is skipped and last stays at &head.first, which is then what
    // last_link must equal.
    qvhttp_header *const *last = &head.first;
    for (qvhttp_header *h = head.first; h; h = h->link.next) {
        // Addresses are compared, not entries: in a list A, B the prev of B must be &A->link.next.
        // A removal that left its successor's prev behind shows here, though a walk along next
        // would still look right.
        EXPECT_EQ(h->link.prev, expected_prev) << h->key;
        out.emplace_back(h->key, h->value);
        expected_prev = &h->link.next;
        last = &h->link.next;
    }
    EXPECT_EQ(head.last_link, last);
    return out;
}

TEST(HeaderList, names_must_be_tokens)
{
    // result is what the add must return. The fourth row gathers the punctuation a token may hold;
    // separators, blanks, control characters, bytes above ASCII and the empty name are refused.
    struct Case {
        const char *key;
        int result;
    } cases[] = {
        {"Host", 0},
        {"X-Forwarded-For", 0},
        {"x_custom.2", 0},
        {"!#$%&'*+-.^_`|~", 0},
        {"A", 0},
        {"", -1},
        {"Host:", -1},
        {"Ho:st", -1},
        {":authority", -1},
        {"Host ", -1},
        {" Host", -1},
        {"Ho st", -1},
        {"Host\t", -1},
        {"Host\r", -1},
        {"Host\n", -1},
        {"a\r\nInjected", -1},
        {"(comment)", -1},
        {"a/b", -1},
        {"a@b", -1},
        {"\"quoted\"", -1},
        {"a=b", -1},
        {"{x}", -1},
        {"caf\xc3\xa9", -1},
        {"\x7f", -1},
        {"a\x01", -1},
    };
    for (const Case &c : cases) {
        List list;
        GuardedText key(c.key);
        EXPECT_EQ(qvhttp_add_header(&list.head, key.c_str(), "v"), c.result) << '"' << c.key << '"';
        Pairs expected;
        // A refused name must also leave the list empty, not merely return -1.
        if (c.result == 0)
            expected.emplace_back(c.key, "v");
        EXPECT_EQ(entries(list.head), expected) << c.key;
    }
}

TEST(HeaderList, values_must_not_break_the_line)
{
    struct Case {
        const char *value;
        int valid;
    } cases[] = {
        {"", 1},
        {"text/html; charset=utf-8", 1},
        {"  padded\t ", 1},
        {"a\tb", 1},
        {"\x80\xff obs-text", 1},
        {"a\r\n b", 0},  // folded: a peer that does not unfold sees a new line
        {"a\r\n\tb", 0},
        {"a\r\n\r\n b", 0},
        {"a\r\nb", 0},
        {"a\r\n", 0},
        {"a\r\nSet-Cookie: x=1", 0},
        {"\r\n", 0},
        {"a\rb", 0},
        {"a\nb", 0},
        {"a\n b", 0},
        {"\r", 0},
        {"\n", 0},
        {"a\r", 0},
    };
    for (const Case &c : cases) {
        GuardedText value(c.value);
        // One column serves two conventions: the validator answers 1 or 0, the add 0 or -1. For
        // "a\r\nb" the validator gives 0, the add gives -1 and the list stays empty.
        EXPECT_EQ(qvhttp_header_is_valid_value(value.c_str()), c.valid) << c.value;
        List list;
        EXPECT_EQ(qvhttp_add_header(&list.head, "X", value.c_str()), c.valid ? 0 : -1) << c.value;
        EXPECT_EQ(entries(list.head).size(), c.valid ? 1u : 0u) << c.value;
    }
}

TEST(HeaderList, internal_add_takes_any_text_for_the_query_parser)
{
    List list;
    // qvhttp_add_header would refuse both of these names and the line break. Here the text is
    // stored as given, so an entry made this way must not be assumed fit for a header line.
    EXPECT_EQ(qvhttp_add_header_internal(&list.head, "a key", "line\r\nbreak"), 0);
    EXPECT_EQ(qvhttp_add_header_internal(&list.head, "", ""), 0);
    EXPECT_EQ(entries(list.head), (Pairs{{"a key", "line\r\nbreak"}, {"", ""}}));
}

TEST(HeaderList, keeps_order_and_duplicates_and_finds_the_first_ignoring_case)
{
    List list;
    const Pairs added = {{"Content-Length", "10"}, {"Set-Cookie", "a=1"}, {"Via", "x"}, {"SET-COOKIE", "b=2"}};
    for (const auto &[k, v] : added)
        ASSERT_EQ(qvhttp_add_header(&list.head, k.c_str(), v.c_str()), 0);
    EXPECT_EQ(entries(list.head), added);

    EXPECT_STREQ(qvhttp_find_header(&list.head, "content-length"), "10");
    EXPECT_STREQ(qvhttp_find_header(&list.head, "CONTENT-LENGTH"), "10");
    EXPECT_STREQ(qvhttp_find_header(&list.head, "set-cookie"), "a=1");
    // One character short and one too many: a comparison by prefix in either direction would find
    // the entry.
    EXPECT_EQ(qvhttp_find_header(&list.head, "Content-Lengt"), nullptr);
    EXPECT_EQ(qvhttp_find_header(&list.head, "Content-Length2"), nullptr);

    // Only the first of the duplicates goes.
    EXPECT_EQ(qvhttp_remove_header(&list.head, "set-cookie"), 0);
    // The same lookup now reaches the second duplicate, which keeps the spelling it was added
    // with.
    EXPECT_STREQ(qvhttp_find_header(&list.head, "Set-Cookie"), "b=2");
    EXPECT_EQ(entries(list.head), (Pairs{{"Content-Length", "10"}, {"Via", "x"}, {"SET-COOKIE", "b=2"}}));
}

TEST(HeaderList, removes_first_middle_or_last_and_appends_after)
{
    const Pairs full = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
    // Positions 0, 1 and 2 are the head, the middle and the tail, each removed from a newly built
    // list.
    for (size_t gone = 0; gone < full.size(); ++gone) {
        List list;
        for (const auto &[k, v] : full)
            ASSERT_EQ(qvhttp_add_header(&list.head, k.c_str(), v.c_str()), 0);
        EXPECT_EQ(qvhttp_remove_header(&list.head, full[gone].first.c_str()), 0);
        Pairs expected = full;
        expected.erase(expected.begin() + static_cast<long>(gone));
        EXPECT_EQ(entries(list.head), expected) << "removed " << full[gone].first;
        // An append goes in at last_link. After C is removed that must point back at B's next, or
        // D would be hung on a freed entry; after B is removed the list must read A, C, D.
        ASSERT_EQ(qvhttp_add_header(&list.head, "D", "4"), 0);
        expected.emplace_back("D", "4");
        EXPECT_EQ(entries(list.head), expected) << "removed " << full[gone].first;
    }
}

TEST(HeaderList, removing_the_only_entry_leaves_an_empty_usable_list)
{
    List list;
    ASSERT_EQ(qvhttp_add_header(&list.head, "A", "1"), 0);
    EXPECT_EQ(qvhttp_remove_header(&list.head, "a"), 0);
    EXPECT_EQ(list.head.first, nullptr);
    // Checked directly because the add below depends on it: the next entry has to be linked from
    // head.first.
    EXPECT_EQ(list.head.last_link, &list.head.first);
    ASSERT_EQ(qvhttp_add_header(&list.head, "B", "2"), 0);
    EXPECT_EQ(entries(list.head), (Pairs{{"B", "2"}}));
}

TEST(HeaderList, absent_names_and_empty_lists_change_nothing)
{
    List list;
    EXPECT_EQ(qvhttp_find_header(&list.head, "Host"), nullptr);
    EXPECT_EQ(qvhttp_remove_header(&list.head, "Host"), -1);
    // Clearing an empty list is allowed, and List's destructor relies on that as well.
    qvhttp_clear_headers(&list.head);
    EXPECT_EQ(entries(list.head), Pairs{});

    ASSERT_EQ(qvhttp_add_header(&list.head, "A", "1"), 0);
    EXPECT_EQ(qvhttp_remove_header(&list.head, "B"), -1);
    EXPECT_EQ(entries(list.head), (Pairs{{"A", "1"}}));

    // Clearing leaves the head as initialisation does, so C can be added without another init.
    qvhttp_clear_headers(&list.head);
    EXPECT_EQ(entries(list.head), Pairs{});
    ASSERT_EQ(qvhttp_add_header(&list.head, "C", "3"), 0);
    EXPECT_EQ(entries(list.head), (Pairs{{"C", "3"}}));
}

// Random adds, removals, lookups and clears against a vector of pairs.
TEST(HeaderList, matches_a_vector_model)
{
    // Six spellings of four names, so adds often make duplicates that differ only in case.
    const char *names[] = {"Host", "host", "Accept", "ACCEPT", "Via", "X-A"};
    // The seed is fixed and the generator's output is set by the standard, so a failing step
    // number comes back on the next run. The modulo in pick keeps that true, where the library's
    // distributions may differ between implementations.
    std::mt19937 rng(7);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto same_name = [](const std::string &a, const std::string &b) {
        return qvutil_ascii_strcasecmp(a.c_str(), b.c_str()) == 0;
    };
    List list;
    Pairs model;
    for (int step = 0; step < 2000; ++step) {
        const std::string name = names[pick(std::size(names))];
        // The first match in the model is the entry that a find or a remove on the list must pick.
        auto match = std::find_if(model.begin(), model.end(), [&](const auto &e) { return same_name(e.first, name); });
        // Of ten picks four add, three remove and two look up; the tenth clears once in twenty,
        // about ten times in 2000 steps, so the list has time to grow in between.
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // The step number makes each value unique, so taking the wrong duplicate cannot go
            // unnoticed.
            std::string value = std::to_string(step);
            ASSERT_EQ(qvhttp_add_header(&list.head, name.c_str(), value.c_str()), 0);
            model.emplace_back(name, value);
            break;
        }
        case 4:
        case 5:
        case 6:
            ASSERT_EQ(qvhttp_remove_header(&list.head, name.c_str()), match == model.end() ? -1 : 0);
            if (match != model.end())
                model.erase(match);
            break;
        case 7:
        case 8: {
            const char *found = qvhttp_find_header(&list.head, name.c_str());
            if (match == model.end())
                ASSERT_EQ(found, nullptr);
            else
                ASSERT_STREQ(found, match->second.c_str());
            break;
        }
        default:
            if (pick(20) == 0) {
                qvhttp_clear_headers(&list.head);
                model.clear();
            }
        }
        // Compared after lookups too, so a find that disturbed the list would fail at its own
        // step.
        ASSERT_EQ(entries(list.head), model) << "step " << step;
    }
}

TEST(HeaderListOutOfMemory, failed_add_adds_nothing_and_leaks_nothing)
{
    qvtest::LogCapture quiet;
    size_t failed = 0;
    // The loop has no bound of its own: it ends at the first n that the add does not reach. With
    // three allocations, n = 1, 2 and 3 fail and n = 4 succeeds, leaving failed at 3.
    for (size_t n = 1;; ++n) {
        qvtest::CountingMemory mm;
        // Declared outside the block because it is read after the list has gone.
        bool injected;
        {
            List list;
            ASSERT_EQ(qvhttp_add_header(&list.head, "Kept", "1"), 0);
            // Armed after "Kept" is in place, so the failure falls in the second add and the first
            // entry must survive it.
            mm.fail_at(n);
            int r = qvhttp_add_header(&list.head, "Accept", "*/*");
            injected = mm.injected();
            EXPECT_EQ(r, injected ? -1 : 0);
            Pairs expected = {{"Kept", "1"}};
            if (!injected)
                expected.emplace_back("Accept", "*/*");
            EXPECT_EQ(entries(list.head), expected);
        }
        // The list is destroyed by now but mm is still alive, so a block left over here is a leak.
        EXPECT_EQ(mm.live_blocks(), 0u);
        if (!injected)
            break;
        ++failed;
    }
    EXPECT_EQ(failed, 3u);  // the entry, its key and its value
}

}  // namespace
