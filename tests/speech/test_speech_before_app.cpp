// Speech before the Qt application object exists: this program never makes one.
#include "speech_test_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace speech_test;

namespace {

// Each test gets a new folder, an unused JawsLog and reset speech state, so no spoken text carries
// over between tests.
class SpeechBeforeAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so nothing is spoken once an application
        // object exists.
        ASSERT_EQ(QCoreApplication::instance(), nullptr);
        ASSERT_TRUE(folder_.isValid());
        log_path_ = folder_.filePath(QStringLiteral("nvda.log"));
        ::setenv("NVDA_STANDIN_LOG", log_path_.toLocal8Bit().constData(), 1);
        set_nvda_down(false);
        reset_speech_for_tests();
        jaws_ = std::make_shared<JawsLog>();
        install_fake_jaws(jaws_);
    }

    void TearDown() override
    {
        // The environment variable, folder and factory are process-wide, so they are undone here,
        // before folder_ is deleted with the fixture.
        reset_speech_for_tests();
        set_nvda_folder_for_tests(std::string());
        set_jaws_factory(nullptr);
        ::unsetenv("NVDA_STANDIN_LOG");
    }

    QTemporaryDir folder_;
    QString log_path_;
    std::shared_ptr<JawsLog> jaws_;
};

TEST_F(SpeechBeforeAppTest, NvdaHasTheTextWhenSpeakReturns)
{
    init_nvda();  // the recorder lies in the program folder
    speak(QStringLiteral("Загрузка"));

    // The whole log is compared, so an extra, absent or reordered call fails the test, and so does
    // a line written after speak returns.
    EXPECT_EQ(read_lines(log_path_),
              (QStringList{QStringLiteral("testIfRunning"), QStringLiteral("testIfRunning"),
                           QStringLiteral("cancelSpeech"), QStringLiteral("speakText Загрузка")}));
}

TEST_F(SpeechBeforeAppTest, JawsHasTheTextWhenSpeakReturns)
{
    set_nvda_folder_for_tests(folder_.path().toStdString());  // no NVDA library there
    init_nvda();
    jaws_->available = QStringList{QStringLiteral("FreedomSci.JawsApi")};

    speak(QStringLiteral("Загрузка"));

    EXPECT_EQ(jaws_->said, QStringList{QStringLiteral("Загрузка")});
}

TEST_F(SpeechBeforeAppTest, ConsoleLineIsWrittenWhenSpeakReturns)
{
    set_nvda_folder_for_tests(folder_.path().toStdString());
    init_nvda();

    StdoutCapture capture(folder_.filePath(QStringLiteral("out")));
    speak(QStringLiteral("Загрузка"));
    // The empty text must add nothing: the output expected below holds a single line for two
    // calls.
    speak(QString());
    const QString console = capture.finish();

    EXPECT_EQ(console, QStringLiteral("Голос: Загрузка\n"));
}

}  // namespace

// Creating a QCoreApplication here would fail the first assertion of SetUp in every test of this
// program.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
