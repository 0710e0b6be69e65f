/*
 * Supplies argument lists as plain data, in two kinds: named cases that each aim at one quoting
 * difficulty or copy a real call, and pseudo-random lists that mix the difficult characters. The
 * named cases take their long values from the shared constants, and the two encoder cases come
 * from one builder. Nothing here quotes or splits a line; a test does both and compares the
 * outcome with the list it started from. Everything is inline, so several test sources can include
 * the header.
 */
#pragma once

// Argument lists that a Windows command line must carry unchanged, shared by the tests that read
// the line back here and under Wine.
#include <cstdint>
#include <string>
#include <vector>

namespace command_line_cases {

// The name is a bare pointer that the struct does not own, so it should be a string literal. The
// arguments hold no program name in front.
struct Case {
    const char* name;
    std::vector<std::wstring> arguments;
};

// Blanks, semicolons and parentheses in one value, which must still arrive as a single argument.
inline const std::wstring user_agent = L"Marvik/2.1.0 (Linux; U; Android 14; 22126RN91Y Build/UP1A.231005.007)";
inline const std::wstring stream_url = L"http://radio.example.org:8000/Радио Рок/live.mp3?a=1&b=\"2\"";
// Must stay above the three paths built from it, since these constants are initialised in the
// order of their definition.
inline const std::wstring root = L"C:\\Users\\Пользователь\\O'Brien's radio";
inline const std::wstring part_path = root + L"\\temp\\stream_record_parts\\part_20261222_001500.mp3";
inline const std::wstring list_path = root + L"\\temp\\stream_record_parts\\concat_list.txt";
inline const std::wstring final_path = root + L"\\records\\Радио_Рок_2026-12-22_00-15-00.mp3";

inline std::vector<std::wstring> encoder_arguments(bool reencode)
{
    std::vector<std::wstring> arguments = {L"-hide_banner",
                                           L"-loglevel",
                                           L"error",
                                           L"-user_agent",
                                           user_agent,
                                           L"-reconnect",
                                           L"1",
                                           L"-reconnect_streamed",
                                           L"1",
                                           L"-reconnect_delay_max",
                                           L"5",
                                           L"-formatprobesize",
                                           L"4096",
                                           L"-probesize",
                                           L"4096",
                                           L"-analyzeduration",
                                           L"100000",
                                           L"-i",
                                           stream_url,
                                           L"-vn"};
    // The codec options stand between the input URL and the output path because ffmpeg applies
    // options to the next file named.
    if (reencode)
        arguments.insert(arguments.end(), {L"-acodec", L"libmp3lame", L"-b:a", L"192k"});
    else
        arguments.insert(arguments.end(), {L"-c:a", L"copy"});
    arguments.insert(arguments.end(),
                     {L"-metadata", L"copyright=Wavelark", L"-flush_packets", L"1", L"-f", L"mp3", part_path});
    return arguments;
}

inline std::vector<Case> cases()
{
    return {
        {"plain words", {L"-i", L"input", L"copy"}},
        {"blanks and tabs", {L"with space", L"tab\there", L"  lead and trail  "}},
        {"empty arguments", {L"", L"between", L"", L""}},
        {"quotes", {L"say \"hi\"", L"\"", L"\"\"", L"a\"b", L"\"quoted\""}},
        {"backslashes inside", {L"C:\\dir\\file", L"a\\\\b", L"\\\\server\\share"}},
        {"backslashes before quotes", {L"a\\\"b", L"a\\\\\"b", L"\\\"", L"\\\\\\\"x"}},
        {"backslashes at the end", {L"C:\\Program Files\\", L"trail\\", L"two\\\\", L"\\", L"\\\\ "}},
        {"line breaks", {L"first\nsecond", L"cr\r\nlf"}},
        {"Cyrillic", {L"Радио Рок", L"ёлка", L"Ёж \"в кавычках\"", L"путь\\с\\"}},
        {"characters a shell would read", {L"100%", L"^&|<>", L"*", L"?", L"%PATH%"}},
        {"the encoder that encodes", encoder_arguments(true)},
        {"the encoder that copies", encoder_arguments(false)},
        {"the probe",
         {L"-v", L"error", L"-user_agent", user_agent, L"-show_entries", L"format=format_name", L"-of",
          L"default=noprint_wrappers=1:nokey=1", L"-formatprobesize", L"4096", L"-probesize", L"4096",
          L"-analyzeduration", L"100000", stream_url}},
        {"the join",
         {L"-hide_banner", L"-loglevel", L"error", L"-nostdin", L"-f", L"concat", L"-safe", L"0", L"-i", list_path,
          L"-c", L"copy", final_path}},
    };
}

// Argument lists drawn from the characters that the quoting rules treat specially.
inline std::vector<std::vector<std::wstring>> random_lists(std::uint32_t seed, int count)
{
    const std::wstring alphabet = L"a \t\"\\я";
    std::uint32_t state = seed;
    auto next = [&state](std::uint32_t bound) {
        // Unsigned arithmetic wraps, so a seed gives the same lists on every platform. The upper
        // 16 bits are used because the low bits of such a generator repeat quickly; bound must not
        // be zero.
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % bound;
    };
    std::vector<std::vector<std::wstring>> lists;
    for (int i = 0; i < count; ++i) {
        // One to four arguments: seed 0 makes the state 1013904223, whose upper half 15470 leaves
        // 2 modulo 4, hence three.
        std::vector<std::wstring> arguments(1 + next(4));
        for (std::wstring& argument : arguments) {
            // Zero to eight characters, so empty arguments occur too. Adding or moving a draw
            // changes every later list of the same seed.
            const std::uint32_t length = next(9);
            for (std::uint32_t k = 0; k < length; ++k)
                argument += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
        }
        lists.push_back(arguments);
    }
    return lists;
}

}  // namespace command_line_cases
