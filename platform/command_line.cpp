#include "platform/process.h"

namespace platform {

namespace {

// One argument by the rules that CommandLineToArgvW (and the C runtime) read back: quoted when it
// is empty or holds a blank, a tab, a line break or a quote; inside the quotes a run of
// backslashes is doubled where a quote follows it (the argument's own or the closing one), and the
// quote itself is escaped with one more backslash. Backslashes elsewhere stand as they are.
void append_argument(std::wstring& line, const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::wstring::size_type backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::wstring windows_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    // The program's name is read by a rule of its own (everything up to the next quote, backslashes
    // as written), and a Windows path holds no quote: it is only wrapped.
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& argument : arguments) {
        line += L' ';
        append_argument(line, argument);
    }
    return line;
}

}  // namespace platform
