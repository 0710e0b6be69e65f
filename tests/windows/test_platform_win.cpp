// The Windows half of the platform layer as it runs: program folder, library search path, loading
// libraries by full path, the NVDA controller client's binding, the JAWS object, standard streams.
#include "platform/jaws.h"
#include "platform/library.h"
#include "platform/nvda_client.h"
#include "platform/paths.h"
#include "tests/windows/jaws_stand_in.h"
#include "tests/windows/win_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Folders = std::vector<std::string>;
using wintest::TempFolder;
using wintest::wide;

// Reads the process environment, not the C runtime's copy of it. An unset variable comes back as
// an empty string, the same as an empty one.
std::wstring path_variable()
{
    // 32768 characters hold the longest value Windows allows. The call returns the length without
    // the closing null, so the second resize cuts the buffer to the text itself.
    std::wstring value(32768, L'\0');
    value.resize(GetEnvironmentVariableW(L"PATH", &value[0], static_cast<DWORD>(value.size())));
    return value;
}

// Keeps each test's changes to PATH from reaching the next.
class SearchPathTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = path_variable(); }
    void TearDown() override
    {
        // Both copies are restored, because SetEnvironmentVariableW does not update the one that
        // the C runtime keeps for _wgetenv.
        SetEnvironmentVariableW(L"PATH", saved_.c_str());
        _wputenv((L"PATH=" + saved_).c_str());
    }
    // Sets the process environment and the runtime's copy together, so that a test starts with the
    // two in agreement whichever of them the code under test reads.
    static void set_path(const std::wstring& value)
    {
        SetEnvironmentVariableW(L"PATH", value.c_str());
        _wputenv((L"PATH=" + value).c_str());
    }

    std::wstring saved_;
};

// Empty entries are dropped wherever they stand and quotes are removed: "C:\a;;D:\b;" gives the
// two folders C:\a and D:\b.
TEST_F(SearchPathTest, EntriesComeInOrderWithoutQuotesOrEmptyOnes)
{
    struct Case {
        const wchar_t* value;
        Folders folders;
    };
    const Case cases[] = {
        {L"C:\\a", {"C:\\a"}},
        {L"C:\\a;D:\\b c", {"C:\\a", "D:\\b c"}},
        {L"C:\\a;;D:\\b;", {"C:\\a", "D:\\b"}},
        {L"\"C:\\Program Files\\x\";C:\\b", {"C:\\Program Files\\x", "C:\\b"}},
        {L"C:\\Программы\\mpv", {"C:\\Программы\\mpv"}},
    };
    for (const Case& c : cases) {
        // No reset is needed between cases, since each one overwrites the whole variable and
        // TearDown puts back the saved value.
        set_path(c.value);
        EXPECT_EQ(platform::library_search_path(), c.folders) << wintest::utf8(c.value);
    }
}

TEST_F(SearchPathTest, AppendAndPrependReachTheProcessTheRuntimeAndChildren)
{
    // One known entry in the middle shows which side each call adds to: the appended folder must
    // end up last and the prepended one first.
    set_path(L"C:\\windows\\system32");
    platform::append_library_search_path("C:\\Программа\\platforms");
    platform::prepend_library_search_path("C:\\Программа");

    const std::wstring expected = L"C:\\Программа;C:\\windows\\system32;C:\\Программа\\platforms";
    EXPECT_EQ(path_variable(), expected);
    // The runtime's copy is checked by itself, since a change made only through
    // SetEnvironmentVariableW would not show up here.
    const wchar_t* runtime_copy = _wgetenv(L"PATH");
    ASSERT_NE(runtime_copy, nullptr);
    EXPECT_EQ(std::wstring(runtime_copy), expected);
    EXPECT_EQ(platform::library_search_path(),
              (Folders{"C:\\Программа", "C:\\windows\\system32", "C:\\Программа\\platforms"}));

    // A child started afterwards inherits the new value.
    TempFolder scratch;
    // The child reports the value as hex digits, which keeps the Cyrillic letters intact on their
    // way through its output.
    const std::string out = wintest::run_for_output(wintest::beside_me(L"child_probe.exe"), L"env PATH", scratch);
    const auto reported = wintest::lines(out);
    ASSERT_EQ(reported.size(), 1u) << out;
    EXPECT_EQ(wintest::unhex(reported[0]), wintest::utf8(expected));
}

// With nothing to join to, a separator must not be added: ";C:\app\platforms" would hold an empty
// entry before the folder.
TEST_F(SearchPathTest, AddingToAnEmptyPathLeavesNoEmptyEntry)
{
    SetEnvironmentVariableW(L"PATH", nullptr);
    platform::append_library_search_path("C:\\app\\platforms");
    EXPECT_EQ(path_variable(), L"C:\\app\\platforms");
}

TEST(ProgramFolder, IsTheFolderOfTheRunningExecutableWhateverItsName)
{
    // A copy of the helper in a folder with blanks and Cyrillic letters reports that folder.
    TempFolder folder(L"Папка программы");
    // The helper has to run from the copy, as the folder it reports depends on where its
    // executable lies.
    const std::wstring copy = folder.file(L"child_probe.exe");
    ASSERT_TRUE(CopyFileW(wintest::beside_me(L"child_probe.exe").c_str(), copy.c_str(), FALSE));

    const std::string out = wintest::run_for_output(copy, L"folder", folder);
    const auto reported = wintest::lines(out);
    ASSERT_EQ(reported.size(), 2u) << out;
    EXPECT_EQ(wintest::unhex(reported[0]), wintest::utf8(folder.path().wstring()));

    // The folder comes without a closing backslash, so callers add the separator themselves, as
    // the next check does. That check also ties the test to its own executable's name.
    EXPECT_NE(platform::program_folder().back(), '\\');
    EXPECT_TRUE(platform::file_exists(platform::program_folder() + "\\test_platform_win.exe"));
}

// A folder exists for the file system too, so the check must tell it from a file. The Cyrillic
// names also take the UTF-8 argument through its conversion to UTF-16.
TEST(FileExists, OnlyForFiles)
{
    TempFolder folder(L"файлы");
    const std::wstring file = folder.file(L"ёлка.txt");
    wintest::write_file(file, "x");
    EXPECT_TRUE(platform::file_exists(wintest::utf8(file)));
    EXPECT_FALSE(platform::file_exists(wintest::utf8(folder.path().wstring())));
    EXPECT_FALSE(platform::file_exists(wintest::utf8(folder.file(L"нет.txt"))));
}

TEST(Library, LoadsByFullPathAndStaysLoadedWhileHeld)
{
    TempFolder folder(L"библиотеки и пробелы");
    const std::wstring copy = folder.file(L"проба.dll");
    // The copy gives the library a path with blanks and Cyrillic letters, and a module name that
    // nothing else in this process has loaded.
    ASSERT_TRUE(CopyFileW(wintest::beside_me(L"test_library.dll").c_str(), copy.c_str(), FALSE));

    std::string error;
    auto library = platform::Library::load(wintest::utf8(copy), &error);
    ASSERT_NE(library, nullptr) << error;

    using Answer = int (*)();
    using WideLength = int (*)(const wchar_t*);
    // The symbols come back without a type, so these casts must match the exports in
    // test_library.cpp by hand.
    const auto answer = reinterpret_cast<Answer>(library->symbol("wl_answer", &error));
    const auto length = reinterpret_cast<WideLength>(library->symbol("wl_wide_length", &error));
    ASSERT_NE(answer, nullptr) << error;
    ASSERT_NE(length, nullptr) << error;
    EXPECT_EQ(answer(), 42);
    // The length counts UTF-16 units: five for these letters, which would be ten bytes in UTF-8.
    EXPECT_EQ(length(L"Радио"), 5);

    // GetModuleHandleW adds no reference, so this look does not itself keep the library loaded.
    EXPECT_NE(GetModuleHandleW(copy.c_str()), nullptr);
    // From here on the two function pointers point into an unloaded module and must not be called.
    library.reset();
    EXPECT_EQ(GetModuleHandleW(copy.c_str()), nullptr) << "the library was not released";
}

// The codes are the system's own: 126 for a module not found, 193 for a file that is not a valid
// image, 127 for a missing export.
TEST(Library, FailuresCarryTheSystemsErrorText)
{
    TempFolder folder(L"ошибки");
    wintest::write_file(folder.file(L"text.dll"), "not a library");

    struct Case {
        std::wstring path;
        const char* code;
    };
    const Case cases[] = {
        {folder.file(L"missing.dll"), "[WinError 126] "},
        {folder.file(L"text.dll"), "[WinError 193] "},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(platform::Library::load(wintest::utf8(c.path), &error), nullptr);
        // A search that may only match at position 0 is a prefix test.
        EXPECT_EQ(error.rfind(c.code, 0), 0u) << error;
        // A message longer than its prefix has something after the code, so a bare "[WinError 126]
        // " would fail.
        EXPECT_GT(error.size(), std::string(c.code).size()) << "no system text in: " << error;
    }

    std::string error;
    auto library = platform::Library::load(wintest::utf8(wintest::beside_me(L"test_library.dll")), &error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_EQ(library->symbol("wl_no_such_function", &error), nullptr);
    EXPECT_EQ(error.rfind("[WinError 127] ", 0), 0u) << error;
}

TEST(NvdaClient, TheFileNamedForThisBuildBindsWithTheSystemsCallingConvention)
{
    // This is a 64-bit build, so the program looks for the 64-bit client.
    static_assert(sizeof(void*) == 8, "the Windows tests are built for x86-64");
    EXPECT_EQ(platform::nvda_library_name(), "nvdaControllerClient64.dll");

    TempFolder program_folder(L"Wavelark App");
    const std::string path =
        wintest::utf8(program_folder.path().wstring()) + platform::path_separator() + platform::nvda_library_name();
    ASSERT_TRUE(CopyFileW(wintest::beside_me(L"nvda_client_probe.dll").c_str(), wide(path).c_str(), FALSE));
    ASSERT_TRUE(platform::file_exists(path));

    std::string error;
    auto library = platform::Library::load(path, &error);
    ASSERT_NE(library, nullptr) << error;
    const auto test_if_running =
        reinterpret_cast<platform::NvdaTestIfRunning>(library->symbol("nvdaController_testIfRunning", &error));
    const auto speak_text =
        reinterpret_cast<platform::NvdaSpeakText>(library->symbol("nvdaController_speakText", &error));
    const auto cancel_speech =
        reinterpret_cast<platform::NvdaCancelSpeech>(library->symbol("nvdaController_cancelSpeech", &error));
    // All three must be there before any is called, since a null pointer among them would crash
    // the test program instead of failing the test.
    ASSERT_TRUE(test_if_running && speak_text && cancel_speech) << error;

    using SetAnswer = void (*)(std::int32_t);
    using Text = const wchar_t* (*)();
    const auto set_answer = reinterpret_cast<SetAnswer>(library->symbol("wl_set_running_answer", &error));
    const auto calls = reinterpret_cast<Text>(library->symbol("wl_calls", &error));
    const auto last_text = reinterpret_cast<Text>(library->symbol("wl_last_text", &error));
    ASSERT_TRUE(set_answer && calls && last_text) << error;

    // 0 is the value the probe starts with, before the test has set any.
    EXPECT_EQ(test_if_running(), 0);
    // A non-zero result must arrive unchanged, not folded into a yes or no.
    set_answer(1726);
    EXPECT_EQ(test_if_running(), 1726);
    cancel_speech();
    const std::u16string text = u"Программа Wavelark запущена";
    speak_text(reinterpret_cast<const platform::NvdaChar*>(text.c_str()));
    // wchar_t has 16 bits on Windows, so copying unit by unit from the char16_t string gives the
    // same UTF-16 text.
    EXPECT_EQ(std::wstring(last_text()), std::wstring(text.begin(), text.end()));
    // The probe adds each name to one string, so this checks the order as well as the number of
    // calls; setting the answer leaves no entry.
    EXPECT_EQ(std::wstring(calls()), L"testIfRunning;testIfRunning;cancelSpeech;speakText;");
}

// COM is initialised for each thread separately, so the second thread cannot lean on what the
// first one set up.
TEST(Jaws, NothingRegisteredMeansNoObject)
{
    // Neither of the screen reader's identifiers is registered here, nor is a made-up one.
    for (const char* prog_id : {"FreedomSci.JawsApi", "FreedomSci.JAWS.Application", "Wavelark.NoSuchObject", ""})
        EXPECT_EQ(platform::obtain_jaws_object(prog_id), nullptr) << prog_id;

    // Asking from another thread than the first one fails as cleanly.
    std::thread other([] { EXPECT_EQ(platform::obtain_jaws_object("FreedomSci.JawsApi"), nullptr); });
    other.join();
}

TEST(Jaws, AnObjectWithoutSayStringFailsTheCallCleanly)
{
    // A registered automation object of the system stands in for a screen reader that lacks the method.
    auto object = platform::obtain_jaws_object("Scripting.FileSystemObject");
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(object->say_string(u"Привет", true));
    // The failure must not use up the object: the same pointer has to take another call and fail
    // again in the same way.
    EXPECT_FALSE(object->say_string(u"Привет", true)) << "a second call on the kept object";
}

// A class and a program identifier of this test process's own for the stand-in screen reader: the
// registry and the running object table are shared with any other test process.
CLSID stand_in_clsid()
{
    CLSID clsid = {0x5f0c7e1a, 0x2b6d, 0x4c1e, {0x9a, 0x41, 0x7d, 0x0b, 0x3e, 0x58, 0x21, 0xc4}};
    // Two processes alive at once have different identifiers, so replacing the first field keeps
    // their classes apart. The value stays the same within one process, so repeated calls agree.
    clsid.Data1 = GetCurrentProcessId();
    return clsid;
}

std::string stand_in_prog_id()
{
    // Process 4242 would get "Wavelark.TestScreenReader4242".
    return "Wavelark.TestScreenReader" + std::to_string(GetCurrentProcessId());
}

TEST(Jaws, ARunningInstanceComesFirstAndGetsTheTextWithTheFlushFlag)
{
    // COM is up in this thread once the facility has been asked anything.
    EXPECT_EQ(platform::obtain_jaws_object("Wavelark.NoSuchObject"), nullptr);
    const CLSID clsid = stand_in_clsid();
    // Declared before the objects and kept for the whole test, because both lookups below go from
    // the program identifier to the class through this entry.
    wintest::RegisteredProgId registered(wide(stand_in_prog_id()), clsid);
    wintest::SpeakerStandIn running(L"running");
    wintest::SpeakerStandIn created(L"created");
    wintest::StandInFactory factory(&created);

    DWORD class_cookie = 0;
    // The factory is available while the other instance runs, so a count of zero below shows a
    // choice and not a lack of alternatives. Multiple use lets one registration serve more than
    // one creation.
    ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &class_cookie), S_OK);
    DWORD active_cookie = 0;
    // A strong registration holds a reference to the object until it is revoked.
    ASSERT_EQ(RegisterActiveObject(&running, clsid, ACTIVEOBJECT_STRONG, &active_cookie), S_OK);

    auto object = platform::obtain_jaws_object(stand_in_prog_id().c_str());
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->say_string(u"Играет Радио Рок", true));
    EXPECT_EQ(factory.instances, 0) << "a new instance was made while one ran";
    ASSERT_EQ(running.calls.size(), 1u);
    // This refers into the vector, which may move its elements when another call is stored, so
    // every check on it comes before the next say_string.
    const wintest::SayStringCall& call = running.calls[0];
    // Only the method bit is compared, as a caller may combine it with others.
    EXPECT_EQ(call.flags & DISPATCH_METHOD, DISPATCH_METHOD);
    EXPECT_EQ(call.argument_count, 2u);
    EXPECT_EQ(call.text_type, VT_BSTR);
    EXPECT_EQ(call.text, L"Играет Радио Рок");
    EXPECT_EQ(call.flush_type, VT_BOOL);
    EXPECT_TRUE(call.flush);

    // A failing call is reported as such, and the object can be called again.
    running.answer = DISP_E_EXCEPTION;
    EXPECT_FALSE(object->say_string(u"второй", true));
    running.answer = S_OK;
    EXPECT_TRUE(object->say_string(u"третий", true));
    // The failed call counts too: the first, the failed second and the third make three.
    EXPECT_EQ(running.calls.size(), 3u);
    object.reset();

    // Without a running instance a new one is made.
    RevokeActiveObject(active_cookie, nullptr);
    object = platform::obtain_jaws_object(stand_in_prog_id().c_str());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(factory.instances, 1);
    EXPECT_TRUE(object->say_string(u"новый", true));
    ASSERT_EQ(created.calls.size(), 1u);
    EXPECT_EQ(created.calls[0].text, L"новый");
    object.reset();
    CoRevokeClassObject(class_cookie);
}

// The standard stream tests start a GUI helper, built like the program, with the handles to test.
class StdStreams : public ::testing::Test {
protected:
    // Runs the probe with the given handles and returns its report. Both paths are quoted because
    // they may hold blanks; the mode is a single word and goes last, where the probe reads it as
    // its second argument.
    std::string run(const std::wstring& mode, HANDLE input, HANDLE output, HANDLE error, DWORD flags = 0)
    {
        const std::wstring program = wintest::beside_me(L"std_streams_probe.exe");
        const std::wstring report = scratch_.file(L"report.txt");
        // A report left by an earlier run must not pass for this one's, as the silencing test runs
        // the probe twice in the same folder.
        DeleteFileW(report.c_str());
        const wintest::RawRun run = wintest::run_raw(program, L"\"" + program + L"\" \"" + report + L"\" " + mode,
                                                     input, output, error, flags, 30000);
        EXPECT_TRUE(run.started && run.finished) << "the probe did not run to its end";
        // The probe ends with 2 when arguments are missing and with 3 when it cannot open the
        // report.
        EXPECT_EQ(run.exit_code, 0u);
        return wintest::read_file(report);
    }
    // The fixture owns the handle: tests pass it on but leave the closing to close_all.
    HANDLE file(const wchar_t* name, DWORD access, DWORD disposition)
    {
        const HANDLE handle = wintest::inheritable_file(scratch_.file(name), access, disposition);
        handles_.push_back(handle);
        return handle;
    }
    // Emptying the list makes a second call harmless, so a test may close early to read its files
    // and TearDown can still run.
    void close_all()
    {
        for (HANDLE handle : handles_)
            CloseHandle(handle);
        handles_.clear();
    }
    void TearDown() override { close_all(); }

    TempFolder scratch_{L"потоки"};
    std::vector<HANDLE> handles_;
};

TEST_F(StdStreams, MissingOnesAreOpenedOnTheNullDevice)
{
    // Detached, the probe gets no console from its parent, which could otherwise supply the
    // streams that are meant to be missing.
    const std::string report = run(L"missing", nullptr, nullptr, nullptr, DETACHED_PROCESS);
    const auto got = wintest::lines(report);
    // Two lines for each of the three streams, then one for the writes and one for the read.
    ASSERT_EQ(got.size(), 8u) << report;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(got[static_cast<size_t>(2 * i)]);
        EXPECT_NE(got[static_cast<size_t>(2 * i)].find("handle=no"), std::string::npos) << "the fixture gave a handle";
        // The null device is a character device.
        EXPECT_NE(got[static_cast<size_t>(2 * i + 1)].find("after handle=yes fd=yes type=2"), std::string::npos)
            << got[static_cast<size_t>(2 * i + 1)];
    }
    EXPECT_EQ(got[6], "write stdout=1 stderr=1");
    EXPECT_EQ(got[7], "read stdin end=1");
}

TEST_F(StdStreams, StreamsThatExistAreLeftAlone)
{
    wintest::write_file(scratch_.file(L"in.txt"), "");
    const HANDLE in = file(L"in.txt", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = file(L"out.txt", GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = file(L"err.txt", GENERIC_WRITE, CREATE_ALWAYS);
    EXPECT_EQ(run(L"kept", in, out, err), "done\n");
    // This process lets go of its handles before it opens the files again to read them.
    close_all();
    // Text mode, as a Windows program's standard streams are.
    EXPECT_EQ(wintest::read_file(scratch_.file(L"out.txt")), "kept-out\r\n");
    EXPECT_EQ(wintest::read_file(scratch_.file(L"err.txt")), "kept-err\r\n");
}

TEST_F(StdStreams, SilencingStopsEveryWayOfWritingUnlessTheTestSeamKeepsThem)
{
    // The names are the endings that the probe puts after "before-" and "after-". The last two
    // ways bypass the C and C++ stream objects, so silencing only those would not be enough.
    const char* const ways[] = {"printf", "cout", "writefile", "fd"};
    const char* const error_ways[] = {"stderr", "cerr", "writefile", "fd"};
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "silenced");
        // CREATE_ALWAYS empties the file, so the second round does not find the first one's lines.
        const HANDLE out = file(L"out.txt", GENERIC_WRITE, CREATE_ALWAYS);
        const HANDLE err = file(L"err.txt", GENERIC_WRITE, CREATE_ALWAYS);
        EXPECT_EQ(run(keep ? L"keep" : L"silence", nullptr, out, err), "done\n");
        close_all();
        const std::string written_out = wintest::read_file(scratch_.file(L"out.txt"));
        const std::string written_err = wintest::read_file(scratch_.file(L"err.txt"));
        for (const char* way : ways) {
            // The earlier line must be there in both rounds: without it, a missing later line
            // could just mean that this way of writing never reached the file.
            EXPECT_NE(written_out.find(std::string("before-") + way), std::string::npos) << written_out;
            // Comparing with keep tests both directions: "after-printf" must be absent when
            // silenced and present when kept.
            EXPECT_EQ(written_out.find(std::string("after-") + way) != std::string::npos, keep) << written_out;
        }
        for (const char* way : error_ways) {
            EXPECT_NE(written_err.find(std::string("before-") + way), std::string::npos) << written_err;
            EXPECT_EQ(written_err.find(std::string("after-") + way) != std::string::npos, keep) << written_err;
        }
    }
}

}  // namespace
