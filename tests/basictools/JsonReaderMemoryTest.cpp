// The peak memory of reading the largest JSON texts within the limits,
// measured from the resident size of a child process. A suite of its own,
// left out of the sanitizer builds, where the resident size is mostly shadow
// memory.
#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace pt = boost::property_tree;

namespace
{

// The longest answer HttpSession::GetJson reads.
constexpr std::size_t TextLimit = 16 * 1024 * 1024;
// property_tree's reader copies a key twice on its way into the tree, and
// grows each string and key it reads by doubling.
constexpr long BoundKiB = 96 * 1024;
constexpr std::size_t Values = Tolmera::MaxJsonValues;

long StatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

/// An array of `count` copies of `value`, then `tail` (which begins with a
/// comma when there is a value before it).
std::string Array(std::size_t count, const std::string& value, const std::string& tail = "")
{
    std::string text = "[";
    text.reserve(count * (value.size() + 1) + tail.size() + 2);
    for (std::size_t i = 0; i < count; ++i)
        text.append(i ? "," : "").append(value);
    return text + tail + "]";
}

/// A string value that fills a text of TextLimit bytes shared by `count` of them.
std::string FillingString(std::size_t count)
{
    return "\"" + std::string(TextLimit / count - 4, 'x') + "\"";
}

enum : long
{
    NotRead = -1,
    NoPeakReset = -2,
    NoChild = -3
};

/// Where the reader takes the text from.
enum class Source
{
    Stream, ///< a string stream of its own, as files and callers' streams are read
    Text    ///< the text where it lies, as HttpSession holds an answer
};

/// What reading `text` from `source` adds to the peak resident size, in KiB;
/// or one of the codes above.
long ReadingPeakKiB(const std::string& text, Source source)
{
    int ends[2];
    if (pipe(ends) != 0)
        return NoChild;
    const pid_t child = fork();
    if (child == 0)
    {
        close(ends[0]);
        long result = NoPeakReset;
        {
            std::istringstream in(source == Source::Stream ? text : std::string());
            // Memory freed earlier would be taken again unseen; it goes back first.
            malloc_trim(0);
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5" << std::flush; // the peak becomes the present size
            if (reset)
            {
                const long before = StatusKiB("VmHWM");
                pt::ptree tree;
                try
                {
                    if (source == Source::Stream)
                        Tolmera::ReadJson(in, tree);
                    else
                        Tolmera::ReadJsonText(text, tree);
                    result = StatusKiB("VmHWM") - before;
                }
                catch (const pt::ptree_error&)
                {
                    result = NotRead;
                }
            }
        }
        const bool sent = write(ends[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        _exit(sent ? 0 : 1);
    }
    close(ends[1]);
    long result = NoChild;
    if (child < 0 || read(ends[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        result = NoChild;
    close(ends[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return result;
}

struct MemoryCase
{
    const char* name;
    std::string (*text)();
};

void PrintTo(const MemoryCase& c, std::ostream* os)
{
    *os << c.name;
}

class JsonReadingMemory : public ::testing::TestWithParam<MemoryCase>
{};

TEST_P(JsonReadingMemory, StaysWithin96MiBAboveTheText)
{
    const std::string text = GetParam().text();
    ASSERT_LE(text.size(), TextLimit);
    for (const auto& [source, label] : {std::pair{Source::Stream, "stream"}, std::pair{Source::Text, "text"}})
    {
        const long peak = ReadingPeakKiB(text, source);
        if (peak == NoPeakReset)
            GTEST_SKIP() << "the peak resident size cannot be reset here";
        ASSERT_NE(peak, NoChild) << label;
        ASSERT_NE(peak, NotRead) << label << ": a text within the limits was refused";
        RecordProperty(std::string("peakKiB_") + label, std::to_string(peak));
        EXPECT_LT(peak, BoundKiB) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonReadingMemory,
                         ::testing::Values(
                             // The most nodes: 100,000 small values cost about 30 MiB.
                             MemoryCase{"values100000", [] { return Array(Values - 1, "0"); }},
                             // The most nodes and the most bytes of strings.
                             MemoryCase{"strings100000", [] { return Array(Values - 1, FillingString(Values)); }},
                             MemoryCase{"nested64Strings",
                                        [] {
                                            return std::string(63, '[') + Array(Values - 64, FillingString(Values)) +
                                                   std::string(63, ']');
                                        }},
                             MemoryCase{"oneString", [] { return Array(1, FillingString(1)); }},
                             // A buffer growing by doubling would have just doubled at the escape
                             // and again near the end.
                             MemoryCase{"escapeInALongString",
                                        [] {
                                            const std::size_t run = 15 << 19;
                                            return "[\"" + std::string(run, 'x') + "\\n" +
                                                   std::string(TextLimit - run - 6, 'x') + "\"]";
                                        }},
                             MemoryCase{"longNumber", [] { return "[" + std::string(TextLimit - 2, '1') + "]"; }},
                             // A key is copied into its node: here, once the 100,000 nodes stand.
                             MemoryCase{"longKeyAfterTheValues",
                                        [] {
                                            // The array, its numbers, the object and its member's value.
                                            const std::size_t numbers = Values - 3;
                                            const std::size_t key = TextLimit - 2 * numbers - 8;
                                            return Array(numbers, "0", ",{\"" + std::string(key, 'k') + "\":0}");
                                        }}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
