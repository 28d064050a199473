#include <gtest/gtest.h>

#include "corvane/http.h"

TEST(HeaderList, find_in_empty_list_gives_null)
{
    qvhttp_header_list list{nullptr, nullptr};
    list.last_link = &list.first;
    EXPECT_EQ(qvhttp_find_header(&list, "Host"), nullptr);
}
