// Replays inputs through a fuzz target's entry point without libFuzzer, so
// that every build (g++, and the sanitizer build) runs the committed corpus
// as an ordinary test. Each argument is a file or a directory whose files
// (not subdirectories) are replayed in name order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path &path, std::vector<char> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A copy of exactly the input's size on the heap, so that the sanitizers
// see a read one byte past its end.
bool replay(const fs::path &path)
{
    std::vector<char> bytes;
    if (!read_file(path, &bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
    return true;
}

bool files_of(const fs::path &arg, std::vector<fs::path> *files)
{
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
        if (!fs::is_regular_file(arg, ec))
            return false;
        files->push_back(arg);
        return true;
    }
    std::vector<fs::path> found;
    for (const fs::directory_entry &e : fs::directory_iterator(arg, ec))
        if (e.is_regular_file())
            found.push_back(e.path());
    if (ec)
        return false;
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!files_of(argv[i], &files)) {
            std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
            return 1;
        }
    }
    size_t ran = 0;
    for (const fs::path &f : files) {
        if (!replay(f))
            return 1;
        ++ran;
    }
    std::printf("replay: %zu inputs ran\n", ran);
    // A corpus that is missing or empty would pass silently otherwise.
    return ran > 0 ? 0 : 1;
}
