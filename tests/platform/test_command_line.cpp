// The Windows command line, read back by the rules of CommandLineToArgvW as its documentation gives
// them. Under Wine the same cases go through the system's own reader and a real child.
#include "platform/process.h"
#include "tests/platform/command_line_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The documented reading: the program's name runs to the next quote when it begins with one, else
// to the first blank; then arguments are separated by blanks and tabs outside quotes; 2n
// backslashes before a quote give n and the quote opens or closes; 2n+1 give n and a literal quote;
// other backslashes are literal.
std::vector<std::wstring> read_back(const std::wstring& line)
{
    std::vector<std::wstring> argv;
    size_t i = 0;
    std::wstring program;
    if (i < line.size() && line[i] == L'"') {
        const size_t close = line.find(L'"', i + 1);
        program = line.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1);
        i = close == std::wstring::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
            program += line[i++];
    }
    argv.push_back(program);

    for (;;) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::wstring argument;
        bool quoted = false;
        while (i < line.size()) {
            const wchar_t c = line[i];
            if (c == L'\\') {
                size_t count = 0;
                while (i < line.size() && line[i] == L'\\') {
                    ++count;
                    ++i;
                }
                if (i < line.size() && line[i] == L'"') {
                    argument.append(count / 2, L'\\');
                    if (count % 2 == 1) {
                        argument += L'"';
                        ++i;
                    }
                } else {
                    argument.append(count, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == L' ' || c == L'\t'))
                break;
            argument += c;
            ++i;
        }
        argv.push_back(argument);
    }
    return argv;
}

const std::wstring program = L"C:\\Program Files\\Wavelark\\App\\ffmpeg.exe";

TEST(WindowsCommandLine, EveryCaseReadsBackUnchanged)
{
    for (const command_line_cases::Case& c : command_line_cases::cases()) {
        const std::wstring line = platform::windows_command_line(program, c.arguments);
        std::vector<std::wstring> expected{program};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(read_back(line), expected) << c.name;
    }
}

TEST(WindowsCommandLine, RandomListsOfTheSpecialCharactersReadBackUnchanged)
{
    for (const auto& arguments : command_line_cases::random_lists(20261222u, 5000)) {
        std::vector<std::wstring> expected{program};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        const std::wstring line = platform::windows_command_line(program, arguments);
        ASSERT_EQ(read_back(line), expected) << std::string(line.begin(), line.end());
    }
}

}  // namespace
