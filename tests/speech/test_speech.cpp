#include "speech_test_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace speech_test;

namespace {

// init_nvda asks once whether NVDA runs, so this is the first entry in every expected log whose
// library could be loaded.
const QString init_test = QStringLiteral("testIfRunning");

// Delivers the texts that speak has posted; without this call a test would see no speech at all.
void run_posted()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class SpeechTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        log_path_ = folder_.filePath(QStringLiteral("nvda.log"));
        ::setenv("NVDA_STANDIN_LOG", log_path_.toLocal8Bit().constData(), 1);
        set_nvda_down(false);
        // The speech state belongs to the process and not to the fixture, so what an earlier test
        // loaded or kept has to be dropped first.
        reset_speech_for_tests();
        set_nvda_folder_for_tests(folder_.path().toStdString());
        // Shared between the test and the fake JAWS, so the test can set answers in it and read
        // the calls afterwards.
        jaws_ = std::make_shared<JawsLog>();
        install_fake_jaws(jaws_);
    }

    void TearDown() override
    {
        // Comes before the folder is deleted with the fixture, as the library may have been loaded
        // from there.
        reset_speech_for_tests();
        set_nvda_folder_for_tests(std::string());
        set_jaws_factory(nullptr);
        set_nvda_down(false);
        ::unsetenv("NVDA_STANDIN_LOG");
    }

    void put_nvda_library(const char* source)
    {
        ASSERT_TRUE(copy_file(QString::fromUtf8(source), nvda_file_in(folder_)));
    }

    // init_nvda with the given library in the program folder; returns what it printed.
    QString load_nvda(const char* source)
    {
        // With null nothing is copied, and init_nvda meets whatever the folder holds: no file, or
        // one that the test wrote itself.
        if (source)
            put_nvda_library(source);
        StdoutCapture capture(folder_.filePath(QStringLiteral("init.out")));
        init_nvda();
        return capture.finish();
    }

    // Speaks each text, runs the event loop and returns the console output.
    QString speak_all(const QStringList& texts)
    {
        StdoutCapture capture(folder_.filePath(QStringLiteral("speak.out")));
        for (const QString& text : texts)
            speak(text);
        // The loop has to run while the capture is still active, since the console line is printed
        // on delivery and not in speak.
        run_posted();
        return capture.finish();
    }

    QStringList nvda_calls() const { return read_lines(log_path_); }

    QTemporaryDir folder_;
    QString log_path_;
    std::shared_ptr<JawsLog> jaws_;
};

// What one spoken text leaves in the log. NVDA is asked each time whether it still runs, as it may
// quit between two texts, and the earlier speech is cancelled so that the new text is heard at
// once.
QStringList nvda_utterance(const QString& text)
{
    return {QStringLiteral("testIfRunning"), QStringLiteral("cancelSpeech"), QStringLiteral("speakText ") + text};
}

TEST_F(SpeechTest, RunningNvdaTakesTheTextAfterCancellingAndNothingElseIsTried)
{
    EXPECT_EQ(load_nvda(WAVELARK_NVDA_RECORDER), QString());
    const QString text = QStringLiteral("Громкость 50");

    const QString console = speak_all({text});

    EXPECT_EQ(nvda_calls(), QStringList{init_test} + nvda_utterance(text));
    EXPECT_TRUE(jaws_->prog_ids_asked.isEmpty());
    EXPECT_EQ(console, QString());
}

TEST_F(SpeechTest, NvdaDownAtLoadingIsNeverUsedEvenWhenItStartsLater)
{
    set_nvda_down(true);
    EXPECT_EQ(load_nvda(WAVELARK_NVDA_RECORDER), QString());
    set_nvda_down(false);

    const QString console = speak_all({QStringLiteral("один")});

    // Only the question from loading is there: the library was not kept, so the later text does
    // not even ask again.
    EXPECT_EQ(nvda_calls(), QStringList{init_test});
    EXPECT_EQ(console, QStringLiteral("Голос: один\n"));
}

TEST_F(SpeechTest, NvdaThatQuitsHandsOverToJawsAndTakesOverAgainWhenBack)
{
    jaws_->available = QStringList{QStringLiteral("FreedomSci.JawsApi")};
    load_nvda(WAVELARK_NVDA_RECORDER);

    speak_all({QStringLiteral("первый")});
    set_nvda_down(true);
    const QString console_while_down = speak_all({QStringLiteral("второй")});
    set_nvda_down(false);
    speak_all({QStringLiteral("третий")});

    // Eight entries: one from loading, three for the first text, a single unanswered question for
    // the second, and three for the third.
    EXPECT_EQ(nvda_calls(), QStringList{init_test} + nvda_utterance(QStringLiteral("первый"))
                                + QStringList{QStringLiteral("testIfRunning")}
                                + nvda_utterance(QStringLiteral("третий")));
    EXPECT_EQ(jaws_->said, QStringList{QStringLiteral("второй")});
    EXPECT_EQ(jaws_->flushes, std::vector<bool>{true});
    EXPECT_EQ(console_while_down, QString());
}

TEST_F(SpeechTest, NvdaThatQuitsWithoutJawsLeavesTheConsoleLine)
{
    load_nvda(WAVELARK_NVDA_RECORDER);
    set_nvda_down(true);

    const QString console = speak_all({QStringLiteral("тишина")});

    EXPECT_EQ(console, QStringLiteral("Голос: тишина\n"));
    EXPECT_EQ(jaws_->prog_ids_asked,
              (QStringList{QStringLiteral("FreedomSci.JawsApi"), QStringLiteral("FreedomSci.JAWS.Application")}));
}

// The failing library logs speakText without its text. The error must not send the text on,
// although JAWS is available here, or it could be spoken twice.
TEST_F(SpeechTest, SpeakTextErrorStillCountsAsSpoken)
{
    jaws_->available = QStringList{QStringLiteral("FreedomSci.JawsApi")};
    load_nvda(WAVELARK_NVDA_FAILING_CLIENT);

    const QString console = speak_all({QStringLiteral("текст")});

    EXPECT_EQ(nvda_calls(), (QStringList{init_test, QStringLiteral("testIfRunning"), QStringLiteral("cancelSpeech"),
                                         QStringLiteral("speakText")}));
    EXPECT_TRUE(jaws_->prog_ids_asked.isEmpty());
    EXPECT_EQ(console, QString());
}

TEST_F(SpeechTest, JawsObjectIsKeptAfterAFailingCall)
{
    jaws_->available = QStringList{QStringLiteral("FreedomSci.JAWS.Application")};
    // The first call fails and the second succeeds, so the first text is both passed to JAWS and
    // printed, while the second is only spoken.
    jaws_->answers = {false, true};

    const QString first = speak_all({QStringLiteral("раз")});
    const QString second = speak_all({QStringLiteral("два")});

    EXPECT_EQ(first, QStringLiteral("Голос: раз\n"));
    EXPECT_EQ(second, QString());
    EXPECT_EQ(jaws_->said, (QStringList{QStringLiteral("раз"), QStringLiteral("два")}));
    // Both identifiers were asked once, in order; the object then stayed.
    EXPECT_EQ(jaws_->prog_ids_asked,
              (QStringList{QStringLiteral("FreedomSci.JawsApi"), QStringLiteral("FreedomSci.JAWS.Application")}));
    EXPECT_EQ(get_jaws(), get_jaws());
    EXPECT_NE(get_jaws(), nullptr);
}

TEST_F(SpeechTest, WithoutAnyScreenReaderEveryUtteranceTriesBothIdentifiersAndPrints)
{
    const QString console = speak_all({QStringLiteral("а"), QStringLiteral("б")});

    EXPECT_EQ(console, QStringLiteral("Голос: а\nГолос: б\n"));
    const QStringList both{QStringLiteral("FreedomSci.JawsApi"), QStringLiteral("FreedomSci.JAWS.Application")};
    // The failure is not remembered: two texts make four attempts, so a JAWS that starts later can
    // still be found.
    EXPECT_EQ(jaws_->prog_ids_asked, both + both);
    EXPECT_EQ(get_jaws(), nullptr);
}

TEST_F(SpeechTest, EmptyTextDoesNothing)
{
    jaws_->available = QStringList{QStringLiteral("FreedomSci.JawsApi")};
    load_nvda(WAVELARK_NVDA_RECORDER);
    set_nvda_down(true);  // would send a real text on to JAWS or the console

    // Covers both the null and the empty string; neither may reach the question whether NVDA runs.
    const QString console = speak_all({QString(), QStringLiteral("")});

    EXPECT_EQ(nvda_calls(), QStringList{init_test});
    EXPECT_TRUE(jaws_->prog_ids_asked.isEmpty());
    EXPECT_EQ(console, QString());
}

TEST_F(SpeechTest, TextsArePostedAndSpokenInOrderOnlyWhenTheLoopRuns)
{
    load_nvda(WAVELARK_NVDA_RECORDER);
    const QStringList texts{QStringLiteral("Станция"), QStringLiteral("Пауза"), QStringLiteral("Воспроизведение")};

    for (const QString& text : texts)
        speak(text);
    EXPECT_EQ(nvda_calls(), QStringList{init_test}) << "spoken in the call";

    run_posted();
    // Ten entries for three texts, one from loading and three for each, so texts that wait
    // together are neither merged nor dropped.
    QStringList expected{init_test};
    for (const QString& text : texts)
        expected += nvda_utterance(text);
    EXPECT_EQ(nvda_calls(), expected);
}

struct LoadingCase {
    const char* name;
    const char* library;  // nullptr: no file; "": a file that is no library
    bool nvda_down;
    const char* diagnostic;  // expected start of the printed line, nullptr for silence
    // Must occur somewhere in the printed line, to show which file or function was at fault; it is
    // read only when diagnostic is set.
    const char* diagnostic_detail;
    // Whether a text spoken after loading reaches NVDA or ends up on the console.
    bool kept;
};

// GoogleTest finds this function by its name and argument type, and shows the case's name where it
// would otherwise print the bytes of the struct.
void PrintTo(const LoadingCase& c, std::ostream* os)
{
    *os << c.name;
}

class NvdaLoadingTest : public SpeechTest, public ::testing::WithParamInterface<LoadingCase> {};

TEST_P(NvdaLoadingTest, KeepsTheLibraryOnlyWhenUsableAndNvdaRuns)
{
    const LoadingCase& c = GetParam();
    if (c.library && !*c.library) {
        // The file is closed at the end of this block, so its content is on disk before the
        // library is loaded.
        QFile junk(nvda_file_in(folder_));
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write("MZ this is a library of another system\n");
    }
    set_nvda_down(c.nvda_down);
    // The empty string becomes null here too, so that load_nvda does not try to copy anything over
    // the junk file.
    const QString printed = load_nvda(c.library && *c.library ? c.library : nullptr);
    // NVDA runs again before the text is spoken, so the console line in the case with NVDA down
    // can only come from the decision made at loading.
    set_nvda_down(false);

    if (c.diagnostic) {
        EXPECT_TRUE(printed.startsWith(QString::fromUtf8(c.diagnostic))) << printed.toStdString();
        EXPECT_TRUE(printed.contains(QString::fromUtf8(c.diagnostic_detail))) << printed.toStdString();
        EXPECT_EQ(printed.count(QLatin1Char('\n')), 1);
    } else {
        EXPECT_EQ(printed, QString());
    }

    const QString console = speak_all({QStringLiteral("проверка")});
    if (c.kept) {
        EXPECT_EQ(console, QString());
        EXPECT_TRUE(nvda_calls().endsWith(QStringLiteral("speakText проверка")));
    } else {
        EXPECT_EQ(console, QStringLiteral("Голос: проверка\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, NvdaLoadingTest,
    ::testing::Values(LoadingCase{"Recorder", WAVELARK_NVDA_RECORDER, false, nullptr, nullptr, true},
                      LoadingCase{"NoFile", nullptr, false, nullptr, nullptr, false},
                      LoadingCase{"NvdaNotRunning", WAVELARK_NVDA_RECORDER, true, nullptr, nullptr, false},
                      LoadingCase{"NotALibrary", "", false, "Ошибка NVDA API: ", "nvdaControllerClient", false},
                      LoadingCase{"MissingFunction", WAVELARK_NVDA_CLIENT_WITHOUT_CANCEL, false,
                                  "Ошибка NVDA API: ", "nvdaController_cancelSpeech", false}),
    [](const ::testing::TestParamInfo<LoadingCase>& info) { return std::string(info.param.name); });

TEST_F(SpeechTest, LoadsFromTheProgramFolderByDefault)
{
    set_nvda_folder_for_tests(std::string());
    // Nothing is copied into the temporary folder, so the library that answers below has to come
    // from the default place.
    EXPECT_EQ(load_nvda(nullptr), QString());

    speak_all({QStringLiteral("из папки программы")});

    EXPECT_EQ(nvda_calls(), QStringList{init_test} + nvda_utterance(QStringLiteral("из папки программы")));
}

// The library and the automation object outlive main: on Windows, unloading or releasing them
// after the message loop has gone can block the process's end in a cross-process call.
TEST(SpeechAtExit, NeitherTheNvdaLibraryNorTheJawsObjectIsReleased)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString log = folder.filePath(QStringLiteral("nvda.log"));
    // What runs after main can be observed only from outside, so a child process does the speaking
    // and prints its own trace.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child gets its own log file and inherits everything else from this process.
    environment.insert(QStringLiteral("NVDA_STANDIN_LOG"), log);
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(WAVELARK_SPEECH_KEPT_TO_EXIT), QStringList());
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString printed = QString::fromUtf8(child.readAllStandardOutput());

    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    // The exact comparison also rules out the line that the JAWS object prints when it is
    // destroyed.
    EXPECT_EQ(printed.toStdString(), "jaws spoke\nmain returns\nnvda library still loaded\n");
    // Shows that NVDA really took the first text, without which the library still being loaded
    // would prove little.
    EXPECT_TRUE(read_lines(log).contains(QStringLiteral("speakText NVDA")));
}

}  // namespace
