// The encoder's, probe's and join's argument lists among the command line cases, which the Windows
// tests send through CommandLineToArgvW and a real child, are the ones the recorder builds.
#include "recorder/rec.h"
#include "tests/platform/command_line_cases.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cases = command_line_cases;

QString q(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

// The cases hold std::wstring lists, so the recorder's lists are converted for a direct
// comparison.
std::vector<std::wstring> wide(const QStringList& list)
{
    std::vector<std::wstring> result;
    for (const QString& item : list)
        result.push_back(item.toStdWString());
    return result;
}

// Returns a reference into the given vector, which must outlive it. An unknown name records a
// failure and yields an empty static case, so the test carries on and the remaining lists are
// still compared.
const cases::Case& named(const std::vector<cases::Case>& all, const std::string& name)
{
    for (const cases::Case& c : all) {
        if (c.name == name)
            return c;
    }
    static const cases::Case none{"none", {}};
    ADD_FAILURE() << "no case " << name;
    return none;
}

TEST(RecorderCommandLines, TheCasesCarryTheRecordersOwnArgumentLists)
{
    const std::vector<cases::Case> all = cases::cases();
    const QString agent = q(cases::user_agent);
    const QString url = q(cases::stream_url);

    // The same agent, address and part path go into both encoder lists; the boolean alone selects
    // encoding or copying.
    EXPECT_EQ(named(all, "the encoder that encodes").arguments,
              wide(StreamRecorder::encoder_arguments(agent, url, true, q(cases::part_path))));
    EXPECT_EQ(named(all, "the encoder that copies").arguments,
              wide(StreamRecorder::encoder_arguments(agent, url, false, q(cases::part_path))));
    EXPECT_EQ(named(all, "the probe").arguments, wide(StreamRecorder::probe_arguments(agent, url)));
    EXPECT_EQ(named(all, "the join").arguments,
              wide(StreamRecorder::join_arguments(q(cases::list_path), q(cases::final_path))));
}

// The test above passes the cases' agent into the builders, so it would pass even if the recorder
// used another one. This comparison closes that gap.
TEST(RecorderCommandLines, TheCasesUseTheRecordersUserAgent)
{
    StreamRecorder recorder;
    EXPECT_EQ(recorder.user_agent.toStdWString(), cases::user_agent);
}

}  // namespace
