// The method vocabulary: names and body flags of the known methods, and
// what a program's method hook may answer for the others.
#include <gtest/gtest.h>

#include <cstdint>

#include "corvane/http.h"
#include "http-internal.h"

namespace {

TEST(RequestMethod, known_methods_have_their_names_and_body_flags)
{
    struct Case {
        uint32_t type;
        const char *name;
        bool body;
    } cases[] = {
        {QVHTTP_REQ_GET, "GET", true},         {QVHTTP_REQ_POST, "POST", true},
        {QVHTTP_REQ_HEAD, "HEAD", false},      {QVHTTP_REQ_PUT, "PUT", true},
        {QVHTTP_REQ_DELETE, "DELETE", true},   {QVHTTP_REQ_OPTIONS, "OPTIONS", true},
        {QVHTTP_REQ_TRACE, "TRACE", false},    {QVHTTP_REQ_CONNECT, "CONNECT", true},
        {QVHTTP_REQ_PATCH, "PATCH", true},     {QVHTTP_REQ_PROPFIND, "PROPFIND", true},
        {QVHTTP_REQ_PROPPATCH, "PROPPATCH", true}, {QVHTTP_REQ_MKCOL, "MKCOL", true},
        {QVHTTP_REQ_LOCK, "LOCK", true},       {QVHTTP_REQ_UNLOCK, "UNLOCK", true},
        {QVHTTP_REQ_COPY, "COPY", true},       {QVHTTP_REQ_MOVE, "MOVE", true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        // The order of the table matters: entry i must be the method with bit i, so GET is 1,
        // PATCH at index 8 is 256 and MOVE at index 15 is 32768. A new method goes in at its bit
        // position.
        EXPECT_EQ(c.type, uint32_t{1} << i) << c.name;
        // Preset to all ones, so that a lookup which leaves flags untouched cannot pass for one
        // that sets it to 0.
        uint16_t flags = 0xffff;
        EXPECT_STREQ(qvhttp_method_(nullptr, c.type, &flags), c.name);
        EXPECT_EQ(flags, c.body ? QVHTTP_METHOD_HAS_BODY : 0) << c.name;
        EXPECT_EQ(qvhttp_method_may_have_body(nullptr, c.type), c.body ? 1 : 0) << c.name;
        // The flags pointer is optional; the name comes back without it.
        EXPECT_STREQ(qvhttp_method_(nullptr, c.type, nullptr), c.name);
    }
}

TEST(RequestMethod, other_values_without_a_hook_have_no_name_and_no_body)
{
    // No bit at all, two known bits together, the first bit past the known methods, and all bits.
    // A value must match one method exactly, so GET combined with POST names neither.
    for (uint32_t type : {0u, uint32_t{QVHTTP_REQ_GET | QVHTTP_REQ_POST}, 1u << 16, 0xffffffffu}) {
        uint16_t flags = 0xffff;
        EXPECT_EQ(qvhttp_method_(nullptr, type, &flags), nullptr) << type;
        EXPECT_EQ(flags, 0) << type;
        EXPECT_EQ(qvhttp_method_may_have_body(nullptr, type), 0) << type;
    }
}

// A hook that knows one extension method and records what it was asked.
struct Hook {
    qvhttp_ext_method asked;
    int calls;
    int result;
    uint32_t answer_type;
    uint16_t answer_flags;
};
// Global because the hook receives nothing but the method record, with no argument through which a
// test could pass its state.
Hook hook;

int ext_method(qvhttp_ext_method *ext)
{
    // Copied before the answer overwrites the same record, so the test can check what the lookup
    // passed in.
    hook.asked = *ext;
    ++hook.calls;
    ext->method = "PURGE";
    ext->type = hook.answer_type;
    ext->flags = hook.answer_flags;
    return hook.result;
}

TEST(RequestMethod, the_hook_names_the_values_it_knows)
{
    constexpr uint32_t kPurge = 1u << 20;
    struct Case {
        int result;
        uint32_t answer_type;
        uint16_t answer_flags;
        const char *name;
        uint16_t flags;
    } cases[] = {
        {0, kPurge, QVHTTP_METHOD_HAS_BODY, "PURGE", QVHTTP_METHOD_HAS_BODY},
        {0, kPurge, 0, "PURGE", 0},
        {0, kPurge + 1, QVHTTP_METHOD_HAS_BODY, nullptr, 0},  // changed the value: no answer
        {1, kPurge, QVHTTP_METHOD_HAS_BODY, nullptr, 0},      // does not know it
        {-1, kPurge, QVHTTP_METHOD_HAS_BODY, nullptr, 0},
    };
    for (const Case &c : cases) {
        // Starts each case with a zero call count and its own answer.
        hook = Hook{{}, 0, c.result, c.answer_type, c.answer_flags};
        uint16_t flags = 0xffff;
        EXPECT_STREQ(qvhttp_method_(ext_method, kPurge, &flags), c.name) << c.result;
        EXPECT_EQ(flags, c.flags) << c.result;
        // Must come before the qvhttp_method_may_have_body check below, which consults the hook
        // again and raises the count.
        EXPECT_EQ(hook.calls, 1);
        EXPECT_EQ(hook.asked.method, nullptr);
        EXPECT_EQ(hook.asked.type, kPurge);
        EXPECT_EQ(hook.asked.flags, 0);
        EXPECT_EQ(qvhttp_method_may_have_body(ext_method, kPurge), c.flags ? 1 : 0) << c.result;
    }
}

TEST(RequestMethod, known_methods_never_reach_the_hook)
{
    // The hook is set to claim a body for HEAD, contrary to the built-in entry, so using its
    // answer would show in flags as well as in calls.
    hook = Hook{{}, 0, 0, QVHTTP_REQ_HEAD, QVHTTP_METHOD_HAS_BODY};
    uint16_t flags = 0xffff;
    EXPECT_STREQ(qvhttp_method_(ext_method, QVHTTP_REQ_HEAD, &flags), "HEAD");
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(hook.calls, 0);
}

}  // namespace
