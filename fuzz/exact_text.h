// A copy of a fuzz input's text in a heap block of exactly its size plus
// the NUL, so that the sanitizers see any read past the end.
#ifndef CORVANE_FUZZ_EXACT_TEXT_H_
#define CORVANE_FUZZ_EXACT_TEXT_H_

#include <memory>
#include <string_view>

inline std::unique_ptr<char[]> exact_text(std::string_view text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    text.copy(copy.get(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

#endif
